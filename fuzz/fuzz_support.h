// Pieces the harnesses share: a socket pair whose far end plays the peer,
// writing the fuzz input and then swallowing whatever the parser answers, and
// a quiet standard output for the parts that log.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <utility>

#include "agent/base/state.h"
#include "agent/conn/connection.h"
#include "agent/conn/registry.h"

namespace fuzz {

class fed_socket {
public:
    explicit fed_socket(std::span<const uint8_t> data) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        near_ = sv[0];
        far_ = sv[1];
        peer_ = std::thread([this, data] {
            std::size_t done = 0;
            while (done < data.size()) {
                ssize_t n = ::send(far_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += std::size_t(n);
            }
            ::shutdown(far_, SHUT_WR);
            char sink[4096];
            while (::read(far_, sink, sizeof sink) > 0) {
            }
        });
    }
    // The parser's end; whoever takes it closes it, which ends the peer.
    int take() { return std::exchange(near_, -1); }
    ~fed_socket() {
        if (near_ >= 0) ::close(near_);
        if (peer_.joinable()) peer_.join();
        if (far_ >= 0) ::close(far_);
    }
    fed_socket(const fed_socket&) = delete;
    fed_socket& operator=(const fed_socket&) = delete;

private:
    int near_ = -1, far_ = -1;
    std::thread peer_;
};

// The agent logs to standard output: nothing of it is wanted while fuzzing.
inline void quiet_stdout() {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
}

// The set-up of the harnesses that run agent code: its state, and no log.
inline int agent_init() {
    quiet_stdout();
    agent_state_create();
    return 0;
}

// An agent connection whose peer sends the input.
class fed_connection {
public:
    explicit fed_connection(std::span<const uint8_t> data) : peer_(data), c_(sock_new_conn(peer_.take())) {
        if (c_) c_->send_block = c_->recv_block = 2048;
    }
    ~fed_connection() {
        if (c_) sock_release(c_);
    }
    connection_record* get() const { return c_; }

private:
    fed_socket peer_;
    connection_record* c_;
};

}  // namespace fuzz
