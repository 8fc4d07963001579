// The package-stream requests and the two sides of a package transfer.
#include "agent/bdtrecv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_log.h"
#include "agent/agent_state.h"
#include "agent/bdtsend.h"
#include "agent/connection.h"
#include "agent/misc_tick.h"
#include "agent/protocol.h"
#include "agent/request_loop.h"
#include "comm/bdt.h"
#include "package/fp_ctx.h"
#include "package/fp_dump.h"
#include "package/fp_log.h"
#include "package/ioch.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

// The Windows-numbered errno of the failure just seen, or fallback when the
// call set none.
int errno_or(int fallback) { return plat::crt_errno(errno ? errno : fallback); }

// The operation's log text as three lines of the agent's log.
void log_package_text(const std::string& text) {
    if (text.empty()) return;
    agent_log(0x8002, 772);
    agent_log(0x8002, log_literal(text));
    agent_log(2, 773);
}

// The input channel a peer's descriptor names. Standard input is not the
// peer's to read: the channel would take descriptor 0 over and close it, and
// the next descriptor this process opens would take its number.
ioch* descriptor_channel(const std::string& descriptor) {
    if (descriptor.size() >= 2 && descriptor[0] == 'F' && descriptor.compare(2, std::string::npos, "-") == 0)
        return nullptr;
    return ioch_mdata_init(descriptor, ioch_desc_use::input);
}

// Runs the request's operation; its status (0 ok, 1 fatal, 2 errors, -1 for
// a code no operation belongs to). Every operation runs with flags 0, so the
// package's own modifiers keyword says how.
int run_operation(fp_ctx* ctx, int32_t code, const std::string& dump_path, const char* side_text) {
    switch (code) {
    case FPSTREAM_INSTALL: {
        misc_reset_received();
        const int status = fp_install(ctx, 0);
        misc_transfer_done();
        if (status != 0) mp_failed_op_hook(long(reinterpret_cast<intptr_t>(ctx->input.get())));
        return status;
    }
    case FPSTREAM_UNINSTALL: return fp_uninstall(ctx, 0);
    case FPSTREAM_SIZE: return fp_size(ctx, 0);  // the size itself is not answered
    case FPSTREAM_BITS: return fp_list_bits(ctx, 0);
    case FPSTREAM_DUMP:
        if (fp_dump(ctx, dump_path.c_str(), side_text) == 0) return 0;
        mp_failed_op_hook(long(reinterpret_cast<intptr_t>(ctx->input.get())));
        // A dump that failed never answers 0, whatever the context says.
        return ctx->status != 0 ? ctx->status : 1;
    default: return -1;
    }
}

// The three answer pieces; the result of the last send, or -1 (logged) at the
// first that failed.
int send_answer(connection_record* c, int status, const std::string& log_text, const std::vector<uint32_t>& words) {
    const std::string status_text = std::to_string(status);
    std::string bits(words.size() * 4, '\0');
    for (std::size_t i = 0; i < words.size(); ++i) {
        const uint32_t w = htonl(words[i]);
        std::memcpy(bits.data() + 4 * i, &w, 4);
    }
    int result = bdtsend_put(c, std::string_view(status_text.c_str(), status_text.size() + 1));
    if (result >= 0) result = bdtsend_put(c, log_text);
    if (result >= 0) result = bdtsend_put(c, bits);
    if (result < 0) log_error(errno_or(EIO), 514);
    return result;
}

}  // namespace

uint32_t fpstream_restart_flags(int32_t code, int status, uint32_t op_flags, const fp_config& config) {
    if (status != 0 || (code != FPSTREAM_INSTALL && code != FPSTREAM_UNINSTALL)) return 0;
    uint32_t add = 0;
    auto apply = [&](keyw_index keyword) {
        const int32_t value = config.value[keyword];
        if (value <= 0) return;
        if (value & 2) add |= AS_SHUTDOWN | AS_STOP;
        if (value & 1) add |= AS_SHUTDOWN | AS_REBOOT | AS_STOP;
    };
    if (code == FPSTREAM_INSTALL) {
        if ((op_flags & FP_OPF_RUN_SCRIPTS) && !(op_flags & FP_OPF_COMMIT)) apply(KW_nt_after_option);
        if (op_flags & FP_OPF_COMMIT) apply(KW_nt_commit_option);
    } else {
        apply(KW_nt_removal_option);
        apply(KW_nt_after_removal_option);
    }
    return add;
}

int32_t KOVALrecv_fpstream(connection_record* c, request_record* r) {
    if (!c || !r) return -1;
    const int32_t code = r->code();
    const int32_t flags = r->flags();
    const std::string requester = c->peer_name;
    log_recv_start(log_literal(requester, 256), 774, flags);
    const elapsed_stamp start = mp_time_now();

    // Both pieces outlive the context: a 'D' channel reads the descriptor's
    // bytes in place.
    std::string override_piece, descriptor;
    if (bdtsend_get(c, override_piece) < 0 || bdtsend_get(c, descriptor) < 0) {
        log_error(errno_or(EIO), 513);
        // A refused piece has had its one failure reply already.
        if (c->xfer.replied == 0) sock_reply(c, 0, 0);
        return -1;
    }
    // The override ends at its first NUL, as a text does; an empty piece is
    // no override at all.
    const char* override_text = override_piece.empty() ? nullptr : override_piece.c_str();

    int status = -1;
    std::string log_text;
    std::vector<uint32_t> words;
    std::string package_name;
    fp_ctx_ptr ctx(fp_new());
    if (!ctx) {
        // Only this request fails: the answer still goes out.
        log_error(12, 515);
    } else if (ioch* in = descriptor_channel(descriptor); !in) {
        agent_log(0x8002, 925, "ERROR: ioch_mdata_init failed in KOVALrecv_fpstream.");
    } else {
        fp_set_input(ctx.get(), in);
        const std::string dump_path(r->name());
        const int abandoned = fp_protect(ctx.get(), [&] {
            fp_set_override(ctx.get(), override_text);
            status = run_operation(ctx.get(), code, dump_path, override_text);
        });
        if (abandoned) status = abandoned == 2 ? ctx->status : 1;
    }
    if (ctx) {
        fp_set_override(ctx.get(), nullptr);
        log_text = fp_take_log(ctx.get());
        log_package_text(log_text);
        const uint32_t* w = nullptr;
        int n = 0;
        fp_get_bits(ctx.get(), &w, &n);
        if (w && n > 0) words.assign(w, w + n);
        if (const uint32_t add = fpstream_restart_flags(code, status, ctx->op_flags, ctx->config))
            if (agent_state* st = agent_state_get()) st->set(add);
        package_name = ctx->fpname.value_or("");
    }

    const int result = send_answer(c, status, log_text, words);
    log_recv_stats(c->xfer.counters, log_literal(requester, 256), log_literal(package_name, 257), mp_elapsed(start),
                   flags);
    return result;
}

// ---- package transfers -----------------------------------------------------

namespace {

constexpr uint32_t TRANSFER_OP_FLAGS = FP_OPF_RUN_SCRIPTS | FP_OPF_COMMIT | FP_OPF_NEVER_SKIP_SAME;

// True when the peer has sent something (or gone) on the connection.
bool peer_spoke(const connection_record* c) {
    pollfd p{c->socket, POLLIN, 0};
    return c->socket < 0 || ::poll(&p, 1, 0) != 0;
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
    std::vector<uint8_t> buf(std::max<std::size_t>(std::size_t(std::max(c->recv_block, c->send_block)),
                                                   REQUEST_BUFFER_SIZE));
    const int got = failed ? sock_recv_msg_timed(c, buf, comm_packet_timeout()) : sock_recv_msg(c, buf);
    if (got < 0) {
        if (c->socket >= 0) ::shutdown(c->socket, SHUT_RDWR);
        return -1;
    }
    const msg_header h = msg_header_get(buf);
    if (h.code != MSG_REPLY || h.ok == 0) {
        if (h.ok == 0) plat::set_last_error(uint32_t(h.error));
        return -1;
    }
    return failed ? -1 : 0;
}

struct handle_freer {
    void operator()(char* h) const noexcept { bdt_destroy(h); }
};

}  // namespace

int fpstream_send(connection_record* c, request_record* req, const char* source, uint32_t) {
    if (!c || !req) return -1;
    fp_ctx_ptr ctx(fp_new());
    if (!ctx) {
        log_error(12, 515);
        sock_reply(c, 0, 0);
        return -1;
    }
    // The source is opened before the announcement: one that cannot be read
    // is refused while the peer still waits for an answer.
    errno = 0;
    const int fd = source ? plat::file_open(source, plat::OPEN_READ | plat::OPEN_REGULAR)
                          : ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        log_error(errno_or(ENOENT), 520);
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

    int err = 0;
    std::unique_ptr<char, handle_freer> handle(bdt_create(&err));
    if (!handle) {
        log_error(errno_or(EIO), 516);
        sock_reply(c, 0, 0);
        return -1;
    }
    req->set_name(handle.get());
    if (sock_send_msg(c, req->message()) < 0) return -1;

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
    if (status != 0) log_package_text(fp_take_log(ctx.get()));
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
    log_package_text(fp_take_log(ctx.get()));
    return status == 0 ? 0 : -1;
}
