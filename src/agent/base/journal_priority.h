// The journal's reading of a service's log lines: a line written to the
// stream systemd connected to the journal may begin with its priority as
// "<n>" (syslog numbering), which the journal takes off and keeps.
#pragma once

#include <string_view>

// True when standard output is the journal's stream: JOURNAL_STREAM names
// its device and inode. Standard output sent elsewhere (a console, a file
// or a pipe of a program that started the service itself) gets no prefix.
bool stdout_is_journal();
// The same for any descriptor (standard error, say).
bool stream_is_journal(int fd);

// The prefix of a line of the log level: errors, failures and start-up
// failures at err ("<3>"), warnings at warning ("<4>"), notices at notice
// ("<5>"), the rest at info ("<6>").
std::string_view journal_prefix(int level);
