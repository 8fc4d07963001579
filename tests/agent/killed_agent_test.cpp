// The agent killed (SIGKILL) at random moments of a transfer, of a tar
// extraction and of request 36 leaves the old file or the new one whole every time, and never a partial
// copy under any name: only a whole copy may be left under a temporary name,
// from a kill between linking the new file and renaming it over the old one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "agent/conn/messages.h"
#include "agent_support.h"
#include "test_env.h"

namespace fs = std::filesystem;
using kvetest::AgentPeer;
using kvetest::AgentProcess;

namespace {

std::string make_data(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& ch : s) ch = char(rng());
    return s;
}

// Every file of a folder holds one of the texts allowed, whole.
void expect_only_whole_copies(const std::string& dir, const std::string& name,
                              const std::vector<std::string>& allowed) {
    bool found = false;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        const std::string data = kvetest::read_file(e.path().string());
        if (n == name) found = true;
        else if (n.find(name) == std::string::npos) continue;  // unrelated files of the folder
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), data), allowed.end())
            << n << " holds " << data.size() << " bytes, neither the old nor the new content";
    }
    EXPECT_TRUE(found) << name << " is gone";
}

class KilledAgent : public ::testing::Test {
protected:
    void SetUp() override {
        seed = std::random_device{}();
        RecordProperty("seed", int(seed));
        rng.seed(seed);
    }
    // Starts request 1 with flags (path2 the destination), sends a random
    // number of its blocks, each answered but the last, and kills the agent a
    // random moment later: mid-stream, while a file goes in place, or after.
    void send_some_then_kill(AgentProcess& agent, const std::string& data, int32_t flags, const std::string& path2) {
        AgentPeer p;
        ASSERT_TRUE(p.connect(agent.port()));
        auto h = p.hello();
        ASSERT_TRUE(h && h->ok() == 1);
        const std::size_t payload = std::size_t(h->recv_block() - 20);
        const std::size_t blocks = (data.size() + payload - 1) / payload;
        request_record a;
        a.clear(1);
        a.set_ok(1);
        a.set_flags(flags);
        a.set_size(int32_t(data.size()));
        a.set_mode(0644);
        a.set_path("new.bin");
        a.set_path2(path2);
        ASSERT_TRUE(p.send_request(a));
        ASSERT_TRUE(p.recv_request(a));
        ASSERT_EQ(a.ok(), 1);
        const std::size_t send = std::uniform_int_distribution<std::size_t>(0, blocks)(rng);
        for (std::size_t i = 0; i < send; ++i) {
            const std::size_t off = i * payload, n = std::min(payload, data.size() - off);
            std::vector<uint8_t> b(20 + n);
            const std::span chunk(reinterpret_cast<const uint8_t*>(data.data()) + off, n);
            ASSERT_TRUE(p.send_msg(data_block_encode({n < payload ? MSG_DATA_LAST : MSG_DATA_MORE, 1, int32_t(i), 0, chunk}, b)));
            if (i + 1 < send) {
                ASSERT_TRUE(p.recv_reply());
            }
        }
        ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
        agent.kill();
    }

    unsigned seed = 0;
    std::mt19937 rng;
};

TEST_F(KilledAgent, DuringATransfer) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string old_data = make_data(200000, 1), new_data = make_data(300000, 2);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        AgentProcess agent;
        kvetest::write_file(agent.native("dst/victim.bin"), old_data);
        ASSERT_TRUE(agent.start());
        send_some_then_kill(agent, new_data, 0, "C:\\dst\\victim.bin");
        if (HasFatalFailure()) return;
        expect_only_whole_copies(agent.native("dst"), "victim.bin", {old_data, new_data});
    }
}

// A tar extraction killed at a random moment: every member is missing, old
// (the files there before) or new and whole; a file under any other name is
// only ever a whole new member.
TEST_F(KilledAgent, DuringATarExtraction) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string src = kvetest::make_temp_dir("tree");
    std::map<std::string, std::string> members;  // name below the root -> content
    for (int i = 0; i < 60; ++i) {
        const std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
        members[name] = make_data(std::size_t(500 + 997 * i), unsigned(100 + i));
        kvetest::write_file(src + "/" + name, members[name]);
    }
    const std::string archive = src + ".tar";
    ASSERT_EQ(std::system(("cd '" + src + "' && tar -cf '" + archive + "' d0 d1 d2").c_str()), 0);
    const std::string tar = kvetest::read_file(archive);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        AgentProcess agent;
        // Every third member is there already, with other content.
        std::map<std::string, std::string> old;
        int k = 0;
        for (const auto& m : members)
            if (k++ % 3 == 0) kvetest::write_file(agent.native("x/" + m.first), old[m.first] = "old " + m.first);
        ASSERT_TRUE(agent.start());
        send_some_then_kill(agent, tar, 1, "C:\\x");  // a tar stream, extracted below the destination
        if (HasFatalFailure()) return;
        if (!fs::exists(agent.native("x"))) continue;
        for (const auto& e : fs::recursive_directory_iterator(agent.native("x"))) {
            if (!e.is_regular_file()) continue;
            const std::string rel = fs::relative(e.path(), agent.native("x")).string();
            const std::string data = kvetest::read_file(e.path().string());
            if (auto m = members.find(rel); m != members.end()) {
                EXPECT_TRUE(data == m->second || (old.count(rel) && data == old[rel]))
                    << rel << " holds " << data.size() << " bytes, neither the old nor the whole new content";
                continue;
            }
            // A whole copy left between link and rename, under a hidden name.
            const auto whole = std::find_if(members.begin(), members.end(), [&](const auto& m) {
                return rel.find(fs::path(m.first).filename().string()) != std::string::npos && data == m.second;
            });
            EXPECT_NE(whole, members.end()) << rel << " is neither a member nor a whole copy of one";
        }
    }
}

TEST_F(KilledAgent, DuringRequest36) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        AgentProcess agent("ClientObjectID=OLD-ID\nNTClientObjectID=OLD-ID");
        ASSERT_TRUE(agent.start());
        AgentPeer p;
        ASSERT_TRUE(p.connect(agent.port()));
        // A hello is answered once start-up (which writes the file too) is over.
        ASSERT_TRUE(p.hello());
        const std::string cfg = agent.native("etc/kveagent.cfg");
        const std::string old_text = kvetest::read_file(cfg);
        request_record r;
        r.clear(36);
        r.set_path("NEW-ID-" + std::to_string(round));
        ASSERT_TRUE(p.send_request(r));
        ::usleep(std::uniform_int_distribution<unsigned>(0, 4000)(rng));
        agent.kill();
        // The old file, or the new one whole: both keys changed together,
        // and everything after them still there.
        const std::string id = "NEW-ID-" + std::to_string(round);
        const std::string tail = old_text.substr(old_text.find("OperatingMsgCatDir"));
        auto whole = [&](const std::string& text) {
            return text == old_text ||
                   (text.find("\nClientObjectID=" + id + "\n") != std::string::npos &&
                    text.find("\nNTClientObjectID=" + id + "\n") != std::string::npos &&
                    text.find("OLD-ID") == std::string::npos && text.ends_with(tail));
        };
        const std::string text = kvetest::read_file(cfg);
        EXPECT_TRUE(whole(text)) << text;
        // Under any other name, only ever a whole copy.
        for (const auto& e : fs::directory_iterator(agent.native("etc"))) {
            const std::string n = e.path().filename().string();
            if (n.find("kveagent") == std::string::npos || n == "kveagent.cfg") continue;
            EXPECT_TRUE(whole(kvetest::read_file(e.path().string()))) << n;
        }
    }
}

}  // namespace
