// volroom and rebootnt run as programs. Free space is checked against
// stat(1) on the same folder; every restart goes to the recorder that the
// test main puts behind KVE_SHUTDOWN_COMMAND and KVE_REBOOT_COMMAND.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "test_env.h"
#include "tool_runner.h"

using kvetest::ScopedEnv;
using kvetest::TempDrive;

namespace {

// Holds one tool run: its exit status (-1 until set), standard output, standard error, and the
// text of the error-code file the tool leaves under the C: drive.
struct Outcome {
    int status = -1;
    std::string out, err, code;
};

// Tests compare standard error against this exact text, or check that it ends with it, so any
// change to the tool's usage text, including the space before the first newline, must be made here
// too.
const char* const kVolroomUsage =
    "usage: volroom [-s required-sizeM|K|G] volume-label \n"
    "EXAMPLE:  volroom -s 100M c:\n"
    " This example, for all O/S's except NetWare, tests the\n"
    " volume c: for at least 100 Megabytes of space and returns 0\n"
    " if space is available or 1 if no space is available.\n"
    "EXAMPLE:  volroom sys:\n"
    " This example, for NetWare, returns the available space\n"
    " on the volume.\n"
    "NOTE: The suffix characters M,K,and G represent the\n"
    " multipliers for Megabytes, Kilobytes, and Gigabytes.\n"
    " The -s option is supported for all O/S's.";
const char* const kRebootUsage = "usage: rebootnt -c -b [-m <message-string>] [-t <timeout-value>]";

// Each test gets its own temporary C: drive, and SetUp deletes the recorder log so only this
// test's restarts are recorded.
struct SpaceAndRestart : ::testing::Test {
    TempDrive c{'C'};

    void SetUp() override { std::filesystem::remove(kvetest::recorder_log()); }

    // The old error-code file is deleted first so a file left by an earlier run cannot pass as
    // this run's code.
    Outcome run(const std::string& tool, const std::vector<std::string>& args, const kvetest::EnvChanges& env = {}) {
        std::string code_file = c.native("TEMP/error.qva");
        std::remove(code_file.c_str());
        auto r = kvetest::run_program(tool, args, env);
        return {r.status, r.out, r.err, kvetest::read_file(code_file)};
    }

    // Free bytes of the folder by stat(1): available blocks × block size.
    uint64_t stat_free(const std::string& folder) {
        // %a is the count of free blocks an ordinary user may use and %S the block size; for
        // example, 2500000 blocks × 4096 gives 10240000000 bytes. If parsing fails, size stays 0,
        // the expectation fails, and 0 is returned.
        auto r = kvetest::run_program("/usr/bin/stat", {"-f", "-c", "%a %S", folder});
        std::istringstream in(r.out);
        uint64_t blocks = 0, size = 0;
        in >> blocks >> size;
        EXPECT_GT(size, 0u) << r.out << r.err;
        return blocks * size;
    }

    // Waits (bounded) until the recorder holds want.
    std::string await_record(const std::string& want) {
        // Polls every 20 ms for up to 60 s and returns the last text read, so a timeout shows what
        // was actually recorded.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string got;
        while (std::chrono::steady_clock::now() < deadline) {
            got = kvetest::read_file(kvetest::recorder_log());
            if (got == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return got;
    }
};

// Both numbers in the line must parse and be equal; anything else gives 0, which callers treat as
// no valid answer.
uint64_t free_in_line(const std::string& out) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(out.c_str(), "Return =  %llu, Available space is %llu bytes.", &a, &b) != 2 || a != b) return 0;
    return a;
}

}  // namespace

TEST_F(SpaceAndRestart, VolroomTellsTheFreeSpace) {
    Outcome r = run("volroom", {"c:"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, "ErrorCode 0\n");
    EXPECT_EQ(r.err, "");
    uint64_t shown = free_in_line(r.out);
    uint64_t truth = stat_free(c.root());
    ASSERT_GT(shown, 0u) << r.out;
    // The whole output is compared, so the line must carry no line end.
    EXPECT_EQ(r.out, "Return =  " + std::to_string(shown) + ", Available space is " + std::to_string(shown) +
                         " bytes.");
    // Other programs write to the same disk meanwhile.
    uint64_t tolerance = 256ull << 20;
    // The larger value is subtracted from, so the unsigned difference cannot wrap.
    EXPECT_LT(shown > truth ? shown - truth : truth - shown, tolerance);
    // 4 GiB is 2^32 bytes, so a count that was cut to 32 bits would always fall below this bound.
    if (truth > (5ull << 30)) {
        EXPECT_GT(shown, 4ull << 30);  // no 32-bit product
    }

    // Text after "X:" chooses no other folder; another drive is its own folder.
    EXPECT_LT(std::llabs(int64_t(free_in_line(run("volroom", {"C:\\some\\where"}).out) - shown)), int64_t(tolerance));
    // Mapping D: only for this scope shows that each drive letter is looked up separately.
    TempDrive d('D');
    EXPECT_NE(free_in_line(run("volroom", {"d:"}).out), 0u);

    // -s at half the free space is enough, at twice it is not.
    std::string half = std::to_string(truth / 2 / 1024) + "K";
    r = run("volroom", {"-s", half, "c:"});
    EXPECT_EQ(r.out, "Return = 0, Space is available.");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, "ErrorCode 0\n");
    // Converts twice the free space to GiB with a lowercase suffix. std::to_string gives six
    // decimals, and substr keeps at most 12 characters; for example, 10 GiB gives "20.000000g".
    std::string twice = std::to_string(double(truth) * 2 / 1073741824.0).substr(0, 12) + "g";
    r = run("volroom", {"-s", twice, "C:"});
    EXPECT_EQ(r.out, "Return = 1, No space available.");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.code, "ErrorCode 1\n");
    // Leading dots, fractions and every suffix case are accepted, and each of these sizes is far
    // below any real free space.
    for (const char* small : {"1k", "0.5K", ".5m", "1.5M", "0.000001G"}) {
        r = run("volroom", {"-s", small, "c:"});
        EXPECT_EQ(r.out, "Return = 0, Space is available.") << small;
    }
}

TEST_F(SpaceAndRestart, VolroomRefusesBadSizesAndVolumes) {
    // The tool refuses each of these: a missing suffix, zero, a sign, an exponent, extra dots, no
    // digits, nan or inf, a space, hex, or an empty size. Each gets the quoted size plus usage on
    // stderr and status 2.
    for (const char* size : {"100", "0M", "0.0k", "-5M", "+5M", "1e3M", "1..5M", "1.5.M", "M", ".M", "nanM", "infG",
                             "5 M", "0x10K", ""}) {
        Outcome r = run("volroom", {"-s", size, "c:"});
        EXPECT_EQ(r.err, std::string("invalid size value: '") + size + "'\n" + kVolroomUsage) << size;
        EXPECT_EQ(r.out, "") << size;
        EXPECT_EQ(r.status, 2) << size;
        EXPECT_EQ(r.code, "ErrorCode 2\n") << size;
    }
    // Refused as usage errors: multi-letter or digit labels, a missing colon or volume, an unknown
    // option, a missing -s value, and a leading colon.
    const std::vector<std::vector<std::string>> usage_errors = {
        {"sys:"}, {"1:"}, {"c"}, {}, {"-s", "1M"}, {"-x", "c:"}, {"-s"}, {":c"},
    };
    for (const auto& args : usage_errors) {
        Outcome r = run("volroom", args);
        EXPECT_TRUE(r.err.ends_with(kVolroomUsage)) << testing::PrintToString(args) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.code, "ErrorCode 2\n");
    }
    // Unmapped, and mapped to a folder that is not there.
    ScopedEnv gone("KVE_DRIVE_R", (c.root() + "/no-such-folder").c_str());
    for (const char* volume : {"q:", "R:"}) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{volume},
                                                     std::vector<std::string>{"-s", "1K", volume}}) {
            Outcome r = run("volroom", args);
            EXPECT_EQ(r.out, "Return = 1 invalid volume name\n") << volume;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.code, "ErrorCode 1\n");
        }
    }
}

TEST_F(SpaceAndRestart, RebootntAsksTheRecorder) {
    // The log is never cleared between runs in this test, so the plain run records poweroff and
    // the -b run then appends reboot.
    Outcome r = run("rebootnt", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, "ErrorCode 0\n");
    EXPECT_EQ(r.out + r.err, "");
    r = run("rebootnt", {"-b", "-m", "bye"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kvetest::read_file(kvetest::recorder_log()), "poweroff\nreboot\n");

    // Delayed: the tool ends at once, the record comes later.
    std::filesystem::remove(kvetest::recorder_log());
    // The log must still be empty right after exit; this relies on the 2 s delay outlasting the
    // check.
    r = run("rebootnt", {"-b", "-t", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, "ErrorCode 0\n");
    EXPECT_EQ(kvetest::read_file(kvetest::recorder_log()), "");
    EXPECT_EQ(await_record("reboot\n"), "reboot\n");
    // Accepted as one second, and its poweroff is appended after the earlier reboot.
    r = run("rebootnt", {"-t", "1x"});  // the leading number counts
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(await_record("reboot\npoweroff\n"), "reboot\npoweroff\n");
}

TEST_F(SpaceAndRestart, RebootntConfirmsFirstWhenAsked) {
    // With no answer given, the prompt with its message goes to stderr, the result is status 1,
    // and nothing is recorded.
    Outcome r = run("rebootnt", {"-c", "-m", "done"});  // nobody answers: Cancel
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.code, "ErrorCode 1\n");
    EXPECT_EQ(r.err, "Restart Windows NT Now?: done\n");
    EXPECT_EQ(r.out, "");
    r = run("rebootnt", {"-c", "-b"}, {{"KVE_MSGBOX_ANSWER", "Cancel"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(kvetest::read_file(kvetest::recorder_log()), "");

    // The log holds a single reboot because the cancelled runs above recorded nothing.
    r = run("rebootnt", {"-c", "-b", "-m", "now"}, {{"KVE_MSGBOX_ANSWER", "OK"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, "ErrorCode 0\n");
    EXPECT_EQ(r.err, "Restart Windows NT Now?: now\n");
    EXPECT_EQ(kvetest::read_file(kvetest::recorder_log()), "reboot\n");
}

TEST_F(SpaceAndRestart, RebootntHandsTheMessageOnAndReportsRefusals) {
    // A recorder of our own that also keeps the message.
    std::string script = c.native("msg-recorder.sh");
    std::string log = c.native("msg.log");
    // The script appends its first argument followed by the message variable, or "unset" when that
    // variable is absent.
    kvetest::write_file(script, "#!/bin/sh\necho \"$1 ${KVE_SHUTDOWN_MESSAGE-unset}\" >> " + log + "\n");
    ::chmod(script.c_str(), 0755);
    // Each command carries a word after the script path, which reaches the script as $1.
    // KVE_SHUTDOWN_MESSAGE is set here so the log shows that the tool replaces it with -m and
    // removes it without -m.
    kvetest::EnvChanges env = {{"KVE_REBOOT_COMMAND", script + " reboot"},
                               {"KVE_SHUTDOWN_COMMAND", script + " poweroff"},
                               {"KVE_SHUTDOWN_MESSAGE", "inherited"}};
    EXPECT_EQ(run("rebootnt", {"-b", "-m", "going down now"}, env).status, 0);
    EXPECT_EQ(run("rebootnt", {}, env).status, 0);
    EXPECT_EQ(kvetest::read_file(log), "reboot going down now\npoweroff unset\n");

    // A missing program, by path or by name, gives error 2, and a command exiting nonzero gives
    // error 31. The -t cases show that a delayed run still reports the failure, with status 1.
    struct Case {
        const char* command;
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {"/nonexistent/shutdown now", {"-b"}, "error 2 from InitiateSystemShutdown\n"},
        {"/nonexistent/shutdown now", {"-b", "-t", "5"}, "error 2 from InitiateSystemShutdown\n"},
        {"no-such-shutdown-program", {"-b", "-t", "5"}, "error 2 from InitiateSystemShutdown\n"},
        {"false", {"-b"}, "error 31 from InitiateSystemShutdown\n"},
    };
    for (const auto& t : cases) {
        Outcome r = run("rebootnt", t.args, {{"KVE_REBOOT_COMMAND", t.command}});
        EXPECT_EQ(r.out, t.out) << t.command;
        EXPECT_EQ(r.status, 1) << t.command;
        EXPECT_EQ(r.code, "ErrorCode 1\n") << t.command;
    }

    // -t needs a positive number within int range: 2147483648 is one past the largest int, and "x"
    // has no leading digits.
    const std::vector<std::vector<std::string>> usage_errors = {
        {"-t", "0"}, {"-t", "x"}, {"-t", "-1"}, {"-t", "2147483648"}, {"-t", "99999999999999999999"},
        {"-t"},      {"-z"},      {"-b", "-m"},
        // It takes no operand: whatever is left refuses the shut-down.
        {"extra"},   {"-"},       {"--", "x"}, {"-b", "extra"}, {"-b", "--", "-b"}, {""},
    };
    for (const auto& args : usage_errors) {
        Outcome r = run("rebootnt", args);
        EXPECT_TRUE(r.err.ends_with(kRebootUsage)) << testing::PrintToString(args) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.code, "ErrorCode 2\n");
    }
    // The failing cases use their own reboot command and usage errors run nothing, so the shared
    // recorder stays empty.
    EXPECT_EQ(kvetest::read_file(kvetest::recorder_log()), "");
}
