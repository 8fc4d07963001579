// Package installs and tar extractions running side by side in the real
// agentrun share the agent's one inotify instance: while several are part
// way through, the agent holds at most one, and once they are done it
// holds no watch (a request leaves nothing behind).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "agent_support.h"
#include "package_builder.h"
#include "package_server.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace kvetest;

namespace {

constexpr int kInstalls = 3, kTars = 3, kFiles = 20;

std::string payload_of(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

// The agent's inotify instances and the watches they hold.
struct Inotify {
    std::size_t instances = 0;
    std::size_t watches = 0;
};
Inotify inotify_of(pid_t pid) {
    Inotify out;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(e.path(), link_ec).string() != "anon_inode:inotify") continue;
        ++out.instances;
        std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("inotify wd:")) ++out.watches;
    }
    return out;
}

// Waits (bounded) until the agent has written native.
bool wait_for(const std::string& native) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(native) && std::chrono::steady_clock::now() < until) ::usleep(1000);
    return fs::exists(native);
}

// A tar stream sent to the agent (request 1 with the tar flag) block by
// block, each block answered before the next goes.
class TarSender {
public:
    TarSender(int port, std::string stream, const std::string& dest) : stream_(std::move(stream)) {
        if (!peer_.connect(port)) return;
        auto h = peer_.hello();
        if (!h || h->ok() != 1) return;
        payload_ = std::size_t(h->recv_block() - 20);
        request_record r;
        r.clear(1);
        r.set_ok(1);
        r.set_flags(0x01);
        r.set_size(int32_t(stream_.size()));
        r.set_mode(0644);
        r.set_path("tree.tar");
        r.set_path2(dest);
        request_record answer;
        ok_ = peer_.send_request(r) && peer_.recv_request(answer) && answer.ok() == 1;
    }
    // Sends the stream up to at least upto bytes (all of it by default);
    // false when a block was refused or not answered.
    bool send(std::size_t upto = std::string::npos) {
        while (ok_ && sent_ < stream_.size() && sent_ < upto) {
            const std::size_t n = std::min(payload_, stream_.size() - sent_);
            std::vector<uint8_t> b(20 + n);
            const std::span payload(reinterpret_cast<const uint8_t*>(stream_.data() + sent_), n);
            const bool last = sent_ + n == stream_.size() && n < payload_;
            ok_ = peer_.send_msg(data_block_encode({last ? MSG_DATA_LAST : MSG_DATA_MORE, 1, seq_, 0, payload}, b));
            auto reply = ok_ ? peer_.recv_reply() : std::nullopt;
            ok_ = reply && reply->ok == 1 && reply->value == seq_;
            sent_ += n;
            ++seq_;
        }
        return ok_;
    }

private:
    AgentPeer peer_;
    std::string stream_;
    std::size_t payload_ = 0, sent_ = 0;
    int32_t seq_ = 0;
    bool ok_ = false;
};

}  // namespace

TEST(SideBySide, InstallsAndTarExtractionsShareTheAgentsOneInotifyInstance) {
    TempDrive src('C');  // the packages and the tar stream are made from here
    use_loopback_for_streams();
    for (int i = 0; i < kFiles; ++i)
        write_file(src.native("pkg/d" + std::to_string(i % 4) + "/f" + std::to_string(100 + i)),
                   payload_of(8000, unsigned(i)));
    std::vector<PackageBuild> packages;
    for (int i = 0; i < kInstalls; ++i) {
        PackageOptions o;
        o.fpname = "app";
        packages.push_back(build_package(
            "#*QXK-v2.02\ndescend_dirs=y\n%\n/pkg d=/app" + std::to_string(i) + "\n%\n%\n", o));
        ASSERT_EQ(packages.back().status, 0) << packages.back().log;
    }
    ASSERT_EQ(std::system(("cd '" + src.native("") + "' && tar --sort=name -cf tree.tar pkg").c_str()), 0);
    const std::string tar = read_file(src.native("tree.tar"));
    // Each install stops a little after its first file (the agent reads the
    // stream in blocks of 16 KiB); each tar stream after its first member.
    const ParsedArchive parsed = parse_package(packages[0].bytes);
    ASSERT_GE(parsed.entries.size(), 4u) << parsed.error;
    std::size_t hold = 0;
    for (std::size_t i = 0; i + 1 < parsed.entries.size() && !hold; ++i)
        if (parsed.entries[i].name.ends_with("f100")) hold = parsed.header_line.size() + parsed.entries[i + 1].offset + 16384;
    ASSERT_NE(hold, 0u);
    ASSERT_LT(hold + 3 * 8000, packages[0].bytes.size());

    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    std::vector<std::unique_ptr<StreamServer>> streams;
    std::vector<std::unique_ptr<PackageServer>> servers;
    for (int i = 0; i < kInstalls; ++i) {
        StreamPlan plan;
        plan.bytes = packages[i].bytes;
        plan.hold_after = hold;
        streams.push_back(std::make_unique<StreamServer>(plan));
        servers.push_back(std::make_unique<PackageServer>(agent.port()));
        ASSERT_TRUE(servers[i]->send_request(301) && servers[i]->put_piece("") &&
                    servers[i]->put_piece("B-" + streams[i]->handle()));
    }
    std::vector<std::unique_ptr<TarSender>> tars;
    for (int i = 0; i < kTars; ++i) {
        tars.push_back(std::make_unique<TarSender>(agent.port(), tar, "C:\\untar" + std::to_string(i)));
        ASSERT_TRUE(tars[i]->send(3 * 512 + 8000 + 512));  // the folders' headers and the first file
    }
    for (int i = 0; i < kInstalls; ++i) ASSERT_TRUE(wait_for(agent.native("app" + std::to_string(i) + "/pkg/d0/f100")));
    for (int i = 0; i < kTars; ++i) ASSERT_TRUE(wait_for(agent.native("untar" + std::to_string(i) + "/pkg/d0/f100")));

    // Every request is part way through, with folders it watches.
    const Inotify during = inotify_of(agent.pid());
    EXPECT_EQ(during.instances, 1u);
    EXPECT_GE(during.watches, 1u);

    for (auto& s : streams) s->release();
    for (int i = 0; i < kInstalls; ++i) {
        const PackageAnswer a = servers[i]->read_answer();
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(a.status, 0) << a.log;
        EXPECT_TRUE(streams[i]->finish());
    }
    for (auto& t : tars) EXPECT_TRUE(t->send());
    for (int i = 0; i < kInstalls; ++i)
        EXPECT_EQ(read_file(agent.native("app" + std::to_string(i) + "/pkg/d3/f119")), payload_of(8000, 19));
    for (int i = 0; i < kTars; ++i)
        EXPECT_EQ(read_file(agent.native("untar" + std::to_string(i) + "/pkg/d3/f119")), payload_of(8000, 19));
    const Inotify after = inotify_of(agent.pid());
    EXPECT_LE(after.instances, 1u);
    EXPECT_EQ(after.watches, 0u);
}
