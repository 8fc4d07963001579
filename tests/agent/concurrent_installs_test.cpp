// Hundreds of installs at once against the real agentrun, started with the
// soft descriptor limit a service gets (1024): the agent takes its hard
// limit, gives the programs it starts the soft one back, and every install
// ends with status 0 and every file right, however many descriptors the
// installs need together.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "agent_support.h"
#include "package/context/fp_ctx.h"
#include "package_builder.h"
#include "package_server.h"
#include "platform/descriptor_limit.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace kvetest;

namespace {

constexpr unsigned long kServiceSoftLimit = 1024;

std::string definition(const std::string& keywords, const std::string& files) {
    return "#*QXK-v2.02\n" + keywords + "%\n" + files + "%\n%\n";
}

// The soft and hard descriptor limits of a process, as /proc shows them.
std::pair<std::string, std::string> limits_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream words(line.substr(14));
            std::string soft, hard;
            words >> soft >> hard;
            return {soft, hard};
        }
    return {};
}

std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// This test's own descriptors (three for each install, besides the agent's)
// may exceed a soft limit of 1024 too; the hard limit must leave room for
// all of them. Empty when it does, else why not.
std::string room_for(std::size_t descriptors) {
    plat::raise_descriptor_limit();
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < descriptors)
        return "a hard descriptor limit of " + std::to_string(r.rlim_cur) + " is below the " +
               std::to_string(descriptors) + " this test needs";
    return "";
}

class ConcurrentInstalls : public ::testing::Test {
protected:
    TempDrive src_{'C'};  // packages are built from here
    void SetUp() override { use_loopback_for_streams(); }
};

// The agent runs with its hard limit; a package script it runs gets the
// soft limit the agent was started with.
TEST_F(ConcurrentInstalls, TheAgentTakesItsHardLimitAndItsScriptsGetTheSoftOneBack) {
    if (const std::string why = room_for(2 * kServiceSoftLimit); !why.empty()) GTEST_SKIP() << why;
    write_file(src_.native("pkg/a.txt"), "alpha");
    write_file(src_.native("s/limit.cmd"), "ulimit -Sn > \"$KVE_DRIVE_C/limit.txt\"\n");
    PackageOptions o;
    o.flags = FP_OPF_RUN_SCRIPTS;
    const PackageBuild p =
        build_package(definition("descend_dirs=y\nnt_before_prog_path=/s/limit.cmd\nnt_before_prog_from_src=y\n", "/pkg d=/app\n"), o);
    ASSERT_EQ(p.status, 0) << p.log;

    AgentProcess agent;
    agent.set_descriptor_limit(kServiceSoftLimit);
    ASSERT_TRUE(agent.start());
    const auto [soft, hard] = limits_of(agent.pid());
    EXPECT_EQ(soft, hard);
    EXPECT_NE(soft, std::to_string(kServiceSoftLimit));

    PackageServer server(agent.port());
    ASSERT_TRUE(server.ok());
    const PackageAnswer a = server.install_stream(p.bytes);
    EXPECT_EQ(a.status, 0) << a.log;
    EXPECT_EQ(read_file(agent.native("limit.txt")), std::to_string(kServiceSoftLimit) + "\n");
    EXPECT_EQ(read_file(agent.native("app/pkg/a.txt")), "alpha");
}

// 300 installs from an allowed peer, each through 300 folders (its files
// cycling through them, so that an install comes back to every folder),
// all in the install at once: each package stream stops half way until
// every one has got there. Together they need several times the soft
// limit the agent was started with. The connections are made one after
// the other, each greeted before the next (never more than one waits for
// its hello), so that the agent's bound on those waits does not come in.
TEST_F(ConcurrentInstalls, ThreeHundredAtOnceEachThroughThreeHundredFolders) {
    constexpr int kInstalls = 300, kFolders = 300, kRounds = 2;
    if (const std::string why = room_for(3 * kInstalls + 2 * kServiceSoftLimit); !why.empty()) GTEST_SKIP() << why;
    auto name = [](int folder, int round) { return "t/d" + std::to_string(folder) + "/f" + std::to_string(round); };
    auto content = [](int folder, int round) {
        return "folder " + std::to_string(folder) + ", file " + std::to_string(round) + "\n";
    };
    std::string files;
    for (int r = 0; r < kRounds; ++r)
        for (int f = 0; f < kFolders; ++f) {
            write_file(src_.native(name(f, r)), content(f, r));
            files += "/" + name(f, r) + " d=/app/t/d" + std::to_string(f) + "\n";
        }
    PackageOptions o;
    o.fpname = "crowd";
    const PackageBuild p = build_package(definition("", files), o);
    ASSERT_EQ(p.status, 0) << p.log;

    AgentProcess agent("AllowedPeer00=127.0.0.1\n");
    agent.set_descriptor_limit(kServiceSoftLimit);
    agent.discard_output();
    ASSERT_TRUE(agent.start());

    std::vector<std::unique_ptr<PackageServer>> servers;
    std::vector<std::unique_ptr<StreamServer>> streams;
    for (int i = 0; i < kInstalls; ++i) {
        servers.push_back(std::make_unique<PackageServer>(agent.port()));
        ASSERT_TRUE(servers.back()->ok()) << "connection " << i;
        StreamPlan plan;
        plan.bytes = p.bytes;
        plan.hold_after = p.bytes.size() / 2;
        streams.push_back(std::make_unique<StreamServer>(plan));
        ASSERT_FALSE(streams.back()->handle().empty());
    }
    // Each install in a folder of its own (the prefix of every path).
    std::vector<PackageAnswer> answers(kInstalls);
    std::vector<std::atomic<bool>> answered(kInstalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstalls; ++i)
        threads.emplace_back([&, i] {
            PackageServer& s = *servers[std::size_t(i)];
            if (s.send_request(301) && s.put_piece("nt_platform_prefix=C:/i" + std::to_string(i) + "\n") &&
                s.put_piece("B-" + streams[std::size_t(i)]->handle()))
                answers[std::size_t(i)] = s.read_answer(600);
            answered[std::size_t(i)] = true;
        });
    // Every stream half way (or its install already answered, having failed).
    EXPECT_TRUE(eventually(
        [&] {
            for (int i = 0; i < kInstalls; ++i)
                if (!streams[std::size_t(i)]->held() && !answered[std::size_t(i)]) return false;
            return true;
        },
        600));
    // Together, more descriptors than the soft limit it was started with.
    EXPECT_TRUE(eventually([&] { return open_descriptors(agent.pid()) > kServiceSoftLimit; }, 120))
        << open_descriptors(agent.pid());
    for (auto& s : streams) s->release();
    for (auto& t : threads) t.join();

    // Each install checked, then its tree removed: 900 entries an install,
    // removed by many threads at once (one thread waiting for each removal
    // in turn takes minutes on a disk that discards freed blocks).
    std::vector<std::string> wrong(kInstalls);
    std::atomic<int> next{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 32; ++t)
        checkers.emplace_back([&] {
            for (int i; (i = next++) < kInstalls;) {
                const std::string root = "i" + std::to_string(i) + "/app/";
                for (int r = 0; r < kRounds && wrong[std::size_t(i)].empty(); ++r)
                    for (int f = 0; f < kFolders; ++f)
                        if (read_file(agent.native(root + name(f, r))) != content(f, r)) {
                            wrong[std::size_t(i)] = root + name(f, r);
                            break;
                        }
                std::error_code ec;
                fs::remove_all(agent.native("i" + std::to_string(i)), ec);
            }
        });
    for (auto& t : checkers) t.join();
    int failed = 0, wrong_trees = 0;
    for (int i = 0; i < kInstalls; ++i) {
        const PackageAnswer& a = answers[std::size_t(i)];
        if ((!a.complete || a.status != 0) && failed++ == 0)
            ADD_FAILURE() << "install " << i << ": complete " << a.complete << ", status " << a.status << "\n" << a.log;
        if (!wrong[std::size_t(i)].empty() && wrong_trees++ == 0)
            ADD_FAILURE() << "install " << i << ": " << wrong[std::size_t(i)] << " is not right";
    }
    EXPECT_EQ(failed, 0) << "installs failed";
    EXPECT_EQ(wrong_trees, 0) << "installs with a file not right";
    for (auto& s : streams) EXPECT_TRUE(s->finish());
    EXPECT_TRUE(agent.running());
}

}  // namespace
