/*
 * Gives a test a datagram socket at a unique scratch path to hand agentd as NOTIFY_SOCKET, and
 * reads the datagrams it sends there, keeping each in seen_.
 */
#include "service_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "test_env.h"

namespace kvetest {

NotifySocket::NotifySocket() {
    path_ = make_temp_dir("notify-") + "/notify.sock";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path has a fixed size; the path with its NUL must fit, and the copy takes the NUL too.
    if (path_.size() < sizeof sa.sun_path) {
        std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd_);
            // With fd_ at -1, next() returns nullopt at once.
            fd_ = -1;
        }
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
}

std::optional<std::string> NotifySocket::next(int seconds) {
    if (fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A time-out and a poll error both give nullopt.
    if (::poll(&p, 1, seconds * 1000) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    std::string text(buf, std::size_t(n));
    seen_.push_back(text);
    return text;
}

bool NotifySocket::wait_for(const std::string& text, int seconds) {
    for (;;) {
        auto d = next(seconds);
        if (!d) return false;
        // Each call to next waits the full bound again, so several non-matching datagrams can make
        // the whole wait longer than seconds.
        if (*d == text) return true;
    }
}

void as_service(AgentProcess& agent, const NotifySocket& notify) {
    agent.set_program(agentd_program());
    agent.set_env("NOTIFY_SOCKET", notify.path());
    agent.set_env("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    // systemd starts a service in "/", the root of its drive C:.
    agent.set_working_dir(agent.drive_c());
}

}  // namespace kvetest
