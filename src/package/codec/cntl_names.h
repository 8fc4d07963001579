// The control directory: the first entries of every archive of a package.
//
//   <prefix>/<fpname or ->/cntl             the keyword list text, always first
//   <prefix>/<fpname or ->/<control name>[k] one entry per element k of a
//                                           script keyword's comma list whose
//                                           from_src flag is set, k >= 1
//                                           written after the name
//
// in rising control-index order; the directory ends at the first entry whose
// name does not begin with the prefix ("QvarnoCntlDir", "/tmp/QvarnoCntlDir"
// after a legacy block header). Scripts of every platform travel; only the
// twelve nt_* entries are installed here, as files registered in the
// operation's script table.
//
// This header holds what the writer (package/pack/cntl_write.h) and the reader
// (package/install/cntl.h) share: the table of the control entries, comma
// lists, the registration of local scripts and prog_env.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/channel/ioch.h"

struct fp_ctx;

inline constexpr int CNTL_NAMES = 87;
inline constexpr int CNTL_KEYWORDS = 1;  // "cntl"
inline constexpr int CNTL_NT_FIRST = 50;  // nt_before
inline constexpr int CNTL_NT_LAST = 61;   // nt_on_error_in
inline constexpr int CNTL_NW_LOGIN = 74;
// Longest path of a script file that a list names or the reader makes.
inline constexpr std::size_t CNTL_PATH_MAX = 1023;

struct cntl_entry {
    std::string name;       // "" for index 0
    int list_keyword = -1;  // the comma list of files (keyword index)
    int flag_keyword = -1;  // whether they travel in the package
    int slot = -1;          // script slot of an nt entry, else -1
    bool input = false;     // an "_in" entry: the input of a program
};
// The 87 control entries by index.
const std::array<cntl_entry, CNTL_NAMES>& control_names();

// Whether the entry's files travel in the package (its from_src keyword).
bool cntl_flag_set(const fp_ctx* ctx, const cntl_entry& e);
// The entry's comma list of files (its keyword's text).
const std::optional<std::string>& cntl_list_of(const fp_ctx* ctx, const cntl_entry& e);
// The package component of control entry names: the package name, or "-".
std::string cntl_package_word(const fp_ctx* ctx);
// Whether a list element is taken relative to the source directory.
bool cntl_relative_to_dir(const fp_ctx* ctx, std::string_view element);

// The elements of a comma list, empty ones included.
std::vector<std::string> cntl_split_list(std::string_view list);

// Registers one list of local scripts (nothing when from_src is set).
void cntl_register_list(fp_ctx* ctx, const std::optional<std::string>& list, bool from_src, int slot);
// Builds ctx->prog_env from the keyword prog_env: "name=value" words, a value
// "$keyword" replaced by the keyword's value ("$fpname": the package name),
// "$$" standing for '$'.
void cntl_expand_prog_env(fp_ctx* ctx);

// Reads a keyword text with the word reader from memory in place of the
// input; the input and line number come back also when it fails.
struct cntl_memory_input {
    fp_ctx* ctx;
    ioch_ptr saved;
    int32_t saved_line;
    cntl_memory_input(fp_ctx* c, const void* data, std::size_t n);
    ~cntl_memory_input();
    cntl_memory_input(const cntl_memory_input&) = delete;
    cntl_memory_input& operator=(const cntl_memory_input&) = delete;
};
