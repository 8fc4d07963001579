#include "agent/packages/package_stream.h"

#include <cerrno>
#include <string>
#include <vector>

#include "agent/base/elapsed.h"
#include "agent/base/log.h"
#include "agent/base/progress.h"
#include "agent/base/state.h"
#include "agent/conn/messages.h"
#include "agent/machine/startup.h"
#include "agent/transfer/bulk_piece.h"
#include "agent/packages/package_transfer.h"
#include "agent/transfer/transfer_log.h"
#include "package/context/fp_ctx.h"
#include "package/ops/fp_ops.h"
#include "package/ops/fp_dump.h"
#include "package/context/fp_log.h"
#include "package/channel/ioch.h"
#include "platform/error.h"
#include "platform/wire.h"

namespace {

// The input channel a peer's descriptor names. Standard input is not the
// peer's to read: the channel would take descriptor 0 over and close it, and
// the next descriptor this process opens would take its number.
ioch* descriptor_channel(const std::string& descriptor) {
    if (descriptor.size() >= 2 && descriptor[0] == 'F' && descriptor.compare(2, std::string::npos, "-") == 0)
        return nullptr;
    return ioch_mdata_init(descriptor, ioch_desc_use::input);
}

long channel_value(fp_ctx* ctx) { return long(reinterpret_cast<intptr_t>(ctx->input.get())); }

// Runs the request's operation; its status (0 ok, 1 fatal, 2 errors, -1 for
// a code no operation belongs to). Every operation runs with flags 0, so the
// package's own modifiers keyword says how.
int run_operation(fp_ctx* ctx, int32_t code, const std::string& dump_path, const char* side_text) {
    switch (code) {
    case FPSTREAM_INSTALL: {
        misc_reset_received();
        const int status = fp_install(ctx, 0);
        misc_transfer_done();
        if (status != 0) mp_failed_op_hook(channel_value(ctx));
        return status;
    }
    case FPSTREAM_UNINSTALL: return fp_uninstall(ctx, 0);
    case FPSTREAM_SIZE: return fp_size(ctx, 0);  // the size itself is not answered
    case FPSTREAM_BITS: return fp_list_bits(ctx, 0);
    case FPSTREAM_DUMP:
        if (fp_dump(ctx, dump_path.c_str(), side_text) == 0) return 0;
        mp_failed_op_hook(channel_value(ctx));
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
    plat::wire::Writer w(std::span(reinterpret_cast<uint8_t*>(bits.data()), bits.size()));
    for (uint32_t word : words) w.u32(word);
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

int32_t KOVALrecv_fpstream(connection_record* c, const request_record& r) {
    if (!c) return -1;
    const int32_t code = r.code();
    const int32_t flags = r.flags();
    const std::string requester = c->peer_name;
    log_recv_start(log_literal(requester, 256), 774, flags);
    const elapsed_stamp start = mp_time_now();

    // Both pieces outlive the context: a 'D' channel reads the descriptor's
    // bytes in place.
    std::string override_piece, descriptor;
    if (bdtsend_get(c, override_piece) < 0 || bdtsend_get(c, descriptor) < 0) {
        log_error(errno_or(EIO), 513);
        // A refused piece has had its one failure reply already.
        if (c->wire.replied == 0) sock_reply(c, 0, 0);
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
        log_failure("ERROR: ioch_mdata_init failed in KOVALrecv_fpstream.");
    } else {
        fp_set_input(ctx.get(), in);
        const std::string dump_path(r.name());
        const int abandoned = fp_protect(ctx.get(), [&] {
            fp_set_override(ctx.get(), override_text);
            status = run_operation(ctx.get(), code, dump_path, override_text);
        });
        if (abandoned) status = abandoned == 2 ? ctx->status : 1;
    }
    if (ctx) {
        fp_set_override(ctx.get(), nullptr);
        log_text = fp_take_log(ctx.get());
        fpstream_log_text(log_text);
        const uint32_t* w = nullptr;
        int n = 0;
        fp_get_bits(ctx.get(), &w, &n);
        if (w && n > 0) words.assign(w, w + n);
        if (const uint32_t add = fpstream_restart_flags(code, status, ctx->op_flags, ctx->config))
            if (agent_state* st = agent_state_get()) st->set(add);
        package_name = ctx->fpname.value_or("");
    }

    const int result = send_answer(c, status, log_text, words);
    log_recv_stats(c->wire.counters, log_literal(requester, 256), log_literal(package_name, 257), mp_elapsed(start),
                   flags);
    return result;
}
