/*
 * Tests the agent's machine-level helpers against a scratch drive C, where scripts are shell
 * scripts under Windows-style names. Command lines are built from a program path, an extra text
 * and an argument vector, then capped at 255 characters. Runs are checked through the error-code
 * file TEMP/error.qva, which a script leaves for the run to read, delete and turn into a result or
 * restart flags. Directory listing, the big-endian platform record, shutdown and startup are
 * checked against fixed expectations.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/catgen/catwrite.h"
#include "agent/machine/description.h"
#include "agent/machine/dir_list.h"
#include "agent/machine/program_run.h"
#include "agent/machine/shutdown.h"
#include "agent/machine/startup.h"
#include "agent/wire/sysinfo.h"
#include "platform/error.h"
#include "platform/process.h"
#include "test_env.h"
#include "toollib/toollib.h"

using kvetest::TempDrive;

namespace {

// Drive C in a fresh folder with its TEMP directory, and scripts written
// below it; each test starts with clear agent flags.
class RunProgram : public ::testing::Test {
protected:
    // Flags start at zero so the restart bits checked later can only come from the run under test;
    // TEMP must exist because the error-code file is written there.
    void SetUp() override {
        state_ = agent_state_create();
        ASSERT_NE(state_, nullptr);
        state_->flags = 0;
        std::filesystem::create_directories(drive_.native("TEMP"));
    }
    // A script under C: (native path rel) with the body given; returns its
    // Windows path with '/' separators, as package code builds them.
    std::string script(const std::string& rel, const std::string& body) {
        // For "s/run.cmd" this writes the body to the drive's native path and returns
        // "c:/s/run.cmd".
        kvetest::write_file(drive_.native(rel), body);
        return "c:/" + rel;
    }
    std::string code_file() const { return drive_.native("TEMP/error.qva"); }
    // Gives a shell line like printf 'ErrorCode 5\n' > '<drive>/TEMP/error.qva'; the line sits
    // inside single quotes, so it must hold no single quote.
    std::string write_code(const std::string& line) const {
        return "printf '" + line + "\\n' > '" + code_file() + "'\n";
    }
    bool code_file_exists() const { return std::filesystem::exists(code_file()); }

    TempDrive drive_{'C'};
    agent_state* state_ = nullptr;
};

TEST(CommandLine, VectorExtraAndAtRule) {
    const char* argv[] = {"x", "a", "b", nullptr};
    // argv[0] is skipped, entries 1 onward come before the extra text, and '/' becomes '\'; a
    // leading '@' makes the extra text replace the vector, and "@" alone leaves just the program.
    EXPECT_EQ(mp_command_line("c:/scripts/run.cmd", "-v", argv), "c:\\scripts\\run.cmd a b -v");
    EXPECT_EQ(mp_command_line("c:/scripts/run.cmd", "@-v", argv), "c:\\scripts\\run.cmd -v");
    EXPECT_EQ(mp_command_line("c:/scripts/run.cmd", "@", argv), "c:\\scripts\\run.cmd");
    EXPECT_EQ(mp_command_line("c:/scripts/run.cmd", "", argv), "c:\\scripts\\run.cmd a b");
    const char* only0[] = {"x", nullptr};
    // A null extra text or a null vector adds nothing.
    EXPECT_EQ(mp_command_line("p", nullptr, only0), "p");
    EXPECT_EQ(mp_command_line("p", nullptr, nullptr), "p");

    // Entries 1 to 99 at most.
    std::vector<const char*> many(150, "z");
    many.push_back(nullptr);
    // Of 150 entries only 1 to 99 are taken, each adding " z": 1 + 2 * 99 = 199 characters.
    EXPECT_EQ(mp_command_line("p", nullptr, many.data())->size(), 1u + 2 * 99);

    // The caller's text is never changed.
    char program[] = "c:/a/b.cmd";
    mp_command_line(program, nullptr, nullptr);
    EXPECT_STREQ(program, "c:/a/b.cmd");
    // The converted path comes from mp_native_path, while the caller's buffer keeps its '/'.
    EXPECT_STREQ(mp_native_path(program), "c:\\a\\b.cmd");
}

TEST_F(RunProgram, CommandLineLimitIs255) {
    // The script writes each argument it receives on its own line, so args.txt shows exactly what
    // was passed.
    std::string prog = script("s/args.cmd", "printf '%s\\n' \"$@\" > '" + drive_.native("args.txt") + "'\n");
    // "c:\s\args.cmd" is 13 characters; one blank and 241 more make 255.
    std::string arg(241, 'a');
    const char* ok[] = {"x", arg.c_str(), nullptr};
    EXPECT_EQ(mp_run_program(prog.c_str(), nullptr, ok, 0), 0);
    EXPECT_EQ(kvetest::read_file(drive_.native("args.txt")), arg + "\n");

    std::string longer(242, 'a');
    const char* too_long[] = {"x", longer.c_str(), nullptr};
    std::filesystem::remove(drive_.native("args.txt"));
    // 242 characters make 256, so the run is refused with ERR_FILENAME_EXCED_RANGE before any
    // start; the same length reached through the extra text is refused too.
    EXPECT_EQ(mp_run_program(prog.c_str(), nullptr, too_long, 0), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(mp_run_program(prog.c_str(), longer.c_str(), nullptr, 0), -1);
    EXPECT_FALSE(std::filesystem::exists(drive_.native("args.txt")));  // nothing was started
}

TEST_F(RunProgram, ArgumentsReachTheScriptEvenWithBlanksInItsPath) {
    std::string out = drive_.native("args.txt");
    std::string body = "printf '%s\\n' \"$@\" > '" + out + "'\n";
    const char* argv[] = {"x", "a", "b", nullptr};
    // A plain path, blanks in folder and file name, and a path already in quotes; the quoted "two
    // words" stays one argument, after the vector entries.
    for (std::string prog : {script("scripts/run.cmd", body), script("My Scripts/run job.bat", body),
                             "\"" + script("My Scripts/q.sh", body) + "\""}) {
        std::filesystem::remove(out);
        EXPECT_EQ(mp_run_program(prog.c_str(), "-v \"two words\"", argv, 0), 0) << prog;
        EXPECT_EQ(kvetest::read_file(out), "a\nb\n-v\ntwo words\n") << prog;
        EXPECT_EQ(mp_run_program(prog.c_str(), "@-v", argv, 0), 0) << prog;
        EXPECT_EQ(kvetest::read_file(out), "-v\n") << prog;
    }
}

TEST_F(RunProgram, ErrorCodeFile) {
    // result is what mp_run_program returns, file_left whether error.qva remains, and restart
    // whether all of AS_STOP, AS_SHUTDOWN and AS_REBOOT are set. The word is read in any case;
    // another word or no number gives 0, an overlong number gives 2147483647, 65024 gives 0 and
    // sets the flags, exit 3 wins and keeps the file, and a kill by signal 9 gives 137.
    struct {
        const char* name;
        std::string body;
        int result;
        bool file_left;
        bool restart;
    } cases[] = {
        {"code", write_code("ErrorCode 5") + "exit 0\n", 5, false, false},
        {"zero", write_code("ErrorCode 0") + "exit 0\n", 0, false, false},
        {"lower case", write_code("errorcode 7") + "exit 0\n", 7, false, false},
        {"other word", write_code("Result 9") + "exit 0\n", 0, false, false},
        {"no number", write_code("ErrorCode x") + "exit 0\n", 0, false, false},
        {"huge", write_code("ErrorCode 99999999999") + "exit 0\n", 2147483647, false, false},
        {"long word", write_code(std::string(300, 'E') + " 4") + "exit 0\n", 0, false, false},
        {"restart", write_code("ErrorCode 65024") + "exit 0\n", 0, false, true},
        {"exit 3 keeps the file", write_code("ErrorCode 5") + "exit 3\n", 3, true, false},
        {"no file", "exit 0\n", 0, false, false},
        {"killed", "kill -9 $$\n", 128 + 9, false, false},
    };
    for (auto& c : cases) {
        std::filesystem::remove(code_file());
        // The restart case sets the flags, so each case clears them again.
        state_->flags = 0;
        std::string prog = script("s/run.cmd", c.body);
        EXPECT_EQ(mp_run_program(prog.c_str(), nullptr, nullptr, 0), c.result) << c.name;
        EXPECT_EQ(code_file_exists(), c.file_left) << c.name;
        uint32_t restart = AS_STOP | AS_SHUTDOWN | AS_REBOOT;
        EXPECT_EQ(state_->flags.load() & restart, c.restart ? restart : 0u) << c.name;
    }
}

TEST_F(RunProgram, RunsAndFailuresAreLogged) {
    TempDrive d('D');
    // A catalog on drive D supplies the message texts by number, found through nls_path once the
    // log is reopened.
    kvetest::write_file(d.native("nls/agtmsg.cat"),
                        catwrite::write({{563, "cannot run"}, {796, "%s (error %d)"}, {907, "run: %s"}, {925, "%s"}}));
    state_->nls_path = "D:\\nls";
    log_close();
    log_close_catalogs();
    ASSERT_EQ(log_open("D:\\agent.log"), 0);

    std::string prog = script("s/ok.cmd", "exit 0\n");
    EXPECT_EQ(mp_run_program(prog.c_str(), "x", nullptr, 0), 0);
    std::string longer(300, 'a');
    // 300 characters pass the limit, so this run is refused and the refusal is logged.
    EXPECT_EQ(mp_run_program(prog.c_str(), longer.c_str(), nullptr, 0), -1);
    log_close();
    log_close_catalogs();
    state_->nls_path.clear();
    log_close();

    std::string log = kvetest::read_file(d.native("agent.log"));
    // Besides the catalog texts, the log holds fixed lines about the error-code file that a run
    // with no such file writes.
    for (const char* text : {"run: c:\\s\\ok.cmd x\n", "Checking for the following file:\n",
                             "Unable to locate file .. Assuming script was successfull\n",
                             "cannot run (error 206)"})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
}

TEST_F(RunProgram, StaleErrorCodeFileIsIgnored) {
    // Left by a run that failed, or by a tool run outside any script.
    kvetest::write_file(code_file(), "ErrorCode 65024\n");
    std::string prog = script("s/quiet.cmd", "exit 0\n");
    EXPECT_EQ(mp_run_program(prog.c_str(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(state_->flags.load(), 0u);
    EXPECT_FALSE(code_file_exists());
}

TEST_F(RunProgram, MissingProgramFails) {
    // A missing program fails with ERR_FILE_NOT_FOUND both when waited for (0) and when started
    // without waiting (1).
    EXPECT_EQ(mp_run_program("c:/no/such.exe", nullptr, nullptr, 0), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_FILE_NOT_FOUND);
    EXPECT_EQ(mp_run_program("c:/no/such.exe", nullptr, nullptr, 1), -1);
}

TEST_F(RunProgram, AsyncRunReturnsAtOnceAndLeavesNoZombie) {
    // The file of someone else's run is not this run's to take.
    kvetest::write_file(code_file(), "ErrorCode 65024\n");
    std::string prog = script("s/bg.cmd", "exit 4\n");
    // Started without waiting, the call returns 0 although the script exits 4, and neither the
    // existing file nor the flags are touched.
    EXPECT_EQ(mp_run_program(prog.c_str(), nullptr, nullptr, 1), 0);
    EXPECT_TRUE(code_file_exists());
    EXPECT_EQ(state_->flags.load(), 0u);
    ASSERT_TRUE(plat::wait_detached(60000));
    int status;
    // With WNOHANG, ECHILD shows that the detached run left no child unreaped.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunProgram, ConcurrentRunsEachGetTheirOwnCode) {
    std::string a = script("s/a.cmd", write_code("ErrorCode 11") + "exit 0\n");
    std::string b = script("s/b.cmd", write_code("ErrorCode 22") + "exit 0\n");
    // Each thread runs its script 25 times; any result other than its own code counts as wrong.
    auto loop = [](std::string prog, int expected, int* wrong) {
        for (int i = 0; i < 25; ++i)
            if (mp_run_program(prog.c_str(), nullptr, nullptr, 0) != expected) ++*wrong;
    };
    int wrong_a = 0, wrong_b = 0;
    std::thread ta(loop, a, 11, &wrong_a), tb(loop, b, 22, &wrong_b);
    ta.join();
    tb.join();
    EXPECT_EQ(wrong_a, 0);
    EXPECT_EQ(wrong_b, 0);
}

// A program left running past its time limit keeps the error-code file until
// it ends: no later run that reads the file runs beside it, so none can ever
// take the code it writes.
TEST_F(RunProgram, AProgramLeftRunningNeverAnswersForALaterRun) {
    // Each FIFO blocks: the late script waits on go until the test writes it, and the test's read
    // of done waits until the script has written its code.
    const std::string go = drive_.native("go.fifo"), done = drive_.native("done.fifo");
    for (const std::string& f : {go, done}) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    const std::string overlap = drive_.native("overlap.txt");
    std::string late = script("s/late.cmd", "read x < '" + go + "'\n" + write_code("ErrorCode 65024") + "echo done > '" +
                                                 done + "'\nexit 0\n");
    std::string quick = script("s/quick.cmd", "echo ran > '" + overlap + "'\nexit 0\n");
    // With a limit, the call gives up with error 258 while the late script still runs.
    EXPECT_EQ(mp_run_program_timed(late.c_str(), nullptr, nullptr, 1), -1);
    EXPECT_EQ(plat::last_error(), 258u);
    // The late program still runs (it waits for "go"): a run that would read
    // the file waits for it, here until its own limit.
    EXPECT_EQ(mp_run_program_timed(quick.c_str(), nullptr, nullptr, 1), -1);
    EXPECT_EQ(plat::last_error(), 258u);
    // The quick script never started, so it wrote nothing beside the waiting one.
    EXPECT_FALSE(std::filesystem::exists(overlap));

    kvetest::write_file(go, "go\n");               // the late program goes on...
    // Returning from this read means the late script has already written its error code.
    EXPECT_EQ(kvetest::read_file(done), "done\n");  // ...writes its code and ends
    EXPECT_EQ(mp_run_program(quick.c_str(), nullptr, nullptr, 0), 0);
    EXPECT_TRUE(std::filesystem::exists(overlap));
    // The late script's 65024 was not taken by this run, so no stop or reboot flag is set.
    EXPECT_EQ(state_->flags.load() & (AS_STOP | AS_REBOOT), 0u);
}

TEST(Directory, ListingWalksAndFreesItself) {
    TempDrive d('D');
    kvetest::write_file(d.native("dir/B.txt"), "abc");
    kvetest::write_file(d.native("dir/a.txt"), "");
    std::filesystem::create_directories(d.native("dir/sub.txt"));
    // counted_total is compared before and after to show the listing frees all it allocates.
    int32_t before = counted_total();

    std::vector<std::tuple<std::string, int, uint32_t>> seen;
    // mp_readdir gives the next handle, or null at the end after freeing the listing, so the loop
    // needs no close.
    for (mp_dir* h = mp_opendir("d:/dir/*.txt"); h; h = mp_readdir(h)) {
        std::string name;
        int is_dir = -1;
        uint32_t size = 0;
        EXPECT_EQ(mp_direntry(h, &name, &is_dir, &size), 0);
        EXPECT_EQ(mp_direntry(h, nullptr, nullptr, nullptr), 0);
        seen.emplace_back(name, is_dir, size);
    }
    // Names come in case-blind order, matching folders as well, and is_dir reads 0x10 for a
    // folder.
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, int, uint32_t>>{
                        {"a.txt", 0, 0}, {"B.txt", 0, 3}, {"sub.txt", 0x10, 0}}));
    EXPECT_EQ(counted_total(), before);

    // A pattern that matches nothing gives null and ERR_FILE_NOT_FOUND.
    EXPECT_EQ(mp_opendir("d:/dir/*.doc"), nullptr);
    EXPECT_EQ(plat::last_error(), plat::ERR_FILE_NOT_FOUND);
    mp_dir* h = mp_opendir("d:/dir/*");
    ASSERT_NE(h, nullptr);
    // Closing a handle before the end frees the listing as well.
    EXPECT_EQ(mp_closedir(h), 0);
    EXPECT_EQ(counted_total(), before);
}

TEST(PlatformInfo, FilledAndEncodedBigEndian) {
    platform_info info;
    EXPECT_EQ(mp_platform_info(info), 0);
    EXPECT_EQ(info.base_memory, 640u);
    EXPECT_EQ(info.coprocessor, 1u);
    EXPECT_GT(info.total_physical, 0u);
    EXPECT_GE(info.os_major, 3u);
    EXPECT_EQ(info.host_type, 0);  // the request handler fills it

    platform_info p;
    p.host_type = 4;
    p.version_major = 4;
    p.version_minor = 9;
    p.serial_ports = -1;
    p.total_physical = 0xFFFFFFFF;
    p.available_virtual = 0x01020304;
    p.set_host_name(std::string(60, 'h'));
    std::array<uint8_t, PLATFORM_INFO_SIZE> raw{};
    platform_info_encode(p, raw);
    // host_type, version_major and version_minor sit at offsets 0, 4 and 8, four bytes each, most
    // significant first.
    EXPECT_EQ((std::vector<uint8_t>(raw.begin(), raw.begin() + 12)),
              (std::vector<uint8_t>{0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 9}));
    // total_physical sits at offset 24 and available_virtual at 48.
    EXPECT_EQ((std::vector<uint8_t>(raw.begin() + 24, raw.begin() + 28)), (std::vector<uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ((std::vector<uint8_t>(raw.begin() + 48, raw.begin() + 52)), (std::vector<uint8_t>{1, 2, 3, 4}));
    // The host name field runs from offset 92 through 139, 48 bytes, so a 60-character name keeps
    // 47.
    EXPECT_EQ(raw[92], 'h');
    EXPECT_EQ(raw[139], 0);  // the name is cut to leave its terminator

    platform_info back = platform_info_decode(raw);
    EXPECT_EQ(back.serial_ports, -1);
    EXPECT_EQ(back.available_virtual, 0x01020304u);
    EXPECT_EQ(back.host_name_text(), std::string(47, 'h'));

    // A peer's name that fills all 48 bytes is read without running past them.
    std::fill(raw.begin() + 92, raw.end(), 'n');
    EXPECT_EQ(platform_info_decode(raw).host_name_text(), std::string(48, 'n'));
    for (int32_t type : {1, 2, 4, 8, 16, 0x1000, 77}) {
        back.host_type = type;
        log_sysinfo(back);  // every form reads inside the record
    }
}

TEST(Shutdown, RestartGoesThroughTheConfiguredCommand) {
    std::filesystem::remove(kvetest::recorder_log());
    // The recorder shows 1 runs reboot and 0 runs poweroff, each giving nonzero; with the command
    // set to false the call gives 0.
    EXPECT_NE(mp_shutdown_system(1), 0);
    EXPECT_NE(mp_shutdown_system(0), 0);
    EXPECT_EQ(kvetest::read_file(kvetest::recorder_log()), "reboot\npoweroff\n");
    kvetest::ScopedEnv fail("KVE_REBOOT_COMMAND", "false");
    EXPECT_EQ(mp_shutdown_system(1), 0);
}

TEST(Startup, NetStartupSucceeds) { EXPECT_EQ(mp_net_startup(), 0); }

}  // namespace
