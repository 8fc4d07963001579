// The tool runner itself: arguments, environment, standard input and the
// three results reach the test unchanged.
#include <gtest/gtest.h>

#include "tool_runner.h"

using kvetest::run_program;

TEST(ToolRunner, PassesInputArgumentsAndEnvironment) {
    auto r = run_program("/bin/sh", {"-c", "printf '%s|%s|' \"$1\" \"$KVE_X\"; cat; echo err >&2; exit 3", "sh", "a b"},
                         {{"KVE_X", "set"}}, "in\nput");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "a b|set|in\nput");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timed_out);
}

TEST(ToolRunner, UnsetsVariablesAndBoundsTheRun) {
    auto r = run_program("/bin/sh", {"-c", "echo ${KVE_DRIVE_C-unset}"}, {{"KVE_DRIVE_C", std::nullopt}});
    EXPECT_EQ(r.out, "unset\n");
    auto slow = run_program("/bin/sleep", {"30"}, {}, {}, 1);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_EQ(slow.status, 128 + 9);
}
