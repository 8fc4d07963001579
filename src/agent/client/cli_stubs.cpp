/*
 * The same request stubs built around ask, which fills a fresh request_record through a callback,
 * sends it, receives the answer into a buffer and decodes it back into that record. ask gives
 * nullopt whenever no answer came. Each stub then reads the answer's fields and uses verdict to
 * turn a refusal into -1 with the peer's error as the last error. Socket failures are logged at a
 * level that net_failure_level picks from the connection's last error, and cli_connect passes
 * unreachable_level on to both connect attempts.
 */
#include "agent/client/cli_stubs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "agent/base/failure_level.h"
#include "agent/base/log.h"
#include "agent/conn/connect.h"
#include "agent/conn/messages.h"
#include "agent/transfer/name_list.h"
#include "platform/error.h"

namespace {

constexpr int MSG_SEND_FAILED = 538;
constexpr int MSG_ANSWER_SEND_FAILED = 547;
constexpr int MSG_RECV_FAILED = 539;

// One request: built by fill on a request of the code, sent, and its answer
// received (seconds < 0: with no bound on the wait). The answer, or nullopt
// when none came (logged; a failed send as send_msgno).
template <class Fill>
std::optional<request_record> ask(connection_record* c, int32_t code, int send_msgno, Fill fill, int seconds = -1) {
    // Nothing is sent or logged for a null connection; callers treat the nullopt like any lost
    // answer.
    if (!c) return std::nullopt;
    request_record r;
    r.clear(code);
    fill(r);
    // A peer that drops the connection is a warning, a failure of this
    // machine's socket an error.
    if (sock_send_request(c, r) < 0) {
        log_error(c->wire.last_error, send_msgno, net_failure_level(c->wire.last_error));
        return std::nullopt;
    }
    std::array<uint8_t, REQUEST_BUFFER_SIZE> buf;
    message_in m;
    const int n = seconds < 0 ? sock_recv_msg(c, buf, m) : sock_recv_msg_timed(c, buf, m, seconds);
    if (n < 0) {
        log_error(c->wire.last_error, MSG_RECV_FAILED, net_failure_level(c->wire.last_error));
        return std::nullopt;
    }
    // The answer is decoded into the same record that fill built, and that record is what the
    // caller receives.
    request_decode(m, r);
    return r;
}

// The peer's verdict on a request: 0, or -1 with its error as the last error.
int verdict(const request_record& answer) {
    if (answer.ok() == 1) return 0;
    plat::set_last_error(uint32_t(answer.error()));
    return -1;
}

// The fill for requests that carry only their code, used by cli_get_machine_id and
// cli_simple_request.
void nothing(request_record&) {}

int execute(connection_record* c, const char* program, std::string_view args, std::string_view mode, int seconds) {
    auto a = ask(
        c, 23, MSG_ANSWER_SEND_FAILED,
        [&](request_record& r) {
            r.set_path(program ? program : "");
            r.set_name(args);
            r.set_path2(mode);
        },
        seconds);
    // The error field of an ok answer is the program's result. A refusal gives -1 without verdict,
    // so the last error is left as it was.
    return a && a->ok() == 1 ? a->error() : -1;
}

// One request per entry; an entry counts only when the peer answered ok 1.
template <class Fill>
int per_entry(connection_record* c, const char* const* list, int32_t* errors, int32_t code, Fill fill) {
    int done = 0;
    for (int i = 0; list && list[i]; ++i) {
        auto a = ask(c, code, MSG_SEND_FAILED, [&](request_record& r) { fill(r, list[i]); });
        // No answer stops the loop and returns the count so far; later entries are neither sent
        // nor given an error slot.
        if (!a) break;
        if (errors) errors[i] = a->ok() == 1 ? 0 : a->error();
        if (a->ok() == 1) ++done;
    }
    return done;
}

}  // namespace

connection_record* cli_connect(const std::string& host, int port, const std::string& client_name,
                               connect_limit limit, int unreachable_level) {
    int redirect = 0;
    connection_record* c = sock_connect_named(host, limit, redirect, port, client_name, unreachable_level);
    // A port in 1..65535 from the failed first attempt is retried once, and the retry's redirect
    // lands in ignored, so a chain of redirects is not followed.
    if (!c && redirect >= 1 && redirect <= 65535) {
        int ignored = 0;
        c = sock_connect_named(host, limit, ignored, redirect, client_name, unreachable_level);
    }
    return c;
}

int cli_execute(connection_record* c, const char* program, std::string_view args) {
    return execute(c, program, args, "", -1);
}

int cli_execute_async(connection_record* c, const char* program, std::string_view args) {
    return execute(c, program, args, "ASYNC", -1);
}

int cli_execute_timed(connection_record* c, const char* program, std::string_view args, int seconds) {
    // 0 or fewer seconds set no limit on either side: the answer is awaited.
    return execute(c, program, args, "TIMED=" + std::to_string(seconds), seconds > 0 ? seconds : -1);
}

int cli_remove(connection_record* c, const char* const* names, int32_t* errors) {
    return per_entry(c, names, errors, 3, [](request_record& r, const char* name) { r.set_path(name); });
}

int cli_log_message(connection_record* c, std::string_view second, const char* const* firsts, int32_t* errors) {
    if (!errors) return -1;
    return per_entry(c, firsts, errors, 19, [second](request_record& r, const char* first) {
        r.set_path(first);
        r.set_name(second);
    });
}

int cli_stat(connection_record* c, std::string_view path, cli_file_status& out) {
    out = cli_file_status{};
    auto a = ask(c, 4, MSG_SEND_FAILED, [&](request_record& r) { r.set_path(path); });
    if (!a) return -1;
    // Fields are copied before verdict, so a refused stat still fills them from the answer; only a
    // missing answer leaves out all zero.
    out.mode = uint32_t(a->mode()) & 0xFFFF;
    out.size = uint32_t(a->size());
    out.atime = uint32_t(a->atime());
    out.mtime = uint32_t(a->mtime());
    out.ctime = uint32_t(a->ctime());
    return verdict(*a);
}

int cli_chmod(connection_record* c, std::string_view path, int32_t new_bits, int32_t mask) {
    auto a = ask(c, 20, MSG_SEND_FAILED, [&](request_record& r) {
        r.set_path(path);
        // new_bits go above the mask, e.g. new_bits 0x100 and mask 0x100 give 0x10000 | 0x100 =
        // 0x10100.
        r.set_mode(int32_t((uint32_t(new_bits) & 0xFFFF) << 8 | (uint32_t(mask) & 0xFFFF)));
    });
    return a ? verdict(*a) : -1;
}

int cli_mkdir(connection_record* c, std::string_view path) {
    auto a = ask(c, 15, MSG_SEND_FAILED, [&](request_record& r) { r.set_path(path); });
    return a ? verdict(*a) : -1;
}

int cli_ping(connection_record* c, std::string_view text, int32_t& value) {
    value = -1;
    auto a = ask(c, 24, MSG_ANSWER_SEND_FAILED, [&](request_record& r) { r.set_path(text); });
    // verdict sets the last error on a refusal, so value stays -1 and the caller can read why.
    if (!a || verdict(*a) != 0) return -1;
    value = a->size();
    return 0;
}

int cli_temp_name(connection_record* c, std::string& name, int32_t value) {
    name.clear();
    auto a = ask(c, 25, MSG_ANSWER_SEND_FAILED, [&](request_record& r) { r.set_flags(value); });
    if (!a || verdict(*a) != 0) return -1;
    name = std::string(a->path2());  // the field's text, ended within its 256 bytes
    return 0;
}

int cli_dir_list(connection_record* c, std::string_view directory, strvec& out) {
    auto a = ask(c, 27, MSG_ANSWER_SEND_FAILED, [&](request_record& r) { r.set_path(directory); });
    if (!a || verdict(*a) != 0) return -1;
    // After the ok answer, the directory entries arrive as a separate list on the same connection.
    return cmd_recv_name_list(c, out);
}

int cli_get_machine_id(connection_record* c, std::string& out) {
    out.clear();
    auto a = ask(c, 35, MSG_ANSWER_SEND_FAILED, nothing);
    if (!a || verdict(*a) != 0) return -1;
    out = std::string(a->name());
    return 0;
}

int cli_set_client_object_id(connection_record* c, std::string_view id) {
    auto a = ask(c, 36, MSG_ANSWER_SEND_FAILED, [&](request_record& r) { r.set_path(id); });
    return a ? verdict(*a) : -1;
}

int cli_simple_request(connection_record* c, int32_t code) {
    auto a = ask(c, code, MSG_ANSWER_SEND_FAILED, nothing);
    return a ? verdict(*a) : -1;
}

int sock_get_system_info(connection_record* c, platform_info& out) {
    if (!c) return -1;
    request_record r;
    r.clear(32);
    if (sock_send_request(c, r) < 0) {
        log_error(c->wire.last_error, MSG_SEND_FAILED, net_failure_level(c->wire.last_error));
        return -1;
    }
    std::array<uint8_t, SYSINFO_SIZE> answer{};
    message_in m;
    if (sock_recv_msg(c, answer, m) < 0) {
        log_error(c->wire.last_error, MSG_RECV_FAILED, net_failure_level(c->wire.last_error));
        return -1;
    }
    // Only a whole description is taken; a short answer (a refusal) is not.
    auto info = sysinfo_decode(m);
    // sysinfo_decode yields nothing for a refusal or a short answer, which gives -1 without
    // setting the last error.
    if (!info) return -1;
    out = *info;
    return 0;
}
