// A tar stream fed to the extractor in pieces of any size (the first two
// bytes choose the size): headers with their checksums, magic, sizes, long
// names, links and names that try to leave the target folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "agent/base/state.h"
#include "agent/transfer/tar_extract.h"
#include "fuzz_support.h"
#include "platform/path.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::agent_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = 1 + ((std::size_t(data[0]) << 8 | data[1]) % 4096);
    data += 2;
    size -= 2;
    tar_state ts;
    for (std::size_t off = 0; off < size; off += piece) {
        const std::size_t n = std::min(piece, size - off);
        if (tar_extract(ts, "C:\\tar\\out", reinterpret_cast<const char*>(data + off), int(n)) < 0) break;
    }
    tar_extract(ts, "C:\\tar\\out", nullptr, 0);
    if (auto root = plat::native_path("C:\\tar")) std::filesystem::remove_all(*root);
    return 0;
}
