// Hostile zkn.ini files and trace calls: every case ends with a sane answer
// and no memory fault (this suite runs under the sanitizers too).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "netlayer_support.h"

using nltest::NetDrive;
using nltest::Network;

// Each case writes its own zkn.ini and runs a script in a fresh driver process. It requires a
// normal exit and exactly the expected output.
TEST(NetlayerHostile, ZknIniFilesThatBreakTheRules) {
    std::string long_names;  // 60 keys of 9 characters: 600 bytes with their zeros
    for (int i = 0; i < 60; ++i) long_names += "K" + std::string(7, 'x') + char('A' + i % 26) + "=long\n";
    std::string fit;  // 100 keys of 5 characters fill 600 bytes: the first 90 fit in 540
    for (int i = 100; i < 200; ++i) fit += "N" + std::to_string(i) + "x=n" + std::to_string(i) + "\n";
    struct {
        const char* name;
        std::string ini;
        const char* script;
        // In nets output each kept entry is key|description. The last line tells whether the
        // unused entries are zero and whether the slot past ZKN_MAX_NETS kept its fill. Enum lines
        // are key|description|family|mapping|module|private|type; in the overlong case the
        // description keeps 39 characters and the module path and private text 79 each.
        std::string out;
    } cases[] = {
        {"a key of 9 characters is refused, not cut to an 8-character one",
         "[zkn-transports]\nABCDEFGHI=nine\nABCDEFGH=eight\n" + Network("ABCDEFGHI", "X.DLL") +
             Network("ABCDEFGH", "X.DLL"),
         "nets\ninit ABCDEFGHI\nxport ABCDEFGHI -1\n",
         "nets = 1\n  ABCDEFGH|eight\n  rest zeroed, beyond untouched\ninit = -1\nxport = -1\n"},
        {"a default transport of 9 characters is refused",
         "[zkn-transports]\nABCDEFGH=eight\n[zkn-default]\ntransport=ABCDEFGHI\n" + Network("ABCDEFGH", "X.DLL"),
         "init\n", "init = -1\n"},
        // 54 of the 9-character keys fill the 540 bytes; none after them fits.
        {"names that do not fit the key list are left out whole", "[zkn-transports]\n" + long_names + fit,
         "nets\n", "nets = 0\n  rest zeroed, beyond untouched\n"},
        {"overlong values are cut to their fields",
         "[zkn-transports]\nL=" + std::string(300, 'd') + "\n" +
             Network("L", "C:\\" + std::string(300, 'm'), "private=" + std::string(300, 'p') + "\n"),
         "enum 0\n",
         "  L|" + std::string(39, 'd') + "|2|0|C:\\" + std::string(76, 'm') + "|" + std::string(79, 'p') +
             "|1\nenum = 1\n"},
        {"a lone quote is an empty description", "[zkn-transports]\nQ=\"\nR=\"open\n" + Network("Q", "X.DLL") +
             Network("R", "X.DLL"),
         "nets\n", "nets = 2\n  Q|\n  R|open\n  rest zeroed, beyond untouched\n"},
        {"CR LF lines, blanks and case", "[ZKN-Transports]\r\n  Cr = crlf net  \r\n[cr-TRANSPORT]\r\n"
                                           "DLLModule = NetLayer.Dll\r\nNetModule = X.DLL\r\nNetInterface = dll\r\n",
         "nets\n", "nets = 1\n  Cr|crlf net\n  rest zeroed, beyond untouched\n"},
        {"no file", "", "nets\nenum 0\ninit A\ninit\n",
         "nets = 0\n  rest zeroed, beyond untouched\nenum = -1\ninit = -1\ninit = -1\n"},
        {"a section without keys, duplicates and junk lines",
         "junk before any section\n[zkn-transports]\n=no key\nnot a pair\n;A=comment\nA=first\nA=second\n"
         "[A-transport\ndllmodule=NETLAYER.DLL\n" + Network("A", "X.DLL"),
         "nets\n", "nets = 1\n  A|first\n  rest zeroed, beyond untouched\n"},
        {"NULL buffers and callbacks", "[zkn-transports]\nA=a\n" + Network("A", "X.DLL"),
         "nets NULL\nenum 0 0 NULL\nzkncall 2\nzkncall 2 2\nzkncall 2 0\n",
         "nets = -1\nenum = -1\nzkncall = -1 len=0 out=00000000AA\nzkncall = -1 len=0 out=0000AAAAAA\n"
         "zkncall = -1 len=0 out=AAAAAAAAAA\n"},
    };
    // A fresh NetDrive per case keeps one case's file from reaching the next.
    for (auto& c : cases) {
        NetDrive drive;
        drive.Ini(c.ini);
        auto r = drive.Run(c.script);
        SCOPED_TRACE(c.name);
        // Status 0 shows the driver ran to its end, so a crash in the library fails the case even
        // when the output so far matches.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }

    // Without the long keys, 90 of the 5-character keys fit in 540 bytes.
    NetDrive drive;
    std::string sections;
    for (int i = 100; i < 200; ++i) sections += Network("N" + std::to_string(i) + "x", "X.DLL");
    drive.Ini("[zkn-transports]\n" + fit + sections);
    // "enum 0 91" would stop at the 91st callback, which never comes. So all 90 fitting entries
    // print, the last being N189x, and then the result line: 91 lines in all.
    auto r = drive.Run("enum 0 91\n");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 91) << r.out;
    EXPECT_NE(r.out.find("  N189x|n189|"), std::string::npos);
    EXPECT_EQ(r.out.find("  N190x"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "enum = 1\n");
}

TEST(NetlayerHostile, TraceCallsWithBadArguments) {
    struct {
        const char* script;
        // Of 200 x's, 148 are kept, which with the 10 characters of "  NetKey:<" makes the 158.
        // The strhex calls with no data, a zero or a negative length write nothing, and neither
        // does the NULL ipaddr call.
        std::string file;
    } cases[] = {
        {"trace 21 0 NULL\n", "  NetKey:<0>\r\n"},
        // A long text is cut to 158 characters before the line end.
        {"trace 21 0 " "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n",
         "  NetKey:<" + std::string(148, 'x') + "\r\n"},
        {"strhex 2 NULL 5\nstrhex 2 0102 0\nstrhex 2 0102 -7\nipaddr 4 NULL 16\n", ""},
        // An address shorter than its length claims is read no further than len.
        {"ipaddr 4 0200 2\n", "  namelen:<2>\r\n  Family:<2>\r\n  port:<0>\r\n  IP Addr:<0.0.0.0>\r\n"},
        {"ipaddr 4 02001F900A000001 -5\n", "  namelen:<-5>\r\n  Family:<0>\r\n  port:<0>\r\n  IP Addr:<0.0>\r\n"},
        {"ipaddr 2147483647 02001F900A000001 1000\n",
         "\r\n  Family:<2>\r\n (2 times)\r\n"},
        {"exit 2147483647 -1 2147483647\n", "\r\n  (errno=2147483647) <--------------------------------!!\r\n"},
    };
    for (auto& c : cases) {
        NetDrive drive;
        auto r = drive.Run(c.script);
        // The script is named in the message so a failing case can be found.
        EXPECT_EQ(r.status, 0) << c.script << r.err;
        EXPECT_EQ(drive.Trace(), c.file) << c.script;
    }

    // With dumps on at the first line a line may hold 1024 characters: a
    // 2000-byte dump keeps the first 1024 bytes' digits, cut to that.
    NetDrive drive;
    drive.Ini("[zkn-default]\ntrace=16\n");
    std::string hex;
    for (int i = 0; i < 2000; ++i) hex += "AB";
    drive.Run("nets\nstrhex 2 " + hex + "\n");
    // "Data:<" takes 6 of the 1024 characters, leaving 1018 hex digits, which is 509 of the 2000
    // bytes.
    EXPECT_EQ(drive.Trace(), "Data:<" + hex.substr(0, 1018) + "\r\n");
}

// The driver's race command has two threads write 400 lines each at once. The trace must hold
// exactly 800 lines, each a whole NetKey line with its tag and number.
TEST(NetlayerHostile, TwoThreadsTracingAtOnceLeaveOnlyWholeLines) {
    NetDrive drive;
    auto r = drive.Run("race 400\n");
    ASSERT_EQ(r.out, "race\n");
    std::istringstream lines(drive.Trace());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // "  NetKey:<first-N>\r" or "  NetKey:<second-N>\r", each number once.
        std::string body = line.substr(0, line.size() - 1);
        ASSERT_EQ(line.back(), '\r') << line;
        ASSERT_EQ(body.rfind("  NetKey:<", 0), 0u) << line;
        ASSERT_EQ(body.back(), '>') << line;
        // 10 is the length of "  NetKey:<", and the 11 also drops the closing ">".
        std::string tag = body.substr(10, body.size() - 11);
        size_t dash = tag.find('-');
        ASSERT_TRUE(tag.substr(0, dash) == "first" || tag.substr(0, dash) == "second") << line;
        ASSERT_EQ(tag.find_first_not_of("0123456789", dash + 1), std::string::npos) << line;
    }
    EXPECT_EQ(count, 800);
}
