// A distribution server (or relay) for the agent's address update and remote
// command: it listens on a loopback port, serves one connection at a time in
// a thread of its own, answers the hello, request 23 (run a program) with a
// chosen exit code, request 2 (fetch a file) with a chosen file, request 37
// (relay login) with a chosen ok, and the goodbye, and records every request
// it received.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/wire/message.h"

namespace kvetest {

class FakeServer {
public:
    // port 0: a free port of the kernel's choosing; address: the loopback
    // address it listens on.
    explicit FakeServer(int port = 0, const char* address = "127.0.0.1");
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    int port() const { return port_; }

    // Request 23: ok 1 with this exit code; negative: refused (ok 0).
    void set_exec_result(int code);
    // Request 2: this file; nullopt: refused (ok 0).
    void set_file(std::optional<std::string> content);
    // Request 37: answered with this ok; -1: the connection is closed unanswered.
    void set_relay_answer(int ok);
    // The goodbye (9 or 13): answered, or the connection closed unanswered.
    void set_goodbye_answered(bool answered);

    // Every request received so far, the hellos included, in order.
    std::vector<request_record> requests() const;
    // The codes of those requests.
    std::vector<int32_t> codes() const;
    int connections() const { return connections_.load(); }
    // Waits until n requests have come.
    bool wait_requests(std::size_t n, int seconds = 30) const;

private:
    void run();
    void serve(int fd);
    void record(const request_record& r);

    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<request_record> requests_;
    int exec_result_ = 0;
    std::optional<std::string> file_ = std::string("OK\n");
    int relay_ok_ = 1;
    bool goodbye_answered_ = true;
    std::thread thread_;
};

}  // namespace kvetest
