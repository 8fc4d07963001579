// The trace file: the first-line notice, folded repeats, dumps, exit lines and
// address lines, written through the trace exports in a fresh process.
#include <gtest/gtest.h>

#include <string>

#include "netlayer_support.h"

using nltest::NetDrive;

TEST(NetlayerTrace, TheFirstLineShowsTheNoticeAndEmptiesAnOlderFile) {
    struct {
        const char* ini;
        const char* script;
        std::string notice;
    } cases[] = {
        // Before the set-up the mask is 1.
        {"", "trace 30 0\n", "Tracing to: "},
        // After it the default 3 chooses the error notice.
        {"", "nets\ntrace 30 0\n", "An error has occured in the networking software, check log file: "},
        {"[zkn-default]\ntrace=7\n", "nets\ntrace 30 0\n", "Tracing to: "},
    };
    for (auto& c : cases) {
        NetDrive drive;
        drive.Ini(c.ini);
        kvetest::write_file(drive.drive().native("NETLAYER.TXT"), "an older process's lines\r\nmore\r\n");
        auto r = drive.Run(c.script);
        EXPECT_EQ(r.err, "ZKN version: 3.0.11: " + c.notice + "C:\\NETLAYER.TXT\n") << c.script;
        std::string trace = drive.Trace();
        EXPECT_NE(trace.find("DeinitSocketLibrary()\r\n"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("older"), std::string::npos) << trace;
    }
}

TEST(NetlayerTrace, LinesFoldDumpAndFormatAsTheirEntriesSay) {
    const std::string arrow = "<--------------------------------!!";
    struct {
        const char* script;
        std::string file;
    } cases[] = {
        {"trace 21 0 x\ntrace 21 0 x\ntrace 21 0 x\n", "  NetKey:<x> (3 times)\r\n"},
        {"trace 21 0 A\ntrace 21 0 B\ntrace 21 0 A\n", "  NetKey:<A>\r\n  NetKey:<B>\r\n  NetKey:<A>\r\n"},
        {"strhex 2 0AFF00\n", "Data:<0AFF00>\r\n"},
        {"strhex 2 0AFF00\nstrhex 2 0AFF00\n", "Data:<0AFF00>\r\nData:<0AFF00>\r\n"},
        // A dump ends a run: the copy after it is a new line, and the dump stays.
        {"trace 21 0 A\ntrace 21 0 A\nstrhex 2 01\ntrace 21 0 A\ntrace 21 0 A\n",
         "  NetKey:<A> (2 times)\r\nData:<01>\r\n  NetKey:<A> (2 times)\r\n"},
        // Entries without text give empty lines, which fold too.
        {"trace 340 0 x\ntrace 341 0 y\ntrace 342 0 z\n", " (3 times)\r\n"},
        {"trace 999 5\ntrace 1000 5\ntrace -1 5\n", " (3 times)\r\n"},
        {"longhex 131 16\nlonghex 137 -1\n", "    read fds:<0x10>\r\n  timeout secs <0xFFFFFFFF>\r\n"},
        {"exit 89 -1 38\n", "accept():Retd.<-1>\r\n  (errno=38) " + arrow + "\r\n"},
        {"exit 89 5 0\n", "accept():Retd.<5>\r\n"},
        {"exit 89 -1 -2147483648\n", "accept():Retd.<-1>\r\n  (errno=-2147483648) " + arrow + "\r\n"},
        {"ipaddr 4 02001F900A000001 16\n",
         "  namelen:<16>\r\n  Family:<2>\r\n  port:<8080>\r\n  IP Addr:<10.0.0.1>\r\n"},
        // A DECnet address: object number in byte 3, area 1 and node 5 in bytes 24 and 25.
        {"ipaddr 4 0C000029000000000000000000000000000000000000000005040000 28\n",
         "  namelen:<28>\r\n  Family:<12>\r\n  port:<41>\r\n  IP Addr:<1.5>\r\n"},
        // Numbers print as their conversion says; a text where a number is asked for prints the text.
        {"trace 5 -1\ntrace 21 7\ntrace 111 0 many\ntrace 21 0 \"\"\n",
         "  port:<4294967295>\r\n  NetKey:<7>\r\n  Backlog:<many>\r\n  NetKey:<>\r\n"},
        {"trace 1 0\ntrace 10 0\ntrace 400 0\n", "ZKN WEP()\r\nZKN WEP() exit\r\nTracing to: \r\n"},
    };
    for (auto& c : cases) {
        NetDrive drive;
        drive.Run(c.script);
        EXPECT_EQ(drive.Trace(), c.file) << c.script;
    }
}

TEST(NetlayerTrace, CallTracingWritesTheDetachLinesAtExit) {
    NetDrive drive;
    drive.Ini("[zkn-default]\ntrace=4\n");
    auto r = drive.Run("nets\n");
    std::string trace = drive.Trace(), tail = "EnumZKNNets():Retd.<0>\r\nZKN WEP()\r\nZKN WEP() exit\r\n";
    ASSERT_GE(trace.size(), tail.size());
    EXPECT_EQ(trace.substr(trace.size() - tail.size()), tail);
    // Without call tracing they are not written; nor is anything else.
    drive.Ini("[zkn-default]\ntrace=3\n");
    kvetest::write_file(drive.drive().native("NETLAYER.TXT"), "");
    drive.Run("nets\ndllmain 0\ndllmain 9\n");
    EXPECT_EQ(drive.Trace(), "");
}
