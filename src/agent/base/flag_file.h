// The agent's flag and work files in the TEMP directory (CONNECT.FLG,
// AGENT.FLG, RECOVER.FLG, the address update's verdict).
#pragma once

#include <string>

// TEMP directory + ("/" unless it ends in a separator) + name; "" when there
// is no TEMP directory.
std::string fts_flag_path(const std::string& name);
