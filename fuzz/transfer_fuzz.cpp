// A file transfer as a peer sends it after its announcement: data blocks of
// any code, sequence, length and flag, stored as a plain file, appended,
// decoded from compress(1) data or extracted as a tar stream, as the first
// byte of the input chooses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "agent/base/state.h"
#include "agent/conn/connection.h"
#include "agent/requests/request_loop.h"
#include "agent/transfer/file_transfer.h"
#include "fuzz_support.h"
#include "platform/path.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::agent_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const int32_t flags = data[0] & (XFER_TAR | XFER_COMPRESS | XFER_APPEND | XFER_NOFILE);
    uint32_t announced;
    std::memcpy(&announced, data + 1, 4);
    if (announced != XFER_SIZE_UNKNOWN) announced %= 1 << 20;
    request_record r;
    r.clear(1);
    r.set_ok(1);
    r.set_flags(flags);
    r.set_size(int32_t(announced));
    r.set_mode(0644);
    r.set_path("fuzz");
    r.set_path2((flags & XFER_TAR) ? "C:\\transfer\\tree" : "C:\\transfer\\file.bin");
    {
        fuzz::fed_connection c({data + 5, size - 5});
        if (c.get()) cmd_recv_file(c.get(), r, flags);
    }
    if (auto root = plat::native_path("C:\\transfer")) std::filesystem::remove_all(*root);
    return 0;
}
