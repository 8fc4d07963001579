// Helpers shared by the package engine's tests: byte fixtures, a context
// reading from memory, a connected BDT stream pair over loopback, and
// `openssl md5` as an outside oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "comm/bdt.h"
#include "comm/comm.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/context/script.h"
#include "package/ops/fp_ops.h"
#include "package/channel/ioch.h"
#include "package/channel/ioch_frame.h"
#include "platform/fault.h"
#include "test_env.h"
#include "tool_runner.h"

namespace pkgtest {

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng() & 0xFF);
    return s;
}

// Text-like data that compresses: words from a small vocabulary.
inline std::string repetitive_bytes(std::size_t n, unsigned seed) {
    static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "\0\0\0\0", "0123456789 "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        std::size_t i = rng() % 6;
        s.append(words[i], i == 4 ? 4 : std::strlen(words[i]));
    }
    s.resize(n);
    return s;
}

inline std::string bytes_of(const ioch* ch) {
    const unsigned char* data = nullptr;
    std::size_t n = ioch_mem_data(ch, &data);
    return std::string(reinterpret_cast<const char*>(data), n);
}

// Hex MD5 of data computed by the openssl command.
inline std::string openssl_md5(const std::string& data) {
    kvetest::ToolResult r = kvetest::run_program("/usr/bin/openssl", {"md5", "-r"}, {}, data);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 32);
}

inline std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Installs a fault hook and removes it however the test ends.
struct FaultHook {
    explicit FaultHook(plat::FaultHook h) { plat::set_fault_hook(std::move(h)); }
    ~FaultHook() { plat::set_fault_hook(nullptr); }
    FaultHook(const FaultHook&) = delete;
    FaultHook& operator=(const FaultHook&) = delete;
};

// A context whose input reads the given bytes (kept alive by the fixture).
struct MemCtx {
    std::string bytes;
    fp_ctx_ptr ctx{fp_new()};
    explicit MemCtx(std::string text, bool counted = false) : bytes(std::move(text)) {
        ioch* in = ioch_mem_init(bytes.data(), bytes.size());
        in->counted = counted;
        fp_set_input(ctx.get(), in);
    }
    fp_ctx* operator->() { return ctx.get(); }
    fp_ctx* get() { return ctx.get(); }
};

// Two ends of one BDT stream over loopback.
struct BdtPair {
    bdt_stream* a = nullptr;  // the creator's end
    bdt_stream* b = nullptr;  // the opener's end
    BdtPair() {
        kvetest::write_file(kvetest::scratch_dir() + "/c/etc/wlocalhost", "127.0.0.1\n");
        int err = 0;
        char* handle = bdt_create(&err);
        EXPECT_NE(handle, nullptr) << err;
        if (!handle) return;
        std::string h = handle;
        auto opener = std::async(std::launch::async, [h] {
            int e = 0;
            return bdt_open(h.c_str(), &e);
        });
        a = bdt_open(handle, &err);
        b = opener.get();
        bdt_destroy(handle);
        EXPECT_NE(a, nullptr);
        EXPECT_NE(b, nullptr);
    }
    ~BdtPair() {
        bdt_close(a);
        bdt_close(b);
    }
    BdtPair(const BdtPair&) = delete;
    BdtPair& operator=(const BdtPair&) = delete;
    // Every message the stream delivers until its empty end message.
    static std::vector<std::string> messages_until_end(bdt_stream* s) {
        std::vector<std::string> out;
        for (;;) {
            char* d = nullptr;
            int len = 0, err = 0;
            if (bdt_read(s, &d, &len, &err) < 0) {
                ADD_FAILURE() << "bdt_read failed " << err;
                break;
            }
            std::string m(d ? d : "", std::size_t(len));
            comm_free(d);
            if (m.empty()) break;
            out.push_back(std::move(m));
        }
        return out;
    }
};

}  // namespace pkgtest
