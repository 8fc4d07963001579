// Reading the control directory (its layout: package/codec/cntl_names.h) from
// the head of an archive: the keywords, prog_env, and the nt scripts installed
// here as files registered in the operation's script table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "package/codec/cntl_names.h"

struct fp_ctx;
struct entry_header;

// Largest keyword entry a reader takes.
inline constexpr int64_t CNTL_KEYWORDS_MAX = 1 << 20;

// The control index 1 to 86 of an entry name and its trailing number (*n, 0
// when none); 0 for a name outside the control directory; -1 for a name
// inside it that is malformed (an empty or ".." component, a '\', no package
// component, a number out of range) or names no control entry.
int cntl_classify(const fp_ctx* ctx, std::string_view name, int32_t* n);
// Reads the control directory from the head of an archive: the keywords
// (with the agent's override laid over them), prog_env, and the nt scripts
// written to files and registered. On 0, hdr and name hold the first ordinary
// entry. -1 after a logged error. It registers the unpacker's on_error run
// and clean-up for the fatal path.
int cntl_read_dir(fp_ctx* ctx, entry_header* hdr, std::string* name);
// The extension of a path's last component: at most 3 characters after its
// last '.'; "" when none.
std::string cntl_file_ext(std::string_view path);
// path with the extension of element n of the comma list (the last
// component's extension replaced, or added); fatal when the list is shorter.
std::string cntl_pick_program(fp_ctx* ctx, const std::string& path, const std::optional<std::string>& list, int32_t n);
// Registers the nt scripts that the package does not carry.
void cntl_register_local(fp_ctx* ctx);
