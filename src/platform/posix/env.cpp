/*
 * Reads and changes the process environment with names matched regardless of case, holding one
 * mutex around every access.
 */
#include "platform/env.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

extern char** environ;

namespace plat {

namespace {
// setenv/getenv are not safe against each other; every use goes through here.
std::mutex g_env_mutex;

// An entry matches when its name part before '=' has the same length and equal letters ignoring
// case: "Path=x" matches "PATH" but not "PAT".
bool name_matches_nocase(const char* entry, std::string_view name) {
    const char* eq = std::strchr(entry, '=');
    if (!eq || std::size_t(eq - entry) != name.size()) return false;
    return strncasecmp(entry, name.data(), name.size()) == 0;
}
}  // namespace

std::optional<std::string> env_get(std::string_view name) {
    // An empty name, or one containing '=', can never be a variable name, so it is refused before
    // locking.
    if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
    std::lock_guard lock(g_env_mutex);
    std::string n(name);
    // The exact spelling wins; only when it is absent is environ scanned for another case, and the
    // first match in environ order is returned.
    if (const char* v = std::getenv(n.c_str())) return std::string(v);
    for (char** e = environ; e && *e; ++e)
        if (name_matches_nocase(*e, name)) return std::string(std::strchr(*e, '=') + 1);
    return std::nullopt;
}

bool env_set(std::string_view name, std::string_view value) {
    if (name.empty() || name.find('=') != std::string_view::npos) return false;
    std::lock_guard lock(g_env_mutex);
    return setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

void env_unset(std::string_view name) {
    if (name.empty() || name.find('=') != std::string_view::npos) return;
    std::lock_guard lock(g_env_mutex);
    // unsetenv removes only one spelling, so the scan repeats until no case variant, such as
    // "Path" beside "PATH", is left.
    for (;;) {
        std::string found;
        for (char** e = environ; e && *e; ++e)
            if (name_matches_nocase(*e, name)) {
                found.assign(*e, std::strchr(*e, '=') - *e);
                break;
            }
        if (found.empty()) return;
        unsetenv(found.c_str());
    }
}

std::vector<std::string> env_snapshot() {
    std::lock_guard lock(g_env_mutex);
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace plat
