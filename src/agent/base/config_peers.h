// The allowed peers as the configuration file writes them: what form an
// entry's value has, the lines that speak of peers without being read as
// entries, and what the agent says of them at start.
#pragma once

#include <string_view>

#include "agent/base/config_record.h"

struct IniFile;

// What an AllowedPeer value can match.
enum class peer_entry_form {
    dotted_address,  // four plain decimal numbers: compared as written
    other_number,    // a number the resolver would read (010.0.0.1, 127.1, 0x7f.0.0.1): compared as written, so never matches
    host_name,       // looked up
    neither,         // a blank, ';', '#' or another character a host name cannot hold: never matches
};
peer_entry_form allowed_peer_form(std::string_view value);

// Fills AllowedPeerUnread from the loaded file (nullptr: none) and the
// entries already read into cfg, and warns of each near miss of an entry's
// key or section, read or not, and of each entry whose value expands to
// nothing. Which lines speak of peers: ini_line_speaks_of_peers
// (toollib/peer_lines.h); the agent keeps them when it writes its file back.
void note_unread_allowed_peers(const IniFile* file, config_record* cfg);

// What the allowed peers come to, said at start: each value that can match no
// peer; with no entry read, that every peer may connect, or, where lines
// speak of peers, that none may, which lines those are and how to write the
// entry.
void warn_allowed_peers(const config_record& cfg);

// True when at least one AllowedPeer entry has a value.
bool any_allowed_peer(const config_record& cfg);
