// This host's own address, as peers should see it. One place for every part
// of the system (the agent's start-up and binds, the communication library),
// read through the drive mapping like every other file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plat {

// The first line of "\etc\wlocalhost" on the current drive, where an
// administrator names the address to announce; "" when absent or empty.
std::string wlocalhost_name();

// This host's IPv4 address in network byte order: the address of the name
// (or dotted text) in "\etc\wlocalhost" when present, taken as given; else
// the host name's address, and when that is a loopback address (Debian maps
// the host name to 127.0.1.1) the first non-loopback interface address.
// nullopt when none can be found.
std::optional<uint32_t> own_ipv4_address();

}  // namespace plat
