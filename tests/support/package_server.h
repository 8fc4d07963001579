// A distribution server for package tests: on one agent connection it sends a
// package-stream request (301 install, 302 uninstall, 303 size, 304 bitmask,
// 305 store) with its two bulk pieces, serves the package on a bulk-data-
// transfer stream of its own when the descriptor says 'B', and reads the
// three answer pieces. The pieces are spoken block by block from the
// protocol's rules, independently of the agent's own code:
//
//   kvetest::PackageServer server(agent.port());
//   kvetest::PackageBuild p = kvetest::build_package(definition);
//   kvetest::PackageAnswer a = server.install_stream(p.bytes);
//   EXPECT_EQ(a.status, 0) << a.log;
//
// Streams are served on this process's own address, taken from
// "\etc\wlocalhost" on drive C: (written as 127.0.0.1 when missing).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_support.h"

namespace kvetest {

// What the stream carries: the package bytes, or those of a native file, in
// pieces of piece_size bytes; with cut_after, the stream is closed after that
// many bytes without its end mark.
struct StreamPlan {
    std::string bytes;
    std::string file;
    std::optional<std::size_t> cut_after;
    std::size_t piece_size = 16384;
    // A pause after each piece, in milliseconds: a stream paced to outlast
    // a time-out (pacing, not a synchronisation).
    int pause_ms = 0;
    // The stream stops after this many bytes until the test releases it
    // (StreamServer::release); finish() before that cuts it there.
    std::optional<std::size_t> hold_after;
};

// A bulk-data-transfer endpoint of this process that serves one plan to the
// first opener that presents its key, in a thread of its own.
class StreamServer {
public:
    explicit StreamServer(StreamPlan plan);
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // The endpoint's handle text ("" when it could not be made).
    const std::string& handle() const { return handle_; }
    // Stops waiting for an opener and ends the thread. True when the plan was
    // written to its end (or to its cut) and the stream closed.
    bool finish();
    // True once an opener was accepted.
    bool opened() const { return opened_; }
    // True once a stream with hold_after has written that much and waits.
    bool held() const { return held_; }
    // Lets a stream held at hold_after go on.
    void release();

private:
    void run();
    StreamPlan plan_;
    std::string handle_;
    char* endpoint_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::atomic<bool> served_{false};
    std::atomic<bool> held_{false};
    std::mutex hold_mutex_;
    std::condition_variable hold_cv_;
    bool released_ = false;
};

// The answer to a package-stream request.
struct PackageAnswer {
    bool complete = false;         // all three pieces arrived
    std::optional<int32_t> refusal_ok;  // a reply came in place of the pieces: its ok
    std::string status_text;       // the status piece as sent (its NUL included)
    int status = -999;             // its decimal value
    std::string log;
    std::vector<uint32_t> bits;    // the bitmask, host order
    bool stream_served = false;    // a served stream was written whole
};

class PackageServer {
public:
    // Connects and says hello; block sizes as the hello proposes.
    explicit PackageServer(int port, int32_t send_block = 2048, int32_t recv_block = 2048);
    bool ok() const { return ok_; }
    AgentPeer& peer() { return peer_; }
    // The largest payload the agent takes in one block.
    int in_payload() const { return in_payload_; }

    // One data block of a piece (host order; the total in `error`).
    bool send_block(std::string_view payload, bool last, int32_t seq, int32_t total, int32_t ok = 1);
    // One piece with its acknowledgements: false when a block was refused or
    // acknowledged with another value than its sequence + 1 (the answer is
    // kept in last_ack).
    bool put_piece(std::string_view data);
    // One piece, each block acknowledged; nullopt on a protocol fault. first:
    // its first block, already received.
    std::optional<std::string> get_piece(int seconds = 60, const message_in* first = nullptr);
    std::optional<msg_header> last_ack;

    // The request alone (code, flags, and name for 305).
    bool send_request(int32_t code, std::string_view name = "", int32_t flags = 0);
    // The three answer pieces (or a refusal).
    PackageAnswer read_answer(int seconds = 60);
    // Request, pieces, answer.
    PackageAnswer request(int32_t code, std::string_view override_text, std::string_view descriptor,
                          std::string_view name = "");
    // The same with a 'B' descriptor for a stream that serves plan; mode is the
    // descriptor's second byte ('c' counted); key_damage changes the key the
    // descriptor carries, so the endpoint refuses the opener.
    PackageAnswer request_stream(int32_t code, std::string_view override_text, StreamPlan plan, char mode = '-',
                                 bool key_damage = false);
    PackageAnswer install_stream(std::string bytes) {
        StreamPlan plan;
        plan.bytes = std::move(bytes);
        return request_stream(301, "", std::move(plan));
    }

    // The connection still serves requests: request 21 is answered as such.
    bool in_step();

private:
    AgentPeer peer_;
    bool ok_ = false;
    int in_payload_ = 0;
};

// Makes sure this process's bulk-data-transfer endpoints are reached on the
// loopback address (see the head of this file).
void use_loopback_for_streams();

}  // namespace kvetest
