/*
 * Serves one accepted connection: reads requests and dispatches each through a code-to-handler
 * table. It stops on a goodbye, stop or shutdown request, or on a failed wait or receive. A
 * process-wide count of active connections, changed under one mutex, takes a CONNECT.FLG lock in
 * the TEMP directory when the first connection enters and releases it when the last one leaves. A
 * separate counter and condition variable track connection threads, so the exit path can wait for
 * them with a bound.
 */
#include "agent/request_loop.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/agent_log.h"
#include "agent/agent_state.h"
#include "platform/error.h"
#include "toollib/toollib.h"

// Searched in order. The code-0 entry must stay last, because the lookup stops there and returns
// its handler for every unlisted code and for code 0 itself.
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

std::mutex g_thread_mutex;
std::condition_variable g_thread_cv;
int g_threads = 0;

// Per-connection starting values of the transfer state: an empty decoder.
void reset_per_connection(transfer_context& x) {
    x.lzw = lzw_state{};
    tar_reset(x.tar);
}

// Per-request starting values.
void reset_per_request(transfer_context& x) {
    x.counters = transfer_counters{};
    tar_reset(x.tar);
    // No reply may go out before the next message has arrived.
    x.replied = 1;
    lzw_reset(x.lzw);
}

}  // namespace

std::string fts_flag_path(const std::string& name) {
    auto temp = tool_temp_dir();
    if (!temp) return {};
    std::string p = *temp;
    // Example: TEMP /tmp gives /tmp/CONNECT.FLG; an empty TEMP string gives /CONNECT.FLG.
    if (p.empty() || (p.back() != '/' && p.back() != '\\')) p += "/";
    return p + name;
}

void fts_conn_enter() {
    agent_state* st = agent_state_get();
    if (!st) return;
    std::lock_guard lk(g_conn_mutex);
    // The count and the lock change together under g_conn_mutex, so a last connection leaving
    // cannot release the lock between another connection's check and its increment.
    if (st->active_connections.load() == 0) {
        std::string flag = fts_flag_path("CONNECT.FLG");
        if (!flag.empty()) {
            tool_lock(flag, 0);
            // Bounded: every connection waits on this mutex meanwhile.
            if (tool_lock(flag, 1, CONNECT_LOCK_WAIT_MS) != 0)
                agent_log(0x8002, 925, "Connection lock " + flag + " not taken (error " +
                                           std::to_string(plat::last_error()) + ").");
        }
    }
    // A lock that could not be taken is only logged; the connection is still counted and served.
    st->active_connections.fetch_add(1);
}

void fts_conn_leave(int32_t last_code) {
    agent_state* st = agent_state_get();
    if (!st) return;
    std::lock_guard lk(g_conn_mutex);
    // fetch_sub returns the count before the decrement, so 1 means this was the last connection.
    if (st->active_connections.fetch_sub(1) == 1) {
        std::string flag = fts_flag_path("CONNECT.FLG");
        if (!flag.empty()) tool_lock(flag, 0);
    }
    // Code 13 raises the stop flag here whatever the remaining count.
    if (last_code == 13) st->set(AS_STOP);
}

void fts_thread_started() {
    std::lock_guard lk(g_thread_mutex);
    ++g_threads;
}

void fts_thread_finished() {
    std::lock_guard lk(g_thread_mutex);
    --g_threads;
    g_thread_cv.notify_all();
}

bool fts_threads_wait(int seconds) {
    std::unique_lock lk(g_thread_mutex);
    // Returns false when the bound passes with threads still counted; the predicate also absorbs
    // spurious wakeups.
    return g_thread_cv.wait_for(lk, std::chrono::seconds(seconds), [] { return g_threads == 0; });
}

int fts_threads_running() {
    std::lock_guard lk(g_thread_mutex);
    return g_threads;
}

int32_t fts_request_loop(connection_record* c, bool counted) {
    if (!c) return 0;
    // Leave is called below in either case, so a caller passing counted must already have entered.
    if (!counted) fts_conn_enter();
    request_record req;
    req.clear();
    reset_per_connection(c->xfer);
    int32_t last_code = 0;
    for (;;) {
        reset_per_request(c->xfer);
        if (sock_wait_readable(c, 1) < 0) break;
        if (sock_recv_request(c, req) < 0) break;
        last_code = req.code();
        // The handler's result is ignored; only the request code decides whether the loop
        // continues.
        command_lookup(last_code)(c, &req);
        if (last_code == 9 || last_code == 13 || last_code == 33) break;
    }
    if (c->socket >= 0) {
        // Under the list's lock: the exit path shuts down the sockets of the
        // records on the list under it, and must never reach a descriptor
        // number that was closed and already given to someone else.
        agent_state* st = agent_state_get();
        // The lock is taken only when agent state exists; otherwise the empty lock leaves the
        // close unguarded.
        std::unique_lock<std::mutex> lk;
        if (st) lk = std::unique_lock(st->connections_mutex);
        ::close(c->socket);
        c->socket = -1;
    }
    // Without agent state, the record is neither released nor uncounted.
    if (agent_state_get()) {
        sock_release(c);
        fts_conn_leave(last_code);
    }
    return last_code;
}

int32_t fts_recv_file(connection_record* c, request_record* r) { return cmd_recv_file(c, r, r->flags()); }

int32_t fts_send_file(connection_record* c, request_record* r) {
    return cmd_send_file(c, std::string(r->path()), std::string(r->path2()), r->flags());
}

int32_t fts_mem_usage(connection_record* c, request_record* r) {
    r->set_ok(1);
    r->set_size(counted_total());
    // Answers by echoing the request with ok and size filled in, not with a reply.
    sock_send_msg(c, r->message());
    return 0;
}

int32_t fts_goodbye(connection_record* c, request_record* r) {
    sock_reply(c, 1, 0);
    log_op_done(1288, log_literal(r->name()));
    return 0;
}

int32_t fts_goodbye_stop(connection_record* c, request_record*) {
    agent_state* st = agent_state_get();
    // Stop is granted only to a sole connection; with others active, the peer gets ok 0.
    int ok = st && st->active_connections.load() == 1 ? 1 : 0;
    sock_reply(c, ok, 0);
    if (ok) st->set(AS_STOP);
    return 0;
}

int32_t fts_stop_shutdown(connection_record* c, request_record*) {
    sock_reply(c, 1, 0);
    if (agent_state* st = agent_state_get()) st->set(AS_STOP | AS_SHUTDOWN);
    return 0;
}

int32_t fts_unknown_command(connection_record* c, request_record*) {
    // Set before replying, because the reply carries the thread's last error.
    plat::set_last_error(22);
    sock_reply(c, 0, 0);
    agent_log(1, 869);
    return 0;
}
