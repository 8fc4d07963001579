#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "agent_support.h"

namespace kvetest {

namespace {

// The block sizes this server proposes in its hello answer.
constexpr int32_t kBlock = 1024;
// The data bytes one block can carry once the message header is taken from the proposed block
// size.
constexpr std::size_t kPayload = std::size_t(kBlock) - MSG_HEADER_SIZE;
// Used both as the wait for each reply and as how long an idle connection is kept open.
constexpr int kWaitSeconds = 30;

// Sends a file as an agent does in answer to request 2: the announcement, its
// answer, then the data blocks, each acknowledged (a short block is the last).
bool send_file(AgentPeer& p, std::string_view name, const std::string& data) {
    request_record a;
    a.clear(1);
    a.set_ok(1);
    a.set_size(int32_t(data.size()));
    a.set_mode(0644);
    a.set_path(name);
    a.set_path2(name);
    if (!p.send_request(a)) return false;
    auto answer = p.recv_reply(kWaitSeconds);
    if (!answer || answer->ok != 1) return false;
    // With no data there are no blocks: one more reply is awaited, and success only means that it
    // arrived.
    if (data.empty()) return p.recv_reply(kWaitSeconds).has_value();
    std::vector<uint8_t> block(kBlock);
    std::size_t sent = 0;
    // Blocks are numbered from 0. A block shorter than kPayload is marked MSG_DATA_LAST, and the
    // loop returns after its acknowledgement.
    for (int32_t seq = 0; sent < data.size(); ++seq) {
        const std::size_t n = std::min(kPayload, data.size() - sent);
        const bool last = n < kPayload;
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.data()) + sent;
        if (!p.send_msg(data_block_encode({last ? MSG_DATA_LAST : MSG_DATA_MORE, 1, seq, 0, std::span(bytes, n)}, block)))
            return false;
        sent += n;
        auto ack = p.recv_reply(kWaitSeconds);
        // Stops on a missing or refused acknowledgement, or after the last block. True only when
        // that acknowledgement came with ok 1.
        if (!ack || ack->ok != 1 || last) return ack.has_value() && ack->ok == 1;
    }
    return true;
}

bool send_reply(AgentPeer& p, int32_t ok, int32_t value, int32_t error) {
    return p.send_msg(reply_encode(ok, value, error));
}

}  // namespace

// Any failed setup step leaves listen_fd_ at -1 with no thread started, so listening() is false
// and the destructor has nothing to join.
FakeServer::FakeServer(int port, const char* address) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    socklen_t len = sizeof sa;
    // getsockname reads back the bound address, so a requested port of 0 ends up in port_ as the
    // kernel's choice.
    if (::inet_pton(AF_INET, address, &sa.sin_addr) != 1 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    port_ = ntohs(sa.sin_port);
    // The destructor writes to this eventfd. Nothing ever reads it, so it stays readable and stops
    // both run's poll and serve's poll.
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    // Started last, so the thread only sees descriptors that are already set.
    thread_ = std::thread(&FakeServer::run, this);
}

FakeServer::~FakeServer() {
    if (thread_.joinable()) {
        // Waking the thread before joining is needed: otherwise run could sit in poll with no
        // timeout forever.
        uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void FakeServer::set_exec_result(int code) {
    std::lock_guard lock(mutex_);
    exec_result_ = code;
}

void FakeServer::set_file(std::optional<std::string> content) {
    std::lock_guard lock(mutex_);
    file_ = std::move(content);
}

void FakeServer::set_relay_answer(int ok) {
    std::lock_guard lock(mutex_);
    relay_ok_ = ok;
}

void FakeServer::set_goodbye_answered(bool answered) {
    std::lock_guard lock(mutex_);
    goodbye_answered_ = answered;
}

std::vector<request_record> FakeServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Takes one snapshot through requests(), so the mutex is held only once.
std::vector<int32_t> FakeServer::codes() const {
    std::vector<int32_t> out;
    for (const request_record& r : requests()) out.push_back(r.code());
    return out;
}

// False when the time runs out before n requests are recorded, for example when n is 3 and only 2
// came within the given seconds.
bool FakeServer::wait_requests(std::size_t n, int seconds) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return requests_.size() >= n; });
}

// notify_all wakes any wait_requests caller so it can recheck the count.
void FakeServer::record(const request_record& r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    cv_.notify_all();
}

// serve returns only when its connection ends, so a second client waits in the listen backlog of 8
// until then.
void FakeServer::run() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake check comes before accept, so a pending connection is not served once shutdown
        // is signalled.
        if (fds[1].revents) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        serve(fd);
    }
}

void FakeServer::serve(int fd) {
    AgentPeer p;
    p.adopt(fd);
    for (;;) {
        // The connection ends when the peer goes, or when the test ends.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // Ends the connection on 30 seconds of silence, a poll error, or the wake signal.
        if (::poll(fds, 2, kWaitSeconds * 1000) <= 0 || fds[1].revents) return;
        request_record r;
        if (!p.recv_request(r, kWaitSeconds)) return;
        record(r);
        // The settings are copied under the lock and the lock is released before any answer is
        // sent. Each request therefore sees one consistent set, and setters never wait behind
        // network I/O.
        std::unique_lock lock(mutex_);
        const int exec_result = exec_result_;
        const std::optional<std::string> file = file_;
        const int relay_ok = relay_ok_;
        const bool goodbye = goodbye_answered_;
        lock.unlock();
        switch (r.code()) {
        // The hello is echoed back with ok 1 and with kBlock as both block sizes.
        case MSG_HELLO: {
            request_record a = r;
            a.set_ok(1);
            a.set_name("fakeserver");
            a.set_send_block(kBlock);
            a.set_recv_block(kBlock);
            a.set_flags(4);
            a.set_mtime(4);
            a.set_ctime(9);
            if (!p.send_request(a)) return;
            break;
        }
        // set_exec_result(3) gives the reply (ok 1, value 0, error 3). Any negative code, such as
        // -5, gives (ok 0, value 0, error 1).
        case 23:
            if (!send_reply(p, exec_result >= 0 ? 1 : 0, 0, exec_result >= 0 ? exec_result : 1)) return;
            break;
        // With no file set, the reply is a refusal with error 2. Otherwise the file is sent under
        // the path the request named.
        case 2:
            if (!file) {
                if (!send_reply(p, 0, 0, 2)) return;
            } else if (!send_file(p, r.path(), *file)) {
                return;
            }
            break;
        case MSG_RELAY_LOGIN: {
            // A negative setting closes the connection without any answer.
            if (relay_ok < 0) return;
            request_record a = r;
            a.set_ok(relay_ok);
            if (!p.send_request(a)) return;
            break;
        }
        // Either goodbye code ends the connection. The reply, when sent, is not checked, since
        // nothing follows it.
        case 9:
        case 13:
            if (goodbye) send_reply(p, 1, 0, 0);
            return;
        // Any other code is refused with error 1 and the connection stays open.
        default:
            if (!send_reply(p, 0, 0, 1)) return;
            break;
        }
    }
}

}  // namespace kvetest
