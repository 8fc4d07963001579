// The real agentrun's log file (-l): never written through a link planted at
// its name after a rotation, one line for each message whatever a peer's
// texts hold, and made, as the TEMP folder is, so that others may not write
// to it whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_support.h"
#include "test_env.h"

namespace fs = std::filesystem;
using kvetest::AgentPeer;
using kvetest::AgentProcess;
using kvetest::eventually;
using kvetest::lines_of;
using kvetest::read_file;

namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Returns once the clock shows a later second: the agent looks at its log's
// name at most once a second.
void next_second() {
    const std::time_t now = std::time(nullptr);
    ASSERT_TRUE(eventually([&] { return std::time(nullptr) != now; }, 5));
}

// A hello with that name, answered and allowed, then a goodbye.
void say_hello(int port, const std::string& name = "srv1") {
    AgentPeer p;
    ASSERT_TRUE(p.connect(port));
    auto a = p.hello(name);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ok(), 1);
    ASSERT_TRUE(p.request(9, "srv1"));
    ASSERT_TRUE(p.recv_reply());
    EXPECT_TRUE(p.wait_closed());
}

struct OpenUmask {
    mode_t old = ::umask(0);
    ~OpenUmask() { ::umask(old); }
};

}  // namespace

// Rotated away, the log's name may get a link to another file of the drive
// from anyone who may make names in its folder: that file stays as it was,
// the agent answers and logs on in the file it has open, and says once why
// it did not take the name. Once the name is free, a new log is made there.
TEST(AgentrunLog, ALinkPlantedAtTheLogsNameIsNeverWrittenThrough) {
    AgentProcess agent("", {"-l", "C:\\agent.log"});
    ASSERT_TRUE(agent.start()) << agent.output();
    const std::string log = agent.native("agent.log");
    const std::string other = agent.native("etc/other.txt");
    kvetest::write_file(other, "root:x:0:0::/root:/bin/sh\n");
    ASSERT_TRUE(eventually([&] { return read_file(log).find("Listening on Port") != std::string::npos; }));
    struct Case {
        const char* name;
        const char* why;
        int (*plant)(const char* to, const char* at);
    } cases[] = {
        {"symbolic link", "symbolic link", ::symlink},
        {"hard link", "other names", ::link},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string moved = log + "." + std::to_string(++round);
        ASSERT_EQ(::rename(log.c_str(), moved.c_str()), 0);
        ASSERT_EQ(c.plant(other.c_str(), log.c_str()), 0);
        for (int i = 0; i < 3; ++i) {
            next_second();
            say_hello(agent.port());
        }
        EXPECT_EQ(read_file(other), "root:x:0:0::/root:/bin/sh\n");
        EXPECT_TRUE(eventually([&] { return count_of(read_file(moved), "srv1") >= 6; })) << read_file(moved);
        EXPECT_TRUE(agent.wait_output(c.why));
        EXPECT_EQ(count_of(agent.output(), c.why), 1u) << agent.output();
        // The name free again: the next second's line makes a new log.
        ASSERT_EQ(::unlink(log.c_str()), 0);
        next_second();
        say_hello(agent.port());
        EXPECT_TRUE(eventually([&] { return read_file(log).find("srv1") != std::string::npos; }));
        struct stat st{};
        ASSERT_EQ(::lstat(log.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
    }
    EXPECT_EQ(read_file(other), "root:x:0:0::/root:/bin/sh\n");
}

// A hello name holding a line end stays on the line of its message, in the
// log file and on the console: no line begins with what the peer chose.
TEST(AgentrunLog, APeersNameNeverStartsALine) {
    const std::string hostile = "x\nevil::0:0::/root:/bin/sh";
    AgentProcess to_file("", {"-l", "C:\\agent.log"});
    AgentProcess to_console;
    for (AgentProcess* agent : {&to_file, &to_console}) {
        ASSERT_TRUE(agent->start()) << agent->output();
        say_hello(agent->port(), hostile);
    }
    const std::string log = to_file.native("agent.log");
    ASSERT_TRUE(eventually([&] { return count_of(read_file(log), "x\\nevil") >= 2; })) << read_file(log);
    ASSERT_TRUE(to_console.wait_output("x\\nevil", 30, 2)) << to_console.output();
    for (const std::string& text : {read_file(log), to_file.output(), to_console.output()})
        for (const std::string& line : lines_of(text)) EXPECT_NE(line.rfind("evil", 0), 0u) << line;
}

// With the most open umask, the log and the TEMP folder the agent makes are
// still writable by the agent's user alone: nobody else plants a file in
// TEMP (an error-code file asking for a restart) or writes lines to the log.
TEST(AgentrunLog, TheLogAndTempAreWritableByTheirOwnerAloneWhateverTheUmask) {
    OpenUmask open_to_all;
    AgentProcess agent("", {"-l", "C:\\agent.log"});
    ASSERT_TRUE(agent.start()) << agent.output();
    say_hello(agent.port());
    struct stat st{};
    ASSERT_EQ(::stat(agent.native("agent.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(agent.native("TEMP").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}
