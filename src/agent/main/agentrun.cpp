// The agent as an ordinary console process.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/run/fts_main.h"
#include "platform/descriptor_limit.h"

int main(int argc, char** argv) {
    // Hundreds of installs at once need far more descriptors than the soft
    // limit a program is given; the programs the agent starts get it back.
    plat::raise_descriptor_limit();
    // Ctrl-C and SIGTERM stop the agent as a stop request does, so that its
    // exit path releases the lock files; a second one, or one while a stop
    // that a peer asked for is under way, cuts the connections still active.
    // The signals reach only the thread that waits for them
    // (every thread started later inherits the mask; the programs the agent
    // runs start with a mask of their own).
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) == 0) {
        try {
            std::thread([stops] {
                for (;;) {
                    int sig = 0;
                    if (sigwait(&stops, &sig) != 0) continue;
                    agent_request_stop([](bool cut) {
                        log_note(cut ? "Stop requested again: the connections still active are cut."
                                     : "Stop requested by a signal.");
                    });
                }
            }).detach();
        } catch (...) {
            // Without the thread the signals end the process as before.
            pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        }
    }
    return fts_main(argc, argv);
}
