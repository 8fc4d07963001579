// The agent's configuration: the record filled from "kveagent.cfg", and
// single-key reads and writes of the file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/config_record.h"

// Puts the record's defaults back into it; -1 when there is no record.
int init_config_defaults();
// One key of the agent's file.
struct cfg_key {
    std::string section, name, value;
};

// "c:\etc\kveagent.cfg": the file every key is read from and written to.
std::string cfg_file_path();
// Fills the record's paths and records the catalogue folder as
// "OperatingMsgCatDir": written at once, or with start_keys added to them,
// for the start to write with its other keys (cfg_set_each_key).
int misc_cfg_paths(config_record* cfg, std::vector<cfg_key>* start_keys = nullptr);
// 0; -1 when the file is there but cannot be read (a missing file gives
// every key its default).
int misc_read_config(config_record* cfg);
// Why the configuration file at path is there but cannot be read (its
// permissions, a folder at its name, a link on its way that leads to
// nothing, an I/O error, a UTF-16 text); nullopt when it reads, or when
// nothing at all stands at its name.
std::optional<std::string> cfg_unreadable(const std::string& path);

// Reads one key (references expanded): 0 and the value, or -1 and "".
int cfg_get_key(const std::string& path, const std::string& section, const std::string& key, std::string& out);
// Writes one key back into an existing file (never creates it); false when
// the file could not be loaded or written. Serialised process-wide, and
// with every other program that writes the file: the file's lock
// (platform/file_lock.h) is held from the load to the replacement, waited
// for at most AGENT_LOCK_WAIT (then nothing is written, with a warning in
// the log and ERR_LOCK_VIOLATION).
bool cfg_set_key(const std::string& path, const std::string& section, const std::string& key,
                 const std::string& value);

// Writes several keys of one section in one replacement of the file: either
// all of them reach it or none does. None does when one would not read back
// as given once the file is loaded again (ERR_INVALID_PARAMETER, with a
// warning in the log).
bool cfg_set_keys(const std::string& path, const std::string& section,
                  std::initializer_list<std::pair<std::string, std::string>> keys);

// Writes id as NTClientObjectID and ClientObjectID in one replacement of the
// file and, only when that worked, makes it the record's ClientObjectID. The
// two change together, under the file's process-wide lock: of several
// connections setting an identifier at once, the one the file keeps is the
// one the record holds, and so the one the next address update sends.
bool cfg_set_client_object_id(config_record* cfg, const std::string& id);

// Writes keys of any sections in one replacement of the file, waiting for
// its lock once at most (AGENT_LOCK_WAIT, then nothing is written, with one
// warning naming them all), and otherwise leaves the file as cfg_set_key for
// each key in turn would: a key that would not read back as given is left
// out, with its warning, and the others are written. true when every key
// was written (also when there is none); false with the last error when
// one was not.
bool cfg_set_each_key(const std::string& path, const std::vector<cfg_key>& keys);

// Held by cfg_get_key, cfg_set_key and the configuration reader. Any other
// load-modify-write of the agent's file holds it too, so that threads writing
// keys at the same time never lose each other's change. Recursive: a holder
// may call cfg_get_key / cfg_set_key.
std::recursive_mutex& cfg_file_mutex();

// The first label of a host's official name (what "@h" in ClientName stands
// for), or nullopt when the name does not resolve to an IPv4 address.
std::optional<std::string> misc_host_client_name(const std::string& host);
