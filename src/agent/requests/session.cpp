#include "agent/requests/session.h"

#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/requests/answer.h"
#include "toollib/toollib.h"

namespace {

constexpr int OP_NOTE = 1298;

// Said before the connections are cut, so that it comes before the line that
// tells how many were.
void announce_cut(int32_t code) {
    log_note("Stop requested again by request " + std::to_string(code) + ": the connections still active are cut.");
}

}  // namespace

int32_t srv_log_message(connection_record* c, const request_record& r) {
    log_file_op(OP_NOTE, lit0(r.path()), lit1(r.name()));
    sock_reply(c, 1, 0);
    return 0;
}

int32_t srv_ping(connection_record* c, const request_record& r) {
    request_record a = r;
    a.set_ok(1);
    return echo(c, a);
}

int32_t fts_mem_usage(connection_record* c, const request_record& r) {
    request_record answer = r;
    answer.set_ok(1);
    answer.set_size(counted_total());
    sock_send_request(c, answer);
    return 0;
}

int32_t fts_goodbye(connection_record* c, const request_record& r) {
    sock_reply(c, 1, 0);
    log_op_done(1288, log_literal(r.name()));
    return 0;
}

// A second stop request while a stop is under way cuts the connections still
// active (agent_peer_stop_cuts): the server, the only party that can stop the
// agent from afar, can end a stop that a request at work holds for ever. The
// answer goes out first.
int32_t fts_goodbye_stop(connection_record* c, const request_record&) {
    agent_state* st = agent_state_get();
    int ok = st && st->active_connections.load() == 1 ? 1 : 0;
    sock_reply(c, ok, 0);
    if (!agent_peer_stop_cuts(st, 13, announce_cut) && ok) st->set(AS_STOP);
    return 0;
}

int32_t fts_stop_shutdown(connection_record* c, const request_record&) {
    sock_reply(c, 1, 0);
    if (agent_state* st = agent_state_get()) {
        agent_peer_stop_cuts(st, 33, announce_cut);
        st->set(AS_STOP | AS_SHUTDOWN);
    }
    return 0;
}

int32_t fts_unknown_command(connection_record* c, const request_record&) { return sock_refuse_unknown(c); }
