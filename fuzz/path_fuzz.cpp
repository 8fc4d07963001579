// Path texts as peers, packages and archives write them, resolved on a drive
// whose root holds links that lead in, out and round in circles: whatever the
// text, what it resolves to lies inside the drive's root.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/path.h"

namespace {
std::string g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Inside the folder the harness runs in (scripts/run-fuzzers gives each
    // its own scratch folder and removes it afterwards).
    char templ[] = "kve-path-fuzz-XXXXXX";
    if (!mkdtemp(templ)) std::abort();
    const std::string base = std::filesystem::absolute(templ).string();
    g_root = base + "/c";
    std::filesystem::create_directories(g_root + "/Dir/Sub");
    std::filesystem::create_directories(base + "/outside");
    (void)!::symlink("Dir/Sub", (g_root + "/in").c_str());
    (void)!::symlink((g_root + "/Dir").c_str(), (g_root + "/in_abs").c_str());
    (void)!::symlink("../outside", (g_root + "/Dir/up").c_str());
    (void)!::symlink((base + "/outside").c_str(), (g_root + "/out_abs").c_str());
    (void)!::symlink("loop", (g_root + "/loop").c_str());
    setenv("KVE_DRIVE_C", g_root.c_str(), 1);
    setenv("KVE_DRIVE_D", g_root.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::string text(all.substr(0, all.find('\0')));
    (void)plat::parse_path(text);
    for (unsigned flags : {0u, unsigned(plat::RESOLVE_NOFOLLOW), unsigned(plat::RESOLVE_CREATING)}) {
        auto r = plat::resolve_path(text, flags);
        if (!r) continue;
        // Never outside the root, whatever the text or the links said.
        if (r->native.compare(0, g_root.size(), g_root) != 0 ||
            (r->native.size() > g_root.size() && r->native[g_root.size()] != '/'))
            __builtin_trap();
        if (r->native.find("/outside") != std::string::npos && r->exists) __builtin_trap();
    }
    return 0;
}
