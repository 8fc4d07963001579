// The default transport module under the layer, on loopback only: a file
// fetched from a web server the test starts, a server and a client both
// through the library, datagrams, select, failures with their error cells,
// and look-ups checked against getent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netlayer_support.h"

// The test's own environment, passed to posix_spawnp so the child sees the same variables.
extern char** environ;

using nltest::NetDrive;

namespace {

// A program in the background whose standard output the test reads; stopped
// when the object goes.
class Background {
public:
    // The pipe is close-on-exec so the child keeps no copy of the read end. adddup2 then makes the
    // write end the child's standard output. If the pipe fails, pid_ and out_ stay -1, and
    // FirstLine waits out its time and returns empty.
    explicit Background(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // On a failed spawn pid_ is reset to -1, so the destructor kills nothing.
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its write end, so a read returns 0 once the child exits instead of
        // waiting for ever.
        close(fds[1]);
        out_ = fds[0];
    }
    // SIGTERM, then waitpid, reaps the child so no zombie outlives the object.
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // The first line of its output, waiting at most timeout_ms.
    std::string FirstLine(int timeout_ms) {
        // Bytes are read one at a time so nothing past the first newline is consumed. The result
        // keeps its newline, or is partial if time runs out, the pipe ends or a read fails.
        std::string line;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char c;
        while (line.find('\n') == std::string::npos) {
            // The remaining time is recomputed before every byte, so the whole line waits at most
            // timeout_ms.
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                               .count());
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0 || read(out_, &c, 1) != 1) break;
            line += c;
        }
        return line;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Runs a command through the shell and returns all of its standard output. The result is empty if
// popen fails, and pclose waits for the command to end.
std::string Output(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// The IPv4 addresses of name as the C library's resolver gives them to a
// program that asks for IPv4 whatever interfaces are up.
std::set<std::string> ResolverIpv4(const char* name) {
    // A std::set because getaddrinfo can list the same address once per socket type. The set also
    // makes the comparison order-free. A failed look-up gives an empty set.
    std::set<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0) return out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.insert(text);
    }
    freeaddrinfo(list);
    return out;
}

// Port 0 lets bind pick a free port, which getsockname then reports.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

sockaddr* Sa(sockaddr_in& a) { return reinterpret_cast<sockaddr*>(&a); }

// zkn_fd_set packs descriptors into 32-bit words. Descriptor 37, for example, sets bit 5 of word
// 1. Descriptors are not range-checked here.
zkn_fd_set Set(std::initializer_list<int> ds) {
    zkn_fd_set s{};
    for (int d : ds) s.fds_bits[d / 32] |= 1u << (d % 32);
    return s;
}
bool IsSet(const zkn_fd_set& s, int d) { return (s.fds_bits[d / 32] >> (d % 32)) & 1u; }

// Every test registers the thread with the network TCPIP: the module found
// by its Windows name beside the library.
class Tcpxport : public testing::Test {
protected:
    // A failed InitSocketLibrary ends the test before its body runs. The ini names the layer and
    // the TCP module by their Windows file names.
    void SetUp() override {
        drive_.Ini("[zkn-transports]\nTCPIP=tcp\n[zkn-default]\ntransport=TCPIP\n[TCPIP-transport]\n"
                   "dllmodule=NETLAYER.DLL\nnetmodule=TCPXPORT.DLL\nnetinterface=DLL\nfamily=AF_INET\n");
        ASSERT_EQ(NL(InitSocketLibrary)(nullptr), 0);
    }
    // Descriptors still open are closed first, because the registration must still exist for
    // closesocket to find them.
    void TearDown() override {
        for (int d : open_) NL(_closesocket)(d, &err_);
        EXPECT_EQ(NL(DeinitSocketLibrary)(), 0);
    }
    // Only successful descriptors are recorded, so TearDown closes exactly those.
    int Socket(int type) {
        int d = NL(_socket)(ZKN_AF_INET, type, 0, &err_);
        EXPECT_GE(d, 0) << err_;
        if (d >= 0) open_.push_back(d);
        return d;
    }
    // Removing d from open_ keeps TearDown from closing it a second time.
    void Close(int d) {
        EXPECT_EQ(NL(_closesocket)(d, &err_), 0);
        std::erase(open_, d);
    }
    // A listening socket on a free loopback port, and that port.
    int Listener(uint16_t& port) {
        // Binding to port 0 and then reading getsockname learns which port the system chose.
        int ls = Socket(ZKN_SOCK_STREAM);
        sockaddr_in a = Loopback(0);
        EXPECT_EQ(NL(_bind)(ls, Sa(a), sizeof a, &err_), 0) << err_;
        EXPECT_EQ(NL(_listen)(ls, 5, &err_), 0) << err_;
        int len = sizeof a;
        EXPECT_EQ(NL(_getsockname)(ls, Sa(a), &len, &err_), 0) << err_;
        port = ntohs(a.sin_port);
        return ls;
    }
    void SendAll(int d, const std::string& data) {
        // send may take fewer bytes than offered, so the loop resumes at the first unsent byte. A
        // failed ASSERT returns from this helper only.
        for (size_t done = 0; done < data.size();) {
            int n = NL(_send)(d, data.data() + done, int(data.size() - done), 0, &err_);
            ASSERT_GT(n, 0) << err_;
            done += size_t(n);
        }
    }
    std::string ReceiveAll(int d) {
        std::string out;
        char buf[65536];
        // Stops on 0 (the peer's end) or on -1. Callers check err_ afterwards to tell the two
        // apart.
        for (int n; (n = NL(_recv)(d, buf, sizeof buf, 0, &err_)) > 0;) out.append(buf, size_t(n));
        return out;
    }
    NetDrive drive_;
    std::vector<int> open_;
    // One error cell shared by every call in a test, read right after the call that set it.
    int err_ = 0;
};

}  // namespace

TEST_F(Tcpxport, FetchesAFileFromAWebServerByteForByte) {
    // A fixed seed of 7 makes the 300000-byte body the same on every run.
    std::string folder = kvetest::make_temp_dir("www");
    std::string body(300000, '\0');
    std::mt19937 rng(7);
    for (char& c : body) c = char(rng());
    kvetest::write_file(folder + "/file.bin", body);
    // Port 0 makes the server pick its own port. -u unbuffers its output, so the line naming the
    // port reaches the pipe at once.
    Background server({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", folder});
    std::string first = server.FirstLine(30000);
    size_t at = first.find(" port ");
    ASSERT_NE(at, std::string::npos) << first;
    // stoi reads the digits after " port " and stops at the first non-digit.
    uint16_t port = uint16_t(std::stoi(first.substr(at + 6)));

    int s = Socket(ZKN_SOCK_STREAM);
    sockaddr_in a = Loopback(port);
    ASSERT_EQ(NL(_connect)(s, Sa(a), sizeof a, &err_), 0) << err_;
    // HTTP/1.0 makes the server close after its reply, which is what ends ReceiveAll.
    SendAll(s, "GET /file.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    std::string reply = ReceiveAll(s);
    EXPECT_EQ(err_, 0);
    size_t head = reply.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK");
    // A plain comparison keeps a mismatch from printing two 300000-byte strings.
    EXPECT_TRUE(reply.substr(head + 4) == body) << "body of " << reply.size() - head - 4 << " bytes differs";
}

TEST_F(Tcpxport, AServerAndAClientBothThroughTheLibrary) {
    uint16_t port;
    int ls = Listener(port);
    int c = Socket(ZKN_SOCK_STREAM);
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(NL(_connect)(c, Sa(to), sizeof to, &err_), 0) << err_;
    sockaddr_in peer{};
    int len = sizeof peer;
    // accept fills peer and sets len to 16, the size of the IPv4 address.
    int a = NL(_accept)(ls, Sa(peer), &len, &err_);
    ASSERT_GE(a, 0) << err_;
    open_.push_back(a);
    EXPECT_EQ(len, 16);

    // Each end names the other.
    sockaddr_in mine{}, theirs{};
    int l1 = sizeof mine, l2 = sizeof theirs;
    ASSERT_EQ(NL(_getsockname)(c, Sa(mine), &l1, &err_), 0);
    ASSERT_EQ(NL(_getpeername)(a, Sa(theirs), &l2, &err_), 0);
    // memcmp covers the whole sockaddr_in, so every byte of the returned addresses must match.
    EXPECT_EQ(memcmp(&mine, &theirs, sizeof mine), 0);
    EXPECT_EQ(memcmp(&mine, &peer, sizeof mine), 0);
    ASSERT_EQ(NL(_getpeername)(c, Sa(theirs), &l2, &err_), 0);
    EXPECT_EQ(ntohs(theirs.sin_port), port);

    SendAll(c, "ping");
    char buf[16];
    ASSERT_EQ(NL(_recv)(a, buf, 4, 0, &err_), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    // Non-blocking: nothing there yet would block.
    EXPECT_EQ(NL(_fcntl)(a, ZKN_F_GETFL, 0, &err_), 0);
    EXPECT_EQ(NL(_fcntl)(a, ZKN_F_SETFL, ZKN_O_NONBLOCK, &err_), 0);
    EXPECT_EQ(NL(_fcntl)(a, ZKN_F_GETFL, 0, &err_), ZKN_O_NONBLOCK);
    // With nothing to read, the non-blocking recv fails with 35 rather than waiting. An unknown
    // command, 99, fails with 22.
    EXPECT_EQ(NL(_recv)(a, buf, sizeof buf, 0, &err_), -1);
    EXPECT_EQ(err_, 35);
    EXPECT_EQ(NL(_fcntl)(a, 99, 0, &err_), -1);
    EXPECT_EQ(err_, 22);
    // Back to blocking, since the later recvs and ReceiveAll rely on waiting for data.
    EXPECT_EQ(NL(_fcntl)(a, ZKN_F_SETFL, 0, &err_), 0);

    SendAll(a, "pong");
    ASSERT_EQ(NL(_recv)(c, buf, 4, 0, &err_), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");

    // The client stops sending: the server reads the end, then may still answer.
    ASSERT_EQ(NL(_shutdown)(c, 1, &err_), 0);
    EXPECT_EQ(NL(_recv)(a, buf, sizeof buf, 0, &err_), 0);
    EXPECT_EQ(NL(_send)(c, "x", 1, 0, &err_), -1);
    EXPECT_EQ(err_, 58);
    SendAll(a, "bye");
    // Closing the server end is what lets ReceiveAll on c see 0 and stop.
    Close(a);
    EXPECT_EQ(ReceiveAll(c), "bye");

    // Options in the layer's numbers.
    int32_t one = 1, value = 0;
    int vlen = sizeof value;
    // Level, option and value use the layer's own constants; getsockopt must report them back the
    // same way.
    EXPECT_EQ(NL(_setsockopt)(c, ZKN_IPPROTO_TCP, ZKN_TCP_NODELAY, reinterpret_cast<char*>(&one), 4, &err_), 0);
    EXPECT_EQ(NL(_getsockopt)(c, ZKN_IPPROTO_TCP, ZKN_TCP_NODELAY, reinterpret_cast<char*>(&value), &vlen, &err_), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(NL(_getsockopt)(c, ZKN_SOL_SOCKET, ZKN_SO_TYPE, reinterpret_cast<char*>(&value), &vlen, &err_), 0);
    EXPECT_EQ(value, ZKN_SOCK_STREAM);
}

TEST_F(Tcpxport, DatagramsArriveWithTheirSource) {
    int u1 = Socket(ZKN_SOCK_DGRAM), u2 = Socket(ZKN_SOCK_DGRAM);
    sockaddr_in a1 = Loopback(0), a2 = Loopback(0);
    ASSERT_EQ(NL(_bind)(u1, Sa(a1), sizeof a1, &err_), 0);
    ASSERT_EQ(NL(_bind)(u2, Sa(a2), sizeof a2, &err_), 0);
    int len = sizeof a1;
    // len is 16 after the first call and serves again for the second.
    ASSERT_EQ(NL(_getsockname)(u1, Sa(a1), &len, &err_), 0);
    ASSERT_EQ(NL(_getsockname)(u2, Sa(a2), &len, &err_), 0);
    ASSERT_EQ(NL(_sendto)(u1, "datagram", 8, 0, Sa(a2), sizeof a2, &err_), 8) << err_;
    char buf[32];
    sockaddr_in from{};
    int fromlen = sizeof from;
    ASSERT_EQ(NL(_recvfrom)(u2, buf, sizeof buf, 0, Sa(from), &fromlen, &err_), 8) << err_;
    EXPECT_EQ(std::string(buf, 8), "datagram");
    EXPECT_EQ(fromlen, 16);
    // The source recvfrom reports equals u1's bound address, byte for byte.
    EXPECT_EQ(memcmp(&from, &a1, sizeof from), 0);
}

TEST_F(Tcpxport, SelectTellsReadyFromIdle) {
    uint16_t port;
    int ls = Listener(port);
    int c = Socket(ZKN_SOCK_STREAM);
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(NL(_connect)(c, Sa(to), sizeof to, &err_), 0);
    // The pending connection makes the listener readable.
    zkn_fd_set r = Set({ls}), w, e;
    zkn_timeval t{5, 0};
    // A 5-second limit, which the already pending connection ends at once.
    EXPECT_EQ(NL(_select)(ls + 1, &r, nullptr, nullptr, &t, &err_), 1);
    EXPECT_TRUE(IsSet(r, ls));
    int a = NL(_accept)(ls, nullptr, nullptr, &err_);
    ASSERT_GE(a, 0);
    open_.push_back(a);
    int nfds = std::max(a, c) + 1;

    // Idle: a poll finds nothing to read, but room to write.
    r = Set({a, c});
    w = Set({a});
    e = Set({a});
    // With no timeout, select returns as soon as any set is ready. a is writable at once, so the
    // count is 1 and only that bit stays set.
    EXPECT_EQ(NL(_select)(nfds, &r, &w, &e, nullptr, &err_), 1);
    EXPECT_FALSE(IsSet(r, a));
    EXPECT_FALSE(IsSet(r, c));
    EXPECT_TRUE(IsSet(w, a));
    EXPECT_FALSE(IsSet(e, a));

    SendAll(c, "x");
    r = Set({a, c});
    // t is set again before each wait, as a select may leave the timeval it was given changed.
    t = {5, 0};
    EXPECT_EQ(NL(_select)(nfds, &r, nullptr, nullptr, &t, &err_), 1);
    EXPECT_TRUE(IsSet(r, a));
    EXPECT_FALSE(IsSet(r, c));

    // A short wait on an idle socket comes back empty after its time.
    char buf[4];
    ASSERT_EQ(NL(_recv)(a, buf, 1, 0, &err_), 1);
    r = Set({a});
    // 20000 microseconds is 20 ms. The check allows 19 ms for clock granularity.
    t = {0, 20000};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NL(_select)(nfds, &r, nullptr, nullptr, &t, &err_), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
    EXPECT_FALSE(IsSet(r, a));
}

TEST_F(Tcpxport, ARefusedConnectionAndAResetPeerGiveTheirErrorCells) {
    // A port bound but not listening refuses.
    int holder = Socket(ZKN_SOCK_STREAM);
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(NL(_bind)(holder, Sa(a), sizeof a, &err_), 0);
    int len = sizeof a;
    ASSERT_EQ(NL(_getsockname)(holder, Sa(a), &len, &err_), 0);
    int c = Socket(ZKN_SOCK_STREAM);
    EXPECT_EQ(NL(_connect)(c, Sa(a), sizeof a, &err_), -1);
    EXPECT_EQ(err_, 61);

    uint16_t port;
    int ls = Listener(port);
    int c2 = Socket(ZKN_SOCK_STREAM);
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(NL(_connect)(c2, Sa(to), sizeof to, &err_), 0);
    int s = NL(_accept)(ls, nullptr, nullptr, &err_);
    ASSERT_GE(s, 0);
    open_.push_back(s);
    // Linger on with no time: closing resets the connection.
    uint16_t linger[2] = {1, 0};
    ASSERT_EQ(NL(_setsockopt)(s, ZKN_SOL_SOCKET, ZKN_SO_LINGER, reinterpret_cast<char*>(linger), 4, &err_), 0);
    Close(s);
    char buf[8];
    EXPECT_EQ(NL(_recv)(c2, buf, sizeof buf, 0, &err_), -1);
    EXPECT_EQ(err_, 54);
}

TEST_F(Tcpxport, LookupsAgreeWithGetent) {
    // Hosts: the IPv4 addresses the resolver gives for localhost. getent's
    // ahostsv4 asks with AI_ADDRCONFIG, which answers nothing where loopback
    // is the only interface up (a build without a network): the expectation
    // is the resolver's own answer without that flag, and getent's must agree
    // with it wherever getent answers.
    std::set<std::string> expected = ResolverIpv4("localhost");
    ASSERT_FALSE(expected.empty());
    std::set<std::string> from_getent;
    std::istringstream hosts(Output("getent ahostsv4 localhost"));
    // getent lines begin with the address, so only the first word is kept.
    for (std::string line; std::getline(hosts, line);) from_getent.insert(line.substr(0, line.find(' ')));
    if (!from_getent.empty()) {
        EXPECT_EQ(from_getent, expected);
    }
    zkn_hostent* h = NL(_gethostbyname)("localhost", &err_);
    ASSERT_NE(h, nullptr) << err_;
    EXPECT_EQ(h->h_addrtype, ZKN_AF_INET);
    EXPECT_EQ(h->h_length, 4);
    std::set<std::string> got;
    // h_addr_list ends with a null pointer, and each entry holds h_length (4) bytes.
    for (int i = 0; h->h_addr_list[i]; ++i) {
        in_addr in;
        memcpy(&in, h->h_addr_list[i], 4);
        got.insert(inet_ntoa(in));
    }
    EXPECT_EQ(got, expected);
    h = NL(_pgethostbyname)("127.0.0.1", &err_);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(memcmp(h->h_addr_list[0], "\x7f\0\0\x01", 4), 0);
    EXPECT_EQ(NL(_gethostbyname)("no-such-host.invalid", &err_), nullptr);
    // Host not found; where no name server can be reached the resolver can
    // only say "try again", and so does the module.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* none = nullptr;
    const int verdict = getaddrinfo("no-such-host.invalid", nullptr, &hints, &none);
    if (verdict == 0) freeaddrinfo(none);
    // 1002 when the resolver says to try again, otherwise 1001. The module must give the same
    // verdict the C library gives.
    EXPECT_EQ(err_, verdict == EAI_AGAIN ? 1002 : 1001) << gai_strerror(verdict);

    // The reverse look-up of 127.0.0.1 is the name getent gives it.
    std::string reverse = Output("getent hosts 127.0.0.1");
    std::istringstream words(reverse);
    std::string address, name;
    // getent prints the address and then the official name, which gethostbyaddr must match.
    words >> address >> name;
    h = NL(_gethostbyaddr)("\x7f\0\0\x01", 4, ZKN_AF_INET, &err_);
    ASSERT_NE(h, nullptr) << err_;
    EXPECT_EQ(std::string(h->h_name), name);

    // Services: "http 80/tcp www".
    std::istringstream service(Output("getent services http"));
    std::string sname, portProto;
    service >> sname >> portProto;
    zkn_servent* sv = NL(_getservbyname)("http", "tcp", &err_);
    ASSERT_NE(sv, nullptr) << err_;
    EXPECT_EQ(std::string(sv->s_name), sname);
    // The port is in network order and is rebuilt into getent's "80/tcp" form for comparison.
    EXPECT_EQ(std::to_string(ntohs(sv->s_port)) + "/" + sv->s_proto, portProto);
    // getservbyport takes the port in network order, hence htons.
    sv = NL(_getservbyport)(htons(uint16_t(std::stoi(portProto))), "tcp", &err_);
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(std::string(sv->s_name), sname);
    EXPECT_EQ(NL(_getservbyname)("no-such-service", "tcp", &err_), nullptr);
    EXPECT_EQ(err_, 1004);

    // Protocols: "tcp 6 TCP".
    std::istringstream protocol(Output("getent protocols tcp"));
    std::string pname, alias;
    int number = -1;
    // getent's columns are name, number and first alias.
    protocol >> pname >> number >> alias;
    zkn_protoent* p = NL(_getprotobyname)("tcp", &err_);
    ASSERT_NE(p, nullptr) << err_;
    EXPECT_EQ(std::string(p->p_name), pname);
    EXPECT_EQ(p->p_proto, number);
    ASSERT_NE(p->p_aliases[0], nullptr);
    EXPECT_EQ(std::string(p->p_aliases[0]), alias);
    p = NL(_getprotobynumber)(number, &err_);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p->p_name), pname);

    char hostname[256] = {}, mine[256] = {};
    ASSERT_EQ(NL(_gethostname)(hostname, sizeof hostname, &err_), 0);
    // One byte short of the buffer, so mine always ends in a zero.
    gethostname(mine, sizeof mine - 1);
    EXPECT_STREQ(hostname, mine);

    // The module's version was recorded for its network.
    char version[8] = {};
    int len = sizeof version;
    // Operation 2 writes the module's version string into the given buffer.
    EXPECT_EQ(NL(_ZKNCall)(2, 0, 0, version, &len, ""), 0);
    EXPECT_STREQ(version, "1.0.0");
    // Registering writes the version back to the network's section of the ini, right after family.
    EXPECT_NE(drive_.IniText().find("[TCPIP-transport]\ndllmodule=NETLAYER.DLL\nnetmodule=TCPXPORT.DLL\n"
                                    "netinterface=DLL\nfamily=AF_INET\nversion=1.0.0\n"),
              std::string::npos)
        << drive_.IniText();
}

// err_ is set to 12345 before each call. An entry with err 0 must succeed and leaves err_
// unchecked; any other entry must fail with exactly that cell.
TEST_F(Tcpxport, HostileArgumentsGetErrorCells) {
    std::string huge(65536, 'a');
    char addr[4] = {127, 0, 0, 1};
    struct {
        const char* name;
        std::function<bool()> call;  // true when it failed
        int err;
    } lookups[] = {
        {"gethostbyname NULL", [&] { return !NL(_gethostbyname)(nullptr, &err_); }, 14},
        {"gethostbyname 64 KiB", [&] { return !NL(_gethostbyname)(huge.c_str(), &err_); }, 1001},
        {"pgethostbyname NULL", [&] { return !NL(_pgethostbyname)(nullptr, &err_); }, 22},
        {"pgethostbyname 64 KiB", [&] { return !NL(_pgethostbyname)(huge.c_str(), &err_); }, 1001},
        {"gethostbyaddr NULL", [&] { return !NL(_gethostbyaddr)(nullptr, 4, 2, &err_); }, 22},
        {"gethostbyaddr len -1", [&] { return !NL(_gethostbyaddr)(addr, -1, 2, &err_); }, 22},
        {"gethostbyaddr len 0", [&] { return !NL(_gethostbyaddr)(addr, 0, 2, &err_); }, 14},
        {"gethostbyaddr type 12", [&] { return !NL(_gethostbyaddr)(addr, 4, 12, &err_); }, 47},
        {"gethostbyaddr len 1000", [&] { return !NL(_gethostbyaddr)(addr, 1000, 2, &err_); }, 0},
        {"getprotobyname NULL", [&] { return !NL(_getprotobyname)(nullptr, &err_); }, 14},
        {"getprotobyname 64 KiB", [&] { return !NL(_getprotobyname)(huge.c_str(), &err_); }, 1004},
        {"getprotobynumber -1", [&] { return !NL(_getprotobynumber)(-1, &err_); }, 1004},
        {"getservbyname NULL", [&] { return !NL(_getservbyname)(nullptr, "tcp", &err_); }, 14},
        {"getservbyname 64 KiB proto", [&] { return !NL(_getservbyname)("http", huge.c_str(), &err_); }, 1004},
        {"getservbyport any protocol", [&] { return !NL(_getservbyport)(htons(80), nullptr, &err_); }, 0},
        {"gethostname len 0", [&] { char b[4]; return NL(_gethostname)(b, 0, &err_) != 0; }, 14},
        {"gethostname len -1", [&] { char b[4]; return NL(_gethostname)(b, -1, &err_) != 0; }, 22},
        {"gethostname NULL", [&] { return NL(_gethostname)(nullptr, 64, &err_) != 0; }, 14},
    };
    for (auto& l : lookups) {
        err_ = 12345;
        bool failed = l.call();
        EXPECT_EQ(failed, l.err != 0) << l.name;
        if (l.err) {
            EXPECT_EQ(err_, l.err) << l.name;
        }
    }
    // Every operation but 2 fails, including 0, 1 and 3, and leaves the output buffer as it was.
    for (int op : {-1, 0, 1, 3, 1000}) {
        char out[8] = "xxxxxxx";
        int len = sizeof out;
        EXPECT_EQ(NL(_ZKNCall)(op, 0, 0, out, &len, nullptr), -1) << op;
        EXPECT_STREQ(out, "xxxxxxx");
    }

    // s is a stream socket never bound or connected, and u a datagram socket. Each call below
    // fails against that state or against its own arguments.
    int s = Socket(ZKN_SOCK_STREAM), u = Socket(ZKN_SOCK_DGRAM);
    sockaddr_in a = Loopback(0);
    char buf[8];
    int32_t v = 1;
    // Two bytes, too short for an int option, which is why getsockopt short fails with 14.
    int vlen = 2;
    struct {
        const char* name;
        std::function<int()> call;
        int err;
    } calls[] = {
        {"bind short", [&] { return NL(_bind)(s, Sa(a), 8, &err_); }, 14},
        {"bind negative", [&] { return NL(_bind)(s, Sa(a), -1, &err_); }, 22},
        {"bind no address", [&] { return NL(_bind)(s, nullptr, 0, &err_); }, 47},
        {"recv negative", [&] { return NL(_recv)(s, buf, -1, 0, &err_); }, 22},
        {"recv no buffer", [&] { return NL(_recv)(s, nullptr, 8, 0, &err_); }, 14},
        {"recv unknown flag", [&] { return NL(_recv)(s, buf, 8, 0x100, &err_); }, 45},
        {"send negative", [&] { return NL(_send)(s, buf, -5, 0, &err_); }, 22},
        {"send not connected", [&] { return NL(_send)(s, buf, 1, 0, &err_); }, 57},
        {"sendto short address", [&] { return NL(_sendto)(u, buf, 1, 0, Sa(a), 4, &err_); }, 14},
        {"recvfrom short source", [&] { int l = 4; return NL(_recvfrom)(u, buf, 8, 0, Sa(a), &l, &err_); }, 14},
        {"setsockopt negative", [&] { return NL(_setsockopt)(s, ZKN_SOL_SOCKET, ZKN_SO_REUSEADDR, (char*)&v, -4, &err_); }, 22},
        {"setsockopt short", [&] { return NL(_setsockopt)(s, ZKN_SOL_SOCKET, ZKN_SO_REUSEADDR, (char*)&v, 2, &err_); }, 14},
        {"setsockopt unknown", [&] { return NL(_setsockopt)(s, ZKN_SOL_SOCKET, 0x4242, (char*)&v, 4, &err_); }, 42},
        {"getsockopt short", [&] { return NL(_getsockopt)(s, ZKN_SOL_SOCKET, ZKN_SO_TYPE, (char*)&v, &vlen, &err_); }, 14},
        {"shutdown how 7", [&] { return NL(_shutdown)(s, 7, &err_); }, 22},
        {"accept not listening", [&] { return NL(_accept)(s, nullptr, nullptr, &err_); }, 22},
        {"getpeername not connected", [&] { int l = 16; return NL(_getpeername)(s, Sa(a), &l, &err_); }, 57},
        {"select nfds 300", [&] { return NL(_select)(300, nullptr, nullptr, nullptr, nullptr, &err_); }, 22},
        {"socket family 12", [&] { return NL(_socket)(12, 1, 0, &err_); }, 47},
        {"socket type 9", [&] { return NL(_socket)(2, 9, 0, &err_); }, 44},
    };
    for (auto& c : calls) {
        // Every call must return -1 with its own error cell, and the stale 12345 makes an
        // untouched cell show up.
        err_ = 12345;
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(err_, c.err) << c.name;
    }
}
