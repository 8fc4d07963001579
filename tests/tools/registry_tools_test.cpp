// hiveread, hivewrite, envgrow and hivelist run as programs against a store,
// a C: drive and a TEMP folder of their own; each run is checked by its
// output bytes, its exit status and the code in "error.qva".
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "platform/registry.h"
#include "test_env.h"
#include "tool_runner.h"

using namespace plat;
using kvetest::ScopedEnv;
using kvetest::TempDrive;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters one per byte; a view built with an explicit length, as in the cases below,
// keeps its inner NULs, so "a\0b\0\0" of length 5 gives five bytes.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Everything one program run leaves behind. status starts at -1, a value no check below expects,
// so an Outcome that was never filled fails every status check.
struct Outcome {
    int status = -1;
    std::string out, err, code;  // code: the error-code file's content, "" when none
};

// Both usage lines are matched with ends_with on standard error, so any text a program prints
// ahead of its usage line, such as an illegal-option message, leaves these checks unaffected.
const char* const kHivereadUsage = "usage: hiveread [-h <hive>] -k <key>|@filename -n <value-name>";
const char* const kHivewriteUsage =
    "usage: hivewrite [-h <hive>] -k <key>|@keyfilename -n <value-name> -v <value-string>|@filename";

// Each test gets its own C: drive and a fresh store file named through KVE_REGISTRY. The helpers
// plant and read values with the platform registry calls, and reading back what a program wrote is
// how every write below is judged.
struct RegistryTools : ::testing::Test {
    TempDrive c{'C'};
    std::unique_ptr<ScopedEnv> store;

    void SetUp() override { use_store(kvetest::make_temp_dir("store") + "/registry.db"); }
    // The current ScopedEnv is released before the next one is built, so the two never exist at
    // once and the later path is the one left in place.
    void use_store(const std::string& path) {
        store.reset();
        store = std::make_unique<ScopedEnv>("KVE_REGISTRY", path.c_str());
    }

    // The error-code file is deleted before each run. An empty code therefore means this run wrote
    // none, not that an earlier run's file was left over.
    Outcome run(const std::string& tool, const std::vector<std::string>& args) {
        std::string code_file = c.native("TEMP/error.qva");
        std::remove(code_file.c_str());
        auto r = kvetest::run_program(tool, args);
        return {r.status, r.out, r.err, kvetest::read_file(code_file)};
    }

    // gtest's ASSERT macros are only allowed in functions returning void, so a failed create is
    // reported with EXPECT and the handle, still 0, is returned anyway. The caller must close the
    // handle.
    reg_key key(std::string_view path, reg_key root = HKEY_LOCAL_MACHINE) {
        reg_key k = 0;
        EXPECT_EQ(reg_create_key(root, path, k), 0u) << path;
        return k;
    }
    // Any type number goes in, including ones with no named constant such as 8, 9 and 42, so tests
    // can plant data the programs must cope with.
    void set(std::string_view path, std::string_view name, uint32_t type, const Bytes& data) {
        reg_key k = key(path);
        EXPECT_EQ(reg_set_value(k, name, type, data), 0u) << name;
        reg_close_key(k);
    }
    // The value's type and bytes; type 99 when it is missing.
    std::pair<uint32_t, Bytes> get(std::string_view path, std::string_view name, reg_key root = HKEY_LOCAL_MACHINE) {
        reg_key k;
        uint32_t type = 99;
        Bytes data;
        if (reg_open_key(root, path, k) == 0) {
            // The query's return code is not checked; callers judge the result by the type and
            // bytes alone.
            reg_query_value(k, name, type, data);
            reg_close_key(k);
        }
        return {type, data};
    }
    // Returns the bare name, so a test can pass it to a program as "@C:\\" plus that name.
    std::string file(std::string_view name, std::string_view content) {
        kvetest::write_file(c.native(name), content);
        return std::string(name);
    }
};

}  // namespace

// Worked results: 16 prints "16" and 0xFFFFFFFF prints "-1", so DWORDs are shown signed;
// big-endian bytes 0,0,1,2 give 1*256+2 = 258; binary {1,171} gives two hex digits and a space per
// byte, "01 ab "; a two-byte DWORD and REG_NONE print nothing and end with status 1.
TEST_F(RegistryTools, HivereadRendersEachType) {
    const std::string k = "SOFTWARE\\X";
    struct Case {
        const char* name;
        uint32_t type;
        Bytes data;
        const char* out;
        int code;
    } cases[] = {
        {"Version", REG_SZ, reg_sz_bytes("1.2"), "1.2", 0},
        {"Unended", REG_SZ, bytes("abc"), "abc", 0},
        {"Expand", REG_EXPAND_SZ, bytes(std::string_view("%A%\0tail\0", 9)), "%A%", 0},
        {"Dword", REG_DWORD, reg_dword_bytes(16), "16", 0},
        {"Negative", REG_DWORD, reg_dword_bytes(0xFFFFFFFF), "-1", 0},
        {"ShortDword", REG_DWORD, {1, 2}, "", 1},
        {"BigEndian", REG_DWORD_BIG_ENDIAN, {0, 0, 1, 2}, "258", 0},
        {"Binary", REG_BINARY, {1, 171}, "01 ab ", 0},
        {"EmptyBinary", REG_BINARY, {}, "", 0},
        {"Link", REG_LINK, bytes(std::string_view("lnk\0junk", 8)), "lnk", 0},
        {"Multi", REG_MULTI_SZ, bytes(std::string_view("a\0b\0\0", 5)), "{ ab}", 0},
        {"MultiCut", REG_MULTI_SZ, bytes(std::string_view("a\0bc", 4)), "{ abc}", 0},
        {"Resources", 8, {0xff, 0}, "ff 00 ", 0},
        {"Descriptor", 9, {1, 2, 3}, "", 0},
        {"None", REG_NONE, {1}, "", 1},
        {"Odd", 42, {1}, "*** ERROR: Unknown key type. 42\n", 1},
    };
    // Every value is planted before any is read, so each read runs against a key holding all
    // sixteen values.
    for (const auto& t : cases) set(k, t.name, t.type, t.data);
    for (const auto& t : cases) {
        Outcome r = run("hiveread", {"-k", k, "-n", t.name});
        EXPECT_EQ(r.out, t.out) << t.name;
        EXPECT_EQ(r.status, t.code) << t.name;
        // In every case here the code file reads "ErrorCode N" with N equal to the exit status,
        // success included.
        EXPECT_EQ(r.code, "ErrorCode " + std::to_string(t.code) + "\n") << t.name;
        EXPECT_EQ(r.err, "") << t.name;
    }
    // Key path and value name match without regard to case: "software\\x" and "VERSION" find the
    // value planted as SOFTWARE\\X and Version.
    Outcome r = run("hiveread", {"-k", "software\\x", "-n", "VERSION"});  // names without case
    EXPECT_EQ(r.out, "1.2");
    // A missing value prints nothing at all and still ends with status 1.
    r = run("hiveread", {"-k", k, "-n", "Missing"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.code, "ErrorCode 1\n");
}

TEST_F(RegistryTools, HivereadHivesKeysAndUsage) {
    reg_key k = key("Environment", HKEY_CURRENT_USER);
    ASSERT_EQ(reg_set_value(k, "TEMP", REG_EXPAND_SZ, reg_sz_bytes("%USERPROFILE%\\Temp")), 0u);
    // The hive name is matched without case, as "hkey_current_user" shows; only full names are
    // taken.
    Outcome r = run("hiveread", {"-h", "hkey_current_user", "-k", "Environment", "-n", "TEMP"});
    EXPECT_EQ(r.out, "%USERPROFILE%\\Temp");
    EXPECT_EQ(r.status, 0);

    // Without -h the key is looked up in the local machine hive, where Environment was never
    // created, so the open fails.
    r = run("hiveread", {"-k", "Environment", "-n", "TEMP"});  // the local machine hive by default
    EXPECT_EQ(r.out, "*** ERROR: Unable to open key, RegOpenKey = 2, Line = 130\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.code, "ErrorCode 1\n");

    // Refused with status 2: the short name HKCU, a hive name the tool does not take, a missing -n
    // or -k, no arguments, an unknown option, and -n with no argument after it.
    const std::vector<std::vector<std::string>> usage_errors = {
        {"-h", "HKCU", "-k", "Environment", "-n", "TEMP"},
        {"-h", "HKEY_CURRENT_CONFIG", "-k", "Environment", "-n", "TEMP"},
        {"-k", "Environment"},
        {"-n", "TEMP"},
        {},
        {"-x", "-k", "Environment", "-n", "TEMP"},
        {"-k", "Environment", "-n"},
    };
    for (const auto& args : usage_errors) {
        r = run("hiveread", args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.code, "ErrorCode 2\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with(kHivereadUsage)) << r.err;
    }
}

// Exactly one line end is dropped from a key file: LF, CR LF or a lone CR. With "\n\n" one LF
// stays in the key, so no such key exists and the open fails.
TEST_F(RegistryTools, KeyFilesLoseOneLineEnd) {
    set("SOFTWARE\\X", "V", REG_SZ, reg_sz_bytes("found"));
    struct Case {
        const char* content;
        const char* out;
    } cases[] = {
        {"SOFTWARE\\X", "found"},
        {"SOFTWARE\\X\n", "found"},
        {"SOFTWARE\\X\r\n", "found"},
        {"SOFTWARE\\X\r", "found"},  // a lone CR ends a line too
        {"\xEF\xBB\xBFSOFTWARE\\X\r\n", "found"},  // a leading byte-order mark is no part of the key
        {"SOFTWARE\\X\n\n", "*** ERROR: Unable to open key, RegOpenKey = 2, Line = 130\n"},
    };
    for (const auto& t : cases) {
        file("key.txt", t.content);
        Outcome r = run("hiveread", {"-k", "@C:\\key.txt", "-n", "V"});
        EXPECT_EQ(r.out, t.out) << testing::PrintToString(t.content);
    }

    Outcome r = run("hiveread", {"-k", "@C:\\nothere.txt", "-n", "V"});
    EXPECT_EQ(r.out, "*** ERROR: Unable to open C:\\nothere.txt\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.code, "ErrorCode 1\n");

    // The limit is 1048576 bytes: big plus "x" is 1048577 bytes and is refused before any key is
    // tried.
    std::string big(1048576, 'k');
    file("big.txt", big + "x");
    r = run("hiveread", {"-k", "@C:\\big.txt", "-n", "V"});
    EXPECT_EQ(r.out, "*** ERROR: C:\\big.txt is larger than 1048576 bytes\n");
    EXPECT_EQ(r.status, 1);
    file("big.txt", big);  // at the limit it is read, and names no key
    r = run("hiveread", {"-k", "@C:\\big.txt", "-n", "V"});
    // At the limit the whole file is taken as the key, and the store refuses that key with a code
    // of its own, not the one a missing key gives.
    EXPECT_EQ(r.out, "*** ERROR: Unable to open key, RegOpenKey = 87, Line = 130\n");
}

TEST_F(RegistryTools, HivewriteCreatesAndKeepsTypes) {
    // Missing keys along the path are created, and a value that did not exist before is written as
    // REG_SZ.
    Outcome r = run("hivewrite", {"-k", "SOFTWARE\\New\\Deep", "-n", "Name", "-v", "abc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, "ErrorCode 0\n");
    EXPECT_EQ(r.out + r.err, "");
    // The value written as "Name" is read back as "name", so value names match without case here
    // too.
    EXPECT_EQ(get("SOFTWARE\\New\\Deep", "name"), std::make_pair(REG_SZ, reg_sz_bytes("abc")));

    const std::string k = "SOFTWARE\\Typed";
    struct Case {
        uint32_t type;
        const char* text;
        Bytes stored;  // empty with ok false: unchanged
        bool ok;
    } cases[] = {
        {REG_SZ, "new", reg_sz_bytes("new"), true},
        {REG_EXPAND_SZ, "%X%;y", reg_sz_bytes("%X%;y"), true},
        {REG_BINARY, "ab", {'a', 'b', 0}, true},
        {REG_DWORD, " 42\t", reg_dword_bytes(42), true},
        {REG_DWORD, "-1", reg_dword_bytes(0xFFFFFFFF), true},
        {REG_DWORD, "-2147483648", reg_dword_bytes(0x80000000), true},
        {REG_DWORD, "4294967295", reg_dword_bytes(0xFFFFFFFF), true},
        {REG_DWORD, "4294967296", {}, false},
        {REG_DWORD, "-2147483649", {}, false},
        {REG_DWORD, "12abc", {}, false},
        {REG_DWORD, "", {}, false},
        {REG_DWORD_BIG_ENDIAN, "258", {0, 0, 1, 2}, true},
        {REG_DWORD_BIG_ENDIAN, "x", {}, false},
        {REG_MULTI_SZ, "one", {'o', 'n', 'e', 0, 0}, true},
        {REG_NONE, "x", {}, false},
        {REG_LINK, "x", {}, false},
        {8, "x", {}, false},
        {9, "x", {}, false},
        {42, "x", {}, false},
    };
    // Before each case V is set to the case's type holding 7,7,7,7. hivewrite keeps that type and
    // converts the text to it; on refusal the old bytes must survive, with status 255 and code -1.
    const Bytes old = {7, 7, 7, 7};
    for (const auto& t : cases) {
        set(k, "V", t.type, old);
        // The name is written as "v" while V exists, so the existing value is found without case
        // and its type applies.
        Outcome w = run("hivewrite", {"-k", k, "-n", "v", "-v", t.text});
        std::string what = std::to_string(t.type) + " '" + t.text + "'";
        // Worked cases: " 42\t" is taken with its spaces, "-1" is stored as 0xFFFFFFFF, and the
        // range runs from -2147483648 to 4294967295; one past either end, trailing letters or an
        // empty text is refused. Binary "ab" is stored with a closing NUL, and MULTI_SZ "one" with
        // two.
        if (t.ok) {
            EXPECT_EQ(w.status, 0) << what;
            EXPECT_EQ(w.out, "") << what;
            EXPECT_EQ(get(k, "V"), std::make_pair(t.type, t.stored)) << what;
        } else {
            EXPECT_EQ(w.status, 255) << what;
            EXPECT_EQ(w.code, "ErrorCode -1\n") << what;
            EXPECT_EQ(w.out, "*** ERROR: 13 from RegSetValueEx\n") << what;
            EXPECT_EQ(get(k, "V"), std::make_pair(t.type, old)) << what;
        }
    }

    // A value name of any length, and the values after it still listed.
    std::string long_name(300, 'n');
    // A 300-character name is written, and a second value after it must still be listed, numbered
    // 1 after the long one's 0.
    EXPECT_EQ(run("hivewrite", {"-k", "SOFTWARE\\Long", "-n", long_name, "-v", "1"}).status, 0);
    EXPECT_EQ(run("hivewrite", {"-k", "SOFTWARE\\Long", "-n", "after", "-v", "2"}).status, 0);
    EXPECT_EQ(get("SOFTWARE\\Long", long_name).second, reg_sz_bytes("1"));
    EXPECT_EQ(run("hivelist", {"SOFTWARE\\Long"}).out,
              "0) " + long_name + " REG_SZ: A null-terminated Unicode string.\n\"1\"\n"
              "1) after REG_SZ: A null-terminated Unicode string.\n\"2\"\n");
}

TEST_F(RegistryTools, HivewriteFiles) {
    const std::string k = "SOFTWARE\\Files";
    file("data.bin", std::string("\0\1\2\xff\r\n", 6));
    // With -b and a file, the bytes are stored raw: the NUL, 0xff and the CR LF all stay.
    Outcome r = run("hivewrite", {"-b", "-k", k, "-n", "Blob", "-v", "@C:\\data.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(get(k, "Blob"), std::make_pair(REG_BINARY, Bytes{0, 1, 2, 0xff, '\r', '\n'}));

    file("empty.bin", "");
    EXPECT_EQ(run("hivewrite", {"-b", "-k", k, "-n", "Empty", "-v", "@C:\\empty.bin"}).status, 0);
    EXPECT_EQ(get(k, "Empty"), std::make_pair(REG_BINARY, Bytes{}));

    // Text mode: CR LF reads as LF, the last line end stays part of the value.
    file("text.txt", "line1\r\nline2\r\n");
    // Without -b the file is read as text: each CR LF becomes LF, and the final line end stays in
    // the value.
    EXPECT_EQ(run("hivewrite", {"-k", k, "-n", "Text", "-v", "@C:\\text.txt"}).status, 0);
    EXPECT_EQ(get(k, "Text"), std::make_pair(REG_SZ, reg_sz_bytes("line1\nline2\n")));

    // Binary over a number: exactly four bytes, stored as given.
    set(k, "Num", REG_DWORD, reg_dword_bytes(5));
    file("four.bin", "\x01\x02\x03\x04");
    // -b over an existing DWORD keeps the type REG_DWORD and stores four bytes as given; three
    // bytes are refused and the earlier four stay.
    EXPECT_EQ(run("hivewrite", {"-b", "-k", k, "-n", "Num", "-v", "@C:\\four.bin"}).status, 0);
    EXPECT_EQ(get(k, "Num"), std::make_pair(REG_DWORD, Bytes{1, 2, 3, 4}));
    file("three.bin", "\x01\x02\x03");
    r = run("hivewrite", {"-b", "-k", k, "-n", "Num", "-v", "@C:\\three.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "*** ERROR: 13 from RegSetValueEx\n");
    EXPECT_EQ(get(k, "Num"), std::make_pair(REG_DWORD, Bytes{1, 2, 3, 4}));

    // The key from a file, its line end dropped.
    file("key.txt", "SOFTWARE\\FromFile\r\n");
    EXPECT_EQ(run("hivewrite", {"-k", "@C:\\key.txt", "-n", "N", "-v", "x"}).status, 0);
    EXPECT_EQ(get("SOFTWARE\\FromFile", "N").second, reg_sz_bytes("x"));

    // Missing files: the value's file is read first; nothing is written.
    r = run("hivewrite", {"-k", "@C:\\nokey.txt", "-n", "N", "-v", "@C:\\novalue.txt"});
    EXPECT_EQ(r.out, "*** ERROR: Unable to open C:\\novalue.txt\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.code, "ErrorCode 1\n");
    r = run("hivewrite", {"-k", "@C:\\nokey.txt", "-n", "N", "-v", "x"});
    EXPECT_EQ(r.out, "*** ERROR: Unable to open C:\\nokey.txt\n");
    // One byte over the limit is refused and no value named Big appears (type 99); exactly 1048576
    // bytes are stored whole.
    file("big.bin", std::string(1048577, 'b'));
    r = run("hivewrite", {"-b", "-k", k, "-n", "Big", "-v", "@C:\\big.bin"});
    EXPECT_EQ(r.out, "*** ERROR: C:\\big.bin is larger than 1048576 bytes\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(get(k, "Big").first, 99u);
    file("big.bin", std::string(1048576, 'b'));
    EXPECT_EQ(run("hivewrite", {"-b", "-k", k, "-n", "Big", "-v", "@C:\\big.bin"}).status, 0);
    EXPECT_EQ(get(k, "Big").second.size(), 1048576u);

    // Usage errors: -b with plain text instead of a file, a missing -v, -n or -k, the short hive
    // name HKLM, and an unknown option.
    const std::vector<std::vector<std::string>> usage_errors = {
        {"-b", "-k", k, "-n", "N", "-v", "plain"},
        {"-k", k, "-n", "N"},
        {"-k", k, "-v", "x"},
        {"-n", "N", "-v", "x"},
        {"-h", "HKLM", "-k", k, "-n", "N", "-v", "x"},
        {"-q", "-k", k, "-n", "N", "-v", "x"},
    };
    for (const auto& args : usage_errors) {
        r = run("hivewrite", args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.code, "ErrorCode 2\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with(kHivewriteUsage)) << r.err;
    }
}

TEST_F(RegistryTools, HivewriteNeverWritesIntoAHiveRoot) {
    file("empty.txt", "");
    file("eol.txt", "\r\n");
    // Each way of naming the hive root is refused with status 2: an empty key, a lone separator,
    // an empty key file, and a key file holding only CR LF, which is empty once its line end is
    // dropped.
    const std::vector<std::vector<std::string>> cases = {
        {"-k", "", "-n", "", "-v", ""},
        {"-k", "", "-n", "N", "-v", "x"},
        {"-k", "\\", "-n", "N", "-v", "x"},
        {"-k", "@C:\\empty.txt", "-n", "N", "-v", "x"},
        {"-k", "@C:\\eol.txt", "-n", "", "-v", ""},
        {"-h", "HKEY_CURRENT_USER", "-k", "", "-n", "N", "-v", "x"},
    };
    for (const auto& args : cases) {
        Outcome r = run("hivewrite", args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.code, "ErrorCode 2\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with(kHivewriteUsage)) << r.err;
    }
    // Neither hive may end up with a value named "" or "N" at its root.
    for (const char* name : {"", "N"}) {
        EXPECT_EQ(get("", name).first, 99u) << name;
        EXPECT_EQ(get("", name, HKEY_CURRENT_USER).first, 99u) << name;
    }
}

// A key or a string value that would read back otherwise is refused with
// nothing written: a key holding a NUL or any other control character, or a
// UTF-8 byte-order mark left in it once its file's leading one is dropped,
// a text value holding a NUL. Binary values keep every byte.
TEST_F(RegistryTools, HivewriteRefusesWhatWouldNotReadBack) {
    // List starts as the multi-string "one" so the refused write to it can be checked to leave its
    // bytes unchanged.
    const std::string k = "SOFTWARE\\Refused";
    set(k, "List", REG_MULTI_SZ, bytes(std::string("one\0\0", 5)));
    file("nul.txt", std::string("abc\0def", 7));
    file("key_nul.txt", std::string("SOFTWARE\\f2\0tail", 16));
    file("key_eols.txt", "\n\n");
    file("key_cr.txt", "SOFTWARE\\a\rb\n");
    file("key_tab.txt", "SOFTWARE\\a\tb");
    const std::string m = "\xEF\xBB\xBF";
    file("key_marks.txt", m + m + "SOFTWARE\\Refused\r\n");
    const std::string nul_value = "*** ERROR: the value holds a NUL, where its text would end: nothing written\n";
    // The key is shown escaped: a NUL as \x00, CR as \r, LF as \n, tab as \t, and each byte of a
    // mark as \xEF and so on. For k plus a separator plus a mark, the separator and the escape
    // give "\\\\xEF".
    auto bad_key = [](const std::string& shown, const std::string& what = "a control character") {
        return "*** ERROR: the key \"" + shown + "\" holds " + what + ": nothing written\n";
    };
    // "\n\n" in a key file loses one line end and leaves "\n" as the key. In the key_marks file
    // the first mark is dropped and the second is reported. With a bad key and a value file
    // holding a NUL, the key's fault is the one reported.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-k", k, "-n", "V", "-v", "@C:\\nul.txt"}, nul_value},
        {{"-k", k, "-n", "List", "-v", "@C:\\nul.txt"}, nul_value},
        {{"-k", "@C:\\key_nul.txt", "-n", "V", "-v", "x"}, bad_key("SOFTWARE\\f2\\x00tail")},
        {{"-k", "@C:\\key_eols.txt", "-n", "V", "-v", "x"}, bad_key("\\n")},
        {{"-k", "@C:\\key_cr.txt", "-n", "V", "-v", "x"}, bad_key("SOFTWARE\\a\\rb")},
        {{"-k", "@C:\\key_tab.txt", "-n", "V", "-v", "x"}, bad_key("SOFTWARE\\a\\tb")},
        {{"-k", "SOFTWARE\\line\nend", "-n", "V", "-v", "x"}, bad_key("SOFTWARE\\line\\nend")},
        {{"-k", "@C:\\key_nul.txt", "-n", "V", "-v", "@C:\\nul.txt"}, bad_key("SOFTWARE\\f2\\x00tail")},
        // A second mark in the key file, and marks typed in the key.
        {{"-k", "@C:\\key_marks.txt", "-n", "V", "-v", "x"},
         bad_key("\\xEF\\xBB\\xBFSOFTWARE\\Refused", "a byte-order mark")},
        {{"-k", m + k, "-n", "V", "-v", "x"}, bad_key("\\xEF\\xBB\\xBF" + k, "a byte-order mark")},
        {{"-k", k + "\\" + m + "X" + m, "-n", "V", "-v", "x"},
         bad_key(k + "\\\\xEF\\xBB\\xBFX\\xEF\\xBB\\xBF", "a byte-order mark")},
        {{"-k", m + k + "\t", "-n", "V", "-v", "x"}, bad_key("\\xEF\\xBB\\xBF" + k + "\\t")},
    };
    for (const auto& t : cases) {
        Outcome r = run("hivewrite", t.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(t.args);
        EXPECT_EQ(r.code, "ErrorCode 2\n");
        EXPECT_EQ(r.out, t.out);
    }
    // After the refusals V was never created, List holds its old bytes, and none of the refused
    // keys exists, not even "SOFTWARE\\f2", the part before the NUL.
    EXPECT_EQ(get(k, "V").first, 99u);
    EXPECT_EQ(get(k, "List"), std::make_pair(REG_MULTI_SZ, bytes(std::string("one\0\0", 5))));
    EXPECT_EQ(run("hiveread", {"-k", k, "-n", "V"}).out, "");
    const std::vector<std::string> refused = {"SOFTWARE\\f2", "\n", "SOFTWARE\\a", m + k, k + "\\" + m + "X" + m};
    for (const std::string& key : refused) {
        reg_key h;
        EXPECT_NE(reg_open_key(HKEY_LOCAL_MACHINE, key, h), 0u) << testing::PrintToString(key);
    }

    // Binary data keeps its NULs, and a mark at its start.
    file("data.bin", std::string("\xEF\xBB\xBF" "abc\0def", 10));
    // With -b neither the NUL nor the leading mark is refused or dropped: all ten bytes are
    // stored.
    EXPECT_EQ(run("hivewrite", {"-b", "-k", k, "-n", "Blob", "-v", "@C:\\data.bin"}).status, 0);
    EXPECT_EQ(get(k, "Blob"), std::make_pair(REG_BINARY, bytes(std::string("\xEF\xBB\xBF" "abc\0def", 10))));
}

// A key file and a value file saved with a byte-order mark: the key is
// written without it, and the value reads back without it.
TEST_F(RegistryTools, ByteOrderMarksOfKeyAndValueFiles) {
    const std::string m = "\xEF\xBB\xBF";
    file("key.txt", m + "SOFTWARE\\Marked\r\n");
    file("value.txt", m + "v1");
    // The key file's mark and line end are dropped and the value file's leading mark is dropped,
    // so the value reads back as "v1" under the plain key.
    Outcome r = run("hivewrite", {"-k", "@C:\\key.txt", "-n", "N", "-v", "@C:\\value.txt"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(get("SOFTWARE\\Marked", "N"), std::make_pair(REG_SZ, reg_sz_bytes("v1")));
    // No key with the mark in its name was created, and hivelist of SOFTWARE shows no mark
    // anywhere.
    EXPECT_EQ(get(m + "SOFTWARE\\Marked", "N").first, 99u);
    EXPECT_EQ(run("hiveread", {"-k", "@C:\\key.txt", "-n", "N"}).out, "v1");
    EXPECT_EQ(run("hivelist", {"SOFTWARE"}).out.find(m), std::string::npos);
    // Only a mark at the start goes: one inside the text is part of it.
    file("value.txt", "a" + m);
    EXPECT_EQ(run("hivewrite", {"-k", "SOFTWARE\\Marked", "-n", "N", "-v", "@C:\\value.txt"}).status, 0);
    EXPECT_EQ(run("hiveread", {"-k", "SOFTWARE\\Marked", "-n", "N"}).out, "a" + m);
}

TEST_F(RegistryTools, AStoreThatDeniesAccess) {
    // The store path names a folder instead of a file. Each reader, and envgrow, then prints the
    // same access message with status 1, while hivewrite ends with 255 and code -1.
    use_store(kvetest::make_temp_dir("folder-store"));
    Outcome r = run("hiveread", {"-k", "SOFTWARE", "-n", "x"});
    EXPECT_EQ(r.out, "*** ERROR: unable to open key. security reasons.\n");
    EXPECT_EQ(r.status, 1);
    r = run("hivelist", {"SOFTWARE"});
    EXPECT_EQ(r.out, "*** ERROR: unable to open key. security reasons.\n");
    EXPECT_EQ(r.status, 1);
    r = run("envgrow", {"D:\\x"});
    EXPECT_EQ(r.out, "*** ERROR: unable to open key. security reasons.\n");
    EXPECT_EQ(r.code, "ErrorCode 1\n");
    r = run("hivewrite", {"-k", "SOFTWARE", "-n", "x", "-v", "y"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.code, "ErrorCode -1\n");
}

TEST_F(RegistryTools, ConcurrentWritersLoseNothing) {
    // All start on a store that does not exist yet.
    constexpr int kEach = 15;
    // Each writer runs 15 hivewrite and 15 envgrow programs with names like w1_7 that no other
    // writer uses, and counts its failures in its own slot, so the threads share no counter.
    auto writer = [](int who, int* failures) {
        for (int i = 0; i < kEach; ++i) {
            std::string n = "w" + std::to_string(who) + "_" + std::to_string(i);
            if (kvetest::run_program("hivewrite", {"-k", "SOFTWARE\\Shared", "-n", n, "-v", n}).status != 0)
                ++*failures;
            if (kvetest::run_program("envgrow", {"D:\\" + n}).status != 0) ++*failures;
        }
    };
    constexpr int kWriters = 3;
    int failures[kWriters] = {};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w, &failures[w]);
    for (auto& t : writers) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);

    reg_key k;
    ASSERT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", k), 0u);
    RegKeyInfo info;
    ASSERT_EQ(reg_query_info_key(k, info), 0u);
    // Three writers of 15 values each must leave 45 values under SOFTWARE\\Shared, none lost.
    EXPECT_EQ(info.values, uint32_t(kWriters * kEach));
    auto path = get("SYSTEM\\ControlSet001\\Control\\Session Manager\\Environment", "Path");
    // A ";" is added at the end so the last entry also has one after it. The ";" on both sides
    // stops ";D:\\w0_1;" from matching inside ";D:\\w0_10;".
    std::string text = reg_sz_text(path.second) + ";";
    for (int who = 0; who < kWriters; ++who)
        for (int i = 0; i < kEach; ++i)
            EXPECT_NE(text.find(";D:\\w" + std::to_string(who) + "_" + std::to_string(i) + ";"), std::string::npos)
                << i;
}

TEST_F(RegistryTools, EnvgrowAppendsToTheSystemPath) {
    const std::string env = "SYSTEM\\ControlSet001\\Control\\Session Manager\\Environment";
    const std::string fresh = "%SystemRoot%\\system32;%SystemRoot%";
    // On a store with no Path, Path becomes REG_EXPAND_SZ holding the default text plus
    // ";D:\\tools", and the previous text is kept in oldpath as REG_SZ.
    Outcome r = run("envgrow", {"D:\\tools"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, "ErrorCode 0\n");
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(get(env, "path"), std::make_pair(REG_EXPAND_SZ, reg_sz_bytes(fresh + ";D:\\tools")));
    EXPECT_EQ(get(env, "oldpath"), std::make_pair(REG_SZ, reg_sz_bytes(fresh)));
    // There is no check for duplicates: a second run appends the same folder again, and oldpath
    // then holds the Path as it was before that run.
    EXPECT_EQ(run("envgrow", {"D:\\tools"}).status, 0);  // appended once more
    EXPECT_EQ(get(env, "path").second, reg_sz_bytes(fresh + ";D:\\tools;D:\\tools"));
    EXPECT_EQ(get(env, "oldpath").second, reg_sz_bytes(fresh + ";D:\\tools"));

    // The control set Select names.
    set("SYSTEM\\Select", "Current", REG_DWORD, reg_dword_bytes(2));
    set("SYSTEM\\ControlSet002\\Control\\Session Manager\\Environment", "Path", REG_SZ, reg_sz_bytes("D:\\WINNT"));
    // With Select's Current set to 2, ControlSet002 is changed: "D:\\WINNT" becomes
    // "D:\\WINNT;D:\\x".
    EXPECT_EQ(run("envgrow", {"D:\\x"}).status, 0);
    EXPECT_EQ(get("SYSTEM\\ControlSet002\\Control\\Session Manager\\Environment", "Path").second,
              reg_sz_bytes("D:\\WINNT;D:\\x"));
    set("SYSTEM\\Select", "Current", REG_DWORD, reg_dword_bytes(3));
    // With Current set to 3 and no ControlSet003, opening the environment key fails with status 1.
    r = run("envgrow", {"D:\\x"});
    EXPECT_EQ(r.out, "*** ERROR: Unable to open key, RegOpenKey = 2, Line = 73\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.code, "ErrorCode 1\n");
}

TEST_F(RegistryTools, EnvgrowRefusesWhatItCannotExtend) {
    const std::string env = "SYSTEM\\ControlSet001\\Control\\Session Manager\\Environment";
    struct Case {
        const char* what;
        uint32_t path_type;  // 99: no path value
        Bytes path;
        uint32_t oldpath_type;  // 99: no oldpath value
        const char* out;
    } cases[] = {
        {"missing path", 99, {}, 99, ""},
        {"number path", REG_DWORD, reg_dword_bytes(7), 99, ""},
        {"binary path", REG_BINARY, {'a', 0}, 99, ""},
        {"oldpath a number", REG_SZ, reg_sz_bytes("C:\\a"), REG_DWORD, "*** ERROR: 13 from RegSetValueEx\n"},
    };
    // Each case starts from an environment key with neither Path nor oldpath, then plants only the
    // values the case names.
    for (const auto& t : cases) {
        reg_key k = key(env);
        reg_delete_value(k, "Path");
        reg_delete_value(k, "oldpath");
        if (t.path_type != 99) {
            ASSERT_EQ(reg_set_value(k, "Path", t.path_type, t.path), 0u);
        }
        if (t.oldpath_type != 99) {
            ASSERT_EQ(reg_set_value(k, "oldpath", t.oldpath_type, reg_dword_bytes(1)), 0u);
        }
        reg_close_key(k);
        // A missing, numeric or binary Path is refused with status 1, no output, and Path as it
        // was. When oldpath is a number, the write to it fails and Path is not changed either.
        Outcome r = run("envgrow", {"D:\\x"});
        EXPECT_EQ(r.status, 1) << t.what;
        EXPECT_EQ(r.code, "ErrorCode 1\n") << t.what;
        EXPECT_EQ(r.out, t.out) << t.what;
        EXPECT_EQ(get(env, "Path"), std::make_pair(t.path_type, t.path)) << t.what;
        EXPECT_EQ(get(env, "oldpath").first, t.oldpath_type) << t.what;
    }

    // Without the Select key there is no control set to pick, so envgrow fails before it touches
    // any Path.
    ASSERT_EQ(reg_delete_key(HKEY_LOCAL_MACHINE, "SYSTEM\\Select"), 0u);
    Outcome r = run("envgrow", {"D:\\x"});
    EXPECT_EQ(r.out, "*** ERROR: Unable to open key, RegOpenKey = 2, Line = 46\n");
    EXPECT_EQ(r.status, 1);

    // No argument and two arguments both give the usage line on standard output, with status 2.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"D:\\a", "D:\\b"}}) {
        r = run("envgrow", args);
        EXPECT_EQ(r.out, "usage: key-path \n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.code, "ErrorCode 2\n");
    }
}

TEST_F(RegistryTools, HivelistShowsSubkeysThenEveryValue) {
    const std::string k = "SOFTWARE\\List";
    // Subkeys are made in the order beta, Alpha, Gamma and listed as Alpha, beta, Gamma, so they
    // are sorted without regard to case.
    for (const char* sub : {"beta", "Alpha", "Gamma"}) reg_close_key(key(k + "\\" + sub));
    struct Value {
        const char* name;
        uint32_t type;
        Bytes data;
    } values[] = {
        {"none", REG_NONE, {1}},
        {"sz", REG_SZ, reg_sz_bytes("text")},
        {"expand", REG_EXPAND_SZ, reg_sz_bytes("%TEMP%")},
        {"bin", REG_BINARY, {1, 171}},
        {"dword", REG_DWORD, reg_dword_bytes(0xFFFFFFF0)},
        {"be", REG_DWORD_BIG_ENDIAN, {0, 0, 1, 2}},
        {"link", REG_LINK, reg_sz_bytes("target")},
        {"multi", REG_MULTI_SZ, bytes(std::string_view("a\0b\0\0", 5))},
        {"res", 8, {0xde, 0xad}},
        {"full", 9, {1}},
        {"odd", 42, {1}},
        {"", REG_SZ, reg_sz_bytes("default")},
        {"short", REG_DWORD, {5, 6}},
    };
    for (const auto& v : values) set(k, v.name, v.type, v.data);
    // Values are numbered from 0 in the order they were set. The empty name shows as <NO NAME>, a
    // two-byte DWORD is shown as REG_BINARY hex, 0xFFFFFFF0 prints -16, type 9 has no data line,
    // and type 42 gets an error line in place of its description.
    Outcome r = run("hivelist", {k});
    EXPECT_EQ(r.out,
              "Alpha\n"
              "beta\n"
              "Gamma\n"
              "0) none REG_NONE: No defined value type.\n"
              "1) sz REG_SZ: A null-terminated Unicode string.\n\"text\"\n"
              "2) expand REG_EXPAND_SZ: environment variable refernce.\n\"%TEMP%\"\n"
              "3) bin REG_BINARY: Freeform binary data.\n01 ab \n"
              "4) dword REG_DWORD: A 32 bit number.\n-16\n"
              "5) be REG_DWORD_BIG_ENDIAN: 32 bit big endian format.\n258\n"
              "6) link REG_LINK: A Unicode symbolic link.\ntarget\n"
              "7) multi REG_MULTI_SZ: An array of null-terminated strings.\n{ \"a\"  \"b\"  }\n"
              "8) res REG_RESOURCE_LIST: A device-driver resource list.\nde ad \n"
              "9) full REG_FULL_RESOURCE_DESCRIPTOR: res list in hw descr.\n"
              "10) odd *** ERROR: Unknown key type. 42\n"
              "11) <NO NAME> REG_SZ: A null-terminated Unicode string.\n\"default\"\n"
              "12) short REG_BINARY: Freeform binary data.\n05 06 \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, "ErrorCode 0\n");

    reg_close_key(key("Environment", HKEY_CURRENT_USER));
    // Key and hive names are taken in lowercase. A key with no subkeys and no values prints
    // nothing and ends with status 0.
    r = run("hivelist", {"environment", "hkey_current_user"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    r = run("hivelist", {"SOFTWARE\\Nope"});
    EXPECT_EQ(r.out, "*** ERROR: Unable to open key, RegOpenKey = 2, Line = 385\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.code, "ErrorCode 1\n");

    const std::string usage = "usage: " + kvetest::program_path("hivelist") + " key-path [key-root]\n";
    // The short hive name HKCU and a third argument are both refused with the usage line on
    // standard error.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {k, "HKCU"}, {k, "HKEY_LOCAL_MACHINE", "x"}}) {
        r = run("hivelist", args);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.code, "ErrorCode 2\n");
    }
}
