// grpentry run as a program: a copy of it in a folder of its own (its error
// file lives beside it), with the menu folder, the registry store, the utmp
// file, TEMP and C: all temporary and a tick of a few milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "logon_support.h"
#include "platform/registry.h"
#include "test_env.h"
#include "tool_runner.h"

using namespace kvetest;
namespace fs = std::filesystem;

namespace {

// The exact usage text grpentry prints to stderr. Option errors print their own line first and
// then this text.
const std::string kUsage =
    "usage: grpentry -g group-name -c command-line [-i icon-file] [-t icon-title]\n";

// Every test gets a fresh temporary folder and C: drive. The menu folder, registry store, utmp
// file and TEMP all point into them, and the tick is 5 ms. menu must stay declared before progman,
// because members are built in declaration order and progman reads menu.c_str().
struct Grpentry : ::testing::Test {
    std::string dir = make_temp_dir("grpentry");
    TempDrive c{'C'};
    std::string menu = dir + "/menu";
    ScopedEnv progman{"KVE_PROGMAN_DIR", menu.c_str()};
    ScopedEnv registry{"KVE_REGISTRY", (dir + "/registry.db").c_str()};
    ScopedEnv utmp{"KVE_UTMP", (dir + "/utmp").c_str()};
    ScopedEnv temp{"TEMP", "C:\\TEMP"};
    ScopedEnv tick{"KVE_GRPENTRY_TICK_MS", "5"};
    // The program is copied into dir/bin, so its error file appears at err_file beside the copy
    // and not beside the shared build.
    std::string exe = dir + "/bin/grpentry";
    std::string err_file = dir + "/bin/grpentry.err";
    std::string error_qva;

    void SetUp() override {
        fs::create_directories(dir + "/bin");
        fs::copy_file(program_path("grpentry"), exe);
        ensure_default_user_key();
        // grpentry never reports through the error-code file.
        error_qva = c.native("TEMP/error.qva");
        // This file is seeded here and checked again in TearDown. If its contents change, grpentry
        // wrote to the error-code file.
        write_file(error_qva, "ErrorCode 7\n");
    }
    void TearDown() override { EXPECT_EQ(read_file(error_qva), "ErrorCode 7\n"); }

    // Every run, even a failing one, must exit with status 0 before the runner's time limit.
    // grpentry reports failure through its error file, and usage errors through stderr.
    ToolResult run(const std::vector<std::string>& args, const EnvChanges& env = {}) {
        ToolResult r = run_program(exe, args, env);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        return r;
    }
    // Gives paths relative to the menu folder, with a trailing '/' on folders, such as "Tools/"
    // and "Tools/.directory". Gives an empty set when the folder was never made.
    std::set<std::string> files() {
        std::set<std::string> out;
        if (!fs::exists(menu)) return out;
        for (const auto& e : fs::recursive_directory_iterator(menu))
            out.insert(e.path().lexically_relative(menu).string() + (e.is_directory() ? "/" : ""));
        return out;
    }
    std::string file(const std::string& rel) { return read_file(menu + "/" + rel); }
    // desktop-file-validate accepts every entry written.
    void expect_entries_valid() {
        // Only regular files are validated; the folder entries themselves are skipped.
        for (const auto& e : fs::recursive_directory_iterator(menu)) {
            if (!e.is_regular_file()) continue;
            auto r = run_program("/usr/bin/desktop-file-validate", {e.path().string()});
            EXPECT_EQ(r.status, 0) << e.path() << "\n" << r.out << r.err;
        }
    }
    // nullopt means the file is absent, which is distinct from an empty file.
    std::optional<std::string> error_file() {
        if (!fs::exists(err_file)) return std::nullopt;
        return read_file(err_file);
    }
};

}  // namespace

TEST_F(Grpentry, AddsAndRemovesGroupsAndItemsOnceSomeoneIsLoggedOn) {
    log_on_user("alice");
    struct Case {
        std::vector<std::string> args;
        std::set<std::string> files;  // the menu folder afterwards
        bool fails;
    } cases[] = {
        {{"-g", "Tools", "-c", "notepad.exe", "-t", "Editor"},
         {"Tools/", "Tools/.directory", "Tools/Editor.desktop"}, false},
        // The title defaults to the command; a blank option is ignored.
        {{"-g", "Tools", "- x", "-c", "notepad.exe"},
         {"Tools/", "Tools/.directory", "Tools/Editor.desktop", "Tools/notepad.exe.desktop"}, false},
        {{"-g", "Tools", "-r", "-t", "Editor"}, {"Tools/", "Tools/.directory", "Tools/notepad.exe.desktop"}, false},
        // Without a title, the command names the item.
        {{"-g", "tools", "-r", "-c", "NOTEPAD.EXE"}, {"Tools/", "Tools/.directory"}, false},
        {{"-g", "Tools", "-r", "-t", "Editor"}, {"Tools/", "Tools/.directory"}, true},  // a missing item
        {{"-g", "Tools", "-r"}, {}, false},
        {{"-g", "Tools", "-r"}, {}, true},  // a missing group
        // Removing from a missing group makes the group first, then is refused.
        {{"-g", "Other", "-r", "-t", "Editor"}, {"Other/", "Other/.directory"}, true},
    };
    // The cases share one menu folder and run in order, so each expectation depends on the ones
    // before it. For example, the fifth case removes "Editor" again after the third removed it, so
    // it fails.
    for (const auto& tc : cases) {
        std::string what = ::testing::PrintToString(tc.args);
        auto r = run(tc.args);
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(files(), tc.files) << what;
        EXPECT_EQ(error_file(), tc.fails ? std::optional<std::string>("ERROR: grpentry\n") : std::nullopt) << what;
    }
}

// The expected Exec line quotes the mapped C: path because it holds a space. It doubles the '%',
// and it quotes the $, backtick and backslash arguments with their escapes. The icon path is
// mapped to c.root() even though no icon file exists.
TEST_F(Grpentry, WritesDesktopEntriesThatValidate) {
    log_on_user("alice");
    fs::create_directories(c.native("Program Files/Acme"));
    write_file(c.native("Program Files/Acme/acme.exe"), "");
    run({"-g", "Acme Suite", "-c", "C:\\Program Files\\Acme\\acme.exe /open 100% $HOME `id` a\\b", "-t", "Acme",
         "-i", "C:\\Program Files\\Acme\\acme.ico"});
    run({"-g", "Acme Suite", "-c", "run.exe a,b", "-t", "Run"});
    EXPECT_EQ(error_file(), std::nullopt);
    EXPECT_EQ(file("Acme Suite/.directory"), "[Desktop Entry]\nType=Directory\nName=Acme Suite\n");
    EXPECT_EQ(file("Acme Suite/Acme.desktop"),
              "[Desktop Entry]\nType=Application\nName=Acme\nExec=\"" + c.root() +
                  "/Program Files/Acme/acme.exe\" /open 100%% \"\\\\$HOME\" \"\\\\`id\\\\`\" \"a\\\\\\\\b\"\n"
                  "Icon=" + c.root() + "/Program Files/Acme/acme.ico\n");
    // A ',' in the command stays in its argument.
    EXPECT_EQ(file("Acme Suite/Run.desktop"), "[Desktop Entry]\nType=Application\nName=Run\nExec=run.exe a,b\n");
    expect_entries_valid();
}

// The three entries in before are "Startup/", its ".directory" and "keep.exe.desktop". Every
// refused case must leave exactly these, so nothing was sent and no group was made or deleted.
TEST_F(Grpentry, RefusedFieldsWriteTheErrorFileAndSendNothing) {
    log_on_user("alice");
    run({"-g", "Startup", "-c", "keep.exe"});
    auto before = files();
    ASSERT_EQ(before.size(), 3u);
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"a title that would close its command", {"-g", "Tools", "-c", "a.exe", "-t", "x)][deletegroup(Startup"}},
        {"'[' in the group", {"-g", "To[ols", "-c", "a.exe"}},
        {"']' in the command", {"-g", "Tools", "-c", "a.exe ]"}},
        {"'\"' in the icon", {"-g", "Tools", "-c", "a.exe", "-i", "\"x.ico"}},
        {"'\"' in a removal's title", {"-g", "Startup", "-r", "-t", "keep\".exe"}},
        {"',' in the group", {"-g", "Startup,Tools", "-c", "a.exe"}},
        {"',' in the title", {"-g", "Tools", "-c", "a.exe", "-t", "A,B"}},
        {"CR in the command", {"-g", "Tools", "-c", "a.exe\rx"}},
        {"LF in the title", {"-g", "Tools", "-c", "a.exe", "-t", "A\nName=B"}},
        {"LF in the icon", {"-g", "Tools", "-c", "a.exe", "-i", "x.ico\nExec=evil"}},
        // "[creategroup(Tools)][additem(" and ",T)]" are 33 bytes around the command.
        {"a 1024-byte text", {"-g", "Tools", "-c", std::string(1024 - 37, 'c') + ".exe", "-t", "T"}},
    };
    // The stale contents show that each refusal rewrites the error file rather than leaving an old
    // one.
    for (const auto& tc : cases) {
        write_file(err_file, "stale");
        auto r = run(tc.args);
        EXPECT_EQ(r.err, "") << tc.what;
        EXPECT_EQ(error_file(), "ERROR: grpentry\n") << tc.what;
        EXPECT_EQ(files(), before) << tc.what;
    }
    // One byte less fits the block: the item is written.
    run({"-g", "Tools", "-c", std::string(1023 - 37, 'c') + ".exe", "-t", "T"});
    // The run just above builds 986 + 4 + 33 = 1023 bytes, one fewer than the 1024 of the refused
    // case. So there is no error file and T.desktop exists.
    EXPECT_EQ(error_file(), std::nullopt);
    EXPECT_TRUE(fs::exists(menu + "/Tools/T.desktop"));
}

// Six malformed command lines each print the usage text, with an extra first line for an unknown
// option or a missing argument. They write no menu entries and leave the stale error file where it
// was.
TEST_F(Grpentry, UsageErrorsPrintTheUsageAndTouchNothing) {
    log_on_user("alice");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, kUsage},
        {{"-g", "Tools"}, kUsage},
        {{"-c", "notepad.exe"}, kUsage},
        {{"-g", "Tools", "-r", "-i", "x.ico"}, kUsage},  // a removal that names only an icon
        {{"-g", "Tools", "-c", "a.exe", "-z"}, "grpentry: illegal option -- z\n" + kUsage},
        {{"-c", "a.exe", "-g"}, "grpentry: option requires an argument -- g\n" + kUsage},
    };
    // Each case re-seeds the stale error file, so "stale" afterwards proves grpentry exited before
    // creating its window.
    for (const auto& tc : cases) {
        write_file(err_file, "stale");
        auto r = run(tc.args);
        EXPECT_EQ(r.err, tc.err) << ::testing::PrintToString(tc.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(error_file(), "stale");  // not deleted: that comes with the window
        EXPECT_EQ(files(), std::set<std::string>{});
    }
}

TEST_F(Grpentry, NobodyLoggedOnFailsAtTheFirstTickWithTheWholeMessage) {
    // 300 characters make the message longer than 255, so a cut at that length would show in the
    // comparison.
    std::string message = "install of " + std::string(300, 'm') + " failed";  // no 255-character cut
    write_file(err_file, "stale");
    auto r = run({"-g", "Tools", "-c", "a.exe", "-m", message});
    // The -m text follows "ERROR: grpentry\n" directly, with no trailing line end.
    EXPECT_EQ(error_file(), "ERROR: grpentry\n" + message);
    EXPECT_EQ(files(), std::set<std::string>{});
    EXPECT_EQ(r.out, "");

    // A user that logged off again is nobody, and so is HKEY_USERS with
    // ".DEFAULT" alone; a second stored subkey counts as a user.
    log_on_user("bob");
    log_off_user("bob");
    run({"-g", "Tools", "-c", "a.exe"});
    EXPECT_EQ(error_file(), "ERROR: grpentry\n");
    plat::reg_key k;
    // Creating a second subkey under HKEY_USERS is enough to count as a logged-on user; no utmp
    // entry is needed.
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_USERS, "S-1-5-21-1000", k), 0u);
    plat::reg_close_key(k);
    run({"-g", "Tools", "-c", "a.exe"});
    EXPECT_EQ(error_file(), std::nullopt);  // a good run removes the old one
    EXPECT_TRUE(fs::exists(menu + "/Tools/a.exe.desktop"));
}

// The store path is replaced for one run only, through the env changes given to run(). Each
// unopenable store prints its own line to stdout, and both write the error file.
TEST_F(Grpentry, AStoreThatCannotBeOpenedCountsAsNobody) {
    std::string not_a_db = dir + "/garbage.db";
    write_file(not_a_db, std::string(4096, 'g'));
    struct Case {
        std::string store;
        std::string out;
    } cases[] = {
        {dir, "*** ERROR: unable to open key. security reasons.\n"},  // a folder: access denied
        {not_a_db, "*** ERROR: Unable to open key, RegOpenKey = 1016, Line = 168\n"},
    };
    for (const auto& tc : cases) {
        // Both cases run without anyone logged on in this fixture, so only the store decides the
        // outcome.
        auto r = run({"-g", "Tools", "-c", "a.exe"}, {{"KVE_REGISTRY", tc.store}});
        EXPECT_EQ(r.out, tc.out);
        EXPECT_EQ(error_file(), "ERROR: grpentry\n");
    }
}

TEST_F(Grpentry, NoProgramManagerWritesTheErrorFile) {
    log_on_user("alice");
    // blocker is a regular file, so dir/blocker/menu can never be created, and the menu folder is
    // unusable.
    write_file(dir + "/blocker", "");
    run({"-g", "Tools", "-c", "a.exe", "-m", "no menu"}, {{"KVE_PROGMAN_DIR", dir + "/blocker/menu"}});
    EXPECT_EQ(error_file(), "ERROR: grpentry\nno menu");
}

TEST_F(Grpentry, WaitsForALogonWithDashA) {
    // A 20 ms tick leaves the test time to see the window come up before anyone logs on.
    ScopedEnv slower{"KVE_GRPENTRY_TICK_MS", "20"};
    write_file(err_file, "stale");
    // run_program is called directly, not through run(), so the status is only checked after the
    // future is ready.
    auto pending = std::async(std::launch::async, [&] { return run_program(exe, {"-a", "-g", "Tools", "-c", "a.exe"}); });
    // The window is up once the stale error file is gone; then someone logs on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Removal of the stale error file marks the window's creation. The 30 s deadline keeps a hung
    // start from looping forever.
    while (fs::exists(err_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(fs::exists(err_file));
    // Until the logon below, -a makes grpentry wait rather than fail or write a menu entry.
    EXPECT_FALSE(fs::exists(menu + "/Tools"));
    log_on_user("carol");
    // The wait after the logon is bounded at 60 s so a missed logon fails the test instead of
    // hanging it.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = pending.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(error_file(), std::nullopt);
    EXPECT_TRUE(fs::exists(menu + "/Tools/a.exe.desktop"));
}

TEST_F(Grpentry, GivesUpWithDashAAfterTheTenThousandAndFirstTick) {
    ScopedEnv fast{"KVE_GRPENTRY_TICK_MS", "1"};
    // The clock starts before the run so the whole -a wait is measured, including start-up.
    auto start = std::chrono::steady_clock::now();
    auto r = run({"-a", "-g", "Tools", "-c", "a.exe", "-m", "nobody came"});
    // Ticks are at least 1 ms apart, so 10001 of them take 10 s or more.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10001));
    // After giving up, the -m text is still appended to the error file, as in the immediate
    // failure without -a.
    EXPECT_EQ(error_file(), "ERROR: grpentry\nnobody came");
    // No menu folder is made when nobody ever logs on.
    EXPECT_EQ(files(), std::set<std::string>{});
}
