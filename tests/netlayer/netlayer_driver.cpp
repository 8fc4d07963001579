// Runs the socket layer in a fresh process: loads libnetlayer.so (argv[1])
// with dlopen and carries out the commands read from standard input, one per
// line, printing one result line per command (and detail lines indented).
// A command prefixed "@name " runs on the worker thread of that name (made at
// first use); the main thread waits for it, so the output order is fixed.
//
// Tokens: NULL stands for a null pointer, "" for an empty text; <hex> is a
// run of hexadecimal byte pairs.
#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netlayer.h"

namespace {

// Handle of the library under test, opened once in main and used by every Export lookup.
void* g_lib = nullptr;

// Looks the name up in the loaded library and casts it to the declared function type. A missing
// name ends the process with status 3, so a test sees a failure instead of a call through null.
template <class F>
F* Export(const char* name) {
    void* p = dlsym(g_lib, name);
    if (!p) {
        fprintf(stderr, "driver: no export %s\n", name);
        exit(3);
    }
    return reinterpret_cast<F*>(p);
}
// decltype of the declaration in netlayer.h supplies the type, so each call is checked against its
// prototype. The lookup runs again at every use.
#define CALL(name) Export<decltype(name)>(#name)

using Args = std::vector<std::string>;

// The returned pointer points into s, so it is valid only while that token string lives. "\"\"" is
// the two-character token made of a pair of quotes.
const char* Text(const std::string& s) { return s == "NULL" ? nullptr : s == "\"\"" ? "" : s.c_str(); }
// Base 0 reads 0x-prefixed tokens as hex and a leading 0 as octal. The 64-bit value is then cut to
// int, so 2147483647 passes through whole.
int Int(const std::string& s) { return int(std::stoll(s, nullptr, 0)); }

// Two upper-case digits per byte, in memory order.
std::string Hex(const void* data, int len) {
    std::string out;
    char b[3];
    for (int i = 0; i < len; ++i) {
        snprintf(b, sizeof b, "%02X", static_cast<const unsigned char*>(data)[i]);
        out += b;
    }
    return out;
}

// A descriptor set from "3,5", "-" (empty) or NULL.
zkn_fd_set* Set(const std::string& text, zkn_fd_set& set) {
    // A NULL text gives a null set. Otherwise the set is cleared first and each listed descriptor
    // sets one bit, 32 per word of fds_bits: descriptor 35 sets bit 3 of word 1.
    if (text == "NULL") return nullptr;
    set = zkn_fd_set{};
    std::istringstream in(text == "-" ? "" : text);
    for (std::string d; std::getline(in, d, ',');) {
        int i = std::stoi(d);
        set.fds_bits[i / 32] |= 1u << (i % 32);
    }
    return &set;
}

std::string List(const zkn_fd_set* set) {
    if (!set) return "NULL";
    std::string out;
    // Checks descriptors 0 to 255 and gives "-" for an empty set, the same token Set reads.
    for (int i = 0; i < 256; ++i)
        if ((set->fds_bits[i / 32] >> (i % 32)) & 1u) out += (out.empty() ? "" : ",") + std::to_string(i);
    return out.empty() ? "-" : out;
}

// Prints the name, or "(null)", followed by each address in hex, h_length bytes each.
std::string Host(const zkn_hostent* h) {
    if (!h) return "NULL";
    std::string out = h->h_name ? h->h_name : "(null)";
    for (int i = 0; h->h_addr_list && h->h_addr_list[i]; ++i) out += " " + Hex(h->h_addr_list[i], h->h_length);
    return out;
}

std::string Bytes(const std::string& hex) {
    std::string out;
    // Reads the digits two at a time and drops a trailing lone digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The fixture module at this native path, if loaded: its recorded calls.
std::string ModuleCalls(const std::string& path) {
    // RTLD_NOLOAD only finds a library already in the process, so asking never loads the fixture.
    // dlclose drops the reference this dlopen added.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return "unloaded\n";
    auto calls = reinterpret_cast<const char* (*)()>(dlsym(h, "fixture_calls"));
    std::string text = calls ? calls() : "no fixture_calls\n";
    dlclose(h);
    return text;
}

// g_enumStop is the number of the callback that answers 0. At 0 it is never reached, since the
// count starts at 1.
int g_enumStop = 0, g_enumCalls = 0;
// Prints one line per entry: key, description, family, mapping flag, module, private text and
// type, separated by |.
int EnumCallback(const NetData* data, const char* description, int family, int mappingPresent) {
    ++g_enumCalls;
    printf("  %s|%s|%d|%d|%s|%s|%d\n", data->netKey, description, family, mappingPresent, data->netmodule,
           data->private_, data->type);
    return g_enumCalls == g_enumStop ? 0 : 1;
}

// Splits the line on blanks and dispatches on the first token. Arguments the layer should fill
// start with a known fill, so anything left unwritten shows in the printed result.
void Run(const std::string& line) {
    std::istringstream in(line);
    Args a;
    for (std::string t; in >> t;) a.push_back(t);
    if (a.empty()) return;
    const std::string& c = a[0];
    // Skips each token by finding a non-blank and then the next blank, so trace and inetaddr texts
    // keep their inner blanks. With too few tokens it gives an empty text.
    auto rest = [&](size_t from) -> std::string {
        // The text after the first `from` tokens, as written.
        size_t pos = 0;
        for (size_t i = 0; i < from; ++i) {
            pos = line.find_first_not_of(" \t", pos);
            pos = line.find_first_of(" \t", pos);
        }
        pos = line.find_first_not_of(" \t", pos == std::string::npos ? line.size() : pos);
        return pos == std::string::npos ? std::string() : line.substr(pos);
    };
    if (c == "init") {
        // Without a key, InitSocketLibrary gets a null pointer.
        printf("init = %d\n", CALL(InitSocketLibrary)(a.size() > 1 ? Text(a[1]) : nullptr));
    } else if (c == "deinit") {
        printf("deinit = %d\n", CALL(DeinitSocketLibrary)());
    } else if (c == "xport") {
        printf("xport = %d\n", CALL(SetDefaultXport)(Text(a[1]), Int(a[2])));
    } else if (c == "who") {
        // The private text of the current network's module (fixture operation 99).
        char out[80] = {};
        int len = sizeof out;
        // The zeroed 80-byte buffer keeps the text terminated when the module writes less than
        // that.
        int r = CALL(_ZKNCall)(99, 0, 0, out, &len, "");
        printf("who = %d %s\n", r, out);
    } else if (c == "zkncall") {
        unsigned char out[8];
        // The 0xAA fill shows which of the first five bytes the call wrote. len starts at 8 unless
        // a third token gives it, and the value printed is what the call left there.
        memset(out, 0xAA, sizeof out);
        int len = a.size() > 2 ? Int(a[2]) : 8;
        int r = CALL(_ZKNCall)(Int(a[1]), 0, 0, out, &len, "");
        printf("zkncall = %d len=%d out=%02X%02X%02X%02X%02X\n", r, len, out[0], out[1], out[2], out[3], out[4]);
    } else if (c == "nets") {
        if (a.size() > 1 && a[1] == "NULL") {
            printf("nets = %d\n", CALL(EnumZKNNets)(nullptr));
            return;
        }
        // Holds one entry more than ZKN_MAX_NETS, all filled with 0x5A. Entries from n on must
        // come back zero, and the extra entry's first byte must keep 0x5A.
        NetEntry entries[ZKN_MAX_NETS + 1];
        memset(entries, 0x5A, sizeof entries);
        int n = CALL(EnumZKNNets)(entries);
        printf("nets = %d\n", n);
        for (int i = 0; i < n && i < ZKN_MAX_NETS; ++i) printf("  %s|%s\n", entries[i].netKey, entries[i].description);
        bool zero = true;
        // A negative n makes the zero check start at entry 0.
        for (int i = n < 0 ? 0 : n; i < ZKN_MAX_NETS; ++i)
            for (char ch : std::string(reinterpret_cast<char*>(&entries[i]), sizeof(NetEntry))) zero = zero && ch == 0;
        bool beyond = reinterpret_cast<unsigned char*>(&entries[ZKN_MAX_NETS])[0] == 0x5A;
        printf("  rest %s, beyond %s\n", zero ? "zeroed" : "dirty", beyond ? "untouched" : "written");
    } else if (c == "enum") {
        g_enumCalls = 0;
        g_enumStop = a.size() > 2 ? Int(a[2]) : 0;
        // A fourth token NULL passes no callback at all.
        int r = CALL(EnumTransports)(a.size() > 3 && a[3] == "NULL" ? nullptr : EnumCallback, Int(a[1]));
        printf("enum = %d\n", r);
    } else if (c == "trace") {
        // The text is everything after the third token, blanks included, not just one token.
        CALL(ZKNTrace)(Int(a[1]), Int(a[2]), a.size() > 3 ? Text(rest(3)) : nullptr);
        printf("trace\n");
    } else if (c == "longhex") {
        // Read as 64 bits and cut to int32_t, so values above INT32_MAX such as 0xFFFFFFFF can be
        // given.
        CALL(ZKNTraceLongHex)(Int(a[1]), int32_t(std::stoll(a[2], nullptr, 0)));
        printf("longhex\n");
    } else if (c == "strhex") {
        std::string data = a[2] == "NULL" ? std::string() : Bytes(a[2]);
        // The length defaults to the number of bytes given, but a fourth token can claim a
        // different one.
        CALL(ZKNTraceStringHex)(Int(a[1]), a[2] == "NULL" ? nullptr : data.data(),
                                a.size() > 3 ? Int(a[3]) : int(data.size()));
        printf("strhex\n");
    } else if (c == "ipaddr") {
        std::string data = a[2] == "NULL" ? std::string() : Bytes(a[2]);
        data.resize(data.size() + 64, '\0');  // room beyond what len says may be read
        CALL(ZKNTraceIPAddr)(Int(a[1]), a[2] == "NULL" ? nullptr : reinterpret_cast<const sockaddr*>(data.data()),
                             Int(a[3]));
        printf("ipaddr\n");
    } else if (c == "exit") {
        CALL(ZKNTraceExit)(Int(a[1]), Int(a[2]), Int(a[3]));
        printf("exit\n");
    } else if (c == "race") {
        // Two threads trace distinct lines at once.
        int n = Int(a[1]);
        // Each writer traces n lines tagged "first-i" or "second-i" under key 21. Both run at once
        // and are joined before the result line.
        auto writer = [n](const char* tag) {
            auto trace = CALL(ZKNTrace);
            for (int i = 0; i < n; ++i) trace(21, 0, (std::string(tag) + "-" + std::to_string(i)).c_str());
        };
        std::thread t1(writer, "first"), t2(writer, "second");
        t1.join();
        t2.join();
        printf("race\n");
    } else if (c == "socket" || c == "sockets") {
        // "sockets n f t p" opens n sockets and shows the descriptors made.
        int n = c == "sockets" ? Int(a[1]) : 1;
        size_t at = c == "sockets" ? 2 : 1;
        std::string made;
        // Each command starts err at 12345, so a value the layer never wrote shows as 12345.
        int r = 0, err = 12345;
        for (int i = 0; i < n; ++i) {
            r = CALL(_socket)(Int(a[at]), Int(a[at + 1]), Int(a[at + 2]), &err);
            if (c == "sockets" && i > 0 && i < n - 1) continue;
            made += (made.empty() ? "" : i == n - 1 && n > 2 ? " .. " : " ") + std::to_string(r);
        }
        printf("%s = %s err=%d\n", c.c_str(), made.c_str(), err);
    } else if (c == "close" || c == "listen" || c == "shutdown" || c == "fcntl") {
        int err = 12345, r;
        if (c == "close") r = CALL(_closesocket)(Int(a[1]), &err);
        else if (c == "listen") r = CALL(_listen)(Int(a[1]), Int(a[2]), &err);
        else if (c == "shutdown") r = CALL(_shutdown)(Int(a[1]), Int(a[2]), &err);
        else r = CALL(_fcntl)(Int(a[1]), Int(a[2]), Int(a[3]), &err);
        printf("%s = %d err=%d\n", c.c_str(), r, err);
    } else if (c == "bind" || c == "connect") {
        std::string addr = a[2] == "NULL" ? std::string() : Bytes(a[2]);
        addr.resize(addr.size() + 64, '\0');  // room beyond what len says may be read
        int err = 12345;
        auto p = a[2] == "NULL" ? nullptr : reinterpret_cast<const sockaddr*>(addr.data());
        int r = c == "bind" ? CALL(_bind)(Int(a[1]), p, Int(a[3]), &err) : CALL(_connect)(Int(a[1]), p, Int(a[3]), &err);
        printf("%s = %d err=%d\n", c.c_str(), r, err);
    } else if (c == "accept" || c == "getsockname" || c == "getpeername") {
        char addr[64];
        memset(addr, 0xAA, sizeof addr);
        // A NULL third token passes no length pointer and prints len 0. addr starts filled with
        // 0xAA, and its first 20 bytes are printed to show how far the call wrote.
        int len = a.size() > 2 && a[2] != "NULL" ? Int(a[2]) : 0, err = 12345;
        int* plen = a.size() > 2 && a[2] != "NULL" ? &len : nullptr;
        auto p = reinterpret_cast<sockaddr*>(addr);
        int r = c == "accept"        ? CALL(_accept)(Int(a[1]), p, plen, &err)
                : c == "getsockname" ? CALL(_getsockname)(Int(a[1]), p, plen, &err)
                                     : CALL(_getpeername)(Int(a[1]), p, plen, &err);
        printf("%s = %d err=%d len=%d addr=%s\n", c.c_str(), r, err, len, Hex(addr, 20).c_str());
    } else if (c == "send" || c == "recv") {
        // The buffer holds the bytes 0, 1, 2 and so on, and is sized to zero for a negative token.
        // The length passed is the token as given.
        std::string data(size_t(std::max(Int(a[2]), 0)), '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = char(i);
        int err = 12345;
        int r = c == "send" ? CALL(_send)(Int(a[1]), data.data(), Int(a[2]), 0, &err)
                            : CALL(_recv)(Int(a[1]), data.data(), Int(a[2]), 0, &err);
        printf("%s = %d err=%d\n", c.c_str(), r, err);
    } else if (c == "recvfrom") {
        char buf[64], from[64];
        memset(from, 0xAA, sizeof from);
        // fromlen prints what the call left. from starts as 0xAA and 32 of its bytes are printed.
        int fromlen = a[3] == "NULL" ? 0 : Int(a[3]), err = 12345;
        int r = CALL(_recvfrom)(Int(a[1]), buf, Int(a[2]), 0, reinterpret_cast<sockaddr*>(from),
                                a[3] == "NULL" ? nullptr : &fromlen, &err);
        printf("recvfrom = %d err=%d fromlen=%d from=%s\n", r, err, fromlen, Hex(from, 32).c_str());
    } else if (c == "sendto") {
        std::string to = a[3] == "NULL" ? std::string() : Bytes(a[3]);
        to.resize(to.size() + 64, '\0');
        char buf[64] = {};
        int err = 12345;
        // Sends from a zeroed 64-byte buffer, with the address padded by 64 zero bytes like
        // bind's.
        int r = CALL(_sendto)(Int(a[1]), buf, Int(a[2]), 0, a[3] == "NULL" ? nullptr : reinterpret_cast<sockaddr*>(to.data()),
                              Int(a[4]), &err);
        printf("sendto = %d err=%d\n", r, err);
    } else if (c == "setsockopt") {
        std::string value = a[4] == "NULL" ? std::string() : Bytes(a[4]);
        int err = 12345;
        int r = CALL(_setsockopt)(Int(a[1]), Int(a[2]), Int(a[3]), a[4] == "NULL" ? nullptr : value.data(), Int(a[5]),
                                  &err);
        printf("setsockopt = %d err=%d\n", r, err);
    } else if (c == "getsockopt") {
        char value[16] = {};
        // The 16-byte value starts zeroed, and 4 bytes are printed with the returned len.
        int len = Int(a[4]), err = 12345;
        int r = CALL(_getsockopt)(Int(a[1]), Int(a[2]), Int(a[3]), value, &len, &err);
        printf("getsockopt = %d err=%d len=%d value=%s\n", r, err, len, Hex(value, 4).c_str());
    } else if (c == "select") {
        zkn_fd_set r, w, e;
        // Each of the three sets is a list like "3,5", "-" for empty, or NULL. The fifth token is
        // a timeout "sec.usec" or NULL for none, and the sets are printed again after the call.
        zkn_fd_set *pr = Set(a[2], r), *pw = Set(a[3], w), *pe = Set(a[4], e);
        zkn_timeval t{};
        zkn_timeval* pt = nullptr;
        if (a[5] != "NULL") {
            sscanf(a[5].c_str(), "%d.%d", &t.tv_sec, &t.tv_usec);
            pt = &t;
        }
        int err = 12345;
        int n = CALL(_select)(Int(a[1]), pr, pw, pe, pt, &err);
        printf("select = %d err=%d r=%s w=%s e=%s\n", n, err, List(pr).c_str(), List(pw).c_str(), List(pe).c_str());
    } else if (c == "hostbyname" || c == "phostbyname") {
        int err = 12345;
        auto h = c == "hostbyname" ? CALL(_gethostbyname)(Text(a[1]), &err) : CALL(_pgethostbyname)(Text(a[1]), &err);
        printf("%s = %s err=%d\n", c.c_str(), Host(h).c_str(), err);
    } else if (c == "hostbyaddr") {
        std::string addr = a[1] == "NULL" ? std::string() : Bytes(a[1]);
        // Padded with 64 zero bytes, so a length larger than the bytes given still reads inside
        // the string.
        addr.resize(addr.size() + 64, '\0');
        int err = 12345;
        auto h = CALL(_gethostbyaddr)(a[1] == "NULL" ? nullptr : addr.data(), Int(a[2]), Int(a[3]), &err);
        printf("hostbyaddr = %s err=%d\n", Host(h).c_str(), err);
    } else if (c == "protobyname" || c == "protobynumber") {
        int err = 12345;
        auto p = c == "protobyname" ? CALL(_getprotobyname)(Text(a[1]), &err) : CALL(_getprotobynumber)(Int(a[1]), &err);
        printf("%s = %s %d err=%d\n", c.c_str(), p ? p->p_name : "NULL", p ? p->p_proto : 0, err);
    } else if (c == "servbyname" || c == "servbyport") {
        int err = 12345;
        auto sv = c == "servbyname" ? CALL(_getservbyname)(Text(a[1]), Text(a[2]), &err)
                                    : CALL(_getservbyport)(Int(a[1]), Text(a[2]), &err);
        printf("%s = %s %d err=%d\n", c.c_str(), sv ? sv->s_name : "NULL", sv ? sv->s_port : 0, err);
    } else if (c == "hostname") {
        char name[64];
        // The 'x' fill shows whether the call wrote anything. The name prints only on success, at
        // most 64 characters.
        memset(name, 'x', sizeof name);
        int err = 12345;
        int r = CALL(_gethostname)(name, Int(a[1]), &err);
        printf("hostname = %d err=%d %.*s\n", r, err, r == 0 ? int(strnlen(name, sizeof name)) : 0, name);
    } else if (c == "inetaddr") {
        // rest(1) passes the whole text after the command, so blanks and an empty remainder reach
        // _inet_addr. The temporary string lives until the call returns.
        uint32_t v = CALL(_inet_addr)(Text(rest(1)));
        printf("inetaddr = %s\n", Hex(&v, 4).c_str());
    } else if (c == "ntoa") {
        std::string b = Bytes(a[1]);
        uint32_t v;
        // The first four bytes given are taken in memory order as the address.
        memcpy(&v, b.data(), 4);
        const char* t = CALL(_inet_ntoa)(v);
        printf("ntoa = %s\n", t ? t : "NULL");
    } else if (c == "calls") {
        printf("calls %s:\n%s", a[1].c_str(), ModuleCalls(a[1]).c_str());
    } else if (c == "dllmain") {
        // The reason code is passed as a number, and the other two arguments are null.
        printf("dllmain = %d\n", CALL(DllMain)(nullptr, uint32_t(Int(a[1])), nullptr));
    } else {
        printf("unknown command %s\n", c.c_str());
    }
    // Flushing after each command, from whichever thread ran it, gets its line out before the next
    // command starts. The output then keeps command order even if a later call kills the process.
    fflush(stdout);
}

// A named thread that runs commands one at a time for the main thread.
class Worker {
public:
    // The thread starts in the initializer list. thread_ is the last member, so m_, cv_, command_
    // and pending_ exist before Loop runs.
    Worker() : thread_([this] { Loop(); }) {}
    // An empty command is the stop signal, and joining waits until Loop has returned.
    ~Worker() {
        Post("");
        thread_.join();
    }
    // Hands over one command and blocks until the worker has run it and cleared pending_. So at
    // most one command is in flight and script order is kept.
    void Post(const std::string& command) {
        std::unique_lock lock(m_);
        command_ = command;
        pending_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !pending_; });
    }

private:
    // The command is copied under the lock and run with the lock released. pending_ is cleared
    // only after Run finishes, which is what Post waits for.
    void Loop() {
        for (;;) {
            std::unique_lock lock(m_);
            cv_.wait(lock, [this] { return pending_; });
            std::string command = command_;
            lock.unlock();
            if (!command.empty()) Run(command);
            lock.lock();
            pending_ = false;
            cv_.notify_all();
            // The empty command is acknowledged before returning, so the destructor's Post does
            // not wait forever.
            if (command.empty()) return;
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::string command_;
    // True from the moment Post sets a command until the worker has finished it.
    bool pending_ = false;
    std::thread thread_;
};

}  // namespace

// argv[1] names the library and the commands come on standard input. The exit status is 2 on a
// usage or load failure and 3 on a missing export.
int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s libnetlayer.so < commands\n", argv[0]);
        return 2;
    }
    g_lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!g_lib) {
        fprintf(stderr, "driver: %s\n", dlerror());
        return 2;
    }
    std::map<std::string, std::unique_ptr<Worker>> workers;
    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '@') {
            size_t sp = line.find(' ');
            // A line starting with @ and having no blank after the name is ignored. A worker is
            // made on the first use of its name and kept for later lines.
            std::string name = line.substr(1, sp - 1);
            if (sp == std::string::npos) continue;
            auto& w = workers[name];
            if (!w) w = std::make_unique<Worker>();
            w->Post(line.substr(sp + 1));
        } else {
            Run(line);
        }
    }
    // Destroying the workers stops and joins each thread before main returns.
    workers.clear();
    return 0;
}
