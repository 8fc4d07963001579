/*
 * Tells whether a descriptor is the systemd journal's stream, by the device:inode pair in
 * JOURNAL_STREAM, and picks a syslog priority prefix for a log level.
 */
#include "agent/base/journal_priority.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "agent/base/log_levels.h"
#include "platform/env.h"

bool stream_is_journal(int fd) {
    const auto stream = plat::env_get("JOURNAL_STREAM");
    if (!stream) return false;
    uintmax_t dev = 0, ino = 0;
    char end = 0;
    // Exactly two numbers are needed: any trailing character fills end, the count becomes 3, and
    // the value is rejected.
    if (std::sscanf(stream->c_str(), "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &end) != 2) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return uintmax_t(st.st_dev) == dev && uintmax_t(st.st_ino) == ino;
}

bool stdout_is_journal() { return stream_is_journal(STDOUT_FILENO); }

std::string_view journal_prefix(int level) {
    // Levels are tested as bits, most severe first: err, warning, notice, else info.
    if (level & (LOG_ERROR | LOG_FATAL | LOG_FAILED)) return "<3>";
    if (level & LOG_WARNING) return "<4>";
    if (level & LOG_NOTICE) return "<5>";
    return "<6>";
}
