// What an administrator or a package script may type by mistake: "--help",
// an unknown long or short option, an empty argument. Every program refuses
// it with its usage text and its usage-error status before it acts: no
// shut-down reaches the recorder, no file, registry value or desktop entry
// changes. Each program gets the options that would make it act first, so
// that an option taken for the end of the options would show as an action.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "platform/registry.h"
#include "tool_check.h"

namespace fs = std::filesystem;
using kvetest::read_file;
using kvetest::run_program;
using kvetest::ScopedEnv;
using kvetest::TempDrive;
using kvetest::write_file;

namespace {

using Tree = std::map<std::string, std::string>;

// Every entry below a folder with its content ("/" for a folder); the
// error-code file and its folder are left out.
Tree tree(const std::string& root) {
    Tree out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().lexically_relative(root).string();
        if (rel == "TEMP" || rel == "TEMP/error.qva") continue;
        out[rel] = e.is_directory() ? "/" : read_file(e.path().string());
    }
    return out;
}

const std::string kEnvKey = "SYSTEM\\ControlSet001\\Control\\Session Manager\\Environment";

struct OptionRefusal : ::testing::Test {
    TempDrive c{'C'};
    std::unique_ptr<ScopedEnv> store;
    std::string progman;

    void SetUp() override {
        store = std::make_unique<ScopedEnv>("KVE_REGISTRY", (kvetest::make_temp_dir("store") + "/registry.db").c_str());
        const char* dir = std::getenv("KVE_PROGMAN_DIR");
        progman = dir ? dir : "";
        fs::remove(kvetest::recorder_log());
        write_file(c.native("t.ini"), "[G]\r\nk=old\r\n");
        write_file(c.native("m.ini"), "[G]\r\nk=merged\r\nj=1\r\n");
        write_file(c.native("in.txt"), "a\nkey\nb\n");
        write_file(c.native("out.txt"), "old output\n");
        set_value("SOFTWARE\\X", "V", "1");
        set_value(kEnvKey, "Path", "C:\\WINNT");
    }

    void set_value(const std::string& path, const std::string& name, const std::string& text) {
        plat::reg_key k = 0;
        ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, path, k), 0u);
        ASSERT_EQ(plat::reg_set_value(k, name, plat::REG_SZ, plat::reg_sz_bytes(text)), 0u);
        plat::reg_close_key(k);
    }
    // The value's bytes; "missing" when there is none.
    std::string value(const std::string& path, const std::string& name) {
        plat::reg_key k;
        if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, path, k) != 0) return "missing";
        uint32_t type = 0;
        std::vector<uint8_t> data;
        uint32_t rc = plat::reg_query_value(k, name, type, data);
        plat::reg_close_key(k);
        return rc == 0 ? std::string(data.begin(), data.end()) : "missing";
    }

    // The state a mistaken run must leave as it was.
    struct World {
        Tree drive, menu;
        std::string written, root_value, path, oldpath, recorded;
        bool operator==(const World&) const = default;
    };
    World world() {
        return {tree(c.root()), tree(progman), value("SOFTWARE\\X", "W"), value("", ""),
                value(kEnvKey, "Path"), value(kEnvKey, "oldpath"), read_file(kvetest::recorder_log())};
    }
};

}  // namespace

TEST_F(OptionRefusal, ProgramsThatScanOptionsRefuseUnknownOnes) {
    const std::string in = "C:\\in.txt", out = "C:\\out.txt";
    struct Program {
        const char* name;
        std::vector<std::string> before, after;  // the arguments around the mistaken one
        int status;                              // the program's usage-error status
    } programs[] = {
        // The agent ends a failed start with 1, grpentry always with 0.
        {"agentrun", {"-p", "1"}, {}, 1},
        {"cfgpatch", {"-g", "G", "-n", "k", "-v", "new"}, {"C:\\t.ini"}, 2},
        {"grpentry", {"-g", "Tools", "-c", "a.exe"}, {}, 0},
        {"hiveread", {"-k", "SOFTWARE\\X", "-n", "V"}, {}, 2},
        {"hivewrite", {"-k", "SOFTWARE\\X", "-n", "W", "-v", "new"}, {}, 2},
        {"rebootnt", {"-b"}, {}, 2},
        {"volroom", {"-s", "1K"}, {"c:"}, 2},
        {"rowsub", {"-s", "key", "-r", "K", "-o", out}, {in}, 2},
        {"rowadd", {"-s", "key", "-a", "N", "-o", out}, {in}, 2},
        {"rowdel", {"-s", "key", "-o", out}, {in}, 2},
        {"spansub", {"-s", "a", "-e", "b", "-i", "R", "-o", out}, {in}, 2},
        {"spanadd", {"-s", "a", "-a", "N", "-o", out}, {in}, 2},
        {"spandel", {"-s", "a", "-e", "b", "-o", out}, {in}, 2},
    };
    const World before = world();
    for (const auto& p : programs) {
        for (const std::string bad : {"--help", "--bogus", "-?"}) {
            std::string label = std::string(p.name) + " " + bad;
            auto args = p.before;
            args.push_back(bad);
            args.insert(args.end(), p.after.begin(), p.after.end());
            auto run = kvetest::run_tool(c, p.name, args);
            EXPECT_FALSE(run.result.timed_out) << label;
            EXPECT_EQ(run.result.status, p.status) << label;
            const std::string illegal = std::string(p.name) + ": illegal option -- " + bad[1] + "\n";
            EXPECT_TRUE(run.result.err.starts_with(illegal)) << label << "\n" << run.result.err;
            EXPECT_NE(run.result.err.find("usage: "), std::string::npos) << label << "\n" << run.result.err;
            EXPECT_EQ(run.result.out, "") << label;
            if (p.status == 2) {
                EXPECT_EQ(run.code_file, kvetest::code_line(2)) << label;
            }
            EXPECT_TRUE(world() == before) << label;
        }
    }
}

TEST_F(OptionRefusal, PositionalToolsRefuseOptionsAndEmptyArguments) {
    const std::string hivelist_usage = "usage: " + kvetest::program_path("hivelist") + " key-path [key-root]\n";
    const std::string cfgunion_usage =
        "usage: " + kvetest::program_path("cfgunion") + " dest-ini-file merge-ini-file\n";
    const World before = world();
    for (const std::string bad : {"--help", "-x", "", "-", "--", "-h"}) {
        struct Case {
            const char* tool;
            std::vector<std::string> args;
            std::string out, err;
        } cases[] = {
            // envgrow's usage goes to standard output.
            {"envgrow", {bad}, "usage: key-path \n", ""},
            {"hivelist", {bad}, "", hivelist_usage},
            {"hivelist", {bad, "HKEY_LOCAL_MACHINE"}, "", hivelist_usage},
            {"cfgunion", {bad, "C:\\m.ini"}, "", cfgunion_usage},
            {"cfgunion", {"C:\\t.ini", bad}, "", cfgunion_usage},
        };
        for (const auto& t : cases) {
            std::string label = std::string(t.tool) + " '" + bad + "'";
            auto run = kvetest::run_tool(c, t.tool, t.args);
            EXPECT_EQ(run.result.status, 2) << label;
            EXPECT_EQ(run.code_file, kvetest::code_line(2)) << label;
            EXPECT_EQ(run.result.out, t.out) << label;
            EXPECT_EQ(run.result.err, t.err) << label;
            EXPECT_TRUE(world() == before) << label;
        }
    }
    // A path of separators names the hive's root too: nothing to list.
    auto run = kvetest::run_tool(c, "hivelist", {"\\\\"});
    EXPECT_EQ(run.result.status, 2);
    EXPECT_EQ(run.result.err, hivelist_usage);
}

TEST_F(OptionRefusal, EnvgrowTakesOnlyADirectory) {
    const World before = world();
    for (const std::string bad : {"-h", "-?", "--help", "", "C:\\a\nC:\\b", "C:\\a\r", "\n"}) {
        auto run = kvetest::run_tool(c, "envgrow", {bad});
        EXPECT_EQ(run.result.status, 2) << bad;
        EXPECT_EQ(run.code_file, kvetest::code_line(2)) << bad;
        EXPECT_EQ(run.result.out, "usage: key-path \n") << bad;
        EXPECT_TRUE(world() == before) << bad;
    }
    // A directory still goes in; a '-' inside it is no option.
    auto run = kvetest::run_tool(c, "envgrow", {"D:\\my-tools"});
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    auto want = plat::reg_sz_bytes("C:\\WINNT;D:\\my-tools");
    EXPECT_EQ(value(kEnvKey, "Path"), std::string(want.begin(), want.end()));
}
