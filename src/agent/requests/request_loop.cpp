#include "agent/requests/request_loop.h"

#include <chrono>
#include <mutex>

#include "agent/base/flag_file.h"
#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/conn/messages.h"
#include "agent/conn/registry.h"
#include "agent/packages/package_stream.h"
#include "agent/requests/execute.h"
#include "agent/requests/files.h"
#include "agent/requests/inventory.h"
#include "agent/requests/session.h"
#include "agent/requests/transfers.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"
#include "toollib/toollib.h"

const command_entry command_table[] = {
    {1, fts_recv_file},
    {2, fts_send_file},
    {23, srv_execute},
    {3, srv_remove},
    {20, srv_chmod},
    {19, srv_log_message},
    {4, srv_stat},
    {24, srv_ping},
    {25, srv_temp_name},
    {27, srv_dir_list},
    {15, srv_mkdir},
    {21, fts_mem_usage},
    {13, fts_goodbye_stop},
    {9, fts_goodbye},
    {301, KOVALrecv_fpstream},
    {302, KOVALrecv_fpstream},
    {303, KOVALrecv_fpstream},
    {304, KOVALrecv_fpstream},
    {305, KOVALrecv_fpstream},
    {32, srv_system_info},
    {33, fts_stop_shutdown},
    {35, srv_get_machine_id},
    {36, srv_set_client_object_id},
    {0, fts_unknown_command},
};

request_handler command_lookup(int32_t code) {
    const command_entry* e = command_table;
    while (e->code != 0 && e->code != code) ++e;
    return e->handler;
}

namespace {

std::mutex g_conn_mutex;  // the active count together with the CONNECT lock
constexpr int CONNECT_LOCK_WAIT_MS = 5000;

// Per-request starting values of the connection's wire state.
void reset_per_request(wire_endpoint& w) {
    w.counters = transfer_counters{};
    // No reply may go out before the next message has arrived.
    w.replied = 1;
}

}  // namespace


namespace {

// The connection lock's file, resolved once per run: taking and dropping it
// then costs the calls on the file alone, not a walk of its path each time.
// "" when it cannot be resolved (then each use goes by name).
const std::string& connect_lock_file(agent_state* st) {
    if (st->connect_lock.empty()) {
        const std::string flag = fts_flag_path("CONNECT.FLG");
        if (!flag.empty()) st->connect_lock = plat::native_path(tool_lock_name(flag)).value_or(std::string());
    }
    return st->connect_lock;
}

// Takes the lock; one left behind (by a run that ended without dropping it)
// is removed and taken anew. Bounded, as every connection waits on the
// count's mutex meanwhile. 0, or -1 with the last error set.
int take_connect_lock(const std::string& native) {
    const unsigned flags = plat::OPEN_WRITE | plat::OPEN_CREATE | plat::OPEN_EXCLUSIVE | plat::OPEN_NOFOLLOW;
    int fd = plat::native_file_open(native, flags, 0600);
    if (fd < 0 && plat::last_error() == plat::ERR_FILE_EXISTS) {
        plat::native_remove_file(native);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CONNECT_LOCK_WAIT_MS);
        while ((fd = plat::native_file_open(native, flags, 0600)) < 0) {
            if (plat::last_error() != plat::ERR_FILE_EXISTS) return -1;
            if (std::chrono::steady_clock::now() >= deadline) {
                plat::set_last_error(258);  // WAIT_TIMEOUT
                return -1;
            }
            tool_yield();
        }
    }
    if (fd < 0) return -1;
    return plat::file_close(fd) == 0 ? 0 : -1;
}

}  // namespace

void fts_conn_enter() {
    agent_state* st = agent_state_get();
    if (!st) return;
    std::lock_guard lk(g_conn_mutex);
    if (st->active_connections.load() == 0) {
        const std::string& native = connect_lock_file(st);
        std::string flag = native.empty() ? fts_flag_path("CONNECT.FLG") : native;
        int rc = 0;
        if (!native.empty()) {
            rc = take_connect_lock(native);
        } else if (!flag.empty()) {
            tool_lock(flag, 0);
            rc = tool_lock(flag, 1, CONNECT_LOCK_WAIT_MS);
        }
        if (rc != 0)
            log_failure("Connection lock " + flag + " not taken (error " + std::to_string(plat::last_error()) + ").");
    }
    st->active_connections.fetch_add(1);
}

void fts_conn_leave(int32_t last_code) {
    agent_state* st = agent_state_get();
    if (!st) return;
    std::lock_guard lk(g_conn_mutex);
    if (st->active_connections.fetch_sub(1) == 1) {
        const std::string& native = connect_lock_file(st);
        if (!native.empty()) {
            plat::native_remove_file(native);
        } else {
            std::string flag = fts_flag_path("CONNECT.FLG");
            if (!flag.empty()) tool_lock(flag, 0);
        }
    }
    if (last_code == 13) st->set(AS_STOP);
}

int32_t fts_request_loop(connection_record* c, bool counted) {
    if (!c) return 0;
    if (!counted) fts_conn_enter();
    c->active.store(true);
    request_record req;
    req.clear();
    int32_t last_code = 0;
    for (;;) {
        reset_per_request(c->wire);
        // The receive waits for the request itself, up to the packet time-out.
        if (sock_recv_request(c, req) < 0) break;
        last_code = req.code();
        c->in_request.store(true, std::memory_order_relaxed);
        command_lookup(last_code)(c, req);
        c->in_request.store(false, std::memory_order_relaxed);
        if (last_code == 9 || last_code == 13 || last_code == 33) break;
    }
    // Under the registry's lock: the exit path shuts down the sockets of the
    // records it holds, and must never reach a descriptor number that was
    // closed and already given to someone else.
    if (c->wire.socket >= 0) registry_close_socket(c);
    if (agent_state_get()) {
        sock_release(c);
        fts_conn_leave(last_code);
    }
    return last_code;
}
