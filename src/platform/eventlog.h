// Event-log sink: the NT event log's register / report / deregister calls.
// Records go to syslog(3) with the source name as ident, or, when
// KVE_EVENTLOG_FILE names a file (tests), are appended to that file:
//
//     <source>|type=<n>|category=<n>|event=0x<8 hex digits>|strings=<count>
//     \t<string 1>
//     ...
//
// with '\' written as "\\" and line ends inside a string as "\n" / "\r", so
// that a record's lines can always be told apart.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace plat {

inline constexpr uint16_t EVENTLOG_SUCCESS = 0x0000;
inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

struct EventSource;

// nullptr when the source cannot be registered (empty name).
EventSource* register_event_source(std::string_view source);
// Writes one record holding all the strings. false when nothing was written.
bool report_event(EventSource* source, uint16_t type, uint16_t category, uint32_t event_id,
                  std::span<const std::string> strings);
void deregister_event_source(EventSource* source);

}  // namespace plat
