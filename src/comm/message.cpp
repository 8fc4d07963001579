// IPC messages: the 36-byte header codec, resumable send and receive over a
// context's transport, contexts, channels and the bounded waits.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "comm/comm.h"
#include "comm/comm_internal.h"
#include "platform/net.h"
#include "platform/wire.h"

namespace {

using steady = std::chrono::steady_clock;

// err may be null throughout this file, so codes are always set through here.
void set_err(int* err, int code) {
    if (err) *err = code;
}

// Keeps the low 20 bits of the id, folds bits 11 and up onto the low ones, then masks to the table
// size; id 2048 gives 2048 ^ 1 = 2049 before the mask. The mask assumes COMM_CHANNEL_BUCKETS is a
// power of two.
unsigned bucket_of(int id) {
    unsigned u = unsigned(id) & 0xFFFFFu;
    return (u ^ (u >> 11)) & (COMM_CHANNEL_BUCKETS - 1);
}

// Frees a chain linked through next, reading next before each node is freed.
void free_queue(comm_message* m) {
    while (m) {
        comm_message* next = m->next;
        comm_free_message(m);
        m = next;
    }
}

// Milliseconds left until the deadline, at most one second: every wait is cut
// into slices so that a changed situation is noticed within a second.
// The next wait toward deadline: what is left of it (a second at most when
// cooperative threads must be given way to).
int slice_ms(steady::time_point deadline) {
    // ceil rounds up, so a deadline 0.4 ms away gives a 1 ms wait instead of 0, which callers read
    // as time up. Outside cooperative mode a slice is capped only by the int range.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return 0;
    return int(std::min<long long>(left, comm_cooperative() ? 1000 : 0x7fffffff));
}

// An absolute point comm_packet_timeout seconds ahead; with the default hook that is 600 s.
steady::time_point deadline_from_now() { return steady::now() + std::chrono::seconds(comm_packet_timeout()); }

// One receive attempt. exact >= 0 refuses any other data length before its
// data is read.
int recv_part(comm_context* ctx, comm_message** partial, int exact, int* err) {
    // A blocking descriptor may only be read once per readiness report.
    const bool once = ctx->transport_kind != COMM_TRANSPORT_SOCKET;
    // *partial is null before the first byte. While data_offset is -1 it is a holder that collects
    // the header. Once the header is whole it is the decoded message.
    comm_message* m = *partial;
    if (!m || m->data_offset == -1) {
        unsigned char local[IPC_HEADER_SIZE];
        unsigned char* buf = m ? m->partial_header : local;
        int have = m ? m->header_bytes_done : 0;
        // Asks only for what is still missing of the header, so a header split across calls
        // resumes at have; after 20 bytes, the next read asks for IPC_HEADER_SIZE - 20.
        int n = transport_recv(ctx, reinterpret_cast<char*>(buf) + have, int(IPC_HEADER_SIZE) - have, 0, err);
        if (n < 0) return -1;
        have += n;
        if (have < int(IPC_HEADER_SIZE)) {
            // A holder is created only when the first read is short. Its partial_header is sized
            // for a header plus a packet, but only the header part is used here.
            if (!m) {
                m = new (std::nothrow) comm_message;
                unsigned char* ph = m ? new (std::nothrow) unsigned char[IPC_HEADER_SIZE + IPC_PACKET_MAX] : nullptr;
                if (!ph) {
                    delete m;
                    // The bytes are gone: the stream can no longer be followed.
                    ctx->flags |= COMM_FLAG_RECV_BROKEN;
                    set_err(err, COMM_ERR_NO_MEMORY);
                    return -1;
                }
                std::memcpy(ph, local, std::size_t(have));
                m->partial_header = ph;
                m->data_offset = -1;
                *partial = m;
            }
            m->header_bytes_done = have;
            set_err(err, COMM_ERR_WOULD_BLOCK);
            return -1;
        }
        // Once the header is whole, the holder is discarded and replaced by a fresh message whose
        // data buffer has the declared length. A failed decode leaves the stream impossible to
        // follow, so the context is marked broken.
        comm_message* decoded = comm_decode_header(buf, err);
        if (m) {
            comm_free_message(m);
            *partial = nullptr;
        }
        if (!decoded) {
            ctx->flags |= COMM_FLAG_RECV_BROKEN;
            return -1;
        }
        // A length mismatch is refused before its payload is read. The stream is marked broken
        // because that unread payload would otherwise be taken as the next header.
        if (exact >= 0 && decoded->length != exact) {
            comm_free_message(decoded);
            ctx->flags |= COMM_FLAG_RECV_BROKEN;
            set_err(err, COMM_ERR_CORRUPT);
            return -1;
        }
        *partial = decoded;
        // On non-socket transports the data waits for the next readiness report. The decoded
        // message stays in *partial, so the next call goes straight to the data loop.
        if (once && decoded->length > 0) {
            set_err(err, COMM_ERR_WOULD_BLOCK);
            return -1;
        }
    }
    m = *partial;
    // data_offset advances by what each read returns. Sockets keep reading until the message is
    // complete or transport_recv reports an error such as would-block.
    while (m->data_offset < m->length) {
        int n = transport_recv(ctx, m->data + m->data_offset, m->length - m->data_offset, 0, err);
        if (n < 0) return -1;
        m->data_offset += n;
        if (once && m->data_offset < m->length) {
            set_err(err, COMM_ERR_WOULD_BLOCK);
            return -1;
        }
    }
    // Returns 0 only when the whole message is in *partial; a zero-length message is complete as
    // soon as its header is.
    return 0;
}

// Repeats recv_part until a whole message arrives, the deadline passes or a hard error occurs. The
// deadline is fixed on entry; unlike sending, progress does not extend it.
comm_message* read_message(comm_context* ctx, int exact, int* err) {
    if (ctx->flags & COMM_FLAG_RECV_BROKEN) {
        set_err(err, COMM_ERR_CORRUPT);
        return nullptr;
    }
    const auto deadline = deadline_from_now();
    comm_message* partial = nullptr;
    // Sockets are non-blocking: try first, wait only when nothing is there.
    bool try_now = ctx->transport_kind == COMM_TRANSPORT_SOCKET;
    int code = 0;
    for (;;) {
        if (!try_now) {
            int ms = slice_ms(deadline);
            if (ms <= 0) {
                code = COMM_ERR_TIMED_OUT;
                break;
            }
            // Splits the slice into a timeval, so 1500 ms gives {1, 500000}.
            timeval tv{ms / 1000, (ms % 1000) * 1000};
            int e = 0;
            int r = hook_wait_readable(ctx, &tv, &e);
            // A slice that times out is not final, because the loop checks the overall deadline
            // again. An interrupted wait (0) also just yields and retries.
            if (r < 0 && e != COMM_ERR_TIMED_OUT) {
                code = e;
                break;
            }
            if (r <= 0) {
                comm_thr_sleep(0);
                continue;
            }
        }
        // After the first pass every attempt waits first, sockets included.
        try_now = false;
        int e = 0;
        if (recv_part(ctx, &partial, exact, &e) == 0) return partial;
        // Any result other than would-block ends the read and keeps the code from the transport or
        // decoder.
        if (e != COMM_ERR_WOULD_BLOCK) {
            code = e;
            break;
        }
        comm_thr_sleep(0);
    }
    if (partial) {
        // Part of a message was consumed: what follows is payload, never a header.
        ctx->flags |= COMM_FLAG_RECV_BROKEN;
        comm_free_message(partial);
    }
    set_err(err, code);
    return nullptr;
}

// An interrupt counts as not ready yet (0), so callers retry within their deadline; other failures
// give -1.
int wait_fd(int fd, short events, int ms) {
    int r = plat::net::wait(fd, events, ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r;
}

// Borrows data without copying it; callers clear m->data before freeing so the caller's buffer is
// not released. Negative lengths, lengths above COMM_MAX_MESSAGE and a non-zero length without
// data are refused.
int make_message(comm_message*& m, int32_t xid, int32_t sender, int32_t target, int32_t kind, int32_t status,
                 const char* data, int length, int* err) {
    if (length < 0 || length > COMM_MAX_MESSAGE || (length > 0 && !data)) {
        set_err(err, COMM_ERR_BAD_ARGUMENT);
        return -1;
    }
    m = new (std::nothrow) comm_message;
    if (!m) {
        set_err(err, COMM_ERR_NO_MEMORY);
        return -1;
    }
    m->xid = xid;
    m->sender = sender;
    m->target = target;
    m->kind = kind;
    m->status = status;
    m->length = length;
    m->data = const_cast<char*>(length ? data : nullptr);
    return 0;
}

// busy counts calls in progress on the context and is held for the whole blocking write.
int send_one(comm_context* ctx, int32_t xid, int32_t sender, int32_t target, int32_t kind, int32_t status,
             const char* data, int length, int* err) {
    comm_message* m = nullptr;
    if (make_message(m, xid, sender, target, kind, status, data, length, err) < 0) return -1;
    ++ctx->busy;
    int r = comm_write_message(ctx, m, err);
    --ctx->busy;
    m->data = nullptr;  // the caller's buffer
    comm_free_message(m);
    return r;
}

}  // namespace

// ---- header codec ----
void ipc_header_encode(const ipc_header& h, std::span<unsigned char, IPC_HEADER_SIZE> out) {
    // Writes the magic, the six fields in order, then the packet field. The packet field is the
    // length clamped to 0..IPC_PACKET_MAX, not h.packet, so a length above IPC_PACKET_MAX goes out
    // with packet equal to IPC_PACKET_MAX.
    plat::wire::Writer w(out);
    w.bytes(std::string_view(IPC_MAGIC, sizeof IPC_MAGIC));
    w.i32(h.xid);
    w.i32(h.sender);
    w.i32(h.target);
    w.i32(h.kind);
    w.i32(h.status);
    w.i32(h.length);
    w.i32(std::clamp<int32_t>(h.length, 0, IPC_PACKET_MAX));
}

int ipc_header_decode(std::span<const unsigned char, IPC_HEADER_SIZE> in, ipc_header* out, int* err) {
    // All fields are read before any check, and packet is read but never checked. A wrong magic or
    // a length outside 0..COMM_MAX_MESSAGE fails and leaves out untouched.
    plat::wire::Reader r(in);
    const auto magic = r.bytes(sizeof IPC_MAGIC);
    ipc_header h;
    h.xid = r.i32();
    h.sender = r.i32();
    h.target = r.i32();
    h.kind = r.i32();
    h.status = r.i32();
    h.length = r.i32();
    h.packet = r.i32();
    if (!std::equal(magic.begin(), magic.end(), IPC_MAGIC) || h.length < 0 || h.length > COMM_MAX_MESSAGE) {
        std::fputs("Corrupted IPC message received\n", stderr);
        set_err(err, COMM_ERR_CORRUPT);
        return -1;
    }
    if (out) *out = h;
    return 0;
}

// Only a positive length allocates data. data_offset 0 marks the header as done, which sets the
// message apart from a holder at -1.
comm_message* comm_decode_header(const unsigned char* header, int* err) {
    ipc_header h;
    if (ipc_header_decode(std::span<const unsigned char, IPC_HEADER_SIZE>(header, IPC_HEADER_SIZE), &h, err) < 0)
        return nullptr;
    auto* m = new (std::nothrow) comm_message;
    if (!m) {
        set_err(err, COMM_ERR_NO_MEMORY);
        return nullptr;
    }
    m->xid = h.xid;
    m->sender = h.sender;
    m->target = h.target;
    m->kind = h.kind;
    m->status = h.status;
    m->length = h.length;
    if (h.length > 0) {
        m->data = static_cast<char*>(comm_malloc(std::size_t(h.length)));
        if (!m->data) {
            delete m;
            set_err(err, COMM_ERR_NO_MEMORY);
            return nullptr;
        }
    }
    m->data_offset = 0;
    return m;
}

// Frees the payload, the header holder and the message; null is ignored. A caller that lent a
// buffer sets m->data to null first.
void comm_free_message(comm_message* m) {
    if (!m) return;
    comm_free(m->data);
    delete[] m->partial_header;
    delete m;
}

// ---- send ----
int comm_send_part(comm_context* ctx, comm_message* m, int* err) {
    // The header is encoded again on every call, so resuming needs only header_bytes_done, which
    // counts header and data bytes together.
    unsigned char header[IPC_HEADER_SIZE];
    ipc_header h{m->xid, m->sender, m->target, m->kind, m->status, m->length, 0};
    ipc_header_encode(h, header);
    const long total = long(IPC_HEADER_SIZE) + m->length;
    const bool once = ctx->transport_kind != COMM_TRANSPORT_SOCKET;
    // header_bytes_done is a position in the combined header and data stream. With the 36-byte
    // header and 50 bytes done, the header is finished and data resumes at offset 14.
    while (m->header_bytes_done < total) {
        long done = m->header_bytes_done;
        iovec iov[2];
        int cnt = 0;
        // The rest of the header and the rest of the data go out in one vectored write.
        if (done < long(IPC_HEADER_SIZE)) iov[cnt++] = {header + done, IPC_HEADER_SIZE - std::size_t(done)};
        long data_done = std::max(0L, done - long(IPC_HEADER_SIZE));
        if (m->length > data_done) iov[cnt++] = {m->data + data_done, std::size_t(m->length - data_done)};
        long n = transport_sendv(ctx, iov, cnt, err);
        if (n < 0) return -1;
        m->header_bytes_done += int(n);
        if (m->header_bytes_done >= int(IPC_HEADER_SIZE)) {
            m->header_done = 1;
            m->data_offset = m->header_bytes_done - int(IPC_HEADER_SIZE);
        }
        // Non-socket transports stop after one write and report would-block, so the caller waits
        // for writability before the next write.
        if (once && m->header_bytes_done < total) {
            set_err(err, COMM_ERR_WOULD_BLOCK);
            return -1;
        }
    }
    return 0;
}

// Sends the whole message and waits for writability between parts. Once any byte has gone out, a
// failure marks the send side broken, because the next message would land in the middle of this
// one.
int comm_write_message(comm_context* ctx, comm_message* m, int* err) {
    if (ctx->flags & COMM_FLAG_SEND_BROKEN) {
        set_err(err, COMM_ERR_CORRUPT);
        return -1;
    }
    auto deadline = deadline_from_now();
    int code = 0;
    for (;;) {
        int before = m->header_bytes_done;
        int e = 0;
        if (comm_send_part(ctx, m, &e) == 0) return 0;
        if (e != COMM_ERR_WOULD_BLOCK) {
            code = e;
            break;
        }
        // The limit counts from the last progress: a slow but moving peer is fine.
        if (m->header_bytes_done != before) deadline = deadline_from_now();
        int ms = slice_ms(deadline);
        if (ms <= 0) {
            code = COMM_ERR_TIMED_OUT;
            break;
        }
        // A pair transport writes on its second descriptor, the same one watched_fd uses for the
        // write direction.
        int fd = ctx->transport_kind == COMM_TRANSPORT_PAIR ? ctx->second_descriptor : ctx->descriptor;
        if (wait_fd(fd, plat::net::WRITABLE, ms) < 0) {
            code = COMM_ERR_SYSTEM;
            break;
        }
        comm_thr_sleep(0);
    }
    // A failure before any byte was sent leaves the context usable.
    if (m->header_bytes_done > 0) ctx->flags |= COMM_FLAG_SEND_BROKEN;
    set_err(err, code);
    return -1;
}

// Sender, target and status are all 0, and data is borrowed, not copied.
int comm_send(comm_context* ctx, const char* data, int length, int kind, int xid, int* err) {
    if (!ctx) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    return send_one(ctx, xid, 0, 0, kind, 0, data, length, err);
}

// ---- receive ----
int comm_recv_part(comm_context* ctx, comm_message** partial, int* err) { return recv_part(ctx, partial, -1, err); }

// Returns a whole message for the caller to free with comm_free_message; it bypasses channel
// queues.
comm_message* comm_read_message(comm_context* ctx, int* err) {
    if (!ctx) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return nullptr;
    }
    return read_message(ctx, -1, err);
}

// On success the payload passes to *data and the caller frees it with comm_free; when data is null
// it is freed here. A zero-length message gives no buffer.
static int recv_common(comm_context* ctx, int exact, char** data, int* len, int* kind, int* xid, int* err) {
    if (!ctx) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    ++ctx->busy;
    comm_message* m = read_message(ctx, exact, err);
    --ctx->busy;
    if (!m) return -1;
    if (data) *data = m->data;
    else comm_free(m->data);
    if (len) *len = m->length;
    if (kind) *kind = m->kind;
    if (xid) *xid = m->xid;
    m->data = nullptr;
    comm_free_message(m);
    return 0;
}

int comm_recv(comm_context* ctx, char** data, int* len, int* kind, int* xid, int* err) {
    return recv_common(ctx, -1, data, len, kind, xid, err);
}

int comm_recv_exact(comm_context* ctx, int exact, char** data, int* len, int* kind, int* xid, int* err) {
    return recv_common(ctx, exact, data, len, kind, xid, err);
}

// ---- contexts ----
void comm_init() {
    // Ignoring SIGPIPE makes a write to a closed peer return an error instead of ending the
    // process. call_once runs the body exactly once, even when several threads call at the same
    // time.
    static std::once_flag once;
    std::call_once(once, [] {
        signal(SIGPIPE, SIG_IGN);
        hook_init();
    });
}

comm_context* comm_new_context(int* err) {
    auto* ctx = new (std::nothrow) comm_context;
    if (!ctx) set_err(err, COMM_ERR_NO_MEMORY);
    return ctx;
}

// While channels are open, the close is deferred: the flag is set, and comm_channel_close
// completes the close once the last channel is gone. Otherwise the transport closes and any
// still-linked channel loses its context.
void comm_close_context(comm_context* ctx) {
    if (!ctx) return;
    if (ctx->channel_count > 0) {
        ctx->flags |= COMM_FLAG_CLOSE_PENDING;
        return;
    }
    if (ctx->descriptor != -1 || ctx->second_descriptor != -1) transport_close(ctx);
    for (auto& head : ctx->buckets)
        for (comm_channel* ch = head; ch; ch = ch->next) ch->context = nullptr;
    delete ctx;
}

// The flag makes repeated calls do nothing. After a shutdown, channel_create refuses new channels
// with last_error.
void comm_shutdown(comm_context* ctx) {
    if (!ctx || (ctx->flags & COMM_FLAG_SHUTDOWN)) return;
    ctx->flags |= COMM_FLAG_SHUTDOWN;
    ctx->last_error = COMM_ERR_CLOSED;
    transport_shutdown(ctx);
}

// Works like comm_shutdown, but uses the transport's alternative shutdown.
void comm_shutdown_alt(comm_context* ctx) {
    if (!ctx || (ctx->flags & COMM_FLAG_SHUTDOWN)) return;
    ctx->flags |= COMM_FLAG_SHUTDOWN;
    ctx->last_error = COMM_ERR_CLOSED;
    transport_shutdown_alt(ctx);
}

comm_context* comm_accept(comm_context* listener, int* peer_id, int* err) {
    if (!listener) return nullptr;
    return comm_accept_any(listener, peer_id, err);
}

// No wait is made when the listener already has accept_ready set. The hook reports a timeout as -1
// with its own code, while an interrupted wait (0) becomes COMM_ERR_TIMED_OUT here.
comm_context* comm_accept_timed(comm_context* listener, const timeval* wait, int* peer_id, int* err) {
    if (peer_id) *peer_id = 0;
    if (!listener) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return nullptr;
    }
    if (!listener->accept_ready) {
        int e = 0;
        int r = hook_wait_readable(listener, wait, &e);
        if (r < 0) {
            set_err(err, e);
            return nullptr;
        }
        if (r == 0) {
            set_err(err, COMM_ERR_TIMED_OUT);
            return nullptr;
        }
    }
    return comm_accept_any(listener, peer_id, err);
}

int comm_unsupported_op(comm_context*, int* err) {
    set_err(err, COMM_ERR_UNSUPPORTED);
    return -1;
}

// ---- channels ----
static comm_channel* channel_create(comm_context* ctx, int id, int is_reply, int target, int* err) {
    // Refuses a closing or shut-down context and an id already in use. A new channel goes to the
    // head of its bucket's doubly linked list.
    if (!ctx) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return nullptr;
    }
    if (ctx->flags & (COMM_FLAG_SHUTDOWN | COMM_FLAG_CLOSE_PENDING)) {
        set_err(err, ctx->last_error ? ctx->last_error : COMM_ERR_CLOSED);
        return nullptr;
    }
    if (comm_channel_find(ctx, id, nullptr)) {
        set_err(err, COMM_ERR_CHANNEL_IN_USE);
        return nullptr;
    }
    auto* ch = new (std::nothrow) comm_channel;
    if (!ch) {
        set_err(err, COMM_ERR_NO_MEMORY);
        return nullptr;
    }
    ch->id = id;
    ch->is_reply = is_reply;
    ch->reply_target = target;
    ch->context = ctx;
    comm_channel*& head = ctx->buckets[bucket_of(id)];
    ch->next = head;
    if (head) head->prev = ch;
    head = ch;
    ++ctx->channel_count;
    return ch;
}

comm_channel* comm_channel_open(comm_context* ctx, int id, int* err) { return channel_create(ctx, id, 0, 0, err); }

comm_channel* comm_reply_channel_open(comm_context* ctx, int id, int target, int* err) {
    return channel_create(ctx, id, 1, target, err);
}

comm_channel* comm_channel_open_like(comm_channel* model, int id, int* err) {
    if (!model) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return nullptr;
    }
    // The new channel takes the model's context and kind and, for a reply channel, its target.
    return model->is_reply ? comm_reply_channel_open(model->context, id, model->reply_target, err)
                           : comm_channel_open(model->context, id, err);
}

comm_channel* comm_channel_find(comm_context* ctx, int id, int* err) {
    if (!ctx) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return nullptr;
    }
    for (comm_channel* ch = ctx->buckets[bucket_of(id)]; ch; ch = ch->next)
        if (ch->id == id) return ch;
    return nullptr;
}

// Unlinks the channel from its bucket and drops its queued messages and RPC set-aside replies. If
// the context was waiting to close, it closes now, or defers again while other channels remain.
void comm_channel_close(comm_channel* ch) {
    if (!ch || !ch->context) return;
    comm_context* ctx = ch->context;
    if (ch->prev) ch->prev->next = ch->next;
    else ctx->buckets[bucket_of(ch->id)] = ch->next;
    if (ch->next) ch->next->prev = ch->prev;
    --ctx->channel_count;
    free_queue(ch->queue);
    rpc_free_set_aside(ch);
    delete ch;
    if (ctx->flags & COMM_FLAG_CLOSE_PENDING) comm_close_context(ctx);
}

int comm_channel_send(comm_channel* ch, int target, const char* data, int length, int procedure, int xid,
                      int status, int* err) {
    if (!ch || !ch->context) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    return send_one(ch->context, xid, ch->id, target, procedure, status, data, length, err);
}

// Only ordinary channels name a target; a reply channel sends through comm_channel_reply to its
// fixed target. Status is always 0.
int comm_channel_send_to(comm_channel* ch, int target, const char* data, int length, int procedure, int xid,
                         int* err) {
    if (!ch || ch->is_reply) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    return comm_channel_send(ch, target, data, length, procedure, xid, 0, err);
}

// A reply channel always sends to the target fixed when it was opened.
int comm_channel_reply(comm_channel* ch, const char* data, int length, int procedure, int xid, int* err) {
    if (!ch || !ch->is_reply) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    return comm_channel_send(ch, ch->reply_target, data, length, procedure, xid, 0, err);
}

// Walks to the tail to keep arrival order, so each enqueue costs the length of the queue. A
// message past COMM_QUEUE_MAX_MESSAGES or COMM_QUEUE_MAX_BYTES is logged and freed.
void comm_channel_enqueue(comm_context* ctx, comm_message* m) {
    comm_channel* other = comm_channel_find(ctx, m->target, nullptr);
    if (!other) {
        comm_free_message(m);
        return;
    }
    const std::size_t bytes = std::size_t(std::max(m->length, 0));
    if (other->queued >= COMM_QUEUE_MAX_MESSAGES || other->queued_bytes + bytes > COMM_QUEUE_MAX_BYTES) {
        comm_log("Queue of channel %d full: message of %d bytes dropped\n", other->id, m->length);
        comm_free_message(m);
        return;
    }
    comm_message** tail = &other->queue;
    while (*tail) tail = &(*tail)->next;
    *tail = m;
    ++other->queued;
    other->queued_bytes += bytes;
}

comm_message* comm_channel_dequeue(comm_channel* ch) {
    comm_message* m = ch->queue;
    if (!m) return nullptr;
    ch->queue = m->next;
    m->next = nullptr;
    --ch->queued;
    // min keeps the byte count from wrapping below zero.
    ch->queued_bytes -= std::min(ch->queued_bytes, std::size_t(std::max(m->length, 0)));
    return m;
}

// Messages for other channels found on the way are queued for them, so one reader serves every
// channel of the context. Each read_message call starts a fresh deadline.
comm_message* comm_channel_take(comm_channel* ch, int* err) {
    if (comm_message* m = comm_channel_dequeue(ch)) return m;
    comm_context* ctx = ch->context;
    for (;;) {
        ++ctx->busy;
        comm_message* m = read_message(ctx, -1, err);
        --ctx->busy;
        if (!m) return nullptr;
        if (m->target == ch->id) return m;
        comm_channel_enqueue(ctx, m);
    }
}

// Outputs are zeroed first so a failure leaves defined values. The payload passes to *data for the
// caller to free, or is freed here.
int comm_channel_next(comm_channel* ch, int* sender, char** data, int* len, int* procedure, int* xid, int* status,
                      int* err) {
    if (sender) *sender = 0;
    if (data) *data = nullptr;
    if (len) *len = 0;
    if (procedure) *procedure = 0;
    if (xid) *xid = 0;
    if (status) *status = 0;
    if (!ch || !ch->context) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    comm_message* m = comm_channel_take(ch, err);
    if (!m) return -1;
    if (sender) *sender = m->sender;
    if (data) *data = m->data;
    else comm_free(m->data);
    m->data = nullptr;
    if (len) *len = m->length;
    if (procedure) *procedure = m->kind;
    if (xid) *xid = m->xid;
    if (status) *status = m->status;
    comm_free_message(m);
    return 0;
}

// Works like comm_channel_next, but without the status output.
int comm_channel_recv(comm_channel* ch, int* sender, char** data, int* len, int* procedure, int* xid, int* err) {
    return comm_channel_next(ch, sender, data, len, procedure, xid, nullptr, err);
}

// ---- waits ----
int comm_poll_readable(comm_context* ctx, int* err) {
    // A zero wait turns this into a check that never blocks: 0 only if the context is readable
    // now.
    timeval zero{0, 0};
    return hook_wait_readable(ctx, &zero, err) == 1 ? 0 : -1;
}

// Turns the hook's three results into 0 or -1; an interrupted wait (0) is reported as a timeout.
int comm_wait_readable(comm_context* ctx, const timeval* wait, int* err) {
    int r = hook_wait_readable(ctx, wait, err);
    if (r == 1) return 0;
    if (r == 0) set_err(err, COMM_ERR_TIMED_OUT);
    return -1;
}

// Waits in slices until the packet timeout. A wait error and the deadline both end with -1 and the
// same code.
int comm_wait_writable(comm_context* ctx, int* err) {
    if (!ctx || ctx->descriptor < 0) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    const auto deadline = deadline_from_now();
    for (;;) {
        int ms = slice_ms(deadline);
        if (ms <= 0) break;
        int r = wait_fd(ctx->descriptor, plat::net::WRITABLE, ms);
        if (r < 0) break;
        if (r > 0) return 0;
        comm_thr_sleep(0);
    }
    set_err(err, COMM_ERR_NO_CONTEXT);
    return -1;
}
