// What packages do to the files of a machine, against the real agentrun:
// shipped script inputs reach the script as files it can open, an uninstall
// takes away the package's files and nothing else, a cut stream or a killed
// agent never loses a file (with or without backups), and an entry name
// that ends early is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "agent_support.h"
#include "package/context/fp_ctx.h"
#include "package_builder.h"
#include "package_server.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace kvetest;

namespace {

std::string definition(const std::string& keywords, const std::string& files) {
    return "#*QXK-v2.02\n" + keywords + "%\n" + files + "%\n%\n";
}

std::string random_data(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

// Every regular file below root, by relative name, with its content.
std::map<std::string, std::string> files_below(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path().string());
    return out;
}

class PackageFiles : public ::testing::Test {
protected:
    TempDrive src_{'C'};  // packages are built from here
    void SetUp() override { use_loopback_for_streams(); }
    void put(const std::string& rel, const std::string& data) { write_file(src_.native(rel), data); }
    PackageBuild build(const std::string& keywords, const std::string& files, uint32_t flags = FP_OPF_RUN_SCRIPTS) {
        PackageOptions o;
        o.flags = flags;
        o.fpname = "app";
        PackageBuild p = build_package(definition(keywords, files), o);
        EXPECT_EQ(p.status, 0) << p.log;
        return p;
    }
};

TEST_F(PackageFiles, AShippedInputReachesItsScriptAsAFileItCanOpen) {
    // The before script copies its input file (its argument after the
    // event's word) to a known place.
    const std::string input = "line one\r\n" + random_data(5000, 3) + std::string(1, '\0') + "end";
    put("s/copy.cmd", "cp \"$2\" \"$KVE_DRIVE_C/copied.bin\"\n");
    put("s/in.bin", input);
    put("pkg/a.txt", "a");
    PackageBuild p = build(
        "nt_before_prog_path=/s/copy.cmd\nnt_before_prog_from_src=y\n"
        "nt_before_input_path=/s/in.bin\nnt_before_input_from_src=y\n",
        "/pkg/a.txt d=/app\n", FP_OPF_RUN_SCRIPTS);
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    PackageServer server(agent.port());
    PackageAnswer a = server.install_stream(p.bytes);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, 0) << a.log;
    EXPECT_TRUE(read_file(agent.native("copied.bin")) == input) << a.log;
    EXPECT_EQ(read_file(agent.native("app/a.txt")), "a");
}

TEST_F(PackageFiles, AnUninstallTakesAwayThePackagesFilesAndNothingElse) {
    put("pkg/mine.txt", "mine");
    put("pkg/sub/two.txt", "two");
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    for (const char* keywords : {"rm_extraneous=y\nbackup_fmt=%f.bak\n", "rm_extraneous=y\nbackup_fmt=old/%f.%n\n"}) {
        SCOPED_TRACE(keywords);
        fs::remove_all(agent.native("app"));
        PackageBuild p = build(std::string(keywords) + "descend_dirs=y\n", "/pkg d=/app\n");
        PackageServer server(agent.port());
        ASSERT_EQ(server.install_stream(p.bytes).status, 0);
        ASSERT_EQ(read_file(agent.native("app/pkg/mine.txt")), "mine");
        write_file(agent.native("app/pkg/foreign.txt"), "foreign");
        write_file(agent.native("app/pkg/notes.doc"), "notes");
        write_file(agent.native("app/pkg/sub/other.txt"), "other");
        write_file(agent.native("app/beside.txt"), "beside");
        auto expected = files_below(agent.native("app"));
        expected.erase("pkg/mine.txt");
        expected.erase("pkg/sub/two.txt");

        StreamPlan plan;
        plan.bytes = p.bytes;
        PackageAnswer a = server.request_stream(302, "", plan);
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(a.status, 0) << a.log;
        EXPECT_EQ(a.log.find("Not found"), std::string::npos) << a.log;
        EXPECT_EQ(files_below(agent.native("app")), expected) << a.log;
        EXPECT_FALSE(fs::exists(agent.native("app/pkg/old")));

        // A package whose folders are not there: none is made.
        fs::remove_all(agent.native("app"));
        a = server.request_stream(302, "", plan);
        ASSERT_TRUE(a.complete);
        EXPECT_FALSE(fs::exists(agent.native("app"))) << a.log;
        EXPECT_TRUE(server.in_step());
    }
}

// Installs over existing files that are cut short or killed: every target
// holds its old or its new content; any other file beside it is a backup of
// the old content, or (under a temporary name) a whole new copy left by a
// kill between linking and renaming it.
class CutInstalls : public PackageFiles {
protected:
    struct Target {
        std::string rel, old_data, new_data;
    };
    std::vector<Target> targets_;
    PackageBuild package_;
    unsigned seed_ = std::random_device{}();
    std::mt19937 rng_{seed_};

    void SetUp() override {
        PackageFiles::SetUp();
        RecordProperty("seed", int(seed_));
        targets_ = {{"app/pkg/a.txt", "old a", "new a"},
                    {"app/pkg/big.bin", random_data(150000, 1), random_data(3000000, 2)},
                    {"app/pkg/c.bin", random_data(20000, 3), random_data(1500000, 4)}};
        for (const Target& t : targets_) put(t.rel.substr(4), t.new_data);
        package_ = build("descend_dirs=y\n", "/pkg d=/app\n");
        ASSERT_NE(package_.bytes.find("big.bin"), std::string::npos);
    }
    void put_old(const AgentProcess& agent) {
        fs::remove_all(agent.native("app"));
        for (const Target& t : targets_) write_file(agent.native(t.rel), t.old_data);
    }
    // all_new: the install was reported whole.
    void expect_no_loss(const AgentProcess& agent, bool all_new) {
        const auto files = files_below(agent.native("app"));
        for (const Target& t : targets_) {
            auto it = files.find(t.rel.substr(4));
            ASSERT_NE(it, files.end()) << t.rel << " is gone";
            EXPECT_TRUE(it->second == t.old_data || it->second == t.new_data) << t.rel << " is neither old nor new";
            if (all_new) {
                EXPECT_TRUE(it->second == t.new_data) << t.rel;
            }
        }
        for (const auto& [rel, data] : files) {
            bool known = false;
            for (const Target& t : targets_) {
                if ("app/" + rel == t.rel) known = true;
                const std::string base = t.rel.substr(t.rel.rfind('/') + 1);
                if ("app/" + rel == t.rel || rel.find(base) == std::string::npos) continue;
                known = true;
                const bool temporary = rel.find(".kvetmp") != std::string::npos;
                EXPECT_TRUE(data == t.old_data || (temporary && data == t.new_data))
                    << rel << " beside " << t.rel << " holds neither its old content nor a whole copy";
            }
            EXPECT_TRUE(known) << rel;
        }
    }
};

TEST_F(CutInstalls, AStreamCutAnywhereLosesNoFile) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    for (const char* backup : {"", "backup_fmt=%f.bak\n", "backup_fmt=old/%f.%n\n"}) {
        SCOPED_TRACE(backup);
        for (int round = 0; round < 8; ++round) {
            const std::size_t cut = std::uniform_int_distribution<std::size_t>(0, package_.bytes.size() - 1)(rng_);
            SCOPED_TRACE("cut after " + std::to_string(cut));
            put_old(agent);
            StreamPlan plan;
            plan.bytes = package_.bytes;
            plan.cut_after = cut;
            plan.piece_size = 4096;
            PackageServer server(agent.port());
            PackageAnswer a = server.request_stream(301, backup, plan);
            ASSERT_TRUE(a.complete);
            expect_no_loss(agent, a.status == 0);
            EXPECT_TRUE(server.in_step());
        }
    }
    EXPECT_TRUE(agent.running());
}

TEST_F(CutInstalls, AKilledAgentLosesNoFile) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    using clock = std::chrono::steady_clock;
    // Starts the install; the moment the agent opened the stream.
    auto start_install = [&](AgentProcess& agent, PackageServer& server, StreamServer& stream,
                             const char* backup) -> std::optional<clock::time_point> {
        if (!server.ok() || !server.send_request(301) || !server.put_piece(backup) ||
            !server.put_piece("B-" + stream.handle()))
            return std::nullopt;
        const auto deadline = clock::now() + std::chrono::seconds(30);
        while (!stream.opened()) {
            if (clock::now() > deadline || !agent.running()) return std::nullopt;
            ::usleep(100);
        }
        return clock::now();
    };
    StreamPlan plan;
    plan.bytes = package_.bytes;
    plan.piece_size = 4096;
    // How long the install takes here, from the stream's open until every
    // target has its new size (each goes in place whole, in one step): the
    // kills are spread over a little more than that.
    long long span_us = 0;
    {
        AgentProcess agent;
        put_old(agent);
        ASSERT_TRUE(agent.start());
        PackageServer server(agent.port());
        StreamServer stream(plan);
        auto opened = start_install(agent, server, stream, "");
        ASSERT_TRUE(opened);
        auto all_new = [&] {
            std::error_code ec;
            for (const Target& t : targets_)
                if (fs::file_size(agent.native(t.rel), ec) != t.new_data.size()) return false;
            return true;
        };
        const auto deadline = clock::now() + std::chrono::seconds(30);
        while (!all_new() && clock::now() < deadline) ::usleep(100);
        span_us = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - *opened).count() * 5 / 4;
        PackageAnswer a = server.read_answer();
        ASSERT_EQ(a.status, 0) << a.log;
        expect_no_loss(agent, true);
    }
    for (const char* backup : {"", "backup_fmt=%f.bak\n"}) {
        SCOPED_TRACE(backup);
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE(round);
            AgentProcess agent;
            put_old(agent);
            ASSERT_TRUE(agent.start());
            PackageServer server(agent.port());
            StreamServer stream(plan);
            ASSERT_TRUE(start_install(agent, server, stream, backup));
            // The kill lands at a random moment of the install, or after it.
            ::usleep(unsigned(std::uniform_int_distribution<long long>(0, span_us)(rng_)));
            agent.kill();
            stream.finish();
            expect_no_loss(agent, false);
        }
    }
}

TEST_F(PackageFiles, ANameThatEndsEarlyIsADamagedHeader) {
    put("pkg/ok.txt_x", "payload");
    PackageBuild p = build("", "/pkg/ok.txt_x d=/app\n");
    const std::size_t at = p.bytes.find("ok.txt_x");
    ASSERT_NE(at, std::string::npos) << p.log;
    p.bytes[at + 6] = '\0';  // "ok.txt\0x", the name size unchanged
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    PackageServer server(agent.port());
    PackageAnswer a = server.install_stream(p.bytes);
    ASSERT_TRUE(a.complete);
    EXPECT_NE(a.status, 0) << a.log;
    EXPECT_NE(a.log.find("header: damaged"), std::string::npos) << a.log;
    EXPECT_FALSE(fs::exists(agent.native("app/ok.txt")));
    EXPECT_FALSE(fs::exists(agent.native("app/ok.txt_x")));
    EXPECT_TRUE(server.in_step());
}

// A name another program makes in a folder while an install writes there is
// seen by what comes after: a later install of that name under another
// spelling, on a new connection, replaces it and makes no second file.
TEST_F(PackageFiles, ANameAnotherProgramMakesDuringAnInstallIsSeenLater) {
    for (int i = 0; i < 20; ++i) put("pkg/f" + std::to_string(100 + i), random_data(8000, unsigned(i)));
    const PackageBuild first = build("descend_dirs=y\n", "/pkg d=/app\n");
    fs::remove_all(src_.native("pkg"));
    put("pkg/latec.txt", "the package's");
    const PackageBuild second = build("descend_dirs=y\n", "/pkg d=/app\n");

    // The first install is held a little after its third file (the agent
    // reads the stream in blocks), while the other program makes its name in
    // the folder; more files go there after it.
    const ParsedArchive parsed = parse_package(first.bytes);
    std::size_t hold = 0;
    for (std::size_t i = 0; i + 1 < parsed.entries.size() && !hold; ++i)
        if (parsed.entries[i].name.ends_with("pkg/f102"))
            hold = parsed.header_line.size() + parsed.entries[i + 1].offset + 2 * 16384;
    ASSERT_NE(hold, 0u) << parsed.error;
    ASSERT_LT(hold + 5 * 8000, first.bytes.size());
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    {
        StreamPlan plan;
        plan.bytes = first.bytes;
        plan.hold_after = hold;
        StreamServer stream(plan);
        PackageServer server(agent.port());
        ASSERT_TRUE(server.send_request(301) && server.put_piece("") && server.put_piece("B-" + stream.handle()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(agent.native("app/pkg/f102")) && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
        ASSERT_TRUE(fs::exists(agent.native("app/pkg/f102")));
        write_file(agent.native("app/pkg/LATEC.TXT"), "another program's");
        stream.release();
        const PackageAnswer a = server.read_answer();
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(a.status, 0) << a.log;
        EXPECT_TRUE(stream.finish());
    }
    PackageServer server(agent.port());
    const PackageAnswer a = server.install_stream(second.bytes);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, 0) << a.log;
    std::map<std::string, std::string> latec;
    for (const auto& [name, data] : files_below(agent.native("app/pkg")))
        if (name == "latec.txt" || name == "LATEC.TXT") latec[name] = data;
    EXPECT_EQ(latec, (std::map<std::string, std::string>{{"LATEC.TXT", "the package's"}}));
    EXPECT_EQ(files_below(agent.native("app/pkg")).size(), 21u);
}

}  // namespace
