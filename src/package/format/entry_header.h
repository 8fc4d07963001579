// The entry header record that both directions share: what the archive
// writer writes of a file and what the reader reads of an entry, and the list
// line that shows one.
#pragma once

#include <cstdint>
#include <string>

// One archive entry (or, for the source walk, one file's status).
struct entry_header {
    uint32_t device = 0;
    uint16_t inode = 0;
    uint16_t mode = 0;  // 0x4000 directory, 0x8000 regular file, low 12 bits permissions
    int16_t nlink = 0;
    int16_t uid = 0;
    int16_t gid = 0;
    uint32_t rdev = 0;
    int64_t size = 0;    // body size; the unpacker counts it down
    uint32_t check = 0;  // the archive's check value
    int32_t mtime = 0;
    int32_t ctime = 0;
};

// "%06o %2d %3d/%3d  %6lu  %20.20s  %.255s\n": mode, link count, owner,
// group, size, the modification time ("%h %d %T %Y", local time, C locale)
// and the name.
std::string unpack_list_line(const entry_header& hdr, const char* name);
