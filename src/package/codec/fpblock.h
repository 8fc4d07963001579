// The block header: the one raw text line in front of a package's first
// archive, outside the channel framing.
//
//   "%6d" length (the final "\n" included), a blank, "QXKB-" and the version
//   word, " Qvarno Rurozudo Block. ", then the optional fields
//   ' fpname="<name>"', ' fpsize="<n>"', " cksum=md5", " compress=native",
//   ' pre="<preproc>"', and "\n"; at most 255 bytes.
//
// A stream that starts with "070707" is a plain old-format archive without
// a header; its bytes are given back to the reader.
#pragma once

#include <cstddef>
#include <string_view>

struct fp_ctx;

inline constexpr std::size_t FPBLOCK_LINE_MAX = 255;  // what a writer writes
inline constexpr std::size_t FPBLOCK_READ_MAX = 256;  // what a reader accepts
inline constexpr std::size_t FPBLOCK_READ_MIN = 8;

// A package name names one folder level (the list file and the control
// directory are named after it): not empty, no separators, drives or "..".
bool fpblock_plain_name(std::string_view name);

// Writes the header for ctx (version, fpname, fpsize and the keywords
// do_checksum, do_compress, preproc, postproc) raw on out_stream. Failures
// are fatal. The caller sets out_stream's modes first.
void fpblock_write_header(fp_ctx* ctx);
// Reads the header from ctx->input: sets fpname, fpsize, version and the
// input's modes (compressed, checksummed). 0, also for a plain archive; -1
// for a stream too short, a length outside 8..256, a line that does not
// parse, an unsupported version or a package name that is not a plain name
// (logged as an error).
int fpblock_read_header(fp_ctx* ctx);
// text: the header line from its signature on. Checks "QXKB-" and the
// version word and stores it in ctx->version; the legacy word "2" switches
// the context's control prefix. 0 or -1 (logged).
int fpblock_check_version(fp_ctx* ctx, std::string_view text);
