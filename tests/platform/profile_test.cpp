// Private-profile calls: reading with Windows' rules, and writes that change
// only their own line.
#include <gtest/gtest.h>

#include <climits>
#include <sys/stat.h>

#include "platform/error.h"
#include "platform/profile.h"
#include "test_env.h"

using kvetest::ScopedEnv;
using kvetest::TempDrive;

namespace {

const char kIni[] =
    "; comment\r\n"
    "junk\r\n"
    "[Net]\r\n"
    "  Name =  value with blanks  \r\n"
    "quoted=\"in quotes\"\r\n"
    "single=' single '\r\n"
    "lone=\"open\r\n"
    "mixed=\"a'\r\n"
    "empty=\r\n"
    "dup=first\r\n"
    "DUP=second\r\n"
    ";hidden=1\r\n"
    "[ other ]\r\n"
    "Name=other\r\n"
    "[Net]\r\n"
    "late=ignored\r\n";

}  // namespace

TEST(Profile, ReadsKeysWithWindowsRules) {
    TempDrive c;
    kvetest::write_file(c.native("cfg/a.ini"), kIni);
    const char* file = "C:\\cfg\\a.ini";
    struct { const char* section; const char* key; const char* def; size_t size; const char* out; } cases[] = {
        {"net", "NAME", "d", 80, "value with blanks"},
        {"Net", "quoted", "d", 80, "in quotes"},
        {"Net", "single", "d", 80, " single "},
        {"Net", "lone", "d", 80, "\"open"},
        {"Net", "mixed", "d", 80, "\"a'"},
        {"Net", "empty", "d", 80, ""},
        {"Net", "dup", "d", 80, "first"},
        {"Net", "hidden", "dflt  ", 80, "dflt"},
        {"Net", "late", "d", 80, "d"},
        {"OTHER", "name", "d", 80, "other"},
        {"missing", "name", "d", 80, "d"},
        {"Net", "NAME", "d", 6, "value"},
        {"Net", "NAME", "d", 1, ""},
        {"Net", "NAME", "d", 0, ""},
    };
    for (auto& k : cases)
        EXPECT_EQ(plat::get_private_profile_string(k.section, k.key, k.def, k.size, file), k.out)
            << k.section << "/" << k.key << "/" << k.size;
    EXPECT_EQ(plat::get_private_profile_string("Net", "Name", "none", 80, "C:\\cfg\\missing.ini"), "none");

    std::vector<std::string> keys = {"Name", "quoted", "single", "lone", "mixed", "empty", "dup"};
    EXPECT_EQ(plat::get_private_profile_keys("NET", file), keys);
    EXPECT_TRUE(plat::get_private_profile_keys("none", file).empty());
}

TEST(Profile, ReadsNumbersFromTheirLeadingDigits) {
    TempDrive c;
    kvetest::write_file(c.native("n.ini"), "[s]\na=12abc\nb=abc\nc=-5\nd=\ne=99999999999999\nf= 7 \n");
    struct { const char* key; int out; } cases[] = {
        {"a", 12}, {"b", 0}, {"c", 0}, {"d", 33}, {"e", INT_MAX}, {"f", 7}, {"missing", 33},
    };
    for (auto& k : cases) EXPECT_EQ(plat::get_private_profile_int("s", k.key, 33, "C:\\n.ini"), k.out) << k.key;
}

TEST(Profile, ABareFileNameLiesInTheWindowsDirectory) {
    TempDrive c;
    kvetest::write_file(c.native("WINNT/w.ini"), "[s]\nk=winnt\n");
    kvetest::write_file(c.native("other/w.ini"), "[s]\nk=other\n");
    {
        ScopedEnv env("KVE_WINDOWS_DIR", nullptr);
        EXPECT_EQ(plat::profile_file_path("w.ini"), "C:\\WINNT\\w.ini");
        EXPECT_EQ(plat::get_private_profile_string("s", "k", "", 80, "w.ini"), "winnt");
    }
    ScopedEnv env("KVE_WINDOWS_DIR", "C:\\other\\");
    EXPECT_EQ(plat::get_private_profile_string("s", "k", "", 80, "w.ini"), "other");
    EXPECT_EQ(plat::get_private_profile_string("s", "k", "", 80, "C:\\WINNT\\w.ini"), "winnt");
}

TEST(Profile, AWriteChangesOnlyItsOwnLine) {
    TempDrive c;
    const char* file = "C:\\w.ini";
    using namespace std::string_literals;
    struct { std::string before, section, key, value, after; } cases[] = {
        // The key's line keeps its name, its blanks and its line end.
        {"; c\r\n[A]\r\n Version = 1.0 \r\nx=y\r\n", "a", "VERSION", "2.0", "; c\r\n[A]\r\n Version = 2.0\r\nx=y\r\n"},
        // A new key goes after the section's last line that is not blank.
        {"[A]\r\nx=y\r\n\r\n[B]\r\n", "A", "k", "v", "[A]\r\nx=y\r\nk=v\r\n\r\n[B]\r\n"},
        {"[A]\nx=y", "A", "k", "v", "[A]\nx=y\nk=v\n"},
        {"[A]\n", "A", "k", "", "[A]\nk=\n"},
        // A new section goes at the end.
        {"[A]\r\nx=y\r\n", "New", "k", "v", "[A]\r\nx=y\r\n[New]\r\nk=v\r\n"},
        {"[A]\nx=y", "New", "k", "v", "[A]\nx=y\n[New]\nk=v\n"},
        // A UTF-8 byte-order mark belongs to no line and stays in front.
        {"\xEF\xBB\xBF[A]\r\nx=y\r\n", "A", "x", "z", "\xEF\xBB\xBF[A]\r\nx=z\r\n"},
        {"\xEF\xBB\xBF", "A", "k", "v", "\xEF\xBB\xBF[A]\nk=v\n"},
        // So does one at the start of a later line (marked files joined),
        // among its leading blanks: the section and key after it are found,
        // no second section of the name is added, and the mark stays.
        {"[A]\r\nx=y\r\n\xEF\xBB\xBF[B]\r\nk=1\r\n", "B", "k", "2", "[A]\r\nx=y\r\n\xEF\xBB\xBF[B]\r\nk=2\r\n"},
        {"[A]\nx=y\n\xEF\xBB\xBF[B]\n", "b", "k", "v", "[A]\nx=y\n\xEF\xBB\xBF[B]\nk=v\n"},
        {"[A]\rx=y\r\xEF\xBB\xBF[B]\rk=1\r", "B", "k", "2", "[A]\rx=y\r\xEF\xBB\xBF[B]\rk=2\r"},
        {"[A]\n \xEF\xBB\xBF\xEF\xBB\xBF x = 1\n", "A", "X", "2", "[A]\n \xEF\xBB\xBF\xEF\xBB\xBF x = 2\n"},
        {"[A]\nx=y\n\xEF\xBB\xBF", "New", "k", "v", "[A]\nx=y\n\xEF\xBB\xBF[New]\nk=v\n"},
        {"[A]\nx=y\n\xEF\xBB\xBF\n", "A", "k", "v", "[A]\nx=y\nk=v\n\xEF\xBB\xBF\n"},
        // In a file whose first line ends in a lone CR, a new key before an
        // LF line ends in CR LF: a lone CR would join that LF into one line
        // end, and the line would be lost.
        {";c\r[Net]\nx=1\n\n[B]\n", "Net", "new", "1", ";c\r[Net]\nx=1\nnew=1\r\n\n[B]\n"},
        {"[A]\rx=y\r\r[B]\r", "A", "k", "v", "[A]\rx=y\rk=v\r\r[B]\r"},
        // Names differ in every byte, also after a NUL.
        {"[A]\nk\0b=0\n"s, "A", "k\0a"s, "1", "[A]\nk\0b=0\nk\0a=1\n"s},
        {"[A\0x]\nk=0\n"s, "A\0y"s, "k", "1", "[A\0x]\nk=0\n[A\0y]\nk=1\n"s},
    };
    for (auto& k : cases) {
        kvetest::write_file(c.native("w.ini"), k.before);
        // Each write takes effect, and the same write again changes nothing.
        for (int again = 0; again < 2; ++again) {
            EXPECT_TRUE(plat::write_private_profile_string(k.section, k.key, k.value, file)) << k.before;
            EXPECT_EQ(kvetest::read_file(c.native("w.ini")), k.after) << k.before;
            EXPECT_EQ(plat::get_private_profile_string(k.section, k.key, "<none>", 256, file), k.value) << k.before;
        }
    }
    // A value that brings its own blanks replaces those after the '=', so the
    // same set again changes nothing; names given with blanks find the key.
    kvetest::write_file(c.native("w.ini"), "[A]\nx = old\n");
    for (int again = 0; again < 2; ++again) {
        EXPECT_TRUE(plat::write_private_profile_string(" A ", "x\t", "\tnew", file));
        EXPECT_EQ(kvetest::read_file(c.native("w.ini")), "[A]\nx =\tnew\n");
        EXPECT_EQ(plat::get_private_profile_string(" A", "x ", "<none>", 256, file), "new");
    }

    // A new file.
    EXPECT_TRUE(plat::write_private_profile_string("S", "k", "v", "C:\\new.ini"));
    EXPECT_EQ(kvetest::read_file(c.native("new.ini")), "[S]\nk=v\n");

    // Texts that would make other lines are refused; the file stays.
    kvetest::write_file(c.native("w.ini"), "[A]\nx=y\n");
    struct { const char* section; const char* key; const char* value; } bad[] = {
        {"A", "x", "1\nz=2"}, {"A", "x", "1\r"}, {"A]\n[B", "x", "1"}, {"A", "x=z", "1"}, {"A", "", "1"},
        {"", "x", "1"}, {"A", "[x", "1"}, {"A", ";x", "1"}, {"A", "\xEF\xBB\xBFx", "1"}, {"A", " \xEF\xBB\xBFx", "1"},
    };
    for (auto& k : bad) {
        EXPECT_FALSE(plat::write_private_profile_string(k.section, k.key, k.value, file)) << k.value;
        EXPECT_EQ(plat::last_error(), plat::ERR_INVALID_PARAMETER);
    }
    EXPECT_EQ(kvetest::read_file(c.native("w.ini")), "[A]\nx=y\n");

    // A read-only file is refused as NT refuses it, and kept.
    chmod(c.native("w.ini").c_str(), 0444);
    EXPECT_FALSE(plat::write_private_profile_string("A", "x", "2", file));
    EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
    EXPECT_EQ(kvetest::read_file(c.native("w.ini")), "[A]\nx=y\n");
}

// A file whose lines end in a lone CR (as an editor of another system saved
// it) is read line by line, and a write keeps that line end: a set replaces
// the key's own line, and lines it adds end in CR too.
TEST(Profile, LinesThatEndInALoneCr) {
    TempDrive c;
    const char* file = "C:\\cr.ini";
    const std::string text = "[zkn-default]\rversion=3.0.10\rtrace=4\r[TCPIP-transport]\rdllmodule=NETLAYER.DLL\r";
    kvetest::write_file(c.native("cr.ini"), text);
    EXPECT_EQ(plat::get_private_profile_string("zkn-default", "version", "Unknown", 8, file), "3.0.10");
    EXPECT_EQ(plat::get_private_profile_int("zkn-default", "trace", 3, file), 4);
    EXPECT_EQ(plat::get_private_profile_keys("zkn-default", file), (std::vector<std::string>{"version", "trace"}));
    EXPECT_EQ(plat::get_private_profile_string("TCPIP-transport", "dllmodule", "", 14, file), "NETLAYER.DLL");

    struct { const char* section; const char* key; const char* value; const char* after; } cases[] = {
        {"zkn-default", "version", "3.0.11",
         "[zkn-default]\rversion=3.0.11\rtrace=4\r[TCPIP-transport]\rdllmodule=NETLAYER.DLL\r"},
        {"TCPIP-transport", "version", "1.2",
         "[zkn-default]\rversion=3.0.10\rtrace=4\r[TCPIP-transport]\rdllmodule=NETLAYER.DLL\rversion=1.2\r"},
        {"New", "k", "v",
         "[zkn-default]\rversion=3.0.10\rtrace=4\r[TCPIP-transport]\rdllmodule=NETLAYER.DLL\r[New]\rk=v\r"},
    };
    for (auto& k : cases) {
        kvetest::write_file(c.native("cr.ini"), text);
        for (int again = 0; again < 2; ++again) {
            EXPECT_TRUE(plat::write_private_profile_string(k.section, k.key, k.value, file)) << k.key;
            EXPECT_EQ(kvetest::read_file(c.native("cr.ini")), k.after) << k.key << " write " << again;
            EXPECT_EQ(plat::get_private_profile_string(k.section, k.key, "<none>", 80, file), k.value) << k.key;
        }
    }
    // The last line without its line end, and a CR LF after a lone CR: each
    // is a line of its own.
    kvetest::write_file(c.native("cr.ini"), "[A]\rx=1\r\r\ny=2");
    EXPECT_TRUE(plat::write_private_profile_string("A", "z", "3", file));
    EXPECT_EQ(kvetest::read_file(c.native("cr.ini")), "[A]\rx=1\r\r\ny=2\rz=3\r");
    EXPECT_EQ(plat::get_private_profile_string("A", "x", "", 80, file), "1");
}

// A UTF-16 file holds no lines of this form: it reads as holding no key,
// and every write to it is refused, the file staying byte for byte.
TEST(Profile, AUtf16FileIsNeverWritten) {
    using namespace std::string_literals;
    TempDrive c;
    ScopedEnv windows("KVE_WINDOWS_DIR", nullptr);  // the socket layer's zkn.ini: C:\WINNT
    const std::string wide[] = {
        "\xFF\xFE[\0z\0k\0n\0-\0d\0e\0f\0a\0u\0l\0t\0]\0\r\0\n\0v\0e\0r\0s\0i\0o\0n\0=\0x\0\r\0\n\0"s,
        "\xFE\xFF\0[\0z\0k\0n\0-\0d\0e\0f\0a\0u\0l\0t\0]\0\r\0\n\0v\0e\0r\0s\0i\0o\0n\0=\0x\0\r\0\n"s,
        // Bytes that would read as lines of this form were the mark ignored.
        "\xFF\xFE\n[zkn-default]\nversion=x\n"s,
    };
    for (const std::string& text : wide) {
        kvetest::write_file(c.native("WINNT/zkn.ini"), text);
        EXPECT_EQ(plat::get_private_profile_string("zkn-default", "version", "Unknown", 8, "zkn.ini"), "Unknown");
        EXPECT_TRUE(plat::get_private_profile_keys("zkn-default", "zkn.ini").empty());
        for (const char* section : {"zkn-default", "new"}) {
            EXPECT_FALSE(plat::write_private_profile_string(section, "version", "3.0.11", "zkn.ini"));
            EXPECT_EQ(plat::last_error(), plat::ERR_INVALID_DATA);
            EXPECT_EQ(kvetest::read_file(c.native("WINNT/zkn.ini")), text);
        }
    }
}
