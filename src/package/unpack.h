// The archive reader's pieces that the control-directory reader shares: entry
// headers ("070702" written by this engine, "070707" from older packages), exact
// reads and skips of the input, the install callback that writes a file from
// an entry's body, the backup step, and the list line.
#pragma once

#include <cstddef>
#include <string>

struct fp_ctx;
struct entry_header;
struct fp_event;

// Longest entry name a header may carry (its name size is at most 1024).
inline constexpr std::size_t UNPACK_NAME_MAX = 1023;

// Reads the next entry header and its name from ctx->input. 0 after
// entry_index += 1; -1 after "header: short read", "header: damaged" or
// "header: out of phase (%s)" (LOG_MSG_ERROR).
int unpack_read_header(fp_ctx* ctx, entry_header* hdr, std::string* name);
// Exactly n bytes of the input into buffer: n, else 0 (a channel error is
// reported by unpack_input_error).
std::size_t unpack_read_exact(fp_ctx* ctx, void* buffer, std::size_t n);
// Skips the entry's body (nothing in a headers-only package, op flag
// FP_OPF_HDRS); a channel error is reported by unpack_input_error.
void unpack_skip_body(fp_ctx* ctx, const entry_header* hdr);
// A channel error of the input is fatal: "unpack: input error (err=%d, blkno=%ld)".
// A plain end of data is no error here.
void unpack_input_error(fp_ctx* ctx);

// The install callback (FPOP_INSTALL): on FP_EV_ENTRY writes the entry's
// body from the input into the file args.name.
int unpack_install(fp_ctx* ctx, int event, const fp_event& args);
// Moves an existing file aside under the name the pattern gives; 0 (also
// with no pattern) or -1.
int unpack_backup(fp_ctx* ctx, const char* pattern, const char* path, entry_header* existing);

// "%06o %2d %3d/%3d  %6lu  %20.20s  %.255s\n": mode, link count, owner,
// group, size, the modification time ("%h %d %T %Y", local time, C locale)
// and the name.
std::string unpack_list_line(const entry_header& hdr, const char* name);
