// Who is logged on: the users with a user-process entry in the utmp file
// named by KVE_UTMP (default the system's).
#pragma once

#include <string>
#include <vector>

namespace plat {

// Each user's name once, in the order of the file; empty when the file is
// missing or unreadable.
std::vector<std::string> logged_on_users();

}  // namespace plat
