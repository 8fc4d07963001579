/*
 * Client-side request stubs that each build one request_record, send it over a connection_record
 * and read the answer back into that same record. exchange does the send and receive and logs any
 * socket failure. The single-request stubs then pass on the peer's answer or hand its error to
 * refused, while per_entry repeats one request for each entry of a null-ended list. cli_connect
 * follows at most one redirect, and sock_get_system_info reads a fixed-size answer without a
 * request_record.
 */
#include "agent/cli_stubs.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "agent/agent_log.h"
#include "agent/name_list.h"
#include "platform/error.h"

namespace {

constexpr int MSG_SEND_FAILED = 538;
constexpr int MSG_ANSWER_SEND_FAILED = 547;
constexpr int MSG_RECV_FAILED = 539;

// One exchange: the request goes out and the answer lands in the same record.
// send_msgno: what a failed send is logged as. seconds < 0: no bound on the
// wait for the answer.
int exchange(connection_record* c, request_record& r, int send_msgno, int seconds = -1) {
    if (!c) return -1;
    if (sock_send_msg(c, r.message()) < 0) {
        log_error(c->last_socket_error, send_msgno);
        return -1;
    }
    // The answer is read into the record's own bytes, so the request's fields give way to the
    // answer's, and settle records how many bytes arrived.
    int n = seconds < 0 ? sock_recv_msg(c, r.bytes()) : sock_recv_msg_timed(c, r.bytes(), seconds);
    if (n < 0) {
        r.settle(0);
        log_error(c->last_socket_error, MSG_RECV_FAILED);
        return -1;
    }
    r.settle(std::size_t(n));
    return 0;
}

// The common end of the single-request stubs: ok 0 hands the peer's error on.
int refused(const request_record& r) {
    // The peer's error code becomes the platform's last error, so the caller reads it as it would
    // a local failure.
    plat::set_last_error(uint32_t(r.error()));
    return -1;
}

int execute(connection_record* c, const char* program, std::string_view args, std::string_view mode, int seconds) {
    request_record r;
    // Request code 23 carries the program in path, the argument text in name and the mode text
    // (empty, "ASYNC" or "TIMED=n") in path2.
    r.clear(23);
    r.set_path(program ? program : "");
    r.set_name(args);
    r.set_path2(mode);
    if (exchange(c, r, MSG_ANSWER_SEND_FAILED, seconds) < 0) return -1;
    // On an ok answer the error field carries the program's result; any other answer gives -1
    // without setting the last error.
    return r.ok() == 1 ? r.error() : -1;
}

// One request per entry; an entry counts only when the peer answered ok 1.
template <class Fill>
int per_entry(connection_record* c, const char* const* list, int32_t* errors, int32_t code, Fill fill) {
    int done = 0;
    for (int i = 0; list && list[i]; ++i) {
        request_record r;
        r.clear(code);
        fill(r, list[i]);
        // A send or receive failure stops the loop, later entries are not sent and their error
        // slots are left untouched. Example: three names where the peer removes the first and
        // third but refuses the second with error 5 give errors 0, 5, 0 and a result of 2.
        if (exchange(c, r, MSG_SEND_FAILED) < 0) break;
        int32_t err = r.ok() == 1 ? 0 : r.error();
        if (errors) errors[i] = err;
        if (r.ok() == 1) ++done;
    }
    return done;
}

}  // namespace

connection_record* cli_connect(const std::string& host, int port, const std::string& client_name,
                               connect_limit limit) {
    // redirect is an out value of sock_connect_named. A value from 1 to 65535 after a failed
    // attempt is retried once as the port, and the retry's own redirect is ignored.
    int redirect = 0;
    connection_record* c = sock_connect_named(host, limit, redirect, port, client_name);
    if (!c && redirect >= 1 && redirect <= 65535) {
        int ignored = 0;
        c = sock_connect_named(host, limit, ignored, redirect, client_name);
    }
    return c;
}

int cli_execute(connection_record* c, const char* program, std::string_view args) {
    return execute(c, program, args, "", -1);
}

int cli_execute_async(connection_record* c, const char* program, std::string_view args) {
    return execute(c, program, args, "ASYNC", -1);
}

// Example: 30 sends the mode TIMED=30 and waits at most 30 seconds for the answer, while 0 sends
// TIMED=0 and waits without a bound.
int cli_execute_timed(connection_record* c, const char* program, std::string_view args, int seconds) {
    // 0 or fewer seconds set no limit on either side: the answer is awaited.
    return execute(c, program, args, "TIMED=" + std::to_string(seconds), seconds > 0 ? seconds : -1);
}

int cli_remove(connection_record* c, const char* const* names, int32_t* errors) {
    return per_entry(c, names, errors, 3, [](request_record& r, const char* name) { r.set_path(name); });
}

int cli_log_message(connection_record* c, std::string_view second, const char* const* firsts, int32_t* errors) {
    // Unlike cli_remove, a null errors is refused with -1 before anything is sent.
    if (!errors) return -1;
    return per_entry(c, firsts, errors, 19, [second](request_record& r, const char* first) {
        r.set_path(first);
        r.set_name(second);
    });
}

int cli_stat(connection_record* c, std::string_view path, cli_file_status& out) {
    out = cli_file_status{};
    request_record r;
    r.clear(4);
    r.set_path(path);
    if (exchange(c, r, MSG_SEND_FAILED) < 0) return -1;
    // Only the low 16 bits of the mode are kept. The fields are set before the ok check, so a
    // refused answer still fills them.
    out.mode = uint32_t(r.mode()) & 0xFFFF;
    out.size = uint32_t(r.size());
    out.atime = uint32_t(r.atime());
    out.mtime = uint32_t(r.mtime());
    out.ctime = uint32_t(r.ctime());
    return r.ok() == 1 ? 0 : refused(r);
}

int cli_chmod(connection_record* c, std::string_view path, int32_t new_bits, int32_t mask) {
    request_record r;
    r.clear(20);
    r.set_path(path);
    // The new bits are shifted left by 8 and OR'd with the mask's low 16 bits, e.g. new_bits 0x180
    // and mask 0x1C0 give 0x18000 | 0x1C0 = 0x181C0.
    r.set_mode(int32_t((uint32_t(new_bits) & 0xFFFF) << 8 | (uint32_t(mask) & 0xFFFF)));
    if (exchange(c, r, MSG_SEND_FAILED) < 0) return -1;
    return r.ok() == 1 ? 0 : refused(r);
}

int cli_mkdir(connection_record* c, std::string_view path) {
    request_record r;
    r.clear(15);
    r.set_path(path);
    if (exchange(c, r, MSG_SEND_FAILED) < 0) return -1;
    return r.ok() == 1 ? 0 : refused(r);
}

int cli_ping(connection_record* c, std::string_view text, int32_t& value) {
    value = -1;
    request_record r;
    r.clear(24);
    r.set_path(text);
    if (exchange(c, r, MSG_ANSWER_SEND_FAILED) < 0) return -1;
    if (r.ok() != 1) return refused(r);
    value = r.size();
    return 0;
}

int cli_temp_name(connection_record* c, std::string& name, int32_t value) {
    name.clear();
    request_record r;
    r.clear(25);
    r.set_flags(value);
    if (exchange(c, r, MSG_ANSWER_SEND_FAILED) < 0) return -1;
    if (r.ok() != 1) return refused(r);
    name = std::string(r.path2());  // the field's text, ended within its 256 bytes
    return 0;
}

int cli_dir_list(connection_record* c, std::string_view directory, strvec& out) {
    request_record r;
    r.clear(27);
    r.set_path(directory);
    if (exchange(c, r, MSG_ANSWER_SEND_FAILED) < 0) return -1;
    if (r.ok() != 1) return refused(r);
    // The ok answer only opens the reply; the entries follow as a separate list, and
    // cmd_recv_name_list's result is returned.
    return cmd_recv_name_list(c, out);
}

int cli_get_machine_id(connection_record* c, std::string& out) {
    out.clear();
    request_record r;
    r.clear(35);
    r.set_path("");
    if (exchange(c, r, MSG_ANSWER_SEND_FAILED) < 0) return -1;
    if (r.ok() != 1) return refused(r);
    out = std::string(r.name());
    return 0;
}

int cli_set_client_object_id(connection_record* c, std::string_view id) {
    request_record r;
    r.clear(36);
    r.set_path(id);
    if (exchange(c, r, MSG_ANSWER_SEND_FAILED) < 0) return -1;
    return r.ok() == 1 ? 0 : refused(r);
}

int cli_simple_request(connection_record* c, int32_t code) {
    request_record r;
    r.clear(code);
    if (exchange(c, r, MSG_ANSWER_SEND_FAILED) < 0) return -1;
    return r.ok() == 1 ? 0 : refused(r);
}

int sock_get_system_info(connection_record* c, platform_info& out) {
    if (!c) return -1;
    request_record r;
    r.clear(32);
    if (sock_send_msg(c, r.message()) < 0) {
        log_error(c->last_socket_error, MSG_SEND_FAILED);
        return -1;
    }
    std::array<uint8_t, SYSINFO_SIZE> answer{};
    int n = sock_recv_msg(c, answer);
    if (n < 0) {
        log_error(c->last_socket_error, MSG_RECV_FAILED);
        return -1;
    }
    msg_header h = msg_header_get(answer);
    // Only a whole description is taken; a short answer (a refusal) is not.
    if (h.ok != 1 || n != int(SYSINFO_SIZE)) return -1;
    std::span<uint8_t, SYSINFO_PLATFORM_SIZE> part(answer.data() + MSG_HEADER_SIZE, SYSINFO_PLATFORM_SIZE);
    // The platform part goes through sock_sysinfo_order, then each word is read at a fixed 4-byte
    // offset from 0 to 48, the reserved bytes from 52 and the host name from 92.
    sock_sysinfo_order(part, 0);
    auto word = [&](std::size_t at) { return uint32_t(get_host32(part, at)); };
    out = platform_info{};
    out.host_type = int32_t(word(0));
    out.version_major = int32_t(word(4));
    out.version_minor = int32_t(word(8));
    out.coprocessor = word(12);
    out.base_memory = word(16);
    out.floppy_drives = word(20);
    out.serial_ports = int32_t(word(24));
    out.os_major = word(28);
    out.os_minor = word(32);
    out.total_physical = word(36);
    out.available_physical = word(40);
    out.total_virtual = word(44);
    out.available_virtual = word(48);
    std::copy_n(part.begin() + 52, out.reserved.size(), out.reserved.begin());
    std::copy_n(part.begin() + 92, out.host_name.size(), out.host_name.begin());
    out.host_name.back() = '\0';  // a copied text is always ended
    return 0;
}
