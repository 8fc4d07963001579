// Lines that hosts no AllowedPeer entry admits make the agent write (a
// refused hello, a connection that ends before its hello, the accept loop's
// line that comes with each): however fast such a host connects, each kind
// of these lines is written at most once a second once its first few are
// out, with the number of the others held back since, so that it can neither fill a disk nor push the
// agent's own lines out of the journal's rate limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// While a thread holds one, the lines it writes are of such a host. Scopes
// nest; end() lets the rest of the thread's lines out as they come (the
// host turned out to be allowed).
class log_flood_scope {
public:
    explicit log_flood_scope(bool held = true);
    ~log_flood_scope();
    log_flood_scope(const log_flood_scope&) = delete;
    log_flood_scope& operator=(const log_flood_scope&) = delete;
    void end();

private:
    bool held_;
};

// True while this thread holds a scope.
bool log_flood_held();
// Whether a line of kind key is written now; when it is, suffix gets the
// number of those held back since the last one (empty when none was).
bool log_flood_pass(std::string_view key, std::string& suffix);
// What follows a line that stands for n more: " ... and 1,234 more from
// hosts no entry admits".
std::string log_flood_more(uint64_t n);
