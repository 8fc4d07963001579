#include "agent/base/log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "agent/base/failure_level.h"
#include "agent/base/log_format.h"
#include "agent/base/state.h"
#include "agent/catgen/catwrite.h"
#include "agent/transfer/transfer_log.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "test_env.h"

using namespace kvetest;

namespace {

// Returns once the clock shows a second later than when it was called: the
// log looks at its file's name at most once a second.
void next_second() {
    const std::time_t now = std::time(nullptr);
    ASSERT_TRUE(eventually([&] { return std::time(nullptr) != now; }, 5));
}

// "<strftime %c> : " followed by the text.
std::string text_of_line(const std::string& line) {
    std::tm tm{};
    const char* rest = strptime(line.c_str(), "%c", &tm);
    if (!rest || rest == line.c_str() || std::strncmp(rest, " : ", 3) != 0 || tm.tm_year < 100)
        return "<malformed: " + line + ">";
    return std::string(rest + 3);
}

// The agent's catalogues for a test: small ones of our own, in a folder on D:.
struct LogFixture : ::testing::Test {
    TempDrive d{'D'};
    TempDrive c{'C'};
    agent_state* st = nullptr;
    std::string log_native;

    void SetUp() override {
        st = agent_state_create();
        ASSERT_NE(st, nullptr);
        st->flags = 0;
        log_close();
        st->nls_path = "D:\\nls";
        log_close_catalogs();
        write_cat("agtmsg.cat", {{513, "agt 2"},
                                 {768, "yes"},
                                 {769, "no"},
                                 {770, ""},
                                 {772, "with cr\r"},
                                 {778, "%s %s: failed, error %d"},
                                 {779, "%s %s: ok"},
                                 {780, " from "},
                                 {781, " to "},
                                 {782, " [tar]"},
                                 {783, " [Z]"},
                                 {784, " [pkg]"},
                                 {785, " [x]"},
                                 {786, ""},
                                 {787, ""},
                                 {788, ""},
                                 {789, "%s %s to %s%s%s%s%s%s%s%s"},
                                 {790, "%s %s to %s: done"},
                                 {791, "read %d"},
                                 {792, "written %d"},
                                 {793, "sent %d %d %d"},
                                 {794, "received %d %d %d"},
                                 {795, "time %d"},
                                 {775, "%s %s from %s: done"},
                                 {796, "%s (error %d)"},
                                 {892, "%s: %s%s%s"},
                                 {893, "%s %s from %s%s%s%s%s%s%s%s"},
                                 {925, "%s"},
                                 {1280, "Send"},
                                 {1281, "Receive"},
                                 {1282, "Remove"},
                                 {1283, "Status"},
                                 {7 * 256 + 1, "agt 7"}});
        write_cat("remmsg.cat", {{1025, "rem 4"}});
        write_cat("remhmsg.cat", {{1537, "remh 6"}});
        log_native = d.native("agent.log");
        ASSERT_EQ(log_open("D:\\agent.log"), 0);
    }
    void TearDown() override {
        log_close();
        st->flags = 0;
        log_close_catalogs();
    }
    void write_cat(const std::string& name, const catwrite::Messages& m) {
        write_file(d.native("nls/" + name), catwrite::write(m));
    }
    std::vector<std::string> logged() {
        std::vector<std::string> out;
        for (const auto& l : lines_of(read_file(log_native))) out.push_back(text_of_line(l));
        return out;
    }
};

}  // namespace

TEST(LogFormat, TypedDirectivesAndPlaceholders) {
    struct Case {
        const char* fmt;
        std::vector<LogArg> args;
        const char* want;
    };
    const Case cases[] = {
        {"%s=%d", {LogArg("a"), LogArg(-5)}, "a=-5"},
        {"%5s|%-4d|%05.1f", {LogArg("ab"), LogArg(7), LogArg(3.14159)}, "   ab|7   |003.1"},
        {"%x %X %o %u", {LogArg(255), LogArg(255u), LogArg(8), LogArg(-1)}, "ff FF 10 4294967295"},
        {"%ld %lu %lld", {LogArg(5L), LogArg(6UL), LogArg(int64_t(1) << 40)}, "5 6 1099511627776"},
        {"%.3s|%c|%%", {LogArg("abcdef"), LogArg(int('Z'))}, "abc|Z|%"},
        {"%*d|%-*s|", {LogArg(4), LogArg(1), LogArg(3), LogArg("x")}, "   1|x  |"},
        // Mismatches print the actual value; nothing is reinterpreted.
        {"%d %s", {LogArg("text"), LogArg(42)}, "text 42"},
        {"%d", {LogArg(4000000000u)}, "4000000000"},
        // No argument, %n and unknown conversions are shown, never carried out.
        {"a %s b %d", {LogArg("x")}, "a x b <%d>"},
        {"%n%s", {LogArg("x")}, "<%n>x"},
        {"%y %p", {}, "<%y> <%p>"},
        {"end %", {}, "end %"},
        {"100%% %-08.3", {}, "100% %-08.3"},
        {"%999999999d|", {LogArg(1)}, nullptr},
        {"%*d|", {LogArg(INT64_MIN), LogArg(1)}, nullptr},  // a width of any value is bounded
    };
    for (const auto& c : cases) {
        std::string got = log_format(c.fmt, c.args);
        if (c.want) EXPECT_EQ(got, c.want) << c.fmt;
        else EXPECT_EQ(got.size(), 1025u) << c.fmt;  // width bounded at 1024
    }
}

TEST_F(LogFixture, SetMapPicksTheCatalogue) {
    EXPECT_EQ(log_message_text(513), "agt 2");
    EXPECT_EQ(log_message_text(1025), "rem 4");
    EXPECT_EQ(log_message_text(1537), "remh 6");
    EXPECT_EQ(log_message_text(7 * 256 + 1), "agt 7");  // sets not in the map use agtmsg.cat
    EXPECT_EQ(log_message_text(1026), "~~BAD MESSAGE~~");
    EXPECT_EQ(log_message_text(772), "with cr");  // one trailing CR goes
    EXPECT_EQ(log_literal("lit", 256 + 5), 256 + 5);
    EXPECT_EQ(log_message_text(256 + 5), "lit");
    // A catalogue that cannot be opened gives the default text too.
    log_close_catalogs();
    st->nls_path = "D:\\missing";
    EXPECT_EQ(log_message_text(513), "~~BAD MESSAGE~~");
}

TEST_F(LogFixture, LineFormAndFormattingRule) {
    write_file(log_native, "old run\n");
    log_close();
    ASSERT_EQ(log_open("D:\\agent.log"), 0);  // deletes the old log
    agent_log(1, 925, "hello");
    agent_log(1, 513, "ignored", 5);  // no '%': the text as it is
    agent_log(1, log_literal(""));
    agent_log(1, log_literal("net %s text"), "100%d");  // network text as an argument stays as it is
    agent_log(1, 778, "Remove", "C:\\x");
    EXPECT_EQ(logged(), (std::vector<std::string>{"hello", "agt 2", "", "net 100%d text", "Remove C:\\x: failed, error <%d>"}));
}

// Log rotation: a log moved or removed while the agent runs is followed by a
// new one under its name; the moved one keeps every line written before.
TEST_F(LogFixture, MovedOrRemovedLogIsMadeAnew) {
    agent_log(1, 925, "one");
    ASSERT_EQ(std::rename(log_native.c_str(), (log_native + ".1").c_str()), 0);
    next_second();
    agent_log(1, 925, "two");
    agent_log(1, 925, "three");
    EXPECT_EQ(logged(), (std::vector<std::string>{"two", "three"}));
    ASSERT_EQ(std::remove(log_native.c_str()), 0);
    next_second();
    agent_log(1, 925, "four");
    EXPECT_EQ(logged(), (std::vector<std::string>{"four"}));
    log_native += ".1";
    EXPECT_EQ(logged(), (std::vector<std::string>{"one"}));
}

// After a rotation the name may hold what someone else put there: the log
// never writes through it (nor makes a file where a link leads), goes on in
// the file it has open, and says why on standard error, once for each reason.
// A name that is free again gets a new log.
TEST_F(LogFixture, ALinkOrAStrangeFileAtTheNameIsNeverWrittenThrough) {
    const std::string other = d.native("other.txt");
    write_file(other, "keep me\n");
    struct Case {
        const char* name;
        const char* why;  // nullptr: the reason just said holds
        void (*plant)(const std::string& at, const std::string& other);
    };
    const Case cases[] = {
        {"symbolic link", "symbolic link",
         [](const std::string& at, const std::string& to) { ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0); }},
        {"dangling link", nullptr,
         [](const std::string& at, const std::string& to) {
             ASSERT_EQ(::symlink((to + ".none").c_str(), at.c_str()), 0);
         }},
        {"hard link", "other names",
         [](const std::string& at, const std::string& to) { ASSERT_EQ(::link(to.c_str(), at.c_str()), 0); }},
        {"file of another user", "another user",
         [](const std::string& at, const std::string&) {
             write_file(at, "");
             ASSERT_EQ(::chown(at.c_str(), ::geteuid() + 1, ::getegid()), 0);
         }},
        {"folder", "other than a file",
         [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); }},
        // Opening a pipe without a reader would hold the agent for good.
        {"pipe", nullptr,
         [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    agent_log(1, 925, "before");
    const std::string moved = log_native + ".1";
    ASSERT_EQ(std::rename(log_native.c_str(), moved.c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log_native);
        c.plant(log_native, other);
        testing::internal::CaptureStderr();
        next_second();
        agent_log(1, 925, c.name);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(other), "keep me\n");
        EXPECT_FALSE(std::filesystem::exists(other + ".none"));
        if (c.why) {
            EXPECT_EQ(lines_of(err).size(), 1u) << err;
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
            EXPECT_NE(err.find("on to the file already open"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        const std::string kept = read_file(moved);
        EXPECT_NE(kept.find(std::string(" : ") + c.name + "\n"), std::string::npos) << kept;
    }
    std::filesystem::remove(log_native);
    next_second();
    agent_log(1, 925, "new");
    EXPECT_EQ(logged(), (std::vector<std::string>{"new"}));
}

// A regular file of the agent's own user with no other name (as a rotation
// tool makes one) is taken as the new log.
TEST_F(LogFixture, AFreshFileMadeAtTheNameIsTakenAsTheLog) {
    agent_log(1, 925, "one");
    ASSERT_EQ(std::rename(log_native.c_str(), (log_native + ".1").c_str()), 0);
    write_file(log_native, "");
    next_second();
    agent_log(1, 925, "two");
    EXPECT_EQ(logged(), (std::vector<std::string>{"two"}));
}

// The log is made without group or other write permission, whatever the
// umask.
TEST_F(LogFixture, TheLogIsWritableByItsOwnerAloneWhateverTheUmask) {
    struct Umask {
        mode_t old = ::umask(0);
        ~Umask() { ::umask(old); }
    } open_to_all;
    log_close();
    ASSERT_EQ(log_open("D:\\agent.log"), 0);
    agent_log(1, 925, "x");
    next_second();
    std::filesystem::remove(log_native);
    agent_log(1, 925, "y");  // the log made anew
    struct stat st{};
    ASSERT_EQ(::stat(log_native.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(logged(), (std::vector<std::string>{"y"}));
}

// Names, paths and program texts a peer or a package chose keep every
// message on one line: control characters are written escaped, in the file,
// on the console, in the journal's lines and in the event log.
TEST_F(LogFixture, ControlCharactersInTextsAreWrittenEscaped) {
    const std::string hostile = "x\nevil::0:0::/root:/bin/sh";
    agent_log(1, 925, hostile);
    log_op_done(1283, log_literal(std::string("C:\\a\r\tb\x07\x1b[2J\x7f") + '\0' + "z"));
    agent_log(1, log_literal("tab\there"));
    EXPECT_EQ(logged(), (std::vector<std::string>{"x\\nevil::0:0::/root:/bin/sh",
                                                  "Status C:\\a\\r\\tb\\x07\\x1b[2J\\x7f\\x00z: ok", "tab\\there"}));

    // Standard output (no log file), and the service build's journal lines
    // and event-log strings.
    log_close();
    testing::internal::CaptureStdout();
    agent_log(1, 925, hostile);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines_of(out).size(), 1u) << out;
    const std::string sink = scratch_dir() + "/events-escape-" + std::to_string(::getpid()) + ".txt";
    ScopedEnv ev("KVE_EVENTLOG_FILE", sink.c_str());
    st->set(AS_SERVICE);
    ASSERT_EQ(log_open(nullptr), 0);
    testing::internal::CaptureStdout();
    agent_log(2, 925, hostile);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "x\\nevil::0:0::/root:/bin/sh\n");
    // (The event-log file writes a backslash doubled.)
    EXPECT_EQ(read_file(sink),
              "KVE Agent|type=4|category=0|event=0x40000003|strings=1\n\tx\\\\nevil::0:0::/root:/bin/sh\n");
}

// The error text logged is that of the number logged, whatever errno holds.
TEST_F(LogFixture, LogErrorShowsTheTextOfTheNumberItLogs) {
    struct Case {
        int sys_errno;
        uint32_t last;
        int error;
        std::string text;
    };
    const Case cases[] = {
        {ENOENT, 0, 2, std::strerror(ENOENT)},                 // errno is the error (run-time numbering)
        {ECONNRESET, 0, 10054, std::strerror(ECONNRESET)},     // errno is the error (Windows Sockets code)
        {ENAMETOOLONG, 0, 38, std::strerror(ENAMETOOLONG)},    // the run-time's own number beyond 34
        {0, 0, 5, std::strerror(EIO)},                         // a fallback no call set: the run-time's 5
        {EAGAIN, 0, 13, std::strerror(EACCES)},                // errno of something else
        {0, 10054, 10054, plat::error_text(10054)},            // a code kept as the last error
        {EAGAIN, 5, 5, plat::error_text(5)},                   // the layer's access denied
        {0, 0, 10061, plat::error_text(10061)},
        {0, 0, 99999, "unknown error 99999"},
    };
    for (const Case& c : cases) {
        plat::set_last_error(c.last);
        errno = c.sys_errno;
        log_error(c.error, 513);
        const int after = errno;
        EXPECT_EQ(plat::last_error(), uint32_t(c.error));
        EXPECT_EQ(after, c.sys_errno);
        EXPECT_EQ(logged().back(), "agt 2 (error " + std::to_string(c.error) + ") : " + c.text) << c.error;
    }
}

// What others named or did goes at the caller's level (a warning, or the
// start's failure); what failed on this machine is an error, whoever asked,
// and so is a number no list knows.
TEST(FailureLevel, OthersAtTheCallersLevelThisMachineAtErr) {
    const struct {
        const char* what;
        int level;
        int expected;
    } cases[] = {
        {"missing file", file_failure_level(2), LOG_WARNING},
        {"a folder on the way is a file", file_failure_level(20), LOG_WARNING},
        {"name too long (run-time 38)", file_failure_level(38), LOG_WARNING},
        {"refused", file_failure_level(13), LOG_WARNING},
        {"missing file, at the start's level", file_failure_level(2, LOG_FAILED), LOG_FAILED},
        {"I/O error", file_failure_level(5), LOG_ERROR},
        {"out of memory", file_failure_level(12), LOG_ERROR},
        {"disk full", file_failure_level(28), LOG_ERROR},
        {"too many open files", file_failure_level(24), LOG_ERROR},
        {"no such number", file_failure_level(99999), LOG_ERROR},
        {"program not found (Win32)", file_failure_level_win32(plat::ERR_FILE_NOT_FOUND), LOG_WARNING},
        {"disk full (Win32)", file_failure_level_win32(plat::ERR_DISK_FULL), LOG_ERROR},
        {"host not found", net_failure_level(int(plat::WSA_HOST_NOT_FOUND)), LOG_WARNING},
        {"unreachable, ending the start", net_failure_level(int(plat::WSA_ENETUNREACH), LOG_FAILED), LOG_FAILED},
        {"refused", net_failure_level(int(plat::WSA_ECONNREFUSED)), LOG_WARNING},
        {"timed out", net_failure_level(int(plat::WSA_ETIMEDOUT)), LOG_WARNING},
        {"reset by the peer", net_failure_level(int(plat::WSA_ECONNRESET)), LOG_WARNING},
        {"no descriptors", net_failure_level(int(plat::WSA_EMFILE), LOG_WARNING), LOG_ERROR},
        {"no buffer space", net_failure_level(int(plat::WSA_ENOBUFS)), LOG_ERROR},
        {"no local port left", net_failure_level(int(plat::WSA_EADDRNOTAVAIL)), LOG_ERROR},
    };
    for (const auto& c : cases) EXPECT_EQ(c.level, c.expected) << c.what;
}

TEST_F(LogFixture, LogKeepsLastErrorAndLogErrorSetsIt) {
    plat::set_last_error(10054);
    agent_log(1, 925, "x");
    EXPECT_EQ(plat::last_error(), 10054u);

    errno = ENOENT;
    log_error(2, 513);
    EXPECT_EQ(plat::last_error(), 2u);
    auto l = logged();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], std::string("agt 2 (error 2) : ") + std::strerror(ENOENT));
    // One whole line: the next message has its own prefix.
    agent_log(1, 925, "after");
    EXPECT_EQ(logged().back(), "after");
}

TEST_F(LogFixture, Wrappers) {
    log_op_failed(1282, 5, log_literal("C:\\a"));
    log_op_done(1283, log_literal("C:\\b"));
    log_file_op(1283, log_literal("C:\\c"), 770);
    log_file_op(1280, log_literal("src"), log_literal("dst", 257));
    log_file_op(1281, log_literal("src"), log_literal("dst", 257));
    log_send_start(log_literal("x"), log_literal("y", 257), 0x13);
    log_recv_start(log_literal("x"), log_literal("y", 257), 0x1E0);
    transfer_counters tc{1, 2, 3, 4, 5, 6, 7, 8};
    log_send_stats(tc, log_literal("x"), log_literal("y", 257), 2.9, 0);
    log_recv_stats(tc, log_literal("x"), log_literal("y", 257), 1.5, 0x10);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "Remove C:\\a: failed, error 5",
                            "Status C:\\b: ok",
                            "Status: C:\\c",
                            "Send: src to dst",
                            "Receive: dst from src",
                            "Send x to y [tar] [Z] [pkg]",
                            "Receive y from x [x]",
                            "Send x to y: done",
                            "read 5",
                            "sent 4 2 7",
                            "received 3 1 8",
                            "time 2",
                            "Receive y from x: done",
                            "time 1",
                        }));
}

TEST_F(LogFixture, EventLogHoldsBackAndJoins) {
    const std::string sink = scratch_dir() + "/events-" + std::to_string(::getpid()) + ".txt";
    ScopedEnv ev("KVE_EVENTLOG_FILE", sink.c_str());
    log_close();
    st->set(AS_SERVICE);
    ASSERT_EQ(log_open("D:\\ignored.log"), 0);

    testing::internal::CaptureStdout();
    agent_log(0x8002, 925, "held");
    agent_log(1, 925, "not reported");
    EXPECT_EQ(read_file(sink), "");
    agent_log(2, 925, "now");
    agent_log(16, 925, "alone");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(std::filesystem::exists(d.native("ignored.log")));  // the service build keeps no log file
    EXPECT_EQ(read_file(sink),
              "KVE Agent|type=4|category=0|event=0x40000003|strings=2\n\theld\n\tnow\n"
              "KVE Agent|type=4|category=0|event=0x40000003|strings=1\n\talone\n");
    // Standard output gets whole lines only, without the time: the journal
    // that takes a service's output stamps each line itself.
    auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "held");
    EXPECT_EQ(lines[1], "not reported");
}

TEST_F(LogFixture, ThreadsLogWholeLinesWithTheirOwnLiterals) {
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                std::string mine = "thread " + std::to_string(t) + " line " + std::to_string(i);
                agent_log(1, log_literal(mine));
            }
        });
    for (auto& th : threads) th.join();
    auto l = logged();
    ASSERT_EQ(l.size(), std::size_t(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& text : l) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d", &t, &i), 2) << text;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[std::size_t(t)]++);  // each thread's own text, in its own order
    }
}

namespace {
struct FindFixture : LogFixture {
    std::string db;
    std::unique_ptr<ScopedEnv> reg;
    void SetUp() override {
        LogFixture::SetUp();
        db = make_temp_dir("reg") + "/registry.db";
        reg = std::make_unique<ScopedEnv>("KVE_REGISTRY", db.c_str());
        st->nls_path.clear();
        log_close_catalogs();
    }
    void set_registry(const std::string& value) {
        plat::reg_key k;
        ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Qvarno\\KVE Agent", k), 0u);
        auto bytes = plat::reg_sz_bytes(value);
        ASSERT_EQ(plat::reg_set_value(k, "NlsPath", plat::REG_SZ, bytes), 0u);
        plat::reg_close_key(k);
    }
};
}  // namespace

TEST_F(FindFixture, RegistryValueComesFirstWithoutFallback) {
    ScopedEnv env("NLSPath", "D:\\nls");
    set_registry("D:\\elsewhere");
    EXPECT_EQ(log_find_catalogs(), -1);
    EXPECT_EQ(st->nls_path, "D:\\elsewhere");
    EXPECT_EQ(logged().back(), "unable to find message catalog: 'D:\\elsewhere'");

    st->nls_path.clear();
    log_close_catalogs();
    set_registry("D:\\nls");
    EXPECT_EQ(log_find_catalogs(), 0);
    EXPECT_EQ(st->nls_path, "D:\\nls");
}

TEST_F(FindFixture, EnvironmentThenDefaultDirectory) {
    {
        ScopedEnv env("NLSPath", "D:\\nls");
        EXPECT_EQ(log_find_catalogs(), 0);
        EXPECT_EQ(st->nls_path, "D:\\nls");
    }
    st->nls_path.clear();
    log_close_catalogs();
    ScopedEnv env("NLSPath", nullptr);
    EXPECT_EQ(log_find_catalogs(), -1);
    EXPECT_EQ(st->nls_path, "c:\\etc");

    // c:\etc with an agtmsg.cat that lacks message 768 is not good either.
    st->nls_path.clear();
    log_close_catalogs();
    write_file(c.native("etc/agtmsg.cat"), catwrite::write({{769, "no"}}));
    EXPECT_EQ(log_find_catalogs(), -1);
    write_file(c.native("etc/agtmsg.cat"), catwrite::write({{768, "yes"}}));
    st->nls_path.clear();
    log_close_catalogs();
    EXPECT_EQ(log_find_catalogs(), 0);
}
