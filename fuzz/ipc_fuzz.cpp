// IPC messages as a peer sends them: the "<START>>" header with its lengths,
// messages for channels that exist and that do not, partial headers and data
// cut short. Any bytes; the stream ends where the input does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "comm/comm.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= IPC_HEADER_SIZE) {
        ipc_header h;
        int err = 0;
        (void)ipc_header_decode(std::span<const unsigned char, IPC_HEADER_SIZE>(data, IPC_HEADER_SIZE), &h, &err);
    }
    fuzz::fed_socket peer({data, size});
    int fd = peer.take();
    int err = 0;
    comm_context* ctx = comm_descriptor_context(fd, fd, &err);
    if (!ctx) return 0;
    comm_channel* mine = comm_channel_open(ctx, 1, &err);
    comm_channel* other = comm_channel_open(ctx, 2, &err);
    for (int i = 0; i < 64; ++i) {
        int sender = 0, len = 0, kind = 0, xid = 0, status = 0;
        char* payload = nullptr;
        if (comm_channel_next(mine, &sender, &payload, &len, &kind, &xid, &status, &err) < 0) break;
        comm_free(payload);
    }
    comm_channel_close(other);
    comm_channel_close(mine);
    comm_close_context(ctx);
    return 0;
}
