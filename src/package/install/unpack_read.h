// Reading the archive: entry headers ("070707" and "070702") and their names,
// exact reads, bodies piece by piece and skipped, and the input's errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct fp_ctx;
struct entry_header;
struct ioch;

// Longest entry name a header may carry (its name size is at most 1024).
inline constexpr std::size_t UNPACK_NAME_MAX = 1023;
inline constexpr const char* UNPACK_TRAILER = "TRAILER!!!";
// ---- reading the input -------------------------------------------------------------
// Reads the next entry header and its name from ctx->input. 0 after
// entry_index += 1; -1 after "header: short read", "header: damaged" or
// "header: out of phase (%s)" (LOG_MSG_ERROR).
int unpack_read_header(fp_ctx* ctx, entry_header* hdr, std::string* name);
// Exactly n bytes of the input into buffer: n, else 0 (a channel error is
// reported by unpack_input_error).
std::size_t unpack_read_exact(fp_ctx* ctx, void* buffer, std::size_t n);
// The next piece of the input, at most max bytes (the rest of the current
// block): its length, or 0 at the end of the data or after a channel error
// (reported by unpack_input_error).
std::size_t unpack_read_record(fp_ctx* ctx, std::string* out, std::size_t max);
// Hands size bytes of the input to take, piece by piece (at most a block
// each); false after "%s: short body" (LOG_MSG_ERROR) with name when the
// input ends first.
bool unpack_read_pieces(fp_ctx* ctx, int64_t size, const char* name,
                        const std::function<void(const std::string& piece)>& take);
// Skips the entry's body (nothing in a headers-only package, op flag
// FP_OPF_HDRS); a channel error is reported by unpack_input_error.
void unpack_skip_body(fp_ctx* ctx, const entry_header* hdr);
// A channel error of the input is fatal: "unpack: input error (err=%d, blkno=%ld)".
// A plain end of data is no error here.
void unpack_input_error(fp_ctx* ctx);
// Reads and discards records until the channel yields none; 0.
int unpack_drain(ioch* channel);
// Sorts ascending without regard to ASCII case; equal names keep their order.
void unpack_sort_names(std::vector<std::string>& names);
