// Runs the socket layer in a fresh process: loads libnetlayer.so (argv[1])
// with dlopen and carries out the commands read from standard input, one per
// line, printing one result line per command (and detail lines indented).
// A command prefixed "@name " runs on the worker thread of that name (made at
// first use); the main thread waits for it, so the output order is fixed.
//
// Tokens: NULL stands for a null pointer, "" for an empty text; <hex> is a
// run of hexadecimal byte pairs.
#include <dlfcn.h>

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

void* g_lib = nullptr;

template <class F>
F* Export(const char* name) {
    void* p = dlsym(g_lib, name);
    if (!p) {
        fprintf(stderr, "driver: no export %s\n", name);
        exit(3);
    }
    return reinterpret_cast<F*>(p);
}
#define CALL(name) Export<decltype(name)>(#name)

using Args = std::vector<std::string>;

const char* Text(const std::string& s) { return s == "NULL" ? nullptr : s == "\"\"" ? "" : s.c_str(); }
int Int(const std::string& s) { return int(std::stoll(s, nullptr, 0)); }

std::string Bytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The fixture module at this native path, if loaded: its recorded calls.
std::string ModuleCalls(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return "unloaded\n";
    auto calls = reinterpret_cast<const char* (*)()>(dlsym(h, "fixture_calls"));
    std::string text = calls ? calls() : "no fixture_calls\n";
    dlclose(h);
    return text;
}

int g_enumStop = 0, g_enumCalls = 0;
int EnumCallback(const NetData* data, const char* description, int family, int mappingPresent) {
    ++g_enumCalls;
    printf("  %s|%s|%d|%d|%s|%s|%d\n", data->netKey, description, family, mappingPresent, data->netmodule,
           data->private_, data->type);
    return g_enumCalls == g_enumStop ? 0 : 1;
}

void Run(const std::string& line) {
    std::istringstream in(line);
    Args a;
    for (std::string t; in >> t;) a.push_back(t);
    if (a.empty()) return;
    const std::string& c = a[0];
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
        printf("init = %d\n", CALL(InitSocketLibrary)(a.size() > 1 ? Text(a[1]) : nullptr));
    } else if (c == "deinit") {
        printf("deinit = %d\n", CALL(DeinitSocketLibrary)());
    } else if (c == "xport") {
        printf("xport = %d\n", CALL(SetDefaultXport)(Text(a[1]), Int(a[2])));
    } else if (c == "who") {
        // The private text of the current network's module (fixture operation 99).
        char out[80] = {};
        int len = sizeof out;
        int r = CALL(_ZKNCall)(99, 0, 0, out, &len, "");
        printf("who = %d %s\n", r, out);
    } else if (c == "zkncall") {
        unsigned char out[8];
        memset(out, 0xAA, sizeof out);
        int len = a.size() > 2 ? Int(a[2]) : 8;
        int r = CALL(_ZKNCall)(Int(a[1]), 0, 0, out, &len, "");
        printf("zkncall = %d len=%d out=%02X%02X%02X%02X%02X\n", r, len, out[0], out[1], out[2], out[3], out[4]);
    } else if (c == "nets") {
        if (a.size() > 1 && a[1] == "NULL") {
            printf("nets = %d\n", CALL(EnumZKNNets)(nullptr));
            return;
        }
        NetEntry entries[ZKN_MAX_NETS + 1];
        memset(entries, 0x5A, sizeof entries);
        int n = CALL(EnumZKNNets)(entries);
        printf("nets = %d\n", n);
        for (int i = 0; i < n && i < ZKN_MAX_NETS; ++i) printf("  %s|%s\n", entries[i].netKey, entries[i].description);
        bool zero = true;
        for (int i = n < 0 ? 0 : n; i < ZKN_MAX_NETS; ++i)
            for (char ch : std::string(reinterpret_cast<char*>(&entries[i]), sizeof(NetEntry))) zero = zero && ch == 0;
        bool beyond = reinterpret_cast<unsigned char*>(&entries[ZKN_MAX_NETS])[0] == 0x5A;
        printf("  rest %s, beyond %s\n", zero ? "zeroed" : "dirty", beyond ? "untouched" : "written");
    } else if (c == "enum") {
        g_enumCalls = 0;
        g_enumStop = a.size() > 2 ? Int(a[2]) : 0;
        int r = CALL(EnumTransports)(a.size() > 3 && a[3] == "NULL" ? nullptr : EnumCallback, Int(a[1]));
        printf("enum = %d\n", r);
    } else if (c == "trace") {
        CALL(ZKNTrace)(Int(a[1]), Int(a[2]), a.size() > 3 ? Text(rest(3)) : nullptr);
        printf("trace\n");
    } else if (c == "longhex") {
        CALL(ZKNTraceLongHex)(Int(a[1]), int32_t(std::stoll(a[2], nullptr, 0)));
        printf("longhex\n");
    } else if (c == "strhex") {
        std::string data = a[2] == "NULL" ? std::string() : Bytes(a[2]);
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
        auto writer = [n](const char* tag) {
            auto trace = CALL(ZKNTrace);
            for (int i = 0; i < n; ++i) trace(21, 0, (std::string(tag) + "-" + std::to_string(i)).c_str());
        };
        std::thread t1(writer, "first"), t2(writer, "second");
        t1.join();
        t2.join();
        printf("race\n");
    } else if (c == "calls") {
        printf("calls %s:\n%s", a[1].c_str(), ModuleCalls(a[1]).c_str());
    } else if (c == "dllmain") {
        printf("dllmain = %d\n", CALL(DllMain)(nullptr, uint32_t(Int(a[1])), nullptr));
    } else {
        printf("unknown command %s\n", c.c_str());
    }
    fflush(stdout);
}

// A named thread that runs commands one at a time for the main thread.
class Worker {
public:
    Worker() : thread_([this] { Loop(); }) {}
    ~Worker() {
        Post("");
        thread_.join();
    }
    void Post(const std::string& command) {
        std::unique_lock lock(m_);
        command_ = command;
        pending_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !pending_; });
    }

private:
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
            if (command.empty()) return;
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::string command_;
    bool pending_ = false;
    std::thread thread_;
};

}  // namespace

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
            std::string name = line.substr(1, sp - 1);
            if (sp == std::string::npos) continue;
            auto& w = workers[name];
            if (!w) w = std::make_unique<Worker>();
            w->Post(line.substr(sp + 1));
        } else {
            Run(line);
        }
    }
    workers.clear();
    return 0;
}
