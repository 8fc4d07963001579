// Logged-on users for tests: records in the utmp file that KVE_UTMP names
// (the test main points it into the scratch folder), and the stored
// HKEY_USERS\.DEFAULT that every machine has.
#pragma once

#include <string>

namespace kvetest {

// Logs user on: a USER_PROCESS record (on a terminal line of its own) in the
// utmp file, which is created when missing.
void log_on_user(const std::string& user);
// Ends user's session: its record becomes a DEAD_PROCESS one.
void log_off_user(const std::string& user);

// Creates HKEY_USERS\.DEFAULT in the registry store when it is missing.
void ensure_default_user_key();

}  // namespace kvetest
