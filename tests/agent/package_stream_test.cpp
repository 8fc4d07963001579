// Packages from a distribution server to the disk, against the real agentrun:
// requests 301 to 305 through a stream on a second connection, a 'D' piece
// and an 'F' file; scripts and their results; the restart rule; the progress
// meter; package file transfers (flag 0x10) both ways; hostile servers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/base/state.h"
#include "agent/client/package_request.h"
#include "agent/conn/connect.h"
#include "agent/conn/registry.h"
#include "agent/packages/engine_hooks.h"
#include "agent/packages/package_stream.h"
#include "agent/transfer/bulk_piece.h"
#include "agent/transfer/file_transfer.h"
#include "comm/bdt.h"
#include "agent/packages/package_transfer.h"
#include "agent_support.h"
#include "package/context/fp_ctx.h"
#include "package/format/keyw.h"
#include "package_builder.h"
#include "package_server.h"
#include "platform/error.h"
#include "platform/net.h"
#include "private_network.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace kvetest;

namespace {

std::string definition(const std::string& keywords, const std::string& files) {
    return "#*QXK-v2.02\n" + keywords + "%\n" + files + "%\n%\n";
}

// Request 2 with flag 0x10: the agent builds the package that the
// definition on its disk describes and sends it on a stream it announces.
request_record package_fetch(const char* definition_path) {
    request_record fetch;
    fetch.clear(2);
    fetch.set_flags(XFER_PACKAGE);
    fetch.set_path(definition_path);
    fetch.set_path2("ignored");
    return fetch;
}

// Every file below root (relative names) with its content.
std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    return out;
}

// A script that appends the event it runs for ($1) to order.txt on the
// agent's drive; with code, it then leaves that code in the error-code file.
std::string recording_script(int code = 0) {
    std::string s = "printf '%s\\n' \"$1\" >> \"$KVE_DRIVE_C/order.txt\"\n";
    if (code) s += "printf 'ErrorCode " + std::to_string(code) + "\\n' > \"$KVE_DRIVE_C/TEMP/error.qva\"\n";
    return s;
}

constexpr const char* kScripts =
    "nt_before_prog_path=/s/rec.cmd\nnt_before_prog_from_src=y\n"
    "nt_after_prog_path=/s/rec.cmd\nnt_after_prog_from_src=y\n"
    "nt_commit_prog_path=/s/rec.cmd\nnt_commit_prog_from_src=y\n";

class PackageStream : public ::testing::Test {
protected:
    TempDrive src_{'C'};  // packages are built from here
    AgentProcess agent_;

    void SetUp() override {
        use_loopback_for_streams();
        ASSERT_TRUE(agent_.start());
    }
    void put(const std::string& rel, const std::string& data) { write_file(src_.native(rel), data); }
    std::string on_agent(const std::string& rel) { return read_file(agent_.native(rel)); }
    bool agent_has(const std::string& rel) { return fs::exists(agent_.native(rel)); }

    // A package of two files for /app, with scripts that record their order.
    PackageBuild app_package(const std::string& keywords = "", uint32_t flags = FP_OPF_RUN_SCRIPTS | FP_OPF_COMMIT,
                             int after_code = 0) {
        put("pkg/a.txt", "alpha");
        put("pkg/sub/b.bin", std::string(70000, 'b'));
        put("s/rec.cmd", recording_script());
        put("s/after.cmd", recording_script(after_code));
        PackageOptions o;
        o.flags = flags;
        o.fpname = "app";
        std::string kw = keywords + "descend_dirs=y\n" + kScripts;
        if (after_code) kw += "nt_after_prog_path=/s/after.cmd\n";
        PackageBuild p = build_package(definition(kw, "/pkg d=/app\n"), o);
        EXPECT_EQ(p.status, 0) << p.log;
        return p;
    }
};

TEST_F(PackageStream, InstallsFromAStreamAPieceAndAFile) {
    struct Road {
        const char* name;
        const char* keywords;
    };
    const Road roads[] = {
        {"stream, checksummed and compressed", "do_checksum=y\ndo_compress=y\n"},
        {"piece", "do_checksum=y\n"},
        {"file", "do_compress=y\n"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        put("pkg/a.txt", "alpha");
        put("pkg/sub/b.bin", std::string(70000, 'b'));
        put("s/rec.cmd", recording_script());
        PackageOptions o;
        o.flags = FP_OPF_RUN_SCRIPTS | FP_OPF_COMMIT;
        PackageBuild p =
            build_package(definition(std::string(road.keywords) + "descend_dirs=y\n" + kScripts, "/pkg d=/app\n"), o);
        ASSERT_EQ(p.status, 0) << p.log;
        fs::remove_all(agent_.native("app"));
        fs::remove(agent_.native("order.txt"));

        PackageServer server(agent_.port());
        ASSERT_TRUE(server.ok());
        PackageAnswer a;
        if (std::string(road.name).starts_with("stream")) {
            StreamPlan plan;
            plan.bytes = p.bytes;
            a = server.request_stream(301, "", plan);
            EXPECT_TRUE(a.stream_served);
        } else if (std::string(road.name) == "piece") {
            a = server.request(301, "", "D-" + p.bytes);
        } else {
            write_file(agent_.native("incoming/app.fp"), p.bytes);
            a = server.request(301, "", "F-C:\\incoming\\app.fp");
        }
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(a.status, 0) << a.log;
        EXPECT_EQ(a.status_text, std::string("0", 2));
        EXPECT_TRUE(a.bits.empty());
        EXPECT_EQ(on_agent("app/pkg/a.txt"), "alpha");
        EXPECT_TRUE(on_agent("app/pkg/sub/b.bin") == std::string(70000, 'b'));
        // The scripts ran in order, and the log tells of them.
        EXPECT_EQ(on_agent("order.txt"), "before\nafter\ncommit\n");
        EXPECT_NE(a.log.find("script complete: status=0"), std::string::npos) << a.log;
        EXPECT_TRUE(server.in_step());
    }
    EXPECT_TRUE(agent_.running());
}

TEST_F(PackageStream, AScriptsErrorCodeReachesTheStatus) {
    PackageBuild p = app_package("stop_on_error=n\n", FP_OPF_RUN_SCRIPTS, 3);
    PackageServer server(agent_.port());
    PackageAnswer a = server.install_stream(p.bytes);
    ASSERT_TRUE(a.complete);
    EXPECT_NE(a.status, 0);
    EXPECT_NE(a.log.find("after.cmd' script complete: status=3"), std::string::npos) << a.log;
    EXPECT_FALSE(agent_has("TEMP/error.qva"));
}

TEST_F(PackageStream, UninstallRemovesTheFiles) {
    PackageBuild p = app_package("", FP_OPF_RUN_SCRIPTS);
    PackageServer server(agent_.port());
    ASSERT_EQ(server.install_stream(p.bytes).status, 0);
    ASSERT_TRUE(agent_has("app/pkg/a.txt"));
    StreamPlan plan;
    plan.bytes = p.bytes;
    PackageAnswer a = server.request_stream(302, "", plan);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, 0) << a.log;
    EXPECT_FALSE(agent_has("app/pkg/a.txt"));
    EXPECT_FALSE(agent_has("app/pkg/sub/b.bin"));
}

TEST_F(PackageStream, SizeAndBitmaskTouchNothing) {
    PackageBuild p = app_package();
    // The size reads a definition of the agent's own files.
    write_file(agent_.native("local/x.txt"), "12345");
    PackageServer server(agent_.port());
    // The agent's own files (configuration, catalogues) aside.
    auto disk = [&] {
        auto t = tree(agent_.drive_c());
        std::erase_if(t, [](const auto& e) { return e.first.starts_with("etc"); });
        return t;
    };
    const auto before = disk();
    PackageAnswer size = server.request(303, "", "D-" + definition("", "/local/x.txt\n"));
    ASSERT_TRUE(size.complete);
    EXPECT_EQ(size.status, 0) << size.log;
    EXPECT_TRUE(size.bits.empty());

    StreamPlan plan;
    plan.bytes = p.bytes;
    PackageAnswer bits = server.request_stream(304, "", plan);
    ASSERT_TRUE(bits.complete);
    EXPECT_EQ(bits.status, 0) << bits.log;
    // One bit per entry that would be installed: the folder and files of the package.
    ASSERT_FALSE(bits.bits.empty());
    EXPECT_NE(bits.bits[0], 0u);
    EXPECT_EQ(disk(), before);
}

TEST_F(PackageStream, StoreKeepsTheStreamAndItsOverride) {
    PackageBuild p = app_package("", FP_OPF_RUN_SCRIPTS);
    PackageServer server(agent_.port());
    ASSERT_TRUE(server.send_request(305, "C:\\store\\app.fpk"));
    StreamServer stream([&] {
        StreamPlan plan;
        plan.bytes = p.bytes;
        return plan;
    }());
    ASSERT_TRUE(server.put_piece("stop_on_error=n\n"));
    ASSERT_TRUE(server.put_piece("B-" + stream.handle()));
    PackageAnswer a = server.read_answer();
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, 0) << a.log;
    EXPECT_TRUE(stream.finish());
    EXPECT_TRUE(on_agent("store/app.fpk") == p.bytes);
    EXPECT_EQ(on_agent("store/app.ovr"), "stop_on_error=n\n");
    EXPECT_FALSE(agent_has("app"));
    // What was stored installs.
    EXPECT_EQ(server.request(301, "", "F-C:\\store\\app.fpk").status, 0);
    EXPECT_EQ(on_agent("app/pkg/a.txt"), "alpha");

    // A dump that fails answers its status, never 0.
    PackageAnswer bad = server.request(305, "", "D-" + p.bytes, "ab");
    ASSERT_TRUE(bad.complete);
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.status, -1);
}

TEST_F(PackageStream, ARestartAskedForStopsTheAgentAfterTheConnection) {
    struct Case {
        const char* what;
        std::string keywords;
        uint32_t flags;
        int after_code;
        const char* recorded;
    };
    const Case cases[] = {
        {"after script's code 0xFE00", "", FP_OPF_RUN_SCRIPTS, 0xFE00, "reboot\n"},
        {"Reboot keyword", "nt_after_option=Reboot\n", FP_OPF_RUN_SCRIPTS, 0, "reboot\n"},
        {"Restart keyword", "nt_after_option=Restart\n", FP_OPF_RUN_SCRIPTS, 0, "poweroff\n"},
        {"Reboot keyword when committing", "nt_after_option=Reboot\nnt_commit_option=Restart\n",
         FP_OPF_RUN_SCRIPTS | FP_OPF_COMMIT, 0, "poweroff\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(recorder_log());
        AgentProcess agent;
        ASSERT_TRUE(agent.start());
        PackageBuild p = app_package(c.keywords, c.flags, c.after_code);
        {
            PackageServer server(agent.port());
            PackageAnswer a = server.install_stream(p.bytes);
            ASSERT_TRUE(a.complete);
            EXPECT_EQ(a.status, 0) << a.log;
            // The agent goes on serving this connection until it ends.
            EXPECT_TRUE(server.in_step());
            EXPECT_TRUE(agent.running());
            ASSERT_TRUE(server.peer().request(9));
            EXPECT_TRUE(server.peer().recv_reply());
        }
        EXPECT_EQ(agent.wait_exit(), 0);
        EXPECT_EQ(read_file(recorder_log()), c.recorded);
    }
    // Nothing is asked for by a package without such words, nor by a
    // bitmask request of one with them.
    fs::remove(recorder_log());
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    PackageServer server(agent.port());
    EXPECT_EQ(server.install_stream(app_package().bytes).status, 0);
    StreamPlan plan;
    plan.bytes = app_package("nt_after_option=Reboot\n", FP_OPF_RUN_SCRIPTS).bytes;
    EXPECT_EQ(server.request_stream(304, "", plan).status, 0);
    ASSERT_TRUE(server.peer().request(9));
    EXPECT_TRUE(server.peer().recv_reply());
    EXPECT_TRUE(server.peer().wait_closed());
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(read_file(recorder_log()), "");
}

TEST_F(PackageStream, TheMeterShowsTheTransferAndClosesAfterIt) {
    // agentrun beside a recording stand-in for the progress-bar library, which
    // it loads from its own folder.
    const std::string bin = make_temp_dir("meter-bin");
    fs::copy_file(agentrun_program(), bin + "/agentrun");
    fs::copy_file(KVE_FAKE_GAUGE, bin + "/libgaugebar.so");
    const std::string record = make_temp_dir("meter") + "/calls";
    AgentProcess agent;
    agent.set_program(bin + "/agentrun");
    agent.set_env("FAKE_GAUGE_RECORD", record);
    agent.set_env("KVE_TICK_MS", "20");
    ASSERT_TRUE(agent.start());

    put("pkg/big.bin", std::string(3 << 20, 'z'));
    PackageOptions o;
    o.fpsize = 3 << 20;
    PackageBuild p = build_package(definition("do_checksum=y\n", "/pkg/big.bin d=/big\n"), o);
    ASSERT_EQ(p.status, 0) << p.log;
    PackageServer server(agent.port());
    EXPECT_EQ(server.install_stream(p.bytes).status, 0);
    EXPECT_TRUE(eventually([&] { return read_file(record).find("destroy") != std::string::npos; }));
    const std::string calls = read_file(record);
    EXPECT_EQ(calls.rfind("create ", 0), 0u) << calls;
    EXPECT_NE(calls.find("level 102"), std::string::npos) << calls;
    EXPECT_NE(calls.find("text Transfer Complete"), std::string::npos) << calls;
}

// ---- hostile servers -----------------------------------------------------------------

TEST_F(PackageStream, AHostileServerLeavesTheOldFilesAndGetsAnErrorStatus) {
    put("pkg/a.txt", "the new a");
    put("pkg/big.bin", std::string(200000, 'n'));
    PackageBuild checked = build_package(definition("do_checksum=y\ndescend_dirs=y\n", "/pkg d=/app\n"));
    PackageBuild plain = build_package(definition("descend_dirs=y\n", "/pkg d=/app\n"));
    ASSERT_EQ(checked.status, 0);
    ASSERT_EQ(plain.status, 0);
    ASSERT_NE(checked.bytes.find("big.bin"), std::string::npos);
    ASSERT_NE(plain.bytes.find("big.bin"), std::string::npos);
    struct Case {
        const char* what;
        std::string package;
        std::optional<std::size_t> cut_after;
        bool key_damage;
        std::size_t flip_at;  // 0: none
        bool anything_installed;
    };
    // Entries are installed one by one as they arrive: the one being written
    // when the stream breaks is never put in place; those before it are.
    const std::size_t big_at = checked.bytes.find("big.bin");
    const std::size_t trailer_at = plain.bytes.find("070702", plain.bytes.find("TRAILER!!!") - 120);
    const Case cases[] = {
        {"stream cut in a file", checked.bytes, big_at + 50000, false, 0, true},
        {"plain stream cut in a file", plain.bytes, plain.bytes.find("big.bin") + 50000, false, 0, true},
        {"wrong key", checked.bytes, std::nullopt, true, 0, false},
        {"a damaged block", checked.bytes, std::nullopt, false, big_at + 40000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(agent_.native("app/pkg/a.txt"), "old a");
        write_file(agent_.native("app/pkg/big.bin"), "old big");
        StreamPlan plan;
        plan.bytes = c.package;
        if (c.flip_at) plan.bytes[c.flip_at] ^= 0x55;
        plan.cut_after = c.cut_after;
        PackageServer server(agent_.port());
        PackageAnswer a = server.request_stream(301, "", plan, '-', c.key_damage);
        ASSERT_TRUE(a.complete);
        EXPECT_NE(a.status, 0) << a.log;
        EXPECT_EQ(on_agent("app/pkg/big.bin"), "old big");
        EXPECT_EQ(on_agent("app/pkg/a.txt"), c.anything_installed ? "the new a" : "old a");
        EXPECT_TRUE(server.in_step());
    }
    // A plain stream that ends before its trailer is no whole package, though
    // every file arrived.
    {
        StreamPlan plan;
        plan.bytes = plain.bytes;
        plan.cut_after = trailer_at;
        PackageServer server(agent_.port());
        PackageAnswer a = server.request_stream(301, "", plan);
        ASSERT_TRUE(a.complete);
        EXPECT_NE(a.status, 0) << a.log;
    }
    write_file(agent_.native("app/pkg/a.txt"), "old a");
    // Descriptors that name no input the agent may read.
    for (std::string descriptor : {std::string(), std::string("X-whatever"), std::string("F-"), std::string("F--"),
                                   std::string("W-0644C:\\app\\pkg\\a.txt"), std::string("F-C:\\missing.fp")}) {
        SCOPED_TRACE(descriptor);
        PackageServer server(agent_.port());
        PackageAnswer a = server.request(301, "", descriptor);
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(a.status_text, std::string("-1", 3));
        EXPECT_TRUE(a.log.empty());
        EXPECT_TRUE(server.in_step());
    }
    EXPECT_EQ(on_agent("app/pkg/a.txt"), "old a");
    EXPECT_TRUE(agent_.running());
}

// A package's own texts stay on the lines of their messages: in the
// operation's log that goes back to the server, and where the agent echoes
// that log into its own.
TEST_F(PackageStream, APackagesTextsNeverStartALine) {
    put("pkg/a.txt", "alpha");
    PackageOptions o;
    o.fpname = "app";
    PackageBuild p = build_package(definition("", "/pkg/a.txt d=/app\n"), o);
    ASSERT_EQ(p.status, 0) << p.log;
    // The block header names the package: a name holding a line end.
    const std::size_t length = std::stoul(p.bytes.substr(0, 6));
    std::string header = p.bytes.substr(0, length);
    const std::size_t at = header.find("\"app\"");
    ASSERT_NE(at, std::string::npos) << header;
    header.replace(at, 5, "\"x\nevil::0:0::/root:/bin/sh\"");
    char width[8];
    std::snprintf(width, sizeof width, "%6d", int(header.size()));
    header.replace(0, 6, width);
    PackageServer server(agent_.port());
    PackageAnswer a = server.install_stream(header + p.bytes.substr(length));
    ASSERT_TRUE(a.complete);
    EXPECT_NE(a.status, 0) << a.log;
    EXPECT_NE(a.log.find("x\\nevil"), std::string::npos) << a.log;
    ASSERT_TRUE(agent_.wait_output("End of package log")) << agent_.output();
    const std::string out = agent_.output();
    EXPECT_NE(out.find("x\\nevil"), std::string::npos) << out;
    for (const std::string& text : {a.log, out})
        for (const std::string& line : lines_of(text)) EXPECT_NE(line.rfind("evil", 0), 0u) << line;
}

// A receiver that answers in place of opening the package stream: the
// failure is logged with the text of its own error number.
TEST_F(PackageStream, AStreamNeverOpenedIsLoggedWithItsErrorsOwnText) {
    write_file(agent_.native("etc/wlocalhost"), "127.0.0.1\n");
    write_file(agent_.native("out/x.txt"), "x");
    write_file(agent_.native("out.def"), definition("", "/out/x.txt d=/fetched\n"));
    PackageServer server(agent_.port());
    ASSERT_TRUE(server.peer().send_request(package_fetch("C:\\out.def")));
    request_record announced;
    ASSERT_TRUE(server.peer().recv_request(announced));
    ASSERT_TRUE(server.peer().send_msg(reply_encode(0, 0, 0)));
    EXPECT_TRUE(server.in_step());
    const std::string head = "Unable to open the package stream channel (error ";
    ASSERT_TRUE(agent_.wait_output(head)) << agent_.output();
    const std::string out = agent_.output();
    const std::size_t at = out.find(head) + head.size();
    const std::string line = out.substr(at, out.find('\n', at) - at);
    int number = 0;
    char rest[256] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%d) : %255[^\n]", &number, rest), 2) << line;
    const int e = plat::errno_from_crt(number);
    ASSERT_NE(e, 0) << line;
    EXPECT_EQ(std::string(rest), std::strerror(e)) << line;
}

TEST_F(PackageStream, BadPiecesGetOneFailureReply) {
    struct Case {
        const char* what;
        // Sends the request's first piece (or part of it) the wrong way.
        std::function<void(PackageServer&)> send;
    };
    const Case cases[] = {
        {"a block out of sequence", [](PackageServer& s) { s.send_block("ab", true, 1, 2); }},
        {"a total above the cap", [](PackageServer& s) { s.send_block("ab", false, 0, int32_t(BDTSEND_PIECE_MAX + 1)); }},
        {"a negative total", [](PackageServer& s) { s.send_block("", true, 0, -5); }},
        {"a payload beyond the total", [](PackageServer& s) { s.send_block("abcdef", false, 0, 3); }},
        {"a last block before the total", [](PackageServer& s) { s.send_block("abc", true, 0, 10); }},
        {"a total that changes",
         [](PackageServer& s) {
             s.send_block("abc", false, 0, 10);
             ASSERT_TRUE(s.peer().recv_reply());
             s.send_block("abc", false, 1, 12);
         }},
        {"a request in place of a block", [](PackageServer& s) { s.peer().request(21); }},
        {"a block the server gave up", [](PackageServer& s) { s.send_block("", true, 0, 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackageServer server(agent_.port());
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(server.send_request(301));
        c.send(server);
        auto r = server.peer().recv_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, MSG_REPLY);
        EXPECT_EQ(r->ok, 0);
        // Exactly one answer: the next request is answered as itself.
        EXPECT_TRUE(server.in_step());
    }
    // A connection that breaks inside a piece is simply gone.
    {
        PackageServer server(agent_.port());
        ASSERT_TRUE(server.send_request(301));
        server.send_block("abc", false, 0, 10);
        ASSERT_TRUE(server.peer().recv_reply());
        server.peer().close();
    }
    PackageServer after(agent_.port());
    EXPECT_TRUE(after.in_step());
    EXPECT_TRUE(agent_.running());
}

// ---- the agent's own client, and package transfers -----------------------------------

class InProcess : public PackageStream {
protected:
    agent_state* st_ = nullptr;
    void SetUp() override {
        PackageStream::SetUp();
        st_ = agent_state_create();
        ASSERT_NE(st_, nullptr);
        st_->tcp_port = agent_.port();
        // The file transfer reaches the package engine through the road the
        // package layer hands it at start-up.
        packages_install_engine_hooks();
        // The agent creates endpoints too: on its loopback address.
        write_file(agent_.native("etc/wlocalhost"), "127.0.0.1\n");
    }
    void TearDown() override { agent_state_destroy(); }
    connection_record* connect() {
        connection_record* c = kvetest::connect_agent_code();
        EXPECT_NE(c, nullptr);
        return c;
    }
};

TEST_F(InProcess, TheClientRequestsInstallAndBitmask) {
    PackageBuild p = app_package("do_checksum=y\n", FP_OPF_RUN_SCRIPTS);
    connection_record* c = connect();
    ASSERT_NE(c, nullptr);
    std::string log;
    std::vector<uint32_t> words;
    int status = -5;
    for (uint32_t flags : {FPSTREAM_FLAG_INSTALL, FPSTREAM_FLAG_BITS}) {
        StreamPlan plan;
        plan.bytes = p.bytes;
        StreamServer stream(plan);
        ASSERT_EQ(bdtsend_request(c, "B-" + stream.handle(), "", log, words, status, flags), 0);
        EXPECT_EQ(status, 0) << log;
        EXPECT_TRUE(stream.finish());
        if (flags == FPSTREAM_FLAG_INSTALL) {
            EXPECT_TRUE(words.empty());
            EXPECT_EQ(on_agent("app/pkg/a.txt"), "alpha");
        } else {
            EXPECT_FALSE(words.empty());
        }
    }
    // A package that cannot be read: its status and log come back.
    ASSERT_EQ(bdtsend_request(c, "D-not a package", "", log, words, status, FPSTREAM_FLAG_INSTALL), 0);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(sock_close(c, 0), 0);
}

TEST_F(InProcess, PackageTransfersGoBothWays) {
    // To the agent: this process builds the package and sends it (request 1
    // with flag 0x10); the agent installs it with scripts and commit.
    put("pkg/a.txt", "sent to the agent");
    put("s/rec.cmd", recording_script());
    put("def.txt", definition(std::string(kScripts) + "descend_dirs=y\n", "/pkg d=/app\n"));
    connection_record* c = connect();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cmd_send_file(c, "C:\\def.txt", "ignored", XFER_PACKAGE), 0);
    EXPECT_EQ(on_agent("app/pkg/a.txt"), "sent to the agent") << agent_.output();
    EXPECT_EQ(on_agent("order.txt"), "before\nafter\ncommit\n");
    EXPECT_FALSE(agent_has("ignored"));

    // A build that fails (a file it names is missing) sends no package: the
    // agent answers the failure and installs nothing.
    put("bad.txt", definition("", "/pkg/a.txt d=/other\n/pkg/missing.txt d=/other\n"));
    EXPECT_EQ(cmd_send_file(c, "C:\\bad.txt", "ignored", XFER_PACKAGE), -1);
    EXPECT_FALSE(agent_has("other"));
    EXPECT_EQ(sock_close(c, 0), 0);

    // From the agent: request 2 names a definition on its disk; it announces
    // a stream, builds the package into it, and this side installs it.
    write_file(agent_.native("out/x.txt"), "sent by the agent");
    write_file(agent_.native("out.def"), definition("", "/out/x.txt d=/fetched\n"));
    PackageServer server(agent_.port());
    request_record fetch = package_fetch("C:\\out.def");
    ASSERT_TRUE(server.peer().send_request(fetch));
    request_record announced;
    ASSERT_TRUE(server.peer().recv_request(announced));
    EXPECT_EQ(announced.code(), 1);
    EXPECT_EQ(announced.flags(), XFER_PACKAGE);
    EXPECT_EQ(fpstream_recv_install(std::string(announced.name()).c_str()), 0);
    EXPECT_EQ(read_file(src_.native("fetched/x.txt")), "sent by the agent");
    ASSERT_TRUE(server.peer().send_msg(reply_encode(1, 0, 0)));
    EXPECT_TRUE(server.in_step());

    // A receiver that cannot open the stream answers at once; the agent does
    // not wait for it.
    ASSERT_TRUE(server.peer().send_request(fetch));
    ASSERT_TRUE(server.peer().recv_request(announced));
    ASSERT_TRUE(server.peer().send_msg(reply_encode(0, 0, 0)));
    EXPECT_TRUE(server.in_step());
    // A definition the agent cannot read is refused before any announcement.
    fetch.set_path("C:\\missing.def");
    ASSERT_TRUE(server.peer().send_request(fetch));
    auto refused = server.peer().recv_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->ok, 0);
    EXPECT_TRUE(server.in_step());
}

// ---- pure rules -------------------------------------------------------------------------

// On a machine with several networks whose host name gives a loopback
// address (here "localhost"; Debian's installer maps the host name to
// 127.0.1.1), the stream handle of a package the agent sends names the
// address the server reached, not the first interface's; an address in
// "\etc\wlocalhost" still wins. The start-up log says which rule chose it.
TEST(PackageHandles, NameTheAddressTheServerReached) {
    PrivateNetwork net({"172.31.0.1", "192.168.77.1"});
    if (!net.ok()) GTEST_SKIP() << net.why();
    const struct {
        const char* wlocalhost;  // nullptr: none
        const char* reached;
        const char* named;
        const char* logged;
    } cases[] = {
        {nullptr, "192.168.77.1", "192.168.77.1", "IP Address: 172.31.0.1 (the first interface's: the host name gives "
                                                  "the loopback address 127.0.0.1; a stream handle made for a "
                                                  "connection names the address its peer reached instead"},
        {nullptr, "172.31.0.1", "172.31.0.1", "IP Address: 172.31.0.1 (the first interface's"},
        {"192.168.77.1", "172.31.0.1", "192.168.77.1", "IP Address: 192.168.77.1 (named in \\etc\\wlocalhost)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reached) + (c.wlocalhost ? " with wlocalhost" : ""));
        AgentProcess agent;
        if (c.wlocalhost) write_file(agent.native("etc/wlocalhost"), std::string(c.wlocalhost) + "\n");
        write_file(agent.native("out/x.txt"), "sent by the agent");
        write_file(agent.native("out.def"), definition("", "/out/x.txt d=/fetched\n"));
        ASSERT_TRUE(agent.start());
        EXPECT_TRUE(agent.wait_output(c.logged)) << agent.output();

        AgentPeer server;
        const int fd = connect_to_address(c.reached, agent.port());
        ASSERT_GE(fd, 0);
        server.adopt(fd);
        auto hello = server.hello();
        ASSERT_TRUE(hello);
        ASSERT_EQ(hello->ok(), 1);
        request_record fetch;
        fetch.clear(2);
        fetch.set_flags(XFER_PACKAGE);
        fetch.set_path("C:\\out.def");
        fetch.set_path2("ignored");
        ASSERT_TRUE(server.send_request(fetch));
        request_record announced;
        ASSERT_TRUE(server.recv_request(announced));
        ASSERT_EQ(announced.code(), 1);
        bdt_endpoint_key key;
        int err = 0;
        ASSERT_EQ(bdt_parse_handle(std::string(announced.name()).c_str(), &key, &err), 0) << announced.name();
        EXPECT_EQ(plat::net::dotted(key.address), c.named) << announced.name();
        // This side cannot open the stream: the agent stops waiting for it.
        ASSERT_TRUE(server.send_msg(reply_encode(0, 0, 0)));
        ASSERT_TRUE(server.request(21));
        request_record usage;
        EXPECT_TRUE(server.recv_request(usage));
        EXPECT_EQ(usage.code(), 21);
    }
}

TEST(PackageRestart, FlagsFromTheRestartKeywords) {
    constexpr uint32_t R = FP_OPF_RUN_SCRIPTS, C = FP_OPF_COMMIT;
    constexpr uint32_t kRestart = AS_SHUTDOWN | AS_STOP, kReboot = AS_SHUTDOWN | AS_REBOOT | AS_STOP;
    struct Case {
        int32_t code;
        int status;
        uint32_t op_flags;
        keyw_index keyword;
        int32_t value;  // 1 a reboot word, 2 a restart word
        uint32_t expected;
    };
    const Case cases[] = {
        {301, 0, R, KW_nt_after_option, 1, kReboot},
        {301, 0, R, KW_nt_after_option, 2, kRestart},
        {301, 0, 0, KW_nt_after_option, 1, 0},        // scripts were not run
        {301, 0, R | C, KW_nt_after_option, 1, 0},    // the commit keyword counts instead
        {301, 0, C, KW_nt_commit_option, 2, kRestart},
        {301, 0, R, KW_nt_commit_option, 1, 0},
        {302, 0, 0, KW_nt_removal_option, 1, kReboot},
        {302, 0, R | C, KW_nt_after_removal_option, 2, kRestart},
        {302, 0, 0, KW_nt_after_option, 1, 0},
        {301, 1, R, KW_nt_after_option, 1, 0},        // fatal
        {301, 2, R, KW_nt_after_option, 1, 0},        // errors
        {303, 0, R, KW_nt_after_option, 1, 0},
        {304, 0, R, KW_nt_after_option, 1, 0},
        {305, 0, R, KW_nt_after_option, 1, 0},
        {301, 0, R, KW_nt_after_option, -1, 0},       // never a bit of a negative number
    };
    for (const Case& c : cases) {
        fp_config config;
        config.value[c.keyword] = c.value;
        EXPECT_EQ(fpstream_restart_flags(c.code, c.status, c.op_flags, config), c.expected)
            << c.code << " " << c.status << " " << c.op_flags << " " << keyw_table[c.keyword].name << "=" << c.value;
    }
}

TEST(PackageRequestCode, FromTheClientsFlags) {
    EXPECT_EQ(bdtsend_request_code(0x20), 301);
    EXPECT_EQ(bdtsend_request_code(0x20 | 0x40 | 0x100), 301);
    EXPECT_EQ(bdtsend_request_code(0x40), 302);
    EXPECT_EQ(bdtsend_request_code(0x140), 302);
    EXPECT_EQ(bdtsend_request_code(0x100), 304);
    EXPECT_EQ(bdtsend_request_code(0), 303);
    EXPECT_EQ(bdtsend_request_code(0x10), 303);
}

// The piece exchange over a socket pair: this side's sender against a raw
// peer, and its receiver against a raw sender.
class Pieces : public ::testing::Test {
protected:
    connection_record* c_ = nullptr;
    AgentPeer peer_;
    void SetUp() override {
        ASSERT_NE(agent_state_create(), nullptr);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        c_ = sock_new_conn(sv[0]);
        ASSERT_NE(c_, nullptr);
        c_->send_block = 64;
        c_->recv_block = 64;
        peer_.adopt(sv[1]);
    }
    void TearDown() override {
        if (c_) sock_release(c_);
        agent_state_destroy();
    }
};

TEST_F(Pieces, BlocksOfAPiece) {
    // Payloads of 44 bytes: exactly two full blocks end with a full code-11
    // block; an empty piece is one code-11 block with total 0.
    using Blocks = std::vector<std::pair<int32_t, std::size_t>>;  // code, payload
    const std::pair<std::size_t, Blocks> cases[] = {
        {88, {{10, 44}, {11, 44}}},
        {0, {{11, 0}}},
        {45, {{10, 44}, {11, 1}}},
    };
    for (const auto& [size, expected] : cases) {
        SCOPED_TRACE(size);
        const std::string data(size, 'p');
        int result = -9;
        std::thread sender([&] { result = bdtsend_put(c_, data); });
        Blocks blocks;
        for (int32_t seq = 0;; ++seq) {
            std::vector<uint8_t> buf;
            auto m = peer_.recv_msg(buf);
            ASSERT_TRUE(m);
            const msg_header& h = m->header;
            EXPECT_EQ(h.value, seq);
            EXPECT_EQ(h.error, int32_t(size));
            blocks.emplace_back(h.code, m->body.size());
            ASSERT_TRUE(peer_.send_msg(reply_encode(1, seq + 1, 0)));
            if (h.code == MSG_DATA_LAST) break;
        }
        sender.join();
        EXPECT_GT(result, 0);
        EXPECT_EQ(blocks, expected);
    }
    // An answer with another value than the next sequence fails the piece.
    int result = 0;
    std::thread sender([&] { result = bdtsend_put(c_, std::string(50, 'x')); });
    std::vector<uint8_t> buf;
    ASSERT_TRUE(peer_.recv_msg(buf));
    ASSERT_TRUE(peer_.send_msg(reply_encode(1, 0, 0)));
    sender.join();
    EXPECT_EQ(result, -1);
}

TEST_F(Pieces, AReceivedPieceGrowsWithItsBytesWithinTheCap) {
    const std::string data(1000, 'q');
    std::string got;
    int result = -9;
    std::thread receiver([&] { result = bdtsend_get(c_, got, 1000); });
    for (int32_t seq = 0, off = 0; off < 1000; ++seq, off += 44) {
        const std::size_t n = std::min<std::size_t>(44, std::size_t(1000 - off));
        std::vector<uint8_t> b(MSG_HEADER_SIZE + n);
        const std::span payload(reinterpret_cast<const uint8_t*>(data.data()) + off, n);
        ASSERT_TRUE(peer_.send_msg(
            data_block_encode({off + 44 >= 1000 ? MSG_DATA_LAST : MSG_DATA_MORE, 1, seq, 1000, payload}, b)));
        auto r = peer_.recv_reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ok, 1);
        EXPECT_EQ(r->value, seq + 1);
    }
    receiver.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got, data);
    // One byte above the cap is refused at the first block.
    std::thread refuser([&] { result = bdtsend_get(c_, got, 999); });
    std::vector<uint8_t> b(MSG_HEADER_SIZE + 10);
    const std::span first(reinterpret_cast<const uint8_t*>(data.data()), 10);
    ASSERT_TRUE(peer_.send_msg(data_block_encode({MSG_DATA_MORE, 1, 0, 1000, first}, b)));
    auto r = peer_.recv_reply();
    refuser.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, 0);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(got.empty());
}

}  // namespace
