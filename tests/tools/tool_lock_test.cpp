// The lock every tool that rewrites a file takes, held by another program:
// a tool waits while it is held briefly and then makes its change; held
// longer than the tools' bound, each tool gives up, says which file and why,
// reports 1 and changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "held_lock.h"
#include "platform/file_lock.h"
#include "tool_check.h"

using kvetest::read_file;
using kvetest::run_program;
using kvetest::TempDrive;
using kvetest::ToolResult;
using kvetest::write_file;

namespace {

const std::string kApp = "[Main]\nKey=1\n";
const std::string kMore = "[More]\nm=1\nKey=1\n";

struct Edit {
    const char* tool;
    std::vector<std::string> args;
    std::string after;  // the file once the edit is made
};

// One edit of each kind that holds the lock: an INI set, an INI merge, a
// line tool's edit in place, and a line tool's output from another input.
std::vector<Edit> edits() {
    return {
        {"cfgpatch", {"-g", "Main", "-n", "Key", "-v", "2", "C:\\app.ini"}, "[Main]\nKey=2\n\n"},
        {"cfgunion", {"C:\\app.ini", "C:\\more.ini"}, "[Main]\nKey=1\n\n[More]\nm=1\nKey=1\n\n"},
        {"rowadd", {"-s", "Key", "-a", "Added", "-o", "C:\\app.ini", "C:\\app.ini"}, kApp + "Added\n"},
        // A line tool that replaces the file from another input holds it too.
        {"rowsub", {"-s", "Key", "-r", "Key=3", "-o", "C:\\app.ini", "C:\\more.ini"}, "[More]\nm=1\nKey=3\n"},
    };
}

}  // namespace

TEST(ToolLock, AToolWaitsWhileTheLockIsHeldBriefly) {
    TempDrive c;
    write_file(c.native("more.ini"), kMore);
    for (const Edit& e : edits()) {
        write_file(c.native("app.ini"), kApp);
        kvetest::HeldLock held(c.native("app.ini"));
        ToolResult r;
        std::thread run([&] { r = run_program(e.tool, e.args); });
        // The tool has come to the file: it waits for the lock until we let go.
        EXPECT_TRUE(held.wait_opened()) << e.tool;
        EXPECT_EQ(read_file(c.native("app.ini")), kApp) << e.tool;
        held.release();
        run.join();
        EXPECT_EQ(r.status, 0) << e.tool << r.err;
        EXPECT_EQ(r.err, "") << e.tool;
        EXPECT_EQ(read_file(c.native("app.ini")), e.after) << e.tool;
    }
}

TEST(ToolLock, AToolGivesUpAfterItsBoundAndChangesNothing) {
    TempDrive c;
    write_file(c.native("more.ini"), kMore);
    write_file(c.native("app.ini"), kApp);
    kvetest::HeldLock held(c.native("app.ini"));
    const auto edits_made = edits();
    std::vector<ToolResult> results(edits_made.size());
    std::vector<std::thread> runs;
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < edits_made.size(); ++i)
        runs.emplace_back([&, i] { results[i] = run_program(edits_made[i].tool, edits_made[i].args); });
    for (auto& t : runs) t.join();
    // Every tool waited its whole bound: none gave up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - began, plat::TOOL_LOCK_WAIT - std::chrono::seconds(1));
    const std::string said = "another program holds the lock of C:\\app.ini: waited 30 seconds for it, nothing was changed\n";
    for (std::size_t i = 0; i < edits_made.size(); ++i) {
        const std::string tool = edits_made[i].tool;
        EXPECT_EQ(results[i].status, 1) << tool;
        // The INI tools name themselves in every message; the line tools' messages never did.
        EXPECT_EQ(results[i].err, (tool.starts_with("row") ? "" : tool + ": ") + said) << tool;
    }
    EXPECT_EQ(read_file(c.native("app.ini")), kApp);
}
