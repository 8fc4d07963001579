#include "agent/svc/svc_host.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/base/state.h"
#include "agent/run/fts_main.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/pause_gate.h"
#include "platform/service.h"

namespace {

constexpr uint32_t kWaitHint = 3000;
// The service-specific code of a start-up that failed inside the agent.
constexpr uint32_t kAgentStartupFailed = 1;

// The host's process-wide state. One mutex guards the status record, its
// report and the stop event, so that a control and the main routine never
// report out of order (a stop is never followed by RUNNING).
struct ServiceHost {
    std::mutex mutex;
    // Signalled when the stop event is signalled or the agent is ready.
    std::condition_variable changed_cv;
    plat::service_status status;
    plat::service_status_handle* handle = nullptr;
    uint32_t saved_error = 0;
    uint32_t service_specific = 0;
    bool event_exists = false;
    bool stop_signalled = false;
    // The agent listens and its start-up has passed every step that can fail
    // without a peer: only then is the service reported running.
    bool agent_ready = false;
    // A stop that came before the stop event existed: carried out once it does.
    bool stop_held = false;
    int exit_status = 1;
    // The arguments outlive the dispatcher: the agent thread may still run
    // when the process ends.
    std::vector<std::string> words;
    std::vector<char*> pointers;
    svc_args args;
};

ServiceHost& host() {
    static ServiceHost* h = new ServiceHost;  // never destroyed: threads may use it until _exit
    return *h;
}

// Fills and sends the status record; the caller holds the mutex.
bool report_locked(ServiceHost& h, uint32_t state, uint32_t win32_exit_code, uint32_t check_point,
                   uint32_t wait_hint) {
    h.status.current_state = state;
    h.status.controls_accepted = state == plat::SERVICE_START_PENDING
                                     ? 0
                                     : plat::SERVICE_ACCEPT_STOP | plat::SERVICE_ACCEPT_PAUSE_CONTINUE;
    h.status.win32_exit_code = win32_exit_code;
    h.status.service_specific_exit_code =
        win32_exit_code == plat::ERR_SERVICE_SPECIFIC_ERROR ? h.service_specific : 0;
    h.status.check_point = check_point;
    h.status.wait_hint = wait_hint;
    return plat::set_service_status(h.handle, h.status);
}

void signal_locked(ServiceHost& h) {
    h.stop_signalled = true;
    h.changed_cv.notify_all();
}

// The agent's ready hook, on the agent thread.
void agent_ready() {
    ServiceHost& h = host();
    std::lock_guard lock(h.mutex);
    h.agent_ready = true;
    h.changed_cv.notify_all();
}

bool signal_stop_event() {
    ServiceHost& h = host();
    std::lock_guard lock(h.mutex);
    if (!h.event_exists) return false;
    signal_locked(h);
    return true;
}

// Reports a state of the start unless a stop has been signalled meanwhile (a
// stop is never followed by a start-up or RUNNING report). True when the
// report went out; a failed one has signalled the stop.
bool report_unless_stopped(ServiceHost& h, uint32_t state, uint32_t check_point, uint32_t wait_hint) {
    bool ok;
    {
        std::lock_guard lock(h.mutex);
        if (h.stop_signalled) return false;
        ok = report_locked(h, state, 0, check_point, wait_hint);
    }
    if (!ok) svc_report_error("SetServiceStatus");
    return ok;
}

}  // namespace

int svc_report_error(const char* text) {
    ServiceHost& h = host();
    const uint32_t error = plat::last_error();
    {
        std::lock_guard lock(h.mutex);
        h.saved_error = error;
    }
    if (plat::EventSource* source = plat::register_event_source(SVC_NAME)) {
        const std::string strings[] = {std::string(SVC_NAME) + " error: " + std::to_string(int32_t(error)),
                                       text ? text : ""};
        plat::report_event(source, plat::EVENTLOG_ERROR_TYPE, 0, 0, strings);
        plat::deregister_event_source(source);
    }
    return signal_stop_event() ? 1 : 0;
}

int svc_set_status(uint32_t state, uint32_t win32_exit_code, uint32_t check_point, uint32_t wait_hint) {
    ServiceHost& h = host();
    bool ok;
    {
        std::lock_guard lock(h.mutex);
        ok = report_locked(h, state, win32_exit_code, check_point, wait_hint);
    }
    if (!ok) svc_report_error("SetServiceStatus");
    return ok ? 1 : 0;
}

void svc_control_handler(uint32_t control) {
    ServiceHost& h = host();
    bool ok = true;
    {
        std::lock_guard lock(h.mutex);
        const uint32_t state = h.status.current_state;
        // Once the service is ending, only its end is reported.
        if (h.stop_signalled) return;
        switch (control) {
        case plat::SERVICE_CONTROL_STOP:
            if (!h.event_exists) {
                h.stop_held = true;
                return;
            }
            ok = report_locked(h, plat::SERVICE_STOP_PENDING, 0, 1, kWaitHint);
            signal_locked(h);
            break;
        case plat::SERVICE_CONTROL_PAUSE:
            // Only a running service pauses; a paused one says so again.
            if (state == plat::SERVICE_RUNNING) plat::pause_gate_close();
            if (state == plat::SERVICE_RUNNING || state == plat::SERVICE_PAUSED)
                ok = report_locked(h, plat::SERVICE_PAUSED, 0, 0, 0);
            break;
        case plat::SERVICE_CONTROL_CONTINUE:
            if (state == plat::SERVICE_PAUSED) plat::pause_gate_open();
            if (state == plat::SERVICE_RUNNING || state == plat::SERVICE_PAUSED)
                ok = report_locked(h, plat::SERVICE_RUNNING, 0, 0, 0);
            break;
        default:
            // Interrogate: the state as it truly is (nothing before the
            // first report).
            if (state != plat::SERVICE_STOPPED)
                ok = report_locked(h, state, h.status.win32_exit_code, h.status.check_point, h.status.wait_hint);
            break;
        }
    }
    if (!ok) svc_report_error("SetServiceStatus");
}

void svc_agent_thread(svc_args* args) {
    agent_state* st = agent_state_create();
    bool failed = true;
    if (st) {
        st->set(AS_SERVICE);
        fts_main(args->argc, args->argv);
        failed = !fts_serving.load();
    }
    // The agent ended on its own (a stop request, a restart, or a start-up
    // that failed): the service ends with it rather than running on without
    // an agent, and a failed start-up marks the service failed.
    ServiceHost& h = host();
    std::lock_guard lock(h.mutex);
    if (failed) {
        h.saved_error = plat::ERR_SERVICE_SPECIFIC_ERROR;
        h.service_specific = kAgentStartupFailed;
    }
    if (h.event_exists) signal_locked(h);
}

void svc_service_main(int argc, char** argv) {
    ServiceHost& h = host();
    h.handle = plat::register_service_ctrl_handler(SVC_NAME, svc_control_handler);
    if (!h.handle) return;
    h.status.service_type = plat::SERVICE_WIN32_OWN_PROCESS;
    h.status.service_specific_exit_code = 0;
    for (int i = 0; i < argc && argv && argv[i]; ++i) h.words.emplace_back(argv[i]);
    for (std::string& w : h.words) h.pointers.push_back(w.data());
    h.pointers.push_back(nullptr);
    h.args = {int(h.words.size()), h.pointers.data()};

    if (svc_set_status(plat::SERVICE_START_PENDING, 0, 1, kWaitHint)) {
        bool stopping;
        {
            std::lock_guard lock(h.mutex);
            h.event_exists = true;
            h.stop_signalled = false;
            stopping = h.stop_held;
        }
        if (stopping) svc_control_handler(plat::SERVICE_CONTROL_STOP);
        if (report_unless_stopped(h, plat::SERVICE_START_PENDING, 2, kWaitHint)) {
            bool started = false;
            {
                std::lock_guard lock(h.mutex);
                h.agent_ready = false;
            }
            fts_set_ready_hook(agent_ready);
            try {
                std::thread(svc_agent_thread, &h.args).detach();
                started = true;
            } catch (const std::system_error&) {
                std::lock_guard lock(h.mutex);
                h.saved_error = plat::ERR_NOT_ENOUGH_MEMORY;
            }
            if (started) {
                // RUNNING (systemd's READY=1) only once the agent can serve:
                // a start that fails ends the service without it.
                {
                    std::unique_lock lock(h.mutex);
                    h.changed_cv.wait(lock, [&] { return h.agent_ready || h.stop_signalled; });
                }
                report_unless_stopped(h, plat::SERVICE_RUNNING, 0, 0);
                std::unique_lock lock(h.mutex);
                h.changed_cv.wait(lock, [&] { return h.stop_signalled; });
            }
        }
    }
    uint32_t exit_code;
    {
        std::lock_guard lock(h.mutex);
        h.event_exists = false;
        exit_code = h.saved_error;
    }
    svc_set_status(plat::SERVICE_STOPPED, exit_code, 0, 0);
    h.exit_status = exit_code == 0 ? 0 : 1;
}

int svc_main(int argc, char** argv) {
    static const plat::service_table_entry table[] = {{SVC_NAME, svc_service_main}, {nullptr, nullptr}};
    if (!plat::start_service_ctrl_dispatcher(table, argc, argv)) {
        const bool not_a_service = plat::last_error() == plat::ERR_FAILED_SERVICE_CONTROLLER_CONNECT;
        svc_report_error("StartServiceCtrlDispatcher failed.");
        // Typed at a prompt, the event alone would leave the person with
        // nothing on the screen.
        if (not_a_service)
            std::fprintf(stderr,
                         "%s: runs only as the service kve-agent under systemd (or with KVE_SERVICE=1); "
                         "agentrun runs the agent in a console with the same options\n",
                         argc > 0 && argv && argv[0] ? argv[0] : "agentd");
        return 1;
    }
    return host().exit_status;
}
