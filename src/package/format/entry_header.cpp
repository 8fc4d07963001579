// The list line of an entry.
#include "package/format/entry_header.h"

#include <cstdio>
#include <ctime>

std::string unpack_list_line(const entry_header& hdr, const char* name) {
    // "%h %d %T %Y" in the C locale whatever the process's locale is.
    char when[80] = "";
    std::time_t t = std::time_t(hdr.mtime);
    std::tm tm{};
    if (localtime_r(&t, &tm)) {
        static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::snprintf(when, sizeof when, "%s %02d %02d:%02d:%02d %d", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    }
    char line[320];
    std::snprintf(line, sizeof line, "%06o %2d %3d/%3d  %6lu  %20.20s  %.255s\n", unsigned(hdr.mode), int(hdr.nlink),
                  int(hdr.uid), int(hdr.gid), static_cast<unsigned long>(hdr.size), when, name ? name : "");
    return line;
}
