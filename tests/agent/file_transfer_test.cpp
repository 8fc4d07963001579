// File transfer against the real agentrun: files sent to the agent (request 1)
// and fetched from it (request 2) by a test peer that speaks the protocol
// block by block, compressed and tar transfers, hostile senders, and the
// agent's own sender, fetcher and relays run in this process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>

#include "agent/base/state.h"
#include "agent/conn/connect.h"
#include "agent/conn/connection.h"
#include "agent/conn/registry.h"
#include "agent/requests/request_loop.h"
#include "agent/transfer/file_transfer.h"
#include "agent/transfer/iovec.h"
#include "agent_support.h"
#include "test_env.h"

namespace fs = std::filesystem;
using kvetest::AgentPeer;
using kvetest::AgentProcess;

namespace {

constexpr uint32_t UNKNOWN = 0xFFFFFFFFu;
constexpr int32_t MTIME = 1000000000;  // 2001-09-09

std::string make_data(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& ch : s) ch = char(rng());
    return s;
}

// Text with long repeats and a random tail: compress(1) emits clear codes on it.
std::string make_compressible(std::size_t n) {
    std::string s;
    int i = 0;
    while (s.size() < n / 2) s += "line " + std::to_string(i++ % 97) + " of a repeated text\n";
    s += make_data(n - s.size(), 7);
    return s;
}

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

struct stat native_stat(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

// One agent with one greeted peer.
struct Session {
    AgentProcess agent;
    AgentPeer p;
    int in_payload = 0;   // largest payload the agent takes
    int out_payload = 0;  // payload of the agent's full blocks
    bool open() {
        if (!agent.start() || !p.connect(agent.port())) return false;
        auto h = p.hello();
        if (!h || h->ok() != 1) return false;
        in_payload = h->recv_block() - 20;
        out_payload = h->send_block() - 20;
        return true;
    }
    // The connection is still in step: a request is answered as such.
    void expect_in_step() {
        ASSERT_TRUE(p.request(21));
        request_record a;
        ASSERT_TRUE(p.recv_request(a));
        EXPECT_EQ(a.code(), 21);
        EXPECT_EQ(a.length(), 820);
    }
};

request_record announcement(std::string_view path2, int32_t flags, uint32_t size, int32_t mode = 0644) {
    request_record r;
    r.clear(1);
    r.set_ok(1);
    r.set_flags(flags);
    r.set_size(int32_t(size));
    r.set_atime(MTIME);
    r.set_mtime(MTIME);
    r.set_ctime(MTIME);
    r.set_mode(mode);
    r.set_path("source.bin");
    r.set_path2(path2);
    return r;
}

// Sends the announcement; the agent's answer.
request_record announce(AgentPeer& p, const request_record& r) {
    request_record a;
    EXPECT_TRUE(p.send_request(r));
    EXPECT_TRUE(p.recv_request(a));
    return a;
}

bool send_block(AgentPeer& p, std::string_view data, bool last, int32_t seq, int32_t ok = 1) {
    std::vector<uint8_t> b(20 + data.size());
    const std::span payload(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return p.send_msg(data_block_encode({last ? MSG_DATA_LAST : MSG_DATA_MORE, ok, seq, 0, payload}, b));
}

// Sends data as the agent's own sender does (code 11 for a short block; a
// known size stops at the size; an unknown one always ends with code 11),
// checking that every block is answered with its own sequence. With
// last_code_10, the last block of a known size goes as code 10 even when
// short. between runs after each answer but the last, with the bytes sent so
// far. Returns the last answer.
std::optional<msg_header> send_data(AgentPeer& p, std::string_view data, int payload, bool unknown,
                                    bool last_code_10 = false,
                                    const std::function<void(std::size_t)>& between = {}) {
    std::size_t off = 0;
    int32_t seq = 0;
    if (!unknown && data.empty()) return p.recv_reply();
    for (;;) {
        const std::size_t n = std::min<std::size_t>(std::size_t(payload), data.size() - off);
        const bool ends = !unknown && off + n == data.size();
        bool last = n < std::size_t(payload);
        if (ends && last_code_10) last = false;
        if (!send_block(p, data.substr(off, n), last, seq)) return std::nullopt;
        off += n;
        auto r = p.recv_reply();
        if (!r) return r;
        EXPECT_EQ(r->code, MSG_REPLY);
        EXPECT_EQ(r->value, seq);
        if (last || ends || r->ok != 1) return r;
        if (between) between(off);
        ++seq;
    }
}

// Request 2 from the peer's side: the announcement, then the blocks, acknowledged
// as the agent's receiver does. The data, or nullopt when refused.
std::optional<std::string> fetch(AgentPeer& p, std::string_view path, request_record& ann, int payload) {
    request_record r;
    r.clear(2);
    r.set_path(path);
    r.set_path2("anywhere");
    if (!p.send_request(r) || !p.recv_request(ann)) return std::nullopt;
    if (ann.code() != 1) return std::nullopt;
    request_record answer = ann;
    answer.set_code(MSG_REPLY);
    answer.set_ok(1);
    if (!p.send_request(answer)) return std::nullopt;
    const uint32_t size = uint32_t(ann.size());
    std::string got;
    int32_t seq = 0;
    bool final_reply = size == 0;
    while (size == UNKNOWN || got.size() < size) {
        std::vector<uint8_t> m;
        const auto in = p.recv_msg(m);
        if (!in) return std::nullopt;
        const msg_header h = in->header;
        EXPECT_EQ(h.ok, 1);
        EXPECT_EQ(h.value, seq);
        EXPECT_LE(h.length - 20, payload);
        got.append(reinterpret_cast<const char*>(in->body.data()), in->body.size());
        // The sender's rule: code 11 exactly for a short block.
        EXPECT_EQ(h.code, h.length - 20 < payload ? MSG_DATA_LAST : MSG_DATA_MORE);
        if (h.code == MSG_DATA_LAST) {
            final_reply = true;
            break;
        }
        if (!p.send_msg(reply_encode(1, seq, 0))) return std::nullopt;
        ++seq;
    }
    if (final_reply && !p.send_msg(reply_encode(1, seq, 0))) return std::nullopt;
    return got;
}

}  // namespace

TEST(FileTransfer, FilesSentToTheAgentArriveWithModeAndTimes) {
    Session s;
    ASSERT_TRUE(s.open());
    const int P = s.in_payload;
    struct Case {
        std::size_t size;
        int32_t mode;
    } cases[] = {{0, 0644}, {std::size_t(P - 1), 0644}, {std::size_t(P), 0444}, {std::size_t(P + 1), 0644},
                 {std::size_t(3 << 20), 0644}};
    for (const Case& c : cases) {
        const std::string data = make_data(c.size, unsigned(c.size));
        const std::string name = "in" + std::to_string(c.size) + ".bin";
        auto a = announce(s.p, announcement("C:\\" + name, 0, uint32_t(c.size), c.mode));
        ASSERT_EQ(a.code(), MSG_REPLY);
        ASSERT_EQ(a.ok(), 1) << c.size;
        EXPECT_EQ(a.length(), 820);
        EXPECT_EQ(a.path2(), "C:\\" + name);
        auto r = send_data(s.p, data, P, false);
        ASSERT_TRUE(r) << c.size;
        EXPECT_EQ(r->ok, 1) << c.size;
        // The last block is answered once the file is in place; the connection
        // goes on in step.
        s.expect_in_step();
        const std::string native = s.agent.native(name);
        EXPECT_EQ(kvetest::read_file(native), data) << c.size;
        struct stat st = native_stat(native);
        EXPECT_EQ(st.st_mtime, MTIME);
        EXPECT_EQ((st.st_mode & 0222) != 0, (c.mode & 0200) != 0) << c.size;
        EXPECT_EQ(st.st_mode & 07111, 0u);
    }
}

TEST(FileTransfer, UnknownSizeAppendAndSink) {
    Session s;
    ASSERT_TRUE(s.open());
    const int P = s.in_payload;
    // Standard input: read until code 11, here one full block and an empty last.
    const std::string data = make_data(std::size_t(2 * P));
    const int64_t before = ::time(nullptr);
    auto a = announce(s.p, announcement("C:\\stdin.bin", 0, UNKNOWN, 0444));
    ASSERT_EQ(a.ok(), 1);
    auto r = send_data(s.p, data, P, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, 1);
    EXPECT_EQ(r->value, 2);
    EXPECT_EQ(kvetest::read_file(s.agent.native("stdin.bin")), data);
    struct stat st = native_stat(s.agent.native("stdin.bin"));
    EXPECT_GE(st.st_mtime, before);
    EXPECT_NE(st.st_mode & 0200, 0u);  // mode 0600 in place of the announced one

    // Append.
    kvetest::write_file(s.agent.native("app.txt"), "abc");
    a = announce(s.p, announcement("C:\\app.txt", 0x04, 3));
    ASSERT_EQ(a.ok(), 1);
    r = send_data(s.p, "def", P, false);
    ASSERT_TRUE(r && r->ok == 1);
    EXPECT_EQ(kvetest::read_file(s.agent.native("app.txt")), "abcdef");

    // The sink takes and acknowledges the data and touches no file.
    a = announce(s.p, announcement("C:\\sink.bin", 0x08, uint32_t(P + 5)));
    ASSERT_EQ(a.ok(), 1);
    r = send_data(s.p, make_data(std::size_t(P + 5)), P, false);
    ASSERT_TRUE(r && r->ok == 1);
    EXPECT_FALSE(fs::exists(s.agent.native("sink.bin")));
    s.expect_in_step();
}

TEST(FileTransfer, DestinationsRefusedOrReplaced) {
    Session s;
    ASSERT_TRUE(s.open());
    const int P = s.in_payload;
    // A read-only destination is replaced, as the server expects.
    const std::string ro = s.agent.native("ro.txt");
    kvetest::write_file(ro, "old contents");
    ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
    auto a = announce(s.p, announcement("C:\\ro.txt", 0, 3, 0444));
    ASSERT_EQ(a.ok(), 1);
    auto r = send_data(s.p, "new", P, false);
    ASSERT_TRUE(r && r->ok == 1);
    EXPECT_EQ(kvetest::read_file(ro), "new");
    EXPECT_EQ(native_stat(ro).st_mode & 0222, 0u);

    // Destinations that cannot be opened are refused in the answer, with the
    // error number, and stay as they were.
    fs::create_directories(s.agent.native("adir"));
    for (std::string_view dest : {"C:\\missing\\f.txt", "C:\\adir", ""}) {
        a = announce(s.p, announcement(dest, 0, 3));
        EXPECT_EQ(a.code(), MSG_REPLY) << dest;
        EXPECT_EQ(a.ok(), 0) << dest;
        EXPECT_NE(a.error(), 0) << dest;
        s.expect_in_step();
    }
    EXPECT_FALSE(fs::exists(s.agent.native("missing")));
    EXPECT_TRUE(fs::is_directory(s.agent.native("adir")));
    EXPECT_EQ(native_stat(ro).st_mode & 0222, 0u);

    // The package road never opens the destination: without a stream to
    // install from, it fails and the file stays.
    kvetest::write_file(s.agent.native("keep.txt"), "kept");
    ASSERT_TRUE(s.p.send_request(announcement("C:\\keep.txt", 0x10 | 0x04, 3)));
    auto reply = s.p.recv_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->length, 20);
    EXPECT_EQ(reply->ok, 0);
    EXPECT_EQ(kvetest::read_file(s.agent.native("keep.txt")), "kept");
    s.expect_in_step();
}

TEST(FileTransfer, CompressedAndTarStreams) {
    Session s;
    ASSERT_TRUE(s.open());
    const int P = s.in_payload;
    const std::string dir = kvetest::make_temp_dir("z");
    const std::string plain = make_compressible(300000);
    kvetest::write_file(dir + "/in", plain);
    run("compress -f -c -b12 '" + dir + "/in' > '" + dir + "/in.Z'");
    const std::string z = kvetest::read_file(dir + "/in.Z");

    // Payload sizes, one dividing the compressed size (the last block full).
    int divisor = P;
    while (divisor > P / 4 && z.size() % std::size_t(divisor) != 0) --divisor;
    for (int payload : {P, 100, divisor}) {
        for (bool last_code_10 : {false, true}) {
            auto a = announce(s.p, announcement("C:\\plain.txt", 0x02, uint32_t(z.size())));
            ASSERT_EQ(a.ok(), 1);
            auto r = send_data(s.p, z, payload, false, last_code_10);
            ASSERT_TRUE(r) << payload;
            EXPECT_EQ(r->ok, 1) << payload;
            EXPECT_EQ(kvetest::read_file(s.agent.native("plain.txt")), plain) << payload;
            s.expect_in_step();
        }
    }
    // Unknown size.
    auto a = announce(s.p, announcement("C:\\plain2.txt", 0x02, UNKNOWN));
    ASSERT_EQ(a.ok(), 1);
    auto r = send_data(s.p, z, P, true);
    ASSERT_TRUE(r && r->ok == 1);
    EXPECT_EQ(kvetest::read_file(s.agent.native("plain2.txt")), plain);

    // Corrupt data is answered with a failure and the connection stays in step.
    std::string bad = z.substr(0, 3) + std::string(50, '\xFF');
    a = announce(s.p, announcement("C:\\bad.txt", 0x02, uint32_t(bad.size())));
    ASSERT_EQ(a.ok(), 1);
    r = send_data(s.p, bad, P, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, 0);
    s.expect_in_step();

    // A tar stream, plain and compressed, extracted below the destination.
    fs::create_directories(dir + "/tree/sub");
    kvetest::write_file(dir + "/tree/a.txt", plain.substr(0, 5000));
    kvetest::write_file(dir + "/tree/sub/b.bin", make_data(70000));
    run("cd '" + dir + "/tree' && tar -cf ../t.tar a.txt sub && compress -f -c -b16 ../t.tar > ../t.tar.Z");
    for (int32_t flags : {0x01, 0x03}) {
        const std::string t = kvetest::read_file(dir + (flags == 1 ? "/t.tar" : "/t.tar.Z"));
        const std::string root = "x" + std::to_string(flags);
        fs::create_directories(s.agent.native(root));
        a = announce(s.p, announcement("C:\\" + root, flags, uint32_t(t.size())));
        ASSERT_EQ(a.ok(), 1);
        r = send_data(s.p, t, P, false);
        ASSERT_TRUE(r && r->ok == 1) << flags;
        EXPECT_EQ(kvetest::read_file(s.agent.native(root + "/a.txt")), plain.substr(0, 5000));
        EXPECT_EQ(kvetest::read_file(s.agent.native(root + "/sub/b.bin")), make_data(70000));
    }
    s.expect_in_step();
}

// A tar stream in GNU tar's name order, a link before its target: the copy
// is made; a link that cannot be made fails the final answer, the other
// members written all the same.
TEST(FileTransfer, TarLinksAreMadeOrFailTheTransfer) {
    Session s;
    ASSERT_TRUE(s.open());
    const std::string dir = kvetest::make_temp_dir("links");
    fs::create_directories(dir + "/tree");
    kvetest::write_file(dir + "/tree/z_target.txt", "target");
    ASSERT_EQ(::symlink("z_target.txt", (dir + "/tree/a_link").c_str()), 0);
    for (bool dangling : {false, true}) {
        if (dangling) {
            ASSERT_EQ(::symlink("nowhere", (dir + "/tree/b_dangling").c_str()), 0);
        }
        run("cd '" + dir + "/tree' && tar --format=gnu --sort=name -cf ../t.tar .");
        const std::string t = kvetest::read_file(dir + "/t.tar");
        const std::string root = dangling ? "bad" : "good";
        auto a = announce(s.p, announcement("C:\\" + root, 0x01, uint32_t(t.size())));
        ASSERT_EQ(a.ok(), 1);
        auto r = send_data(s.p, t, s.in_payload, false);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ok, dangling ? 0 : 1);
        EXPECT_EQ(kvetest::read_file(s.agent.native(root + "/a_link")), "target") << root;
        EXPECT_EQ(kvetest::read_file(s.agent.native(root + "/z_target.txt")), "target") << root;
        s.expect_in_step();
    }
    EXPECT_TRUE(s.agent.wait_output("b_dangling"));
}

// A member whose name is already a symbolic link to another file of the
// drive never writes through it, whether the member is a file, a hard link
// or a symbolic link: the other file stays, the link stays, and the answer
// is the same failure in all three cases.
TEST(FileTransfer, TarMembersNeverWriteThroughALinkAtTheirName) {
    Session s;
    ASSERT_TRUE(s.open());
    const std::string dir = kvetest::make_temp_dir("planted");
    struct Case {
        const char* what;
        std::string make;  // shell commands in the source tree
    } cases[] = {
        {"regular", "printf mine > name"},
        {"hard link", "ln z name"},
        {"symbolic link", "ln -s z name"},
    };
    kvetest::write_file(s.agent.native("other.txt"), "keep");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir + "/tree");
        fs::create_directories(dir + "/tree");
        run("cd '" + dir + "/tree' && printf zed > z && " + c.make + " && tar --format=gnu -cf ../t.tar z name");
        const std::string t = kvetest::read_file(dir + "/t.tar");
        fs::remove_all(s.agent.native("root"));
        fs::create_directories(s.agent.native("root"));
        ASSERT_EQ(::symlink(s.agent.native("other.txt").c_str(), s.agent.native("root/name").c_str()), 0);
        auto a = announce(s.p, announcement("C:\\root", 0x01, uint32_t(t.size())));
        ASSERT_EQ(a.ok(), 1);
        auto r = send_data(s.p, t, s.in_payload, false);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ok, 0);
        EXPECT_EQ(kvetest::read_file(s.agent.native("other.txt")), "keep");
        EXPECT_TRUE(fs::is_symlink(s.agent.native("root/name")));
        EXPECT_EQ(kvetest::read_file(s.agent.native("root/z")), "zed");
        s.expect_in_step();
    }
}

// A name another program makes in a folder while a tar stream is extracted
// there is seen by what comes after: a later stream with that name under
// another spelling, on a new connection, replaces it and makes no second file.
TEST(FileTransfer, ANameAnotherProgramMakesDuringAnExtractionIsSeenLater) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    const std::string dir = kvetest::make_temp_dir("seen");
    fs::create_directories(dir + "/first/d");
    for (int i = 0; i < 20; ++i) kvetest::write_file(dir + "/first/d/f" + std::to_string(100 + i), make_data(3000, unsigned(i)));
    fs::create_directories(dir + "/second/d");
    kvetest::write_file(dir + "/second/d/latec.txt", "the stream's");
    run("cd '" + dir + "/first' && tar --sort=name -cf ../first.tar d");
    run("cd '" + dir + "/second' && tar -cf ../second.tar d");
    const std::string first = kvetest::read_file(dir + "/first.tar");
    const std::string second = kvetest::read_file(dir + "/second.tar");
    {
        AgentPeer p;
        ASSERT_TRUE(p.connect(agent.port()));
        auto h = p.hello("srv1", 2048, 2048);
        ASSERT_TRUE(h && h->ok() == 1);
        auto a = announce(p, announcement("C:\\out", 0x01, uint32_t(first.size())));
        ASSERT_EQ(a.ok(), 1);
        // Once the third file is in (its member ends at 512 + 3 * 3584), the
        // other program makes its name there; more members follow.
        bool made = false;
        auto r = send_data(p, first, h->recv_block() - 20, false, false, [&](std::size_t sent) {
            if (made || sent < 512 + 3 * 3584) return;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!fs::exists(agent.native("out/d/f102")) && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
            ASSERT_TRUE(fs::exists(agent.native("out/d/f102")));
            ASSERT_FALSE(fs::exists(agent.native("out/d/f119")));
            kvetest::write_file(agent.native("out/d/LATEC.TXT"), "another program's");
            made = true;
        });
        ASSERT_TRUE(r && r->ok == 1);
        ASSERT_TRUE(made);
    }
    AgentPeer p;
    ASSERT_TRUE(p.connect(agent.port()));
    auto h = p.hello();
    ASSERT_TRUE(h && h->ok() == 1);
    auto a = announce(p, announcement("C:\\out", 0x01, uint32_t(second.size())));
    ASSERT_EQ(a.ok(), 1);
    auto r = send_data(p, second, h->recv_block() - 20, false);
    ASSERT_TRUE(r && r->ok == 1);
    std::map<std::string, std::string> latec;
    for (const char* name : {"latec.txt", "LATEC.TXT"})
        if (fs::exists(agent.native(std::string("out/d/") + name))) latec[name] = kvetest::read_file(agent.native(std::string("out/d/") + name));
    EXPECT_EQ(latec, (std::map<std::string, std::string>{{"LATEC.TXT", "the stream's"}}));
    EXPECT_EQ(kvetest::names_in(agent.native("out/d")).size(), 21u);
}

TEST(FileTransfer, FilesFetchedFromTheAgent) {
    Session s;
    ASSERT_TRUE(s.open());
    const int P = s.out_payload;
    for (std::size_t size : {std::size_t(0), std::size_t(P - 1), std::size_t(P), std::size_t(P + 1),
                             std::size_t(2 * P), std::size_t(5 << 20)}) {
        const std::string data = make_data(size, unsigned(size) + 3);
        const std::string native = s.agent.native("out.bin");
        fs::remove(native);
        kvetest::write_file(native, data);
        ASSERT_EQ(::chmod(native.c_str(), 0444), 0);
        struct timespec times[2] = {{MTIME, 0}, {MTIME + 5, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, native.c_str(), times, 0), 0);
        request_record ann;
        auto got = fetch(s.p, "C:\\out.bin", ann, P);
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(*got, data) << size;
        EXPECT_EQ(uint32_t(ann.size()), size);
        EXPECT_EQ(ann.mtime(), MTIME + 5);
        EXPECT_EQ(ann.mode() & 0777, 0444);
        EXPECT_EQ(ann.path(), "C:\\out.bin");
        EXPECT_EQ(ann.path2(), "anywhere");
        s.expect_in_step();
    }
    // A missing source, a directory and an empty name are refused.
    for (std::string_view src : {"C:\\nothing.bin", "C:\\", ""}) {
        request_record ann;
        EXPECT_FALSE(fetch(s.p, src, ann, P)) << src;
        EXPECT_EQ(ann.code(), MSG_REPLY) << src;
        EXPECT_EQ(ann.ok(), 0) << src;
        s.expect_in_step();
    }
}

// Every way a peer can make a transfer fail leaves the file it was meant to
// replace (or extend) byte for byte, and nothing beside it.
TEST(FileTransfer, FailedTransfersNeverDestroyTheOldFile) {
    Session s;
    ASSERT_TRUE(s.open());
    const int P = s.in_payload;
    const std::string block(std::size_t(P), 'x');
    const std::string old = make_data(5000, 42);
    const std::string victim = s.agent.native("victim.bin");
    enum class How { wrong_sequence, ok_zero, longer, shorter, request, bad_compress, append_short, oversized, disconnect };
    for (How how : {How::wrong_sequence, How::ok_zero, How::longer, How::shorter, How::request, How::bad_compress,
                    How::append_short, How::oversized, How::disconnect}) {
        SCOPED_TRACE(int(how));
        kvetest::write_file(victim, old);
        ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
        const int32_t flags = how == How::bad_compress ? XFER_COMPRESS : how == How::append_short ? XFER_APPEND : 0;
        const uint32_t size = how == How::longer ? uint32_t(P + 10) : uint32_t(3 * P);
        auto a = announce(s.p, announcement("C:\\victim.bin", flags, size));
        ASSERT_EQ(a.ok(), 1);
        if (how == How::bad_compress) {
            // A header that promises 9 bits, then a code that cannot come first.
            ASSERT_TRUE(send_block(s.p, std::string("\x1f\x9d\x89", 3) + std::string(64, '\xff'), false, 0));
        } else {
            ASSERT_TRUE(send_block(s.p, block, false, 0));
        }
        auto r = s.p.recv_reply();
        ASSERT_TRUE(r);
        bool closed = false;
        switch (how) {
        case How::wrong_sequence: ASSERT_TRUE(send_block(s.p, block, false, 5)); break;
        case How::ok_zero: ASSERT_TRUE(send_block(s.p, "", true, 1, 0)); break;
        case How::longer: ASSERT_TRUE(send_block(s.p, block, false, 1)); break;
        case How::shorter:
        case How::append_short: ASSERT_TRUE(send_block(s.p, "end", true, 1)); break;
        case How::request: ASSERT_TRUE(s.p.request(21)); break;
        case How::bad_compress: break;  // already refused
        case How::oversized: {
            ASSERT_TRUE(s.p.send_msg(msg_header_bytes({100000, MSG_DATA_MORE, 1, 1, 0})));
            EXPECT_TRUE(s.p.wait_closed());
            closed = true;
            break;
        }
        case How::disconnect: closed = true; break;
        }
        if (closed) {
            s.p.close();
            ASSERT_TRUE(s.p.connect(s.agent.port()));
            ASSERT_TRUE(s.p.hello());
        } else if (how != How::bad_compress) {
            r = s.p.recv_reply();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->ok, 0);
        } else {
            EXPECT_EQ(r->ok, 0);
        }
        // The next request is answered only once the agent is done with the
        // transfer, whichever connection it came on.
        s.expect_in_step();
        EXPECT_EQ(kvetest::read_file(victim), old);
        EXPECT_EQ(native_stat(victim).st_mode & 0777, 0644u);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(s.agent.drive_c())) names.push_back(e.path().filename());
        EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find("victim") != std::string::npos; }), 1);
    }
    EXPECT_TRUE(s.agent.running());
}

// The agent's own sender, fetcher and relays, run in this process against
// the real agentrun.
class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        st = agent_state_create();
        ASSERT_NE(st, nullptr);
        ASSERT_TRUE(agent.start());
        st->tcp_port = agent.port();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        requester = sock_new_conn(sv[0]);
        requester_peer = sv[1];
        ASSERT_NE(requester, nullptr);
    }
    void TearDown() override {
        if (requester) sock_release(requester);
        ::close(requester_peer);
        agent_state_destroy();
    }
    connection_record* connect() {
        connection_record* c = kvetest::connect_agent_code();
        EXPECT_NE(c, nullptr);
        return c;
    }
    // The reply the requester was sent.
    msg_header requester_reply() {
        std::vector<uint8_t> b(20);
        EXPECT_EQ(::recv(requester_peer, b.data(), 20, MSG_WAITALL), 20);
        msg_header h;
        msg_header_decode(b, h);
        return h;
    }

    agent_state* st = nullptr;
    AgentProcess agent;
    connection_record* requester = nullptr;
    int requester_peer = -1;
};

TEST_F(InProcess, SendFetchAndRelay) {
    const char* drive = std::getenv("KVE_DRIVE_C");
    ASSERT_NE(drive, nullptr);
    const std::string here = drive;
    connection_record* c = connect();
    ASSERT_NE(c, nullptr);
    for (std::size_t size : {std::size_t(0), std::size_t(c->send_block - 20), std::size_t(4 << 20) + 7}) {
        const std::string data = make_data(size, unsigned(size) + 11);
        kvetest::write_file(here + "/src.bin", data);
        ASSERT_EQ(cmd_send_file(c, "C:\\src.bin", "C:\\dst.bin", 0), 0) << size;
        EXPECT_EQ(kvetest::read_file(agent.native("dst.bin")), data) << size;
        ASSERT_EQ(cmd_get_remote_file(c, "C:\\back.bin", "C:\\dst.bin", 0), 0) << size;
        EXPECT_EQ(kvetest::read_file(here + "/back.bin"), data) << size;
    }
    // A failure is -1 on either side, and the connection stays usable.
    EXPECT_EQ(cmd_send_file(c, "C:\\no-such.bin", "C:\\x.bin", 0), -1);
    EXPECT_EQ(cmd_send_file(c, "C:\\src.bin", "C:\\no\\dir\\x.bin", 0), -1);
    EXPECT_EQ(cmd_get_remote_file(c, "C:\\x.bin", "C:\\no-such.bin", 0), -1);
    EXPECT_FALSE(fs::exists(here + "/x.bin"));
    EXPECT_EQ(cmd_get_remote_file(c, "C:\\back2.bin", "C:\\dst.bin", 0), 0);
    EXPECT_EQ(sock_close(c, 0), 0);

    // Relays: a new connection to the agent, then the answer to the requester.
    kvetest::write_file(here + "/r.txt", "relayed");
    EXPECT_EQ(cmd_relay_send_file(requester, "127.0.0.1", "C:\\r.txt", "C:\\relayed.txt", 0), 0);
    auto h = requester_reply();
    EXPECT_EQ(h.code, MSG_REPLY);
    EXPECT_EQ(h.ok, 1);
    EXPECT_EQ(kvetest::read_file(agent.native("relayed.txt")), "relayed");
    requester->wire.replied = 0;
    EXPECT_EQ(cmd_relay_get_file(requester, "127.0.0.1", "C:\\got.txt", "C:\\relayed.txt", 0), 0);
    EXPECT_EQ(requester_reply().ok, 1);
    EXPECT_EQ(kvetest::read_file(here + "/got.txt"), "relayed");
    requester->wire.replied = 0;
    EXPECT_EQ(cmd_relay_get_file(requester, "127.0.0.1", "C:\\got2.txt", "C:\\none.txt", 0), -1);
    EXPECT_EQ(requester_reply().ok, 0);
    // No agent at the host's port.
    st->tcp_port = kvetest::free_loopback_port();
    requester->wire.replied = 0;
    EXPECT_EQ(cmd_relay_send_file(requester, "127.0.0.1", "C:\\r.txt", "C:\\relayed2.txt", 0), -1);
    EXPECT_EQ(requester_reply().ok, 0);
}

// File data is written in large pieces: a write that fails (here: past the
// file size limit) fails the transfer at the latest with its final reply,
// whether it shows in the middle (a file larger than a piece) or only when
// the file is put in place; the old file stays, and the connection in step.
TEST_F(InProcess, WriteErrorsFailTheTransferAtTheLatestWithTheFinalReply) {
    const std::string here = std::getenv("KVE_DRIVE_C");
    connection_record* c = connect();
    ASSERT_NE(c, nullptr);
    const std::string old = make_data(5000, 9);
    for (std::size_t size : {std::size_t(100) << 10, std::size_t(1) << 20}) {
        SCOPED_TRACE(size);
        kvetest::write_file(agent.native("remote.bin"), make_data(size, 4));
        kvetest::write_file(here + "/victim.bin", old);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit low = saved;
        low.rlim_cur = 64 << 10;
        void (*old_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
        const int rc = cmd_get_remote_file(c, "C:\\victim.bin", "C:\\remote.bin", 0);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, old_handler);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(kvetest::read_file(here + "/victim.bin"), old);
        std::size_t victims = 0;
        for (const auto& e : fs::directory_iterator(here))
            if (e.path().filename().string().find("victim") != std::string::npos) ++victims;
        EXPECT_EQ(victims, 1u);
        ASSERT_EQ(cmd_get_remote_file(c, "C:\\fine.bin", "C:\\remote.bin", 0), 0);
        EXPECT_EQ(kvetest::read_file(here + "/fine.bin"), make_data(size, 4));
    }
    EXPECT_EQ(sock_close(c, 0), 0);
}

// A tar stream that cannot be extracted is a failure for the local caller
// too, not only in the answer the peer hears.
TEST_F(InProcess, FailedExtractionFailsTheFetchAndTheRelay) {
    const std::string here = std::getenv("KVE_DRIVE_C");
    kvetest::write_file(agent.native("garbage.tar"), std::string(4096, 'q'));
    connection_record* c = connect();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cmd_get_remote_file(c, "C:\\untar", "C:\\garbage.tar", XFER_TAR), -1);
    EXPECT_EQ(cmd_get_remote_file(c, "C:\\again.bin", "C:\\garbage.tar", 0), 0);  // still in step
    EXPECT_EQ(sock_close(c, 0), 0);
    EXPECT_EQ(cmd_relay_get_file(requester, "127.0.0.1", "C:\\untar", "C:\\garbage.tar", XFER_TAR), -1);
    EXPECT_EQ(requester_reply().ok, 0);
    EXPECT_TRUE(!fs::exists(here + "/untar") || fs::is_empty(here + "/untar"));
}

// The file counters wrap past 2 GiB (a long standard input) without overflowing.
TEST_F(InProcess, FileCountersWrapWithoutOverflow) {
    const std::string here = std::getenv("KVE_DRIVE_C");
    connection_record* c = connect();
    ASSERT_NE(c, nullptr);
    kvetest::write_file(here + "/c.bin", "counted");
    c->wire.counters.file_bytes_read = INT32_MAX;
    EXPECT_EQ(cmd_send_file(c, "C:\\c.bin", "C:\\c.bin", 0), 0);
    c->wire.counters.file_bytes_written = INT32_MAX;
    EXPECT_EQ(cmd_get_remote_file(c, "C:\\c-back.bin", "C:\\c.bin", 0), 0);
    EXPECT_EQ(kvetest::read_file(here + "/c-back.bin"), "counted");
    EXPECT_EQ(sock_close(c, 0), 0);
}

namespace {
int g_reads = 0;
int ends_at_once(char*, int, vec_stream*) { return 0; }
int endless_read(char* b, int n, vec_stream*) {
    std::fill(b, b + n, 'z');
    return n;
}
int first_blocks_then_fail(char* b, int n, vec_stream*) {
    if (++g_reads > 3) {
        errno = EIO;
        return -1;
    }
    std::fill(b, b + n, 'e');
    return n;
}
struct ReadRoutine {
    explicit ReadRoutine(vec_read_fn f) { vec_set(VEC_READ, reinterpret_cast<vec_routine>(f)); }
    ~ReadRoutine() { vec_set(VEC_READ, nullptr); }
};
}  // namespace

TEST_F(InProcess, SenderEndsInStepOnEveryPath) {
    const std::string here = std::getenv("KVE_DRIVE_C");
    connection_record* c = connect();
    ASSERT_NE(c, nullptr);
    const int P = c->send_block - 20;

    // Standard input: size unknown, two full blocks and an empty last one.
    {
        const std::string data = make_data(std::size_t(2 * P));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], data.data(), data.size()), ssize_t(data.size()));
        ::close(fds[1]);
        const int saved = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        EXPECT_EQ(cmd_send_file(c, nullptr, "C:\\from-stdin.bin", 0), 0);
        ::dup2(saved, 0);
        ::close(saved);
        EXPECT_EQ(kvetest::read_file(agent.native("from-stdin.bin")), data);
        EXPECT_NE(native_stat(agent.native("from-stdin.bin")).st_mode & 0200, 0u);
    }
    kvetest::write_file(here + "/small.bin", std::string(std::size_t(P + 3), 's'));
    // A source that grows while it is read: no more than announced is sent.
    {
        ReadRoutine r(endless_read);
        EXPECT_EQ(cmd_send_file(c, "C:\\small.bin", "C:\\grown.bin", 0), 0);
    }
    EXPECT_EQ(kvetest::read_file(agent.native("grown.bin")), std::string(std::size_t(P + 3), 'z'));
    // A source that ends early, and read errors at the start and midway: a
    // block with ok 0, whose failure answer is read; -1.
    kvetest::write_file(here + "/large.bin", std::string(std::size_t(10 * P), 'l'));
    for (vec_read_fn f : {&ends_at_once, &first_blocks_then_fail}) {
        g_reads = 0;
        ReadRoutine r(f);
        EXPECT_EQ(cmd_send_file(c, "C:\\large.bin", "C:\\broken.bin", 0), -1);
    }
    // Still in step: a fetch goes through.
    EXPECT_EQ(cmd_get_remote_file(c, "C:\\grown-back.bin", "C:\\grown.bin", 0), 0);
    EXPECT_EQ(kvetest::read_file(here + "/grown-back.bin"), std::string(std::size_t(P + 3), 'z'));
    EXPECT_EQ(sock_close(c, 0), 0);
}
