// A file record: one line of a definition text's file section with its
// option letters (see fopt.h). The context keeps them in reading order in
// fp_ctx::frecs; the nested package names and prune patterns are plain
// string lists (fp_ctx::nested, fp_ctx::prune).
#pragma once

#include <cstdint>
#include <string>

struct frec {
    // The line's path. While the line's options are read, an 's' option
    // (source directory) is held here; the file-section reader then puts the
    // path word after it.
    std::string src;
    std::string dest;       // 'd'; empty when unset
    int32_t dir_mode = -1;  // 'M'
    int32_t file_mode = -1; // 'm'
    int32_t dir_uid = -1;   // 'U'
    int32_t file_uid = -1;  // 'u'
    int32_t dir_gid = -1;   // 'G'
    int32_t file_gid = -1;  // 'g'
    int32_t mtime = -1;     // 't'
    uint32_t opt_bits = 0;  // 'o': bit 0 descend, bit 1 nodescend
};

inline constexpr uint32_t FREC_DESCEND = 1;
inline constexpr uint32_t FREC_NODESCEND = 2;
