// The server-side requests against the real agentrun, driven through the
// client stubs; and the wire bytes of an echo, a reply and the system
// description read raw, without the stubs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/state.h"
#include "agent/client/cli_stubs.h"
#include "agent/conn/registry.h"
#include "agent/wire/sysinfo.h"
#include "agent_support.h"
#include "held_lock.h"
#include "platform/error.h"
#include "test_env.h"
#include "tool_runner.h"
#include "toollib/ini.h"

namespace fs = std::filesystem;
using kvetest::AgentPeer;
using kvetest::AgentProcess;

namespace {

// The test side needs the agent's state for its own connection records.
class SrvRequests : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(agent_state_create(), nullptr); }
    void TearDown() override {
        if (c_) sock_release(c_);
        agent_state_destroy();
    }

    // Starts the agent and connects to it through the stubs' connect.
    void start(AgentProcess& agent) {
        ASSERT_TRUE(agent.start()) << agent.output();
        c_ = cli_connect("127.0.0.1", agent.port(), "srv-test");
        ASSERT_NE(c_, nullptr);
    }
    // Ends the connection with a goodbye.
    void goodbye() {
        ASSERT_EQ(cli_simple_request(c_, 9), 0);
        sock_release(c_);
        c_ = nullptr;
    }

    connection_record* c_ = nullptr;
};

bool native_writable(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IWUSR);
}

TEST_F(SrvRequests, ExecuteModesAndResults) {
    AgentProcess agent;
    const std::string out = agent.native("out.txt");
    kvetest::write_file(agent.native("prog/exit3.sh"), "echo \"$@\" > '" + out + "'\nexit 3\n");
    kvetest::write_file(agent.native("prog/code.sh"),
                        "printf 'ErrorCode 7\\n' > '" + agent.native("TEMP/error.qva") + "'\nexit 0\n");
    kvetest::write_file(agent.native("prog/slow.sh"), "exec sleep 2\n");
    const std::string pidfile = agent.native("long.pid");
    kvetest::write_file(agent.native("prog/long.sh"), "echo $$ > '" + pidfile + "'\nexec sleep 120\n");
    start(agent);

    // Word 0 of the arguments stands for the program and is not passed on.
    EXPECT_EQ(cli_execute(c_, "C:\\prog\\exit3.sh", "exit3 /c  exit 3"), 3);
    EXPECT_EQ(kvetest::read_file(out), "/c exit 3\n");
    EXPECT_EQ(cli_execute(c_, "C:/prog/code.sh", "code"), 7);  // the error-code file's code
    EXPECT_EQ(cli_execute(c_, "C:\\no\\such.exe", "x"), -1);
    EXPECT_EQ(cli_execute(c_, nullptr, ""), -1);  // nothing to run

    // ASYNC answers before the program ends.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cli_execute_async(c_, "C:\\prog\\slow.sh", "slow"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    // TIMED within its limit is a plain run.
    EXPECT_EQ(cli_execute_timed(c_, "C:\\prog\\exit3.sh", "x", 30), 3);
    // No limit (0 or fewer seconds): the answer is awaited, however long.
    EXPECT_EQ(cli_execute_timed(c_, "C:\\prog\\slow.sh", "x", 0), 0);
    EXPECT_EQ(cli_execute_timed(c_, "C:\\prog\\exit3.sh", "x", -5), 3);
    goodbye();

    // TIMED for a program that outlives the limit: the agent stops waiting
    // after the limit and a grace, answers ok 0 / -1, and leaves it running.
    AgentPeer p;
    ASSERT_TRUE(p.connect(agent.port()));
    ASSERT_TRUE(p.hello());
    ASSERT_TRUE(p.run("C:\\prog\\long.sh", "long", "TIMED=1"));
    auto a = p.recv_reply(30);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ok, 0);
    EXPECT_EQ(a->error, -1);
    std::string pid_text = kvetest::read_file(pidfile);
    ASSERT_FALSE(pid_text.empty());
    pid_t pid = pid_t(std::stoi(pid_text));
    EXPECT_EQ(::kill(pid, 0), 0) << "the program was left running";
    ::kill(pid, SIGKILL);
    // The connection goes on serving.
    ASSERT_TRUE(p.request(21));
    request_record r;
    ASSERT_TRUE(p.recv_request(r));
    EXPECT_EQ(r.code(), 21);

    // The requester's own bound: no answer within it gives -1.
    fs::remove(pidfile);
    c_ = cli_connect("127.0.0.1", agent.port(), "srv-test");
    ASSERT_NE(c_, nullptr);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cli_execute_timed(c_, "C:\\prog\\long.sh", "long", 1), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    pid_text = kvetest::read_file(pidfile);
    if (!pid_text.empty()) ::kill(pid_t(std::stoi(pid_text)), SIGKILL);
}

TEST_F(SrvRequests, RemoveChmodStatMkdir) {
    AgentProcess agent;
    kvetest::write_file(agent.native("d/a.txt"), "0123456789");
    kvetest::write_file(agent.native("d/ro.txt"), "x");
    kvetest::write_file(agent.native("d/c.txt"), "x");
    ::chmod(agent.native("d/ro.txt").c_str(), 0444);
    start(agent);

    // remove: a read-only file goes too; a missing one reports its Win32 code.
    const char* names[] = {"C:\\d\\ro.txt", "C:\\d\\missing.txt", "C:/d/c.txt", nullptr};
    int32_t errors[3] = {-5, -5, -5};
    EXPECT_EQ(cli_remove(c_, names, errors), 2);
    EXPECT_EQ(errors[0], 0);
    EXPECT_EQ(errors[1], 2);
    EXPECT_EQ(errors[2], 0);
    EXPECT_FALSE(fs::exists(agent.native("d/ro.txt")));
    EXPECT_FALSE(fs::exists(agent.native("d/c.txt")));

    // chmod: writable exactly when the owner-write bit ends up set.
    const std::string a = agent.native("d/a.txt");
    struct Case {
        int32_t bits;
        bool writable;
    } cases[] = {{0200, true}, {0600, true}, {0400, false}, {0, false}, {0700, true}};
    for (const Case& k : cases) {
        ::chmod(a.c_str(), k.writable ? 0444 : 0644);  // start from the other state
        EXPECT_EQ(cli_chmod(c_, "C:\\d\\a.txt", k.bits, 0700), 0) << std::oct << k.bits;
        EXPECT_EQ(native_writable(a), k.writable) << std::oct << k.bits;
    }
    // A mask without the write bit leaves writability alone.
    ::chmod(a.c_str(), 0644);
    EXPECT_EQ(cli_chmod(c_, "C:\\d\\a.txt", 0, 0500), 0);
    EXPECT_TRUE(native_writable(a));
    EXPECT_EQ(cli_chmod(c_, "C:\\d\\none.txt", 0200, 0700), -1);
    EXPECT_EQ(plat::last_error(), 2u);

    // stat of a file and a directory; a missing path gives the run-time number.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
    cli_file_status st;
    ASSERT_EQ(cli_stat(c_, "C:\\d\\a.txt", st), 0);
    EXPECT_EQ(st.size, 10u);
    EXPECT_EQ(st.atime, 1000000000u);
    EXPECT_EQ(st.mtime, 1200000000u);
    EXPECT_NE(st.ctime, 0u);
    EXPECT_EQ(st.mode, uint32_t(S_IFREG | 0666));
    ASSERT_EQ(cli_stat(c_, "C:/d", st), 0);
    EXPECT_EQ(st.mode, uint32_t(S_IFDIR | 0777));
    EXPECT_EQ(cli_stat(c_, "C:\\d\\none", st), -1);
    EXPECT_EQ(plat::last_error(), 2u);  // ENOENT

    // mkdir makes the parents; an existing file is taken as done.
    EXPECT_EQ(cli_mkdir(c_, "C:\\m\\n\\o"), 0);
    EXPECT_TRUE(fs::is_directory(agent.native("m/n/o")));
    EXPECT_EQ(cli_mkdir(c_, "C:\\d\\a.txt"), 0);
    EXPECT_TRUE(fs::is_regular_file(a));
    EXPECT_EQ(cli_mkdir(c_, "C:\\d\\a.txt\\sub"), -1);  // a file is in the way
    goodbye();
}

TEST_F(SrvRequests, TempNameDirListPingAndLog) {
    AgentProcess agent;
    const std::string dir = agent.native("big");
    fs::create_directories(dir + "/sub");
    kvetest::write_file(dir + "/a b.txt", "0123456789");
    std::vector<std::string> expected = {".=<DIR>", "..=<DIR>", "a", "b.txt=10"};
    for (int i = 0; i < 300; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "file-with-a-longer-name-%03d.dat", i);
        kvetest::write_file(dir + "/" + name, std::string(std::size_t(i), 'x'));
        expected.push_back(std::string(name) + "=" + std::to_string(i));
    }
    expected.push_back("sub=<DIR>");
    start(agent);

    // Temporary names: <TEMP>/ft and six characters, never made, never alike.
    std::string t1, t2;
    ASSERT_EQ(cli_temp_name(c_, t1, 0), 0);
    ASSERT_EQ(cli_temp_name(c_, t2, 0), 0);
    ASSERT_EQ(t1.size(), std::string("C:\\TEMP/ft").size() + 6) << t1;
    EXPECT_EQ(t1.substr(0, 10), "C:\\TEMP/ft");
    EXPECT_NE(t1, t2);
    EXPECT_FALSE(fs::exists(agent.native("TEMP/" + t1.substr(8))));

    // A listing larger than one block, names with blanks split at them.
    strvec got;
    ASSERT_EQ(cli_dir_list(c_, "C:\\big", got), 0);
    EXPECT_EQ(got, expected);
    strvec none;
    EXPECT_EQ(cli_dir_list(c_, "C:\\nothing", none), -1);
    EXPECT_EQ(plat::last_error(), 2u);
    EXPECT_TRUE(none.empty());

    // Ping: everything comes back as sent.
    int32_t value = 0;
    EXPECT_EQ(cli_ping(c_, "hello", value), 0);
    EXPECT_EQ(value, 0);

    const char* firsts[] = {"first-note", "second-note", nullptr};
    int32_t errors[2] = {-1, -1};
    EXPECT_EQ(cli_log_message(c_, "from-the-server", firsts, errors), 2);
    EXPECT_EQ(errors[0], 0);
    EXPECT_EQ(errors[1], 0);
    EXPECT_TRUE(agent.wait_output("second-note"));
    EXPECT_TRUE(agent.wait_output("from-the-server", 30, 2));
    goodbye();
}

TEST_F(SrvRequests, MachineAndObjectIdentifiers) {
    AgentProcess agent;
    start(agent);
    const std::string id_file = agent.native("kveid.tag");
    const std::string good = kvetest::read_file(id_file).substr(0, 28);
    ASSERT_EQ(good.size(), 28u);

    std::string id;
    EXPECT_EQ(cli_get_machine_id(c_, id), 0);
    EXPECT_EQ(id, good);
    kvetest::write_file(id_file, "ABCDEFGHIJKLMNOPQRST00000000\n[Thu Jan  1 00:00:00 1970]");
    EXPECT_EQ(cli_get_machine_id(c_, id), 0);
    EXPECT_EQ(id, "<corrupt machine ID>");
    fs::remove(id_file);
    EXPECT_EQ(cli_get_machine_id(c_, id), 0);
    EXPECT_EQ(id, "<unknown>");

    const std::string cfg = agent.native("etc/kveagent.cfg");
    EXPECT_EQ(cli_set_client_object_id(c_, "OID-17"), 0);
    std::string text = kvetest::read_file(cfg);
    EXPECT_NE(text.find("NTClientObjectID=OID-17"), std::string::npos) << text;
    EXPECT_NE(text.find("\nClientObjectID=OID-17"), std::string::npos) << text;

    // 99 characters are kept; 100 are refused before anything is written.
    const std::string longest(99, 'q');
    EXPECT_EQ(cli_set_client_object_id(c_, longest), 0);
    EXPECT_NE(kvetest::read_file(cfg).find("ClientObjectID=" + longest + "\n"), std::string::npos);
    const std::string before = kvetest::read_file(cfg);
    EXPECT_EQ(cli_set_client_object_id(c_, std::string(100, 'z')), -1);
    EXPECT_EQ(plat::last_error(), uint32_t(-1));
    EXPECT_EQ(kvetest::read_file(cfg), before);
    // What the file would not read back as sent is refused before anything
    // is written, so that ok 0 always means nothing changed: a line end
    // (which would add lines of the peer's choosing), a reference to another
    // key, white space at the end that a load strips. Everything else is
    // written and answered with ok 1, a leading blank or a lone '}' too.
    const struct {
        std::string id;
        bool taken;
    } ids[] = {
        {"OID\nAllowedPeer00=10.9.9.9", false}, {"OID\r[AGENT]\rMachineID=X", false}, {"{ClientName}", false},
        {"OID\t", false}, {"OID ", false}, {"OID\v", false}, {"OID\f", false},
        {" OID", true}, {"OID}", true}, {"\tO I D", true},
    };
    for (const auto& k : ids) {
        const std::string was = kvetest::read_file(cfg);
        EXPECT_EQ(cli_set_client_object_id(c_, k.id), k.taken ? 0 : -1) << k.id;
        if (!k.taken) {
            EXPECT_EQ(kvetest::read_file(cfg), was) << k.id;
            continue;
        }
        // Read back as the agent's next start reads it.
        IniFile* file = ini_parse("kveagent.cfg", kvetest::read_file(cfg));
        ASSERT_NE(file, nullptr);
        for (const char* key : {"NTClientObjectID", "ClientObjectID"}) {
            std::string read;
            EXPECT_EQ(ini_get_string(file, "TCPIPAGENT", key, read), 1) << key;
            EXPECT_EQ(read, k.id) << key;
        }
        file->flags &= ~INI_DIRTY;
        ini_free(file);
    }
    const std::string before_unwritable = kvetest::read_file(cfg);
    // A configuration file that cannot be written: refused, nothing changes.
    ::chmod(cfg.c_str(), 0444);
    EXPECT_EQ(cli_set_client_object_id(c_, "OID-18"), -1);
    EXPECT_EQ(kvetest::read_file(cfg), before_unwritable);
    ::chmod(cfg.c_str(), 0644);
    goodbye();
}

// The agent's own writes of its configuration file (here request 36, which
// rewrites it each time) and a package script's cfgpatch at once: each
// holds the file's lock from its read to its replacement, so neither ever
// undoes the other's change, and each reports what it did.
TEST_F(SrvRequests, TheAgentsWritesAndAToolsAtOnceLoseNothing) {
    AgentProcess agent;
    start(agent);
    const std::string cfg = agent.native("etc/kveagent.cfg");
    constexpr int kSets = 40;
    std::vector<int> status(kSets, -1);
    std::atomic<bool> tools_done{false};
    std::thread tools([&] {
        for (int i = 0; i < kSets; ++i) {
            status[std::size_t(i)] =
                kvetest::run_program("cfgpatch",
                                     {"-g", "TCPIPAGENT", "-n", "Tool" + std::to_string(i), "-v", std::to_string(i),
                                      "C:\\etc\\kveagent.cfg"},
                                     {{"KVE_DRIVE_C", agent.drive_c()}})
                    .status;
        }
        tools_done = true;
    });
    // Requests all the while the tools run, and a good many in any case.
    int sent = 0;
    for (; sent < 100 || !tools_done; ++sent)
        ASSERT_EQ(cli_set_client_object_id(c_, "OID-" + std::to_string(sent)), 0) << sent;
    tools.join();

    IniFile* file = ini_parse("kveagent.cfg", kvetest::read_file(cfg));
    ASSERT_NE(file, nullptr);
    std::string read;
    EXPECT_EQ(ini_get_string(file, "TCPIPAGENT", "NTClientObjectID", read), 1);
    EXPECT_EQ(read, "OID-" + std::to_string(sent - 1));
    for (int i = 0; i < kSets; ++i) {
        EXPECT_EQ(status[std::size_t(i)], 0) << i;
        EXPECT_EQ(ini_get_string(file, "TCPIPAGENT", "Tool" + std::to_string(i), read), 1) << "lost Tool" << i;
    }
    ini_free(file);
    goodbye();
}

// Another program holds the lock of the agent's file: the agent waits for it
// only briefly at each write, then starts and serves without the key (a
// warning in the log says which and why), and request 36 answers ok 0 with
// nothing written. The start's own keys (the catalogue folder, the machine
// identifier) go in one replacement, so the start waits once, and one
// warning names them both. Once the lock is let go, the next write takes
// effect.
TEST_F(SrvRequests, ALockHeldByAnotherProgramNeverStopsTheAgent) {
    AgentProcess agent;
    agent.keep_config();
    const std::string cfg = agent.native("etc/kveagent.cfg");
    const std::string text = "[TCPIPAGENT]\nDebugMode=0\n";
    kvetest::write_file(cfg, text);
    kvetest::HeldLock held(cfg);
    start(agent);
    EXPECT_TRUE(agent.wait_output("Did not write OperatingMsgCatDir, MachineID into c:\\etc\\kveagent.cfg: another "
                                  "program held the file's lock for 5 seconds"))
        << agent.output();
    EXPECT_EQ(cli_set_client_object_id(c_, "OID-held"), -1);
    EXPECT_EQ(kvetest::read_file(cfg), text);
    held.release();
    EXPECT_EQ(cli_set_client_object_id(c_, "OID-free"), 0);
    EXPECT_NE(kvetest::read_file(cfg).find("NTClientObjectID=OID-free\n"), std::string::npos);
    goodbye();

    // Its whole log, once it has ended: the start waited for the lock once.
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait_exit(), 0);
    const std::string out = agent.output();
    int start_waits = 0;
    for (std::size_t at = out.find("another program held the file's lock"); at != std::string::npos;
         at = out.find("another program held the file's lock", at + 1)) {
        const std::string line = out.substr(out.rfind('\n', at) + 1, at - out.rfind('\n', at));
        start_waits += line.find("OperatingMsgCatDir") != std::string::npos ||
                       line.find("MachineID") != std::string::npos;
    }
    EXPECT_EQ(start_waits, 1) << out;
}

TEST_F(SrvRequests, SystemInformationByHostType) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string host_name = std::string(host).substr(0, 47);
    for (const char* type : {"win32", "dos16"}) {
        AgentProcess agent("", {"-h", type});
        start(agent);
        platform_info info;
        ASSERT_EQ(sock_get_system_info(c_, info), 0) << type;
        EXPECT_EQ(info.host_type, std::string(type) == "win32" ? 4 : 8);
        EXPECT_EQ(info.version_major, 4);
        EXPECT_EQ(info.version_minor, 9);
        EXPECT_EQ(info.base_memory, 640u);
        EXPECT_GT(info.total_physical, 0u);
        EXPECT_EQ(info.host_name_text(), host_name);
        EXPECT_EQ(cli_simple_request(c_, 21), 0);  // still in step after the block
        goodbye();
    }
}

TEST_F(SrvRequests, StopRequests) {
    {
        AgentProcess agent;
        start(agent);
        EXPECT_EQ(cli_simple_request(c_, 13), 0);
        EXPECT_EQ(agent.wait_exit(), 0);
    }
    sock_release(c_);
    c_ = nullptr;
    {
        AgentProcess agent;
        start(agent);
        EXPECT_EQ(cli_simple_request(c_, 33), 0);
        EXPECT_EQ(agent.wait_exit(), 0);
        EXPECT_NE(kvetest::read_file(kvetest::recorder_log()).find("poweroff"), std::string::npos);
    }
}

// ---- raw bytes --------------------------------------------------------------

bool read_raw(int fd, std::vector<uint8_t>& out, std::size_t n) {
    out.assign(n, 0);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return false;
        ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) return false;
        got += std::size_t(r);
    }
    return true;
}

uint32_t be(const std::vector<uint8_t>& b, std::size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}
uint32_t le(const std::vector<uint8_t>& b, std::size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(SrvRequestsRaw, EchoReplyAndSystemInformationBytes) {
    for (const char* type : {"win32", "dos16"}) {
        AgentProcess agent("", {"-h", type});
        ASSERT_TRUE(agent.start());
        AgentPeer p;
        ASSERT_TRUE(p.connect(agent.port()));
        ASSERT_TRUE(p.hello());

        // An echo: the 820 bytes of the request, ok 1, the rest as sent.
        std::vector<uint8_t> req(820, 0);
        put_be32(req, OFF_LENGTH, 820);
        put_be32(req, OFF_CODE, 24);
        put_be32(req, OFF_SIZE, 0x01020304);
        put_be32(req, OFF_MODE, 0x0A0B);
        std::memcpy(req.data() + OFF_PATH, "ping-text", 9);
        std::memcpy(req.data() + OFF_NAME, "name-text", 9);
        ASSERT_TRUE(p.send_raw(req));
        std::vector<uint8_t> b;
        ASSERT_TRUE(read_raw(p.fd(), b, 820));
        std::vector<uint8_t> want = req;
        put_be32(want, OFF_OK, 1);
        EXPECT_EQ(b, want);

        // A reply: 20 bytes {20, 5, ok, 0, error}; a failed remove carries
        // the Win32 reason.
        std::vector<uint8_t> rm(820, 0);
        put_be32(rm, OFF_LENGTH, 820);
        put_be32(rm, OFF_CODE, 3);
        std::memcpy(rm.data() + OFF_PATH, "C:\\no-such-file", 15);
        ASSERT_TRUE(p.send_raw(rm));
        ASSERT_TRUE(read_raw(p.fd(), b, 20));
        EXPECT_EQ(b, (std::vector<uint8_t>{0, 0, 0, 20, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));

        // The system description: 160 bytes, code 10, whatever the request
        // carried; the platform words in network order as far as the host
        // type's form says, the rest as the host holds them.
        std::vector<uint8_t> si(820, 0);
        put_be32(si, OFF_LENGTH, 820);
        put_be32(si, OFF_CODE, 32);
        put_be32(si, OFF_OK, 77);
        ASSERT_TRUE(p.send_raw(si));
        ASSERT_TRUE(read_raw(p.fd(), b, 160));
        EXPECT_EQ(be(b, 0), 160u);
        EXPECT_EQ(be(b, 4), 10u);
        EXPECT_EQ(be(b, 8), 1u);
        EXPECT_EQ(be(b, 12), 0u);
        EXPECT_EQ(be(b, 16), 0u);
        const bool win32 = std::string(type) == "win32";
        EXPECT_EQ(be(b, 20), win32 ? 4u : 8u);
        EXPECT_EQ(be(b, 24), 4u);
        EXPECT_EQ(be(b, 28), 9u);
        EXPECT_EQ(be(b, 36), 640u);  // base memory: converted in both forms
        // The OS major version (message offset 48): converted for WIN32,
        // left in host order by the DOS16 form.
        struct utsname u{};
        ASSERT_EQ(::uname(&u), 0);
        const uint32_t os_major = uint32_t(std::strtoul(u.release, nullptr, 10));
        ASSERT_NE(os_major, 0u);
        EXPECT_EQ(win32 ? be(b, 48) : le(b, 48), os_major);
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        std::string field(reinterpret_cast<const char*>(b.data() + 112), 48);
        ASSERT_NE(field.find('\0'), std::string::npos);  // always ended
        EXPECT_EQ(field.substr(0, field.find('\0')), std::string(host).substr(0, 47));
        p.close();
        agent.kill();
    }
}

}  // namespace
