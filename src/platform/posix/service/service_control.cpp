#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/service.h"

namespace plat {

struct service_status_handle {
    service_control_routine handler = nullptr;
};

namespace {

constexpr uint32_t kErrServiceAlreadyRunning = 1056;
constexpr uint32_t kErrServiceDoesNotExist = 1060;

struct Dispatcher {
    std::mutex mutex;
    bool running = false;
    std::string name;
    service_status_handle handle;
    bool registered = false;
    // A stop that came before the handler was registered: handed to it as
    // soon as it is.
    bool stop_held = false;
    bool main_ended = false;
    int wake_fd = -1;  // eventfd: a handler was registered, or the main routine ended
};

Dispatcher& dispatcher() {
    static Dispatcher d;
    return d;
}

bool variable_set(const char* name) {
    auto v = env_get(name);
    return v && !v->empty();
}

bool started_as_service() {
    if (variable_set("NOTIFY_SOCKET") || variable_set("INVOCATION_ID")) return true;
    auto forced = env_get("KVE_SERVICE");
    return forced && *forced == "1";
}

sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
    return set;
}

uint32_t control_of(uint32_t signal_number) {
    switch (signal_number) {
    case SIGTERM: return SERVICE_CONTROL_STOP;
    case SIGUSR1: return SERVICE_CONTROL_PAUSE;
    case SIGUSR2: return SERVICE_CONTROL_CONTINUE;
    default: return SERVICE_CONTROL_INTERROGATE;
    }
}

void wake(int fd) {
    uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// The handler to call for a control now, or nullptr (a stop is then held
// until a handler exists; other early controls are dropped, as no state has
// been reported that they could change).
service_control_routine handler_for(Dispatcher& d, uint32_t control) {
    std::lock_guard lock(d.mutex);
    if (d.registered) return d.handle.handler;
    if (control == SERVICE_CONTROL_STOP) d.stop_held = true;
    return nullptr;
}

service_control_routine take_held_stop(Dispatcher& d) {
    std::lock_guard lock(d.mutex);
    if (!d.registered || !d.stop_held) return nullptr;
    d.stop_held = false;
    return d.handle.handler;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool start_service_ctrl_dispatcher(const service_table_entry* table, int argc, char** argv) {
    if (!table || !table[0].name || !table[0].main) {
        set_last_error(ERR_INVALID_PARAMETER);
        return false;
    }
    if (!started_as_service()) {
        set_last_error(ERR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return false;
    }
    Dispatcher& d = dispatcher();
    {
        std::lock_guard lock(d.mutex);
        if (d.running) {
            set_last_error(kErrServiceAlreadyRunning);
            return false;
        }
    }

    // Blocked here, before any thread of the service exists, the controls
    // reach no thread but through the signal descriptor.
    const sigset_t signals = control_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    Fd sfd{signalfd(-1, &signals, SFD_CLOEXEC)};
    Fd efd{eventfd(0, EFD_CLOEXEC)};
    if (sfd.fd < 0 || efd.fd < 0) {
        set_last_error_from_errno();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return false;
    }
    {
        std::lock_guard lock(d.mutex);
        d.running = true;
        d.name = table[0].name;
        d.registered = false;
        d.stop_held = false;
        d.main_ended = false;
        d.wake_fd = efd.fd;
    }

    // The service's arguments: its name, then the start parameters.
    std::vector<std::string> words{table[0].name};
    for (int i = 1; i < argc && argv && argv[i]; ++i) words.emplace_back(argv[i]);
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);

    const service_main_routine main_routine = table[0].main;
    std::thread service;
    try {
        service = std::thread([&] {
            main_routine(int(words.size()), args.data());
            {
                std::lock_guard lock(d.mutex);
                d.main_ended = true;
            }
            wake(efd.fd);
        });
    } catch (const std::system_error&) {
        set_last_error(ERR_NOT_ENOUGH_MEMORY);
        std::lock_guard lock(d.mutex);
        d.running = false;
        d.wake_fd = -1;
        return false;
    }

    for (;;) {
        pollfd fds[2] = {{sfd.fd, POLLIN, 0}, {efd.fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // Only a shortage of kernel memory gets here: controls go
            // unanswered from now on, and the wait is for the main routine.
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(sfd.fd, &info, sizeof info) == ssize_t(sizeof info)) {
                const uint32_t control = control_of(info.ssi_signo);
                if (service_control_routine h = handler_for(d, control)) h(control);
            }
        }
        if (fds[1].revents & POLLIN) {
            // Drains the wake-up; its count is not needed (a failed read
            // leaves it readable and the loop simply comes back here).
            uint64_t count = 0;
            if (::read(efd.fd, &count, sizeof count) < 0) count = 0;
        }
        if (service_control_routine h = take_held_stop(d)) h(SERVICE_CONTROL_STOP);
        std::lock_guard lock(d.mutex);
        if (d.main_ended) break;
    }
    service.join();
    {
        std::lock_guard lock(d.mutex);
        d.running = false;
        d.registered = false;
        d.wake_fd = -1;
    }
    return true;
}

service_status_handle* register_service_ctrl_handler(std::string_view name, service_control_routine handler) {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mutex);
    if (!d.running) {
        set_last_error(ERR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    if (name != d.name || !handler) {
        set_last_error(kErrServiceDoesNotExist);
        return nullptr;
    }
    d.handle.handler = handler;
    d.registered = true;
    if (d.stop_held) wake(d.wake_fd);
    return &d.handle;
}

std::string service_status_text(const service_status& status) {
    switch (status.current_state) {
    case SERVICE_START_PENDING:
        return "STATUS=START_PENDING (check point " + std::to_string(status.check_point) + ")";
    case SERVICE_RUNNING: return "READY=1\nSTATUS=RUNNING";
    case SERVICE_PAUSED: return "STATUS=PAUSED";
    case SERVICE_PAUSE_PENDING: return "STATUS=PAUSE_PENDING";
    case SERVICE_CONTINUE_PENDING: return "STATUS=CONTINUE_PENDING";
    case SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=STOP_PENDING";
    case SERVICE_STOPPED: {
        std::string text = "STOPPING=1\nSTATUS=STOPPED";
        if (status.win32_exit_code != 0) text += " (exit code " + std::to_string(status.win32_exit_code) + ")";
        return text;
    }
    default: return "STATUS=UNKNOWN (" + std::to_string(status.current_state) + ")";
    }
}

bool set_service_status(service_status_handle* handle, const service_status& status) {
    if (!handle) {
        set_last_error(ERR_INVALID_HANDLE);
        return false;
    }
    // 0 means there is no notify socket: nobody to tell, which is no failure.
    const int r = sd_notify(0, service_status_text(status).c_str());
    if (r < 0) {
        set_last_error(win32_from_errno(-r));
        return false;
    }
    return true;
}

}  // namespace plat
