/*
 * Saves and restores the working directory through a stack in the agent's state, under one mutex:
 * mp_push_dir records the current directory and then enters dir, and mp_pop_dir returns to the
 * last one recorded, dropping it from the stack even when that change fails.
 */
#include "agent/base/dir_stack.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "agent/base/state.h"
#include "platform/error.h"
#include "platform/path.h"

namespace {
std::mutex g_dir_mutex;  // the saved-directory stack
}  // namespace

int mp_push_dir(const char* dir) {
    agent_state* s = agent_state_get();
    if (!s) return -1;
    std::lock_guard lock(g_dir_mutex);
    // With a null buffer and size 0, getcwd allocates one long enough; it is freed once copied.
    char* cwd = getcwd(nullptr, 0);  // any length
    if (!cwd) {
        plat::set_last_error_from_errno();
        return -1;
    }
    std::string saved(cwd);
    free(cwd);
    if (dir) {
        auto native = plat::native_target(dir);
        if (!native) return -1;
        if (chdir(native->c_str()) != 0) {
            plat::set_last_error_from_errno();
            return -1;
        }
    }
    // Pushed only once entering dir has worked.
    s->dir_stack.push_back(std::move(saved));
    return 0;
}

int mp_pop_dir() {
    agent_state* s = agent_state_get();
    if (!s) return -1;
    std::lock_guard lock(g_dir_mutex);
    if (s->dir_stack.empty()) return -1;
    std::string dir = std::move(s->dir_stack.back());
    s->dir_stack.pop_back();
    if (chdir(dir.c_str()) != 0) {
        plat::set_last_error_from_errno();
        return -1;
    }
    return 0;
}
