#include "agent/packages/package_transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/base/failure_level.h"
#include "agent/base/log.h"
#include "agent/base/progress.h"
#include "agent/conn/messages.h"
#include "comm/bdt.h"
#include "package/context/fp_ctx.h"
#include "package/ops/fp_ops.h"
#include "package/context/fp_log.h"
#include "package/channel/ioch.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/net.h"

namespace {

constexpr uint32_t TRANSFER_OP_FLAGS = FP_OPF_RUN_SCRIPTS | FP_OPF_COMMIT | FP_OPF_NEVER_SKIP_SAME;

// True when the peer has sent something (or gone) on the connection: bytes
// the framing already read ahead count too.
bool peer_spoke(const connection_record* c) {
    if (c->wire.socket < 0 || !c->wire.ahead.empty()) return true;
    pollfd p{c->wire.socket, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// Waits for the receiver to open the stream of our endpoint, in short slices
// so that a receiver that answers on the connection instead (it could not
// open the stream) is noticed at once. nullptr when it never came.
bdt_stream* await_receiver(connection_record* c, const char* handle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(comm_packet_timeout());
    for (;;) {
        timeval slice{0, 200000};
        int err = 0;
        if (bdt_stream* s = bdt_open_timed(handle, &slice, &err)) return s;
        if (err != COMM_ERR_TIMED_OUT || peer_spoke(c) || std::chrono::steady_clock::now() >= deadline) return nullptr;
    }
}

// Reads the receiver's final answer; 0 when it says the package was
// installed. A transfer that already failed waits for it only as long as a
// stream waits for a packet, and shuts a connection that stays silent.
int receiver_answer(connection_record* c, bool failed) {
    std::vector<uint8_t> buf(
        std::max<std::size_t>(std::size_t(std::max(c->recv_block, c->send_block)), REQUEST_BUFFER_SIZE));
    message_in m;
    const int got = failed ? sock_recv_msg_timed(c, buf, m, comm_packet_timeout()) : sock_recv_msg(c, buf, m);
    if (got < 0) {
        if (c->wire.socket >= 0) plat::net::shutdown(c->wire.socket);
        return -1;
    }
    if (m.header.code != MSG_REPLY || m.header.ok == 0) {
        if (m.header.ok == 0) plat::set_last_error(uint32_t(m.header.error));
        return -1;
    }
    return failed ? -1 : 0;
}

struct handle_freer {
    void operator()(char* h) const noexcept { bdt_destroy(h); }
};

}  // namespace

void fpstream_log_text(const std::string& text) {
    if (text.empty()) return;
    agent_log(LOG_NOTE, 772);
    // Line by line, so that every line of the agent's log begins with its
    // time; each is an argument, never a format, since the package chose much
    // of it (a '%' in a file name stays as it is).
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        log_note(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    agent_log(2, 773);
}

int fpstream_send(connection_record* c, request_record& req, const char* source, uint32_t) {
    if (!c) return -1;
    fp_ctx_ptr ctx(fp_new());
    if (!ctx) {
        log_error(12, 515);
        sock_reply(c, 0, 0);
        return -1;
    }
    // The source is opened before the announcement: one that cannot be read
    // is refused while the peer still waits for an answer.
    errno = 0;
    const int fd =
        source ? plat::file_open(source, plat::OPEN_READ | plat::OPEN_REGULAR) : ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        // A source the peer named that is missing is a warning.
        const int e = errno_or(ENOENT);
        log_error(e, 520, file_failure_level(e));
        sock_reply(c, 0, 0);
        return -1;
    }
    ioch* in = ioch_fd_init(fd);
    if (!in) {
        ::close(fd);
        log_error(12, 519);
        sock_reply(c, 0, 0);
        return -1;
    }
    fp_set_input(ctx.get(), in);

    // The handle names the address this peer reached: on a machine with
    // several networks, the first interface may be one the peer cannot reach.
    int err = 0;
    std::unique_ptr<char, handle_freer> handle(bdt_create_for(c->wire.socket, &err));
    if (!handle) {
        log_error(errno_or(EIO), 516);
        sock_reply(c, 0, 0);
        return -1;
    }
    req.set_name(handle.get());
    if (sock_send_request(c, req) < 0) return -1;

    bdt_stream* stream = await_receiver(c, handle.get());
    if (!stream) {
        log_error(errno_or(EIO), 518);
        return receiver_answer(c, true);
    }
    ioch* out = ioch_bdt_init(stream);
    if (!out) {
        bdt_close(stream);
        log_error(12, 518);
        return receiver_answer(c, true);
    }
    fp_set_output(ctx.get(), out);
    const int status = fp_fpblock(ctx.get(), TRANSFER_OP_FLAGS);
    if (status != 0) fpstream_log_text(fp_take_log(ctx.get()));
    // A build that failed never wrote the stream's end mark: closing it now
    // tells the receiver that what it got is not a whole package.
    fp_close_output(ctx.get());
    return receiver_answer(c, status != 0);
}

int fpstream_recv_install(const char* handle) {
    fp_ctx_ptr ctx(fp_new());
    if (!ctx) {
        log_error(12, 515);
        return -1;
    }
    int status = 1;
    const int abandoned = fp_protect(ctx.get(), [&] {
        int err = 0;
        bdt_stream* stream = handle ? bdt_open(handle, &err) : nullptr;
        if (!stream) {
            log_error(errno_or(EIO), 517);
            return;
        }
        ioch* in = ioch_bdt_init(stream);
        if (!in) {
            bdt_close(stream);
            log_error(12, 519);
            return;
        }
        fp_set_input(ctx.get(), in);
        misc_reset_received();
        status = fp_install(ctx.get(), TRANSFER_OP_FLAGS);
        misc_transfer_done();
    });
    if (abandoned) status = 1;
    fpstream_log_text(fp_take_log(ctx.get()));
    return status == 0 ? 0 : -1;
}
