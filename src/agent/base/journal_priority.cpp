#include "agent/base/journal_priority.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "agent/base/log_levels.h"
#include "platform/env.h"

bool stdout_is_journal() {
    const auto stream = plat::env_get("JOURNAL_STREAM");
    if (!stream) return false;
    uintmax_t dev = 0, ino = 0;
    char end = 0;
    if (std::sscanf(stream->c_str(), "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &end) != 2) return false;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return false;
    return uintmax_t(st.st_dev) == dev && uintmax_t(st.st_ino) == ino;
}

std::string_view journal_prefix(int level) {
    if (level & (LOG_ERROR | LOG_FATAL)) return "<3>";
    if (level & LOG_WARNING) return "<4>";
    return "<6>";
}
