#include "agent/base/log_sink.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/log_levels.h"
#include "test_env.h"

using namespace kvetest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMostTexts = 500;
constexpr std::size_t kMostBytes = 64 * 1024;

// The service sink's clock in these tests: it moves only when a test moves it.
Clock::time_point g_now;
Clock::time_point sim_now() { return g_now; }

struct Report {
    std::vector<std::string> texts;
    Clock::time_point at;  // the simulated time the record appeared
    std::size_t bytes() const {
        std::size_t n = 0;
        for (const auto& t : texts) n += t.size();
        return n;
    }
};

// A service sink writing its event-log records to a file of the test's, and
// the records read back as they appear.
struct SinkFixture : ::testing::Test {
    std::string path = scratch_dir() + "/events-sink-" + std::to_string(::getpid()) + ".txt";
    ScopedEnv env{"KVE_EVENTLOG_FILE", path.c_str()};
    std::unique_ptr<log_sink> sink;
    std::vector<Report> reports;
    std::uintmax_t offset = 0;

    void SetUp() override {
        std::filesystem::remove(path);
        g_now = Clock::time_point(24h);
        // The journal's lines are not what these tests look at.
        testing::internal::CaptureStdout();
        sink = log_sink::service("KVE Agent", sim_now);
        ASSERT_TRUE(sink);
    }
    void TearDown() override {
        sink.reset();
        (void)testing::internal::GetCapturedStdout();
    }

    // Writes a line at the simulated time and reads the records it made.
    void write(int level, const std::string& text) {
        sink->write(level, text);
        poll();
    }
    // The records written since the last look, each whole (one write each).
    void poll() {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec || size == offset) return;
        std::ifstream in(path, std::ios::binary);
        in.seekg(std::streamoff(offset));
        std::string line;
        while (std::getline(in, line)) {
            const std::string head = "KVE Agent|type=4|category=0|event=0x40000003|strings=";
            ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
            const std::size_t count = std::stoul(line.substr(head.size()));
            Report r{{}, g_now};
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_TRUE(std::getline(in, line));
                ASSERT_FALSE(line.empty());
                ASSERT_EQ(line[0], '\t');
                r.texts.push_back(line.substr(1));  // the texts here hold no '\\' nor line end
            }
            reports.push_back(std::move(r));
        }
        offset = size;
    }
    // Every text reported, in the order of the records.
    std::vector<std::string> all_reported() const {
        std::vector<std::string> all;
        for (const auto& r : reports) all.insert(all.end(), r.texts.begin(), r.texts.end());
        return all;
    }
    void expect_bounded() const {
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_LE(reports[i].texts.size(), kMostTexts) << "record " << i;
            EXPECT_LE(reports[i].bytes(), kMostBytes) << "record " << i;
        }
    }
};

// The line a host no entry admits brings, some with a long host name.
std::string refused_line(std::size_t n) {
    std::string host = "10.7." + std::to_string(n % 251) + "." + std::to_string(n % 13);
    if (n % 5 == 0) host = std::string(120 + n % 97, 'h') + ".example.test";
    return "Connection from " + host + " refused: no AllowedPeer entry admits it (" + std::to_string(n) + ")";
}

}  // namespace

// A refused host for an hour, three lines a second getting through at an
// uneven pace, with no other line between them: the held texts go out in
// records of a minute's worth, none bigger than the bounds, none before its
// oldest waited a minute, none later than the first line after that, and
// every text exactly once, in order.
TEST_F(SinkFixture, AnHourOfHeldLinesGoesOutAMinuteAtATime) {
    const std::size_t n = 3 * 3600;
    std::vector<std::string> texts;
    std::vector<Clock::time_point> logged_at;
    for (std::size_t i = 0; i < n; ++i) {
        // 133 to 533 ms apart, a third of a second on average.
        g_now += 333ms + std::chrono::milliseconds(int(i * 7919 % 401) - 200);
        texts.push_back(refused_line(i));
        logged_at.push_back(g_now);
        write(LOG_NOTE | LOG_WARNING, texts.back());
    }
    g_now += 1s;
    sink.reset();  // exit: what is still held goes out
    poll();

    expect_bounded();
    ASSERT_EQ(all_reported(), texts);
    std::size_t first = 0;  // index of a record's first text
    for (std::size_t r = 0; r < reports.size(); ++r) {
        const Clock::time_point at = reports[r].at;
        // Not early: only exit reports texts held less than a minute.
        if (r + 1 < reports.size()) {
            EXPECT_GE(at - logged_at[first], 1min) << "record " << r;
        }
        for (std::size_t i = first; i < first + reports[r].texts.size(); ++i) {
            // Not late: out with the first line logged once a minute was up.
            std::size_t due = i;
            while (due < n && logged_at[due] - logged_at[i] < 1min) ++due;
            if (due < n) {
                EXPECT_LE(at, logged_at[due]) << "text " << i;
            }
        }
        first += reports[r].texts.size();
    }
}

// 2,000 held lines in one instant, short ones then long ones: they go out at
// once in records as full as the bounds allow (500 texts, or 64 KiB), and the
// last few with the next line reported.
TEST_F(SinkFixture, ABurstInOneInstantGoesOutInBoundedRecords) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 2000; ++i) {
        texts.push_back(i < 1000 ? "short " + std::to_string(i) : std::string(290, 'x') + std::to_string(i));
        write(LOG_NOTE, texts.back());
    }
    const std::size_t during = reports.size();
    texts.push_back("the next line reported");
    write(LOG_EVENT, texts.back());

    expect_bounded();
    ASSERT_EQ(all_reported(), texts);
    ASSERT_GE(during, 2u + 1000 * 300 / kMostBytes);
    std::size_t first = 0;
    for (std::size_t r = 0; r < during; ++r) {
        // Full: 500 texts, or no room for the next one.
        const std::size_t end = first + reports[r].texts.size();
        EXPECT_TRUE(reports[r].texts.size() == kMostTexts || reports[r].bytes() + texts[end].size() > kMostBytes)
            << "record " << r << " of " << reports[r].texts.size() << " texts, " << reports[r].bytes() << " bytes";
        first = end;
    }
    EXPECT_EQ(reports[0].texts.size(), kMostTexts);
    EXPECT_EQ(reports.back().texts.back(), "the next line reported");
}

// Under the bounds nothing changes: held texts wait for the next line
// reported and go out with it, however long that takes; a line that only
// the journal takes reports them once they are a minute old; at exit they
// are reported.
TEST_F(SinkFixture, UnderTheBoundsHeldTextsWaitForTheNextLineReported) {
    write(LOG_NOTE, "a");
    g_now += 30s;
    write(LOG_NOTE, "b");
    g_now += 29s;
    write(LOG_PLAIN, "journal only");
    EXPECT_TRUE(reports.empty());
    g_now += 500ms;
    write(LOG_ERROR, "now");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].texts, (std::vector<std::string>{"a", "b", "now"}));

    // A quiet hour, then the next line reported.
    write(LOG_NOTE, "c");
    g_now += 1h;
    write(LOG_EVENT, "after an hour");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].texts, (std::vector<std::string>{"c", "after an hour"}));

    write(LOG_NOTE, "d");
    g_now += 59s;
    write(LOG_PLAIN, "journal only");
    EXPECT_EQ(reports.size(), 2u);
    g_now += 1s;
    write(LOG_PLAIN, "journal only");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].texts, (std::vector<std::string>{"d"}));

    write(LOG_NOTE, "e");
    sink.reset();
    poll();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[3].texts, (std::vector<std::string>{"e"}));
}
