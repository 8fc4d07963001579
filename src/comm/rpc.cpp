// Remote procedure calls over comm channels.
#include "comm/rpc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>

#include "comm/comm_internal.h"

namespace {

using steady = std::chrono::steady_clock;

// Every error out-parameter in this file is optional; a null pointer just discards the code.
void set_err(int* err, int code) {
    if (err) *err = code;
}

// Reply channels get ids from a counter, far from the small ids that
// programs and clients choose for themselves.
std::atomic<uint32_t> g_reply_ids{0x40000000u};

// fetch_add with relaxed order only has to give each caller a distinct value. Masking to the low
// 30 bits and setting bit 30 keeps every id between 0x40000000 and 0x7FFFFFFF, so it stays
// positive as an int even after the counter wraps. For example, a raw value of 0xC0000005 gives
// 0x40000005.
int next_reply_id() {
    uint32_t v = g_reply_ids.fetch_add(1, std::memory_order_relaxed);
    return int(0x40000000u | (v & 0x3FFFFFFFu));
}

// Sends a message with no body that carries only a status for a call. An xid of -1 marks a one-way
// call whose sender waits for nothing, so nothing is sent and 0 is returned.
int rpc_send_status(comm_channel* ch, int target, int procedure, int xid, int status) {
    if (xid == -1) return 0;
    return comm_channel_send(ch, target, nullptr, 0, procedure, xid, status, nullptr);
}

// Encodes args and draws an xid unless the call is one-way, then sends. Once the send has been
// tried, it frees the encoded buffer and, if asked, the args. On success it returns 0 and stores
// the xid (-1 for one-way). Any failure returns -1 with *err set; if encoding fails, the args are
// not freed.
int rpc_send_call(rpc_program* p, comm_channel* ch, int procedure, void* args, bool oneway, bool free_args, int* xid_out,
                  int* err) {
    if (!p || !ch || !ch->context) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    const rpc_procedure* proc = rpc_procedure_lookup(p, procedure);
    if (!proc) {
        set_err(err, COMM_ERR_NO_PROCEDURE);
        return -1;
    }
    char* data = nullptr;
    int len = 0;
    // A procedure without an encoder sends an empty body, with data left null and len 0.
    if (proc->encode_args && !proc->encode_args(args, &data, &len)) {
        set_err(err, COMM_ERR_ENCODE);
        return -1;
    }
    int xid = -1;
    if (!oneway) {
        // Never hand out 0 (dropped by waiters) or -1 (no reply).
        do {
            // The counter belongs to the program, so each program numbers its own calls and wraps
            // from INT32_MAX back to 1. The loop repeats only while a counter that started
            // negative climbs back above 0.
            p->call_counter = p->call_counter == INT32_MAX ? 1 : p->call_counter + 1;
        } while (p->call_counter <= 0);
        xid = p->call_counter;
    }
    // A reply channel addresses the peer it was opened for; any other channel addresses the
    // program number.
    int target = ch->is_reply ? ch->reply_target : p->number;
    int e = 0;
    int r = comm_channel_send(ch, target, data, len, procedure, xid, 0, &e);
    comm_free(data);
    if (free_args && proc->free_args) proc->free_args(args);
    if (r < 0) {
        // The stream may be out of step: no call goes on it any more. Closing
        // the context is left to its owner, whose channels still point at it.
        comm_shutdown(ch->context);
        set_err(err, e);
        return -1;
    }
    if (xid_out) *xid_out = xid;
    return 0;
}

// Keeps a reply meant for another waiter on the channel's doubly linked list, newest first, and
// takes over its data buffer. Both the count and the byte total are bounded by the queue limits.
// Past either bound, or if a node cannot be allocated, the reply is dropped. A negative length
// counts as 0 bytes.
void set_aside(comm_channel* ch, comm_message* m) {
    const std::size_t bytes = std::size_t(std::max(m->length, 0));
    if (ch->set_aside_count >= COMM_QUEUE_MAX_MESSAGES || ch->set_aside_bytes + bytes > COMM_QUEUE_MAX_BYTES) {
        comm_log("Replies set aside on channel %d at their bound: reply to call %d dropped\n", ch->id, m->xid);
        comm_free_message(m);
        return;
    }
    auto* s = new (std::nothrow) rpc_set_aside;
    if (!s) {
        comm_free_message(m);
        return;
    }
    ++ch->set_aside_count;
    ch->set_aside_bytes += bytes;
    s->xid = m->xid;
    s->data = m->data;
    s->length = m->length;
    s->status = m->status;
    s->procedure = m->kind;
    // Moves the buffer to the node before the message record is freed.
    m->data = nullptr;
    comm_free_message(m);
    s->next = ch->set_aside;
    if (s->next) s->next->prev = s;
    ch->set_aside = s;
}

// Considers one message for a waiter of `xid` (-1: any non-zero). true when
// it is the reply (then *xid may be adopted); others are set aside or dropped.
bool consider(comm_channel* ch, comm_message* m, int& xid) {
    // A zero xid is never a reply. With xid -1 the first non-zero xid wins and is written back, so
    // the caller learns which call it answered.
    if (m->xid != 0 && (xid == -1 || m->xid == xid)) {
        xid = m->xid;
        return true;
    }
    if (m->xid != 0) set_aside(ch, m);
    else comm_free_message(m);
    return false;
}

// The reply for `xid`, as a message record (owned by the caller), or NULL.
comm_message* rpc_wait_reply(comm_channel* ch, int xid, const timeval* deadline, int* err) {
    // Replies set aside earlier are searched first, so one that arrived while another call was
    // being waited for is found without reading the stream.
    for (rpc_set_aside* s = ch->set_aside; s; s = s->next) {
        if (s->xid != 0 && (xid == -1 || s->xid == xid)) {
            if (s->prev) s->prev->next = s->next;
            else ch->set_aside = s->next;
            if (s->next) s->next->prev = s->prev;
            --ch->set_aside_count;
            // Clamped so the unsigned byte total cannot wrap below zero.
            ch->set_aside_bytes -= std::min(ch->set_aside_bytes, std::size_t(std::max(s->length, 0)));
            auto* m = new (std::nothrow) comm_message;
            if (!m) {
                set_err(err, COMM_ERR_NO_MEMORY);
                return nullptr;
            }
            m->xid = s->xid;
            m->data = s->data;
            m->length = s->length;
            m->status = s->status;
            m->kind = s->procedure;
            delete s;
            return m;
        }
    }
    // Next come messages already queued on this channel; consider sets aside or drops those that
    // do not match.
    while (comm_message* m = comm_channel_dequeue(ch))
        if (consider(ch, m, xid)) return m;
    // The deadline is a relative timeout measured from this point on the steady clock, not an
    // absolute time.
    const auto start = steady::now();
    comm_context* ctx = ch->context;
    for (;;) {
        // Without a deadline the loop reads straight away, with no readiness wait.
        if (deadline) {
            auto limit = std::chrono::microseconds((long long)deadline->tv_sec * 1000000 + deadline->tv_usec);
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(start + limit - steady::now());
            if (left.count() <= 0) {
                set_err(err, COMM_ERR_TIMED_OUT);
                return nullptr;
            }
            // Each wait is capped at one second, so the deadline is rechecked at least that often.
            // For example, 2.5 s left waits 1 s, then 1 s, then 0.5 s.
            left = std::min(left, std::chrono::microseconds(1000000));
            timeval tv{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
            int e = 0;
            int r = hook_wait_readable(ctx, &tv, &e);
            // A wait that merely runs out is not an error; r <= 0 loops back to recheck the
            // deadline.
            if (r < 0 && e != COMM_ERR_TIMED_OUT) {
                set_err(err, e);
                return nullptr;
            }
            if (r <= 0) continue;
        }
        comm_message* m = comm_read_message(ctx, err);
        if (!m) return nullptr;
        // A message for another channel of the same context is queued for that channel, and
        // reading goes on.
        if (m->target != ch->id) {
            comm_channel_enqueue(ctx, m);
            continue;
        }
        if (consider(ch, m, xid)) return m;
    }
}

// Runs the procedure and maps its return. 1 gives status 0. 3 gives status 2, meaning no reply.
// Anything else, 2 included, is the status itself, and the args are freed here. For example, r=2
// sends no reply but frees the args, while a missing run routine gives status 0 and frees the
// args. Unless the call was taken over, it replies if no reply was sent yet, frees the result and
// lowers pending. The reply channel and the record are always released.
int rpc_run_call(rpc_call_record* call) {
    const rpc_procedure* proc = call->procedure;
    void* result = nullptr;
    int r = proc->run ? proc->run(call, call->args, &result, call->program->version) : 0;
    int status;
    if (r == 1) {
        status = 0;
    } else if (r == 3) {
        status = 2;
    } else {
        status = r;
        if (proc->free_args) proc->free_args(call->args);
    }
    if (!(call->flags & RPC_CALL_TAKEN_OVER)) {
        if (!(call->flags & RPC_CALL_REPLIED) && status != 2) {
            int e = 0;
            // If the result cannot be encoded, the caller still gets a bare status reply instead
            // of no answer at all.
            if (rpc_reply(call, result, status, &e) < 0 && e == COMM_ERR_ENCODE)
                rpc_send_status(call->reply_channel, call->reply_channel->reply_target, proc->number, call->xid,
                                RPC_STATUS_FAILED_REPLY);
        }
        if (result && proc->free_result) proc->free_result(result);
        --call->program->pending;
    }
    comm_channel_close(call->reply_channel);
    delete call;
    return 0;
}

}  // namespace

// Frees every node and its buffer and resets the count and byte totals, leaving the list empty.
void rpc_free_set_aside(comm_channel* ch) {
    rpc_set_aside* s = ch->set_aside;
    while (s) {
        rpc_set_aside* next = s->next;
        comm_free(s->data);
        delete s;
        s = next;
    }
    ch->set_aside = nullptr;
    ch->set_aside_count = 0;
    ch->set_aside_bytes = 0;
}

// Builds a direct index from procedure number to table entry over lowest..highest; numbers missing
// from the table leave null slots. For example, numbers 5, 9 and 7 give 5 slots, with entry 7 in
// slot 2. The index holds pointers into the table, so the table must outlive the program. A
// duplicate number keeps the later entry. With no table the index stays empty.
rpc_program* rpc_new_program(int number, const rpc_procedure* table, int count, int version) {
    auto* p = new (std::nothrow) rpc_program;
    if (!p) return nullptr;
    p->number = number;
    p->version = version;
    if (table && count > 0) {
        // 64-bit bounds keep hi - lo + 1 from overflowing when numbers span the whole int range.
        int64_t lo = table[0].number, hi = table[0].number;
        for (int i = 1; i < count; ++i) {
            lo = std::min<int64_t>(lo, table[i].number);
            hi = std::max<int64_t>(hi, table[i].number);
        }
        // The index spans lowest..highest: refuse tables too sparse to index.
        if (hi - lo + 1 > (int64_t(1) << 20)) {
            delete p;
            return nullptr;
        }
        try {
            p->index.assign(std::size_t(hi - lo + 1), nullptr);
        } catch (const std::bad_alloc&) {
            delete p;
            return nullptr;
        }
        p->lowest = int(lo);
        p->highest = int(hi);
        for (int i = 0; i < count; ++i) p->index[std::size_t(int64_t(table[i].number) - lo)] = &table[i];
    }
    return p;
}

// Any null from rpc_new_program, including a table too sparse to index, is reported as
// COMM_ERR_NO_MEMORY.
rpc_program* rpc_client_program(int number, const rpc_procedure* table, int count, int* err) {
    rpc_program* p = rpc_new_program(number, table, count, 0);
    if (!p) set_err(err, COMM_ERR_NO_MEMORY);
    return p;
}

void rpc_free_program(rpc_program* p) { delete p; }

// rpc_serve_loop checks the stop flag before each message and leaves on any non-zero value, so
// rpc_stop (1) and rpc_finish (2) end the loop the same way.
void rpc_stop(rpc_call_record* call) {
    if (call && call->program) call->program->stop = 1;
}

void rpc_finish(rpc_call_record* call) {
    if (call && call->program) call->program->stop = 2;
}

// A number outside lowest..highest, or one that falls in a gap of the table, gives NULL. For
// example, with lowest 5 and 5 slots, number 11 gives at = 6 and fails the bound.
const rpc_procedure* rpc_procedure_lookup(const rpc_program* p, int number) {
    if (!p || p->index.empty()) return nullptr;
    int64_t at = int64_t(number) - int64_t(p->lowest);
    if (at < 0 || at >= int64_t(p->index.size())) return nullptr;
    return p->index[std::size_t(at)];
}

// A null result or a missing encoder sends an empty body. REPLIED is set once the send has been
// tried, even if it failed, so rpc_run_call never sends a second reply. A one-way call (xid -1)
// returns 0 without setting the flag.
int rpc_reply(rpc_call_record* call, void* result, int status, int* err) {
    if (!call) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    if (call->xid == -1) return 0;
    char* data = nullptr;
    int len = 0;
    const rpc_procedure* proc = call->procedure;
    if (proc->encode_result && result && !proc->encode_result(result, &data, &len)) {
        set_err(err, COMM_ERR_ENCODE);
        return -1;
    }
    int r = comm_channel_send(call->reply_channel, call->reply_channel->reply_target, data, len, proc->number,
                              call->xid, status, err);
    call->flags |= RPC_CALL_REPLIED;
    comm_free(data);
    return r;
}

// Takes one message, looks up its procedure, decodes the args, opens a fresh reply channel to the
// sender and runs the call to completion. Any failure after the message has been taken is answered
// with a status reply and returns 0, so serving goes on; only a failed read returns -1.
int rpc_serve_one(rpc_program* p, comm_channel* ch, int* err) {
    int sender = 0, len = 0, procedure = 0, xid = 0, status = 0;
    char* data = nullptr;
    if (comm_channel_next(ch, &sender, &data, &len, &procedure, &xid, &status, err) < 0) return -1;
    const rpc_procedure* proc = rpc_procedure_lookup(p, procedure);
    if (!proc) {
        comm_free(data);
        rpc_send_status(ch, sender, procedure, xid, COMM_ERR_NO_PROCEDURE);
        return 0;
    }
    void* args = nullptr;
    // A message without a body runs with null args. A body with no decoder counts as a decode
    // failure.
    if (data) {
        bool ok = proc->decode_args && proc->decode_args(data, len, &args);
        comm_free(data);
        if (!ok) {
            rpc_send_status(ch, sender, procedure, xid, COMM_ERR_DECODE);
            return 0;
        }
    }
    auto* call = new (std::nothrow) rpc_call_record;
    if (!call) {
        if (proc->free_args) proc->free_args(args);
        rpc_send_status(ch, sender, procedure, xid, COMM_ERR_NO_MEMORY);
        return 0;
    }
    int e = 0;
    comm_channel* reply = nullptr;
    // Reply ids come from the shared counter and can clash with channels already open. Up to 16
    // ids are tried, and any error other than in-use stops the search early.
    for (int tries = 0; !reply && tries < 16; ++tries) {
        e = 0;
        reply = comm_reply_channel_open(ch->context, next_reply_id(), sender, &e);
        if (!reply && e != COMM_ERR_CHANNEL_IN_USE) break;
    }
    if (!reply) {
        delete call;
        if (proc->free_args) proc->free_args(args);
        rpc_send_status(ch, sender, procedure, xid, e);
        return 0;
    }
    call->reply_channel = reply;
    call->program = p;
    call->xid = xid;
    call->args = args;
    call->procedure = proc;
    ++p->pending;
    return rpc_run_call(call);
}

int rpc_serve_loop(rpc_program* p, comm_channel* ch, const timeval* wait, int* err) {
    while (!p->stop) {
        // Waits for readability only when nothing is queued on the channel. A wait that returns 0
        // loops back to recheck the stop flag.
        if (!ch->queue) {
            int e = 0;
            int r = hook_wait_readable(ch->context, wait, &e);
            if (r < 0) {
                set_err(err, e);
                return -1;
            }
            if (r == 0) continue;
        }
        if (rpc_serve_one(p, ch, err) < 0) return -1;
    }
    return 0;
}

// The channel's id becomes the program number. *program_out exposes the program only while the
// loop runs and is cleared before the program is freed.
int rpc_serve(rpc_program** program_out, comm_channel** channel, int active, const rpc_procedure* table, int count,
              int version, const timeval* wait, int* err) {
    if (!active || !channel || !*channel || !(*channel)->context) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    rpc_program* p = rpc_new_program((*channel)->id, table, count, version);
    if (!p) {
        set_err(err, COMM_ERR_NO_MEMORY);
        return -1;
    }
    if (program_out) *program_out = p;
    int r = rpc_serve_loop(p, *channel, wait, err);
    if (program_out) *program_out = nullptr;
    rpc_free_program(p);
    return r;
}

// Returns the positive xid to pass to rpc_await_reply; the args are not freed.
int rpc_send_call_wait(rpc_program* p, comm_channel* ch, int procedure, void* args, int* err) {
    int xid = -1;
    if (rpc_send_call(p, ch, procedure, args, false, false, &xid, err) < 0) return -1;
    return xid;
}

int rpc_send_oneway(rpc_program* p, comm_channel* ch, int procedure, void* args, int* err) {
    return rpc_send_call(p, ch, procedure, args, true, false, nullptr, err);
}

// Decodes with the procedure named in the reply, looked up in this program. A reply without a body
// leaves *result untouched and returns only its status.
int rpc_await_reply(rpc_program* p, comm_channel* ch, int xid, const timeval* deadline, void** result, int* err) {
    if (!ch || !ch->context) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    comm_message* m = rpc_wait_reply(ch, xid, deadline, err);
    if (!m) return -1;
    // A peer's status of -1 would read as a local failure, after which the
    // caller would never free the decoded result: it is reported as a call
    // that failed, 23.
    int status = m->status == -1 ? COMM_ERR_RPC_FAILED : m->status;
    if (m->data) {
        const rpc_procedure* proc = rpc_procedure_lookup(p, m->kind);
        int code = 0;
        if (!proc) code = COMM_ERR_NO_PROCEDURE;
        else if (!proc->decode_result || !proc->decode_result(m->data, m->length, result)) code = COMM_ERR_DECODE;
        comm_free_message(m);
        if (code) {
            set_err(err, code);
            return -1;
        }
        return status;
    }
    comm_free_message(m);
    return status;
}

int rpc_call_timed(rpc_program* p, comm_channel* ch, int procedure, void* args, const timeval* deadline,
                   void** result, int* err) {
    int e = 0;
    int xid = rpc_send_call_wait(p, ch, procedure, args, &e);
    if (xid < 0) {
        // A send failure that left no code behind is reported as COMM_ERR_RPC_FAILED.
        set_err(err, e ? e : COMM_ERR_RPC_FAILED);
        return -1;
    }
    return rpc_await_reply(p, ch, xid, deadline, result, err);
}

int rpc_call(rpc_program* p, comm_channel* ch, int procedure, void* args, void** result, int* err) {
    return rpc_call_timed(p, ch, procedure, args, nullptr, result, err);
}

void rpc_nop() {}
