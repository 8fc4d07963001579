/*
 * Checks that, with KVE_EVENTLOG_FILE naming a file, each reported event lands there as one header
 * line followed by one tab-led line per string, and that an empty source name or a null source is
 * refused.
 */
#include "platform/eventlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_env.h"

using namespace kvetest;

TEST(EventLog, FileSinkWritesWholeEscapedRecords) {
    std::string sink = make_temp_dir("ev") + "/events.txt";
    ScopedEnv env("KVE_EVENTLOG_FILE", sink.c_str());
    EXPECT_EQ(plat::register_event_source(""), nullptr);
    plat::EventSource* src = plat::register_event_source("KVE Agent");
    ASSERT_NE(src, nullptr);
    std::vector<std::string> strings = {"one", "two\nlines\\", ""};
    EXPECT_TRUE(plat::report_event(src, plat::EVENTLOG_INFORMATION_TYPE, 0, 0x40000003, strings));
    EXPECT_TRUE(plat::report_event(src, plat::EVENTLOG_ERROR_TYPE, 7, 1, {}));
    plat::deregister_event_source(src);
    EXPECT_FALSE(plat::report_event(nullptr, 0, 0, 0, strings));
    // Newlines and backslashes are escaped, so "two\nlines\\" stays on one line; an empty string
    // still gets its tab line; event 1 prints as 0x00000001.
    EXPECT_EQ(read_file(sink),
              "KVE Agent|type=4|category=0|event=0x40000003|strings=3\n\tone\n\ttwo\\nlines\\\\\n\t\n"
              "KVE Agent|type=1|category=7|event=0x00000001|strings=0\n");
}
