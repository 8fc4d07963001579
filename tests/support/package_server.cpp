/*
 * Two test peers for package requests. StreamServer opens a bdt endpoint and, in its own thread,
 * serves the planned bytes from memory or a file once a reader opens the stream. It can hold,
 * pause or cut the stream along the way. PackageServer connects to the agent as a server, sends a
 * request followed by its override and descriptor pieces, and reads back the status, log and bit
 * pieces. request_stream joins the two by naming the stream's handle in the descriptor.
 */
#include "package_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "comm/bdt.h"
#include "platform/path.h"
#include "raw_wire.h"
#include "test_env.h"

namespace kvetest {

void use_loopback_for_streams() {
    auto root = plat::drive_root('C');
    if (!root) return;
    const std::string file = *root + "/etc/wlocalhost";
    if (!std::filesystem::exists(file)) write_file(file, "127.0.0.1\n");
}

// ---- StreamServer ------------------------------------------------------------

StreamServer::StreamServer(StreamPlan plan) : plan_(std::move(plan)) {
    // Runs before bdt_create, so the file is in place when the endpoint is made.
    use_loopback_for_streams();
    int err = 0;
    endpoint_ = bdt_create(&err);
    // On failure no thread starts and handle() stays empty, which request_stream takes as failure.
    if (!endpoint_) return;
    handle_ = endpoint_;
    thread_ = std::thread(&StreamServer::run, this);
}

StreamServer::~StreamServer() {
    finish();
    if (endpoint_) bdt_destroy(endpoint_);
}

// Setting stop_ and notifying ends both the open wait and a hold wait. A second call only joins
// nothing and returns served_ again.
bool StreamServer::finish() {
    {
        std::lock_guard lock(hold_mutex_);
        stop_ = true;
    }
    hold_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return served_;
}

void StreamServer::run() {
    bdt_stream* s = nullptr;
    // Each open attempt waits 100 ms. Any result other than a timeout ends the loop.
    while (!stop_) {
        // Short waits, so that a request that never opens the stream ends
        // the thread promptly.
        timeval slice{0, 100000};
        int err = 0;
        s = bdt_open_timed(handle_.c_str(), &slice, &err);
        if (s || err != COMM_ERR_TIMED_OUT) break;
    }
    // A stream never opened leaves served_ at its initial value.
    if (!s) return;
    opened_ = true;
    int fd = -1;
    if (!plan_.file.empty()) fd = ::open(plan_.file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> piece(plan_.piece_size);
    std::size_t sent = 0;
    // A planned file that cannot be opened ends the stream at once with ok false.
    bool ok = plan_.file.empty() || fd >= 0;
    while (ok) {
        // Exactly at hold_after bytes the thread waits for release() or finish(). Stopping without
        // release ends the stream unserved.
        if (plan_.hold_after && sent == *plan_.hold_after) {
            held_ = true;
            std::unique_lock lock(hold_mutex_);
            hold_cv_.wait(lock, [&] { return released_ || stop_; });
            if (!released_) {
                ok = false;
                break;
            }
        }
        std::size_t want = piece.size();
        // For example, with piece_size 4096 and hold_after 1000, the first write is 1000 bytes,
        // then the hold, then 4096-byte pieces. With cut_after, want reaches 0 at the cut and the
        // loop ends.
        if (plan_.cut_after) want = std::min(want, *plan_.cut_after - sent);
        if (plan_.hold_after && sent < *plan_.hold_after) want = std::min(want, *plan_.hold_after - sent);
        std::size_t n = 0;
        if (fd >= 0) {
            // A zero want skips the read, and the n of 0 ends the loop.
            ssize_t r = want ? ::read(fd, piece.data(), want) : 0;
            ok = r >= 0;
            n = r > 0 ? std::size_t(r) : 0;
        } else {
            n = std::min(want, plan_.bytes.size() - sent);
            std::memcpy(piece.data(), plan_.bytes.data() + sent, n);
        }
        if (!ok || n == 0) break;
        int err = 0;
        if (bdt_write(s, piece.data(), int(n), &err) < 0) ok = false;
        sent += n;
        if (plan_.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan_.pause_ms));
    }
    // The end of a package stream is an empty message.
    int err = 0;
    // A cut stream gets no empty end message, so its reader sees it end without one.
    if (ok && !plan_.cut_after) ok = bdt_write(s, nullptr, 0, &err) == 0;
    if (fd >= 0) ::close(fd);
    bdt_close(s);
    served_ = ok;
}

// Setting the flag under the mutex makes sure a waiting run sees it when the notify wakes it.
void StreamServer::release() {
    {
        std::lock_guard lock(hold_mutex_);
        released_ = true;
    }
    hold_cv_.notify_all();
}

// ---- PackageServer -----------------------------------------------------------

PackageServer::PackageServer(int port, int32_t send_block, int32_t recv_block) {
    // ok_ stays false when connecting, the hello, or its ok fails.
    if (!peer_.connect(port)) return;
    auto h = peer_.hello("srv1", send_block, recv_block);
    if (!h || h->ok() != 1) return;
    // The agent's receive block minus the header is the largest body a block to it may carry.
    in_payload_ = h->recv_block() - int(MSG_HEADER_SIZE);
    ok_ = in_payload_ > 0;
}

// The piece's total size travels in the header's error field, and its sequence number in the value
// field.
bool PackageServer::send_block(std::string_view payload, bool last, int32_t seq, int32_t total, int32_t ok) {
    std::vector<uint8_t> b(MSG_HEADER_SIZE + payload.size());
    const std::span bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    return peer_.send_msg(data_block_encode({last ? MSG_DATA_LAST : MSG_DATA_MORE, ok, seq, total, bytes}, b));
}

// Splits data into in_payload_ blocks, each acknowledged with value seq + 1. With a payload of
// 1000, 2500 bytes go as 1000, 1000 and 500 with seq 0, 1, 2, and the acks expected are 1, 2, 3.
// Empty data still sends one empty last block.
bool PackageServer::put_piece(std::string_view data) {
    const std::size_t max = std::size_t(in_payload_);
    std::size_t off = 0;
    int32_t seq = 0;
    for (;;) {
        const std::size_t n = std::min(max, data.size() - off);
        const bool last = off + n == data.size();
        if (!send_block(data.substr(off, n), last, seq, int32_t(data.size()))) return false;
        off += n;
        // Kept in last_ack, so a failed acknowledgement can be inspected afterwards.
        last_ack = peer_.recv_reply();
        if (!last_ack || last_ack->code != MSG_REPLY || last_ack->ok != 1 || last_ack->value != seq + 1) return false;
        ++seq;
        if (last) return true;
    }
}

// The first block may be passed in when the caller has already read it. Every later block is
// received here.
std::optional<std::string> PackageServer::get_piece(int seconds, const message_in* first) {
    std::string data;
    int32_t seq = 0;
    std::vector<uint8_t> buf;
    for (const message_in* given = first;; given = nullptr) {
        std::optional<message_in> received;
        if (!given) {
            received = peer_.recv_msg(buf, seconds);
            if (!received) return std::nullopt;
        }
        const message_in& m = given ? *given : *received;
        const msg_header& h = m.header;
        // Each block must be a data message with ok 1, the expected sequence number, and a
        // nonnegative total in the error field.
        if (!msg_is_data(h.code) || h.ok != 1 || h.value != seq || h.error < 0) return std::nullopt;
        data.append(reinterpret_cast<const char*>(m.body.data()), m.body.size());
        if (data.size() > std::size_t(h.error)) return std::nullopt;
        ++seq;
        if (!peer_.send_msg(reply_encode(1, seq, 0))) return std::nullopt;
        // A piece is complete once its size reaches the announced total. A total of 0 ends after
        // the first, empty block. A block marked last before that is a failure.
        if (data.size() == std::size_t(h.error)) return data;
        if (h.code == MSG_DATA_LAST) return std::nullopt;
    }
}

bool PackageServer::send_request(int32_t code, std::string_view name, int32_t flags) {
    request_record r;
    r.clear(code);
    r.set_flags(flags);
    r.set_name(name);
    return peer_.send_request(r);
}

PackageAnswer PackageServer::read_answer(int seconds) {
    PackageAnswer a;
    std::vector<uint8_t> buf;
    // The first message tells a refusal (a reply) from the status piece.
    const auto first = peer_.recv_msg(buf, seconds);
    if (!first) return a;
    if (first->header.code == MSG_REPLY) {
        a.refusal_ok = first->header.ok;
        return a;
    }
    auto status = get_piece(seconds, &*first);
    if (!status) return a;
    a.status_text = *status;
    // The status is read from the text up to its first NUL.
    a.status = std::atoi(std::string(status->c_str()).c_str());
    auto log = get_piece(seconds);
    if (!log) return a;
    a.log = *log;
    auto bits = get_piece(seconds);
    if (!bits || bits->size() % 4 != 0) return a;
    // The bits piece is a run of big-endian 32-bit words. A size that is not a multiple of 4
    // leaves the answer incomplete.
    const std::span words(reinterpret_cast<const uint8_t*>(bits->data()), bits->size());
    for (std::size_t i = 0; i < words.size(); i += 4) a.bits.push_back(uint32_t(get_be32(words, i)));
    // complete is set only when all three pieces arrived.
    a.complete = true;
    return a;
}

PackageAnswer PackageServer::request(int32_t code, std::string_view override_text, std::string_view descriptor,
                                     std::string_view name) {
    // Any failed send returns a default answer, which is incomplete.
    if (!send_request(code, name) || !put_piece(override_text) || !put_piece(descriptor)) return {};
    return read_answer();
}

PackageAnswer PackageServer::request_stream(int32_t code, std::string_view override_text, StreamPlan plan, char mode,
                                            bool key_damage) {
    StreamServer stream(std::move(plan));
    std::string handle = stream.handle();
    if (handle.empty()) return {};
    // Swapping the last character between x and y makes the handle name no stream, so the server's
    // open never succeeds.
    if (key_damage) handle.back() = handle.back() == 'x' ? 'y' : 'x';
    PackageAnswer a = request(code, override_text, std::string("B") + mode + handle);
    // finish runs after the answer, and its served result is reported with it.
    a.stream_served = stream.finish();
    return a;
}

bool PackageServer::in_step() {
    // True only when the answer to request 21 comes back as code 21 with length 820.
    if (!peer_.request(21)) return false;
    request_record a;
    return peer_.recv_request(a) && a.code() == 21 && a.length() == 820;
}

}  // namespace kvetest
