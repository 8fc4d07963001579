// File transfer over an agent connection in both directions.
//
// One file is one announcement (request 1) answered by the receiver, then data
// blocks (code 10, or 11 for a block shorter than a full payload) numbered
// from 0, each acknowledged with a reply carrying the block's own sequence.
// The block that completes the transfer (a code-11 block, or a full code-10
// block that reaches the announced size) is answered by the receiver's final
// reply instead, sent once the file is in place, and an empty source gets
// that final reply and no block at all: the sender reads exactly one answer
// per block it sends (and one for an empty source).
#include "agent/transfer/file_transfer.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/elapsed.h"
#include "agent/base/failure_level.h"
#include "agent/base/log.h"
#include "agent/base/thr.h"
#include "agent/conn/connect.h"
#include "agent/conn/messages.h"
#include "agent/conn/registry.h"
#include "agent/transfer/compress_decode.h"
#include "agent/transfer/iovec.h"
#include "agent/transfer/tar_extract.h"
#include "agent/transfer/transfer_log.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/net.h"

namespace {

// Set once at start-up, read by every transfer thread.
std::mutex g_road_mutex;
xfer_package_road g_road;

xfer_package_road package_road() {
    std::lock_guard<std::mutex> lock(g_road_mutex);
    return g_road;
}

// Windows-numbered errno of the last failure: errno when a call set one, else
// the one matching the platform layer's last error.
int failure_errno() { return plat::crt_errno(errno ? errno : plat::errno_from_win32(plat::last_error(), EIO)); }

// Logs a failure on a file a peer named: a warning where the name is at fault
// (missing, a folder, refused), an error where this machine failed (I/O, a
// full disk).
void log_file_failure(int crt_error, int msgno) { log_error(crt_error, msgno, file_failure_level(crt_error)); }

int64_t now_seconds() { return int64_t(::time(nullptr)); }

// Sends a request (an announcement, or request 2) and receives its answer
// into r: true when the peer took it; false when no answer came, or when it
// refused (its error the last error, logged as 858).
bool announce(connection_record* c, request_record& r) {
    if (sock_send_request(c, r) < 0 || sock_recv_request(c, r) < 0) return false;
    if (r.ok() != 0) return true;
    plat::set_last_error(uint32_t(r.error()));
    agent_log(LOG_PLAIN | LOG_WARNING, 858);
    return false;
}

// After a receive that failed the stream is out of step (a part of a message
// may be left unread): the connection cannot carry another request, so both
// directions are shut and the request loop ends.
void drop_connection(connection_record* c) {
    if (c && c->wire.socket >= 0) plat::net::shutdown(c->wire.socket);
}

// ---- receiving -------------------------------------------------------------

// Where the data of one received transfer goes. A plain file is written
// beside the destination and put in place only when the whole announced
// size arrived and nothing failed; otherwise the destination stays as it was
// (an appended file is cut back to its old length).
class recv_target {
public:
    recv_target(transfer_counters& counters, tar_state& tar, std::string dest, int32_t flags)
        : counters_(counters), tar_(tar), dest_(std::move(dest)), flags_(flags) {}
    ~recv_target() { vec_discard(out_); }

    bool tar() const { return flags_ & XFER_TAR; }
    bool sink() const { return !tar() && (flags_ & XFER_NOFILE); }
    bool plain_file() const { return !tar() && !sink(); }

    // Opens the destination when the flags call for one; false with errno
    // set. Only a regular file (or none yet) can be a destination.
    bool open() {
        if (!sink() && dest_.empty()) {
            errno = ENOENT;
            return false;
        }
        if (!plain_file()) return true;
        errno = 0;
        out_ = vec_open(dest_.c_str(), (flags_ & XFER_APPEND) ? "ab" : "wb");
        if (!out_) {
            if (!errno) errno = EACCES;
            return false;
        }
        return true;
    }

    // 0, or -1 after logging.
    int write(std::span<const uint8_t> bytes) {
        if (bytes.empty()) return 0;
        auto& counters = counters_;
        if (sink()) {
            add_count(counters.file_bytes_written, bytes.size());
            return 0;
        }
        if (tar()) {
            uint64_t written = 0;
            const int rc = tar_extract(tar_, dest_, reinterpret_cast<const char*>(bytes.data()),
                                       int(bytes.size()), &written);
            add_count(counters.file_bytes_written, written);
            return rc < 0 ? -1 : 0;
        }
        errno = 0;
        const int n = vec_write(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), out_);
        if (n > 0) add_count(counters.file_bytes_written, uint64_t(n));
        if (n != int(bytes.size())) {
            log_file_failure(failure_errno(), 550);
            return -1;
        }
        return 0;
    }

    // Ends the output: the tar flush, or the file put in place (whole) or
    // dropped. A received file gets the announced mode (only its write bit
    // counts) and times (access now, modification as announced), set before
    // it goes in place. 0 or -1.
    int finish(bool whole, const request_record& r) {
        if (tar()) {
            if (!whole) {
                tar_reset(tar_);
                return 0;
            }
            return tar_extract(tar_, dest_, nullptr, 0) < 0 ? -1 : 0;
        }
        if (!out_) return 0;
        vec_stream* s = std::exchange(out_, nullptr);
        if (!whole) {
            vec_discard(s);
            return 0;
        }
        const int64_t now = now_seconds();
        vec_attributes a;
        a.atime = now;
        a.mtime = int64_t(uint32_t(r.mtime()));
        uint32_t mode = uint32_t(r.mode());
        if (uint32_t(r.size()) == XFER_SIZE_UNKNOWN) {
            a.mtime = now;
            mode = 0600;
        }
        a.writable = (mode & 0200) != 0 ? 1 : 0;
        // Closed directly, not through the table's close entry.
        errno = 0;
        if (vec_commit(s, dest_.c_str(), &a) != 0) {
            log_file_failure(failure_errno(), 550);
            return -1;
        }
        return 0;
    }

private:
    transfer_counters& counters_;
    tar_state& tar_;
    std::string dest_;
    int32_t flags_;
    vec_stream* out_ = nullptr;
};

// The decoders of one received transfer, made for it and gone with it.
struct receive_state {
    tar_state tar;  // a tar stream extracted below the destination
    lzw_state lzw;  // compress(1) data decoded as it arrives
};

// The decoder's view of the connection.
class conn_block_source : public lzw_block_source {
public:
    conn_block_source(connection_record* c, std::vector<uint8_t>& buf) : c_(c), buf_(buf) {}
    int recv_block(lzw_block& out) override {
        thr_sleep(0);
        message_in m;
        if (sock_recv_msg(c_, buf_, m) < 0) {
            broken = true;
            return -1;
        }
        if (!msg_is_data(m.header.code)) {
            log_warning("Message of code " + std::to_string(m.header.code) + " in place of a data block refused.");
            sock_reply(c_, 0, 0);
            return -1;
        }
        const data_block b = data_block_of(m);
        out.code = b.code;
        out.ok = b.ok;
        out.value = uint32_t(b.value);
        out.payload = b.payload;
        return 1;
    }
    int reply(int ok, uint32_t value) override { return sock_reply(c_, ok, int(value)) < 0 ? -1 : 0; }
    bool broken = false;

private:
    connection_record* c_;
    std::vector<uint8_t>& buf_;
};

class target_sink : public lzw_sink {
public:
    explicit target_sink(recv_target& t) : t_(t) {}
    int write(std::span<const uint8_t> bytes) override { return t_.write(bytes); }

private:
    recv_target& t_;
};

// How the plain receive loop ended: whether the final reply is still to be
// sent, whether the connection broke, and the last block's sequence.
struct plain_result {
    bool reply_pending = true;
    bool broken = false;
    uint32_t last_seq = 0;
};

plain_result recv_plain(connection_record* c, const request_record& r, recv_target& target, std::vector<uint8_t>& buf,
                        int& ok) {
    plain_result res;
    const uint32_t size = uint32_t(r.size());
    const bool unknown = size == XFER_SIZE_UNKNOWN;
    uint64_t received = 0;
    uint32_t expected = 0;
    while ((unknown || received < size) && ok == 1) {
        thr_sleep(0);
        message_in m;
        if (sock_recv_msg(c, buf, m) < 0) {
            ok = 0;
            res.broken = true;
            break;
        }
        const data_block h = data_block_of(m);
        if (!msg_is_data(h.code)) {
            log_warning("Message of code " + std::to_string(h.code) + " in place of a data block refused.");
            ok = 0;
            break;
        }
        if (h.ok == 0) {
            plat::set_last_error(uint32_t(h.error));
            agent_log(LOG_PLAIN | LOG_WARNING, 858);
            ok = 0;
            res.last_seq = uint32_t(h.value);
            break;
        }
        if (uint32_t(h.value) != expected) {
            agent_log(LOG_PLAIN | LOG_WARNING, 866);
            ok = 0;
            break;
        }
        res.last_seq = expected++;
        const auto payload = h.payload;
        if (!unknown && received + payload.size() > size) {
            log_warning("Data beyond the announced size of " + std::to_string(size) + " bytes refused.");
            ok = 0;
            break;
        }
        received += payload.size();
        if (target.write(payload) != 0) {
            ok = 0;
            if (target.tar()) {
                sock_reply(c, 0, 0);
                res.reply_pending = false;
                return res;
            }
        }
        // The block that completes the transfer (a short one, or a full one
        // that reaches the announced size) is answered by the final reply,
        // once the file is in place: the sender reads one answer either way.
        if (h.code == MSG_DATA_LAST || (!unknown && received >= size)) break;
        if (sock_reply(c, ok, int32_t(res.last_seq)) < 0) {
            res.broken = true;
            ok = 0;
            break;
        }
    }
    if (ok == 1 && !unknown && received < size) {
        log_warning("Transfer ended after " + std::to_string(received) + " of " + std::to_string(size) + " bytes.");
        ok = 0;
    }
    return res;
}

}  // namespace

void cmd_set_package_road(const xfer_package_road& road) {
    std::lock_guard<std::mutex> lock(g_road_mutex);
    g_road = road;
}

double cmd_elapsed(const elapsed_stamp& start) { return mp_elapsed(start); }

int cmd_recv_file(connection_record* c, const request_record& r, int32_t flags) {
    if (!c) return -1;
    const std::string path(r.path());
    const std::string path2(r.path2());
    log_recv_start(log_literal(path, 256), log_literal(path2, 257), flags);
    const elapsed_stamp start = mp_time_now();

    // The package road opens no destination: the package arrives on a stream
    // of its own, and the answer says whether it was installed.
    if (flags & XFER_PACKAGE) {
        const xfer_package_road road = package_road();
        const int ok = road.recv_install && road.recv_install(std::string(r.name()).c_str()) == 0 ? 1 : 0;
        if (ok) plat::set_last_error(0);
        if (sock_reply(c, ok, 0) < 0) drop_connection(c);
        return ok ? 0 : -1;
    }

    int ok = 1;
    std::vector<uint8_t> buf;
    try {
        // Blocks as large as either block size of the connection are taken:
        // the connecting side adopts the sizes the accepting side proposed.
        buf.resize(std::size_t(std::max({c->recv_block, c->send_block, int32_t(MSG_HEADER_SIZE) + 1})));
    } catch (const std::bad_alloc&) {
        log_error(12, 543);
        ok = 0;
    }

    receive_state state;
    recv_target target(c->wire.counters, state.tar, path2, flags);
    if (ok && target.plain_file()) state.tar.current_file_name = path2;
    request_record answer = r;
    if (ok && !target.open()) {
        const int e = failure_errno();
        answer.set_error(e);
        log_file_failure(e, 520);
        ok = 0;
    }

    answer.set_ok(ok);
    answer.set_code(MSG_REPLY);
    answer.set_length(int32_t(REQUEST_SIZE));
    if (sock_send_request(c, answer) < 0) {
        drop_connection(c);
        return -1;
    }
    if (!ok) return -1;

    bool reply_pending = true;
    bool broken = false;
    uint32_t last_seq = 0;
    if (flags & XFER_COMPRESS) {
        conn_block_source src(c, buf);
        target_sink sink(target);
        const uint32_t size = uint32_t(r.size());
        if (compress_decode(state.lzw, size, src, sink) != 0) {
            ok = 0;
            reply_pending = false;  // the decoder answered the block the peer waits on
            broken = src.broken;
        } else {
            last_seq = state.lzw.last_sequence;
            if (size != XFER_SIZE_UNKNOWN && state.lzw.received < size) {
                log_warning("Compressed transfer ended before its announced size.");
                ok = 0;
            }
        }
    } else {
        const plain_result res = recv_plain(c, r, target, buf, ok);
        reply_pending = res.reply_pending;
        broken = res.broken;
        last_seq = res.last_seq;
    }

    if (target.finish(ok == 1 && reply_pending, r) != 0) ok = 0;

    if (broken) {
        drop_connection(c);
    } else if (reply_pending) {
        if (ok) plat::set_last_error(0);
        if (sock_reply(c, ok, int32_t(last_seq)) < 0) {
            drop_connection(c);
            ok = 0;
        }
    }
    log_recv_stats(c->wire.counters, 256, 257, cmd_elapsed(start), flags);
    return ok ? 0 : -1;
}

// ---- sending ---------------------------------------------------------------

namespace {

// Reads until n bytes or the end of the source; -1 on a read error.
int read_full(vec_stream* in, uint8_t* p, int n) {
    int got = 0;
    while (got < n) {
        const int k = vec_read(reinterpret_cast<char*>(p) + got, n - got, in);
        if (k < 0) return -1;
        if (k == 0) break;
        got += k;
    }
    return got;
}

// Receives one answer to a block; its header, or nullopt when none came.
bool recv_answer(connection_record* c, std::vector<uint8_t>& buf, msg_header& h) {
    message_in m;
    if (sock_recv_msg(c, buf, m) < 0) return false;
    h = m.header;
    return true;
}

// Breaks a transfer off with a block whose ok is 0 and reads the receiver's
// answer to it, so the connection stays in step.
void send_failure_block(connection_record* c, std::vector<uint8_t>& buf, int32_t seq, int error) {
    if (sock_send_msg(c, data_block_encode({MSG_DATA_LAST, 0, seq, error, {}}, buf)) < 0) return;
    msg_header h;
    recv_answer(c, buf, h);
}

}  // namespace

int cmd_send_file(connection_record* c, const char* source, const char* dest, int32_t flags) {
    if (!c || !dest) return -1;
    const std::string src_text = source ? source : "stdin";
    log_send_start(log_literal(src_text, 256), log_literal(dest, 257), flags);
    const elapsed_stamp start = mp_time_now();

    request_record a;
    a.clear(1);
    a.set_ok(1);
    a.set_flags(flags);
    a.set_path(src_text);
    a.set_path2(dest);
    uint32_t size = XFER_SIZE_UNKNOWN;
    if (source) {
        plat::FileStat st;
        errno = 0;
        if (plat::file_stat(source, st) != 0 || st.is_dir) {
            log_file_failure(st.is_dir ? EACCES : failure_errno(), 523);
            sock_reply(c, 0, 0);
            return -1;
        }
        // A source too large to announce goes as one of unknown size.
        size = st.size32();
        a.set_atime(int32_t(plat::saturate_time32(st.atime)));
        a.set_mtime(int32_t(plat::saturate_time32(st.mtime)));
        a.set_ctime(int32_t(plat::saturate_time32(st.ctime)));
        a.set_mode(int32_t(st.mode));
    }
    a.set_size(int32_t(size));

    if (flags & XFER_PACKAGE) {
        const xfer_package_road road = package_road();
        return road.send ? road.send(c, a, source, uint32_t(flags)) : -1;
    }

    // The source is opened before the announcement, so that a source that
    // cannot be read is refused while the peer still waits for an answer.
    errno = 0;
    vec_stream* in = vec_open(source, "rb");
    if (!in) {
        log_file_failure(failure_errno(), 520);
        sock_reply(c, 0, 0);
        return -1;
    }
    struct closer {
        vec_stream* s;
        ~closer() { vec_close(s); }
    } close_in{in};

    if (!announce(c, a)) return -1;

    const int32_t send_block = std::max<int32_t>(c->send_block, BLOCK_SIZE_MIN);
    const int payload_max = send_block - int(MSG_HEADER_SIZE);
    std::vector<uint8_t> buf(std::size_t(send_block) + REQUEST_BUFFER_SIZE);
    const bool unknown = size == XFER_SIZE_UNKNOWN;
    uint64_t sent = 0;
    int32_t seq = 0;
    int result = 0;
    msg_header h;

    if (!unknown && size == 0) {
        // No block: the receiver's final reply answers the announcement.
        if (!recv_answer(c, buf, h)) result = -1;
        else if (h.ok == 0) {
            plat::set_last_error(uint32_t(h.error));
            log_error(int(h.error), 868, LOG_WARNING);
            result = -1;
        }
    }
    while (result == 0 && (unknown || sent < size)) {
        const int want = unknown ? payload_max : int(std::min<uint64_t>(uint64_t(payload_max), size - sent));
        errno = 0;
        const int n = read_full(in, buf.data() + MSG_HEADER_SIZE, want);
        if (n < 0 || (!unknown && n == 0)) {
            // A read error, or a source shorter than announced.
            const int e = n < 0 ? failure_errno() : EIO;
            log_file_failure(e, 551);
            send_failure_block(c, buf, seq, e);
            result = -1;
            break;
        }
        add_count(c->wire.counters.file_bytes_read, uint64_t(n));
        const bool last = n < payload_max;
        const std::span<const uint8_t> payload(buf.data() + MSG_HEADER_SIZE, std::size_t(n));
        if (sock_send_msg(c, data_block_encode({last ? MSG_DATA_LAST : MSG_DATA_MORE, 1, seq, 0, payload}, buf)) < 0) {
            result = -1;
            break;
        }
        sent += uint64_t(n);
        if (!recv_answer(c, buf, h)) {
            result = -1;
            break;
        }
        if (h.ok == 0) {
            plat::set_last_error(uint32_t(h.error));
            log_error(int(h.error), 868, LOG_WARNING);
            result = -1;
            break;
        }
        if (h.code != MSG_REPLY || h.value != seq) {
            agent_log(LOG_PLAIN | LOG_WARNING, 866);
            if (!last) send_failure_block(c, buf, seq + 1, 0);
            result = -1;
            break;
        }
        if (last) break;
        ++seq;
    }

    log_send_stats(c->wire.counters, 256, 257, cmd_elapsed(start), flags);
    return result;
}

int cmd_send_file(connection_record* c, const std::string& source, const std::string& destination, int32_t flags) {
    // A request names its source; an empty name is no file (never standard input).
    return cmd_send_file(c, source.c_str(), destination.c_str(), flags);
}

// ---- fetching and relaying ------------------------------------------------

int cmd_get_remote_file(connection_record* c, const char* local_dest, const char* remote_source, int32_t flags) {
    if (!c || !local_dest || !remote_source) return -1;
    request_record r;
    r.clear(2);
    r.set_flags(flags);
    r.set_path(remote_source);
    r.set_path2(local_dest);
    if (!announce(c, r)) return -1;
    if (r.code() != 1) {
        agent_log(LOG_PLAIN | LOG_WARNING, 869);
        return -1;
    }
    // The file goes where this side asked for it, whatever the peer announces.
    r.set_path2(local_dest);
    if (cmd_recv_file(c, r, flags) < 0) {
        plat::set_last_error(uint32_t(c->wire.last_error));
        // A sender that dropped the connection is a warning.
        log_error(c->wire.last_error, 548, net_failure_level(c->wire.last_error));
        return -1;
    }
    return 0;
}

namespace {

template <class Run>
int relay(connection_record* c, const char* host, int fail_msgno, Run run) {
    int ok = 1;
    connect_limit limit{5, 0};
    // A relay host that cannot be reached is the requester's to learn of
    // from the answer: a warning here.
    connection_record* other = host ? sock_connect_redirect(host, limit, LOG_WARNING) : nullptr;
    if (!other) {
        ok = 0;
    } else {
        // Nothing on the new connection waits for an answer from this side.
        other->wire.replied = 1;
        if (run(other) != 0) {
            log_file_failure(failure_errno(), fail_msgno);
            ok = 0;
        }
        if (sock_close(other, 0) != 0) {
            log_error(failure_errno(), 546);
            sock_release(other);
            ok = 0;
        }
    }
    if (ok) plat::set_last_error(0);
    if (sock_reply(c, ok, 0) < 0) {
        log_error(failure_errno(), 547);
        return -1;
    }
    return ok ? 0 : -1;
}

}  // namespace

int cmd_relay_send_file(connection_record* c, const char* host, const char* source, const char* dest, int32_t flags) {
    return relay(c, host, 545, [&](connection_record* o) { return cmd_send_file(o, source, dest, flags); });
}

int cmd_relay_get_file(connection_record* c, const char* host, const char* local_dest, const char* remote_source,
                       int32_t flags) {
    return relay(c, host, 549,
                 [&](connection_record* o) { return cmd_get_remote_file(o, local_dest, remote_source, flags); });
}
