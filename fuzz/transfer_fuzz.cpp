// A file transfer as a peer sends it after its announcement: data blocks of
// any code, sequence, length and flag, stored as a plain file, appended,
// decoded from compress(1) data or extracted as a tar stream, as the first
// byte of the input chooses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "agent/agent_state.h"
#include "agent/cmd_transfer.h"
#include "agent/connection.h"
#include "agent/request_loop.h"
#include "fuzz_support.h"
#include "platform/path.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    agent_state_create();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const int32_t flags = data[0] & (XFER_TAR | XFER_COMPRESS | XFER_APPEND | XFER_NOFILE);
    uint32_t announced;
    std::memcpy(&announced, data + 1, 4);
    if (announced != XFER_SIZE_UNKNOWN) announced %= 1 << 20;
    fuzz::fed_socket peer({data + 5, size - 5});
    connection_record* c = sock_new_conn(peer.take());
    if (!c) return 0;
    c->send_block = c->recv_block = 2048;
    request_record r;
    r.clear(1);
    r.set_ok(1);
    r.set_flags(flags);
    r.set_size(int32_t(announced));
    r.set_mode(0644);
    r.set_path("fuzz");
    r.set_path2((flags & XFER_TAR) ? "C:\\transfer\\tree" : "C:\\transfer\\file.bin");
    cmd_recv_file(c, &r, flags);
    sock_release(c);
    if (auto root = plat::native_path("C:\\transfer")) std::filesystem::remove_all(*root);
    return 0;
}
