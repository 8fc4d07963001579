// The levels of the agent's log lines: bits that say where a line goes
// besides the log itself.
#pragma once

inline constexpr int LOG_PLAIN = 0x1;    // the log alone
inline constexpr int LOG_EVENT = 0x2;    // service build: the event log too
inline constexpr int LOG_WARNING = 0x4;  // a warning (the journal's priority only)
inline constexpr int LOG_ERROR = 0x8;    // an error, to the event log
inline constexpr int LOG_FATAL = 0x10;   // a start-up failure, to the event log
inline constexpr int LOG_NOTICE = 0x20;  // worth noticing (the journal's priority only)
inline constexpr int LOG_FAILED = 0x40;  // a failure (the journal's err priority only)
inline constexpr int LOG_HELD = 0x8000;  // held back until the next line the event log takes
// A free-form note: held back, then reported with the next event.
inline constexpr int LOG_NOTE = LOG_HELD | LOG_EVENT;
// The catalogue's message that is its argument alone.
inline constexpr int MSG_TEXT = 925;
