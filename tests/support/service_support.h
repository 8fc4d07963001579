// Starting agentd as systemd would: a notify socket of the test's own named
// in NOTIFY_SOCKET, an INVOCATION_ID, standard input from /dev/null; and
// reading the status datagrams the service sends there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent_support.h"

namespace kvetest {

class NotifySocket {
public:
    NotifySocket();  // a datagram socket bound in a fresh folder
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }
    // The next datagram, or nullopt when none came within the bound.
    std::optional<std::string> next(int seconds = 30);
    // Reads datagrams until one equals text; false when it did not come. The
    // ones read are kept in seen().
    bool wait_for(const std::string& text, int seconds = 30);
    const std::vector<std::string>& seen() const { return seen_; }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> seen_;
};

// The datagrams of the service's states.
inline const std::string kStartPending1 = "STATUS=START_PENDING (check point 1)";
inline const std::string kStartPending2 = "STATUS=START_PENDING (check point 2)";
inline const std::string kRunning = "READY=1\nSTATUS=RUNNING";
inline const std::string kPaused = "STATUS=PAUSED";
inline const std::string kStopPending = "STOPPING=1\nSTATUS=STOP_PENDING";
inline const std::string kStopped = "STOPPING=1\nSTATUS=STOPPED";

// Makes the agent process agentd, started by "systemd" with this notify
// socket, in the root of its drive C: (systemd's "/").
void as_service(AgentProcess& agent, const NotifySocket& notify);

}  // namespace kvetest
