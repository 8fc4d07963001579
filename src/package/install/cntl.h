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
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct fp_ctx;
struct entry_header;

inline constexpr int CNTL_NAMES = 87;
inline constexpr int CNTL_KEYWORDS = 1;  // "cntl"
inline constexpr int CNTL_NT_FIRST = 50;  // nt_before
inline constexpr int CNTL_NT_LAST = 61;   // nt_on_error_in
inline constexpr int CNTL_NW_LOGIN = 74;
// Largest keyword entry a reader takes.
inline constexpr int64_t CNTL_KEYWORDS_MAX = 1 << 20;

struct cntl_entry {
    std::string name;       // "" for index 0
    int list_keyword = -1;  // the comma list of files (keyword index)
    int flag_keyword = -1;  // whether they travel in the package
    int slot = -1;          // script slot of an nt entry, else -1
    bool input = false;     // an "_in" entry: the input of a program
};
// The 87 control entries by index.
const std::array<cntl_entry, CNTL_NAMES>& control_names();

// Writes the control directory as the first entries of the archive being
// built; 0, or -1 after a logged error.
int cntl_write_dir(fp_ctx* ctx);
// Adds the sizes of the files cntl_write_dir would ship (not the keyword
// entry) to ctx->total.
void cntl_files_size(fp_ctx* ctx);
// The sum of the sizes of the files of one comma list.
int64_t cntl_list_size(fp_ctx* ctx, const std::string& list);
// The control index 1 to 86 of an entry name and its trailing number (*n, 0
// when none); 0 for a name outside the control directory; -1 for a name
// inside it that is malformed (an empty or ".." component, a '\', no package
// component, a number out of range) or names no control entry.
int cntl_classify(const fp_ctx* ctx, std::string_view name, int32_t* n);
// Reads the control directory from the head of an archive: the keywords
// (with the agent's override laid over them), prog_env, and the nt scripts
// written to files and registered. On 0, hdr and name hold the first ordinary
// entry. -1 after a logged error.
int cntl_read_dir(fp_ctx* ctx, entry_header* hdr, std::string* name);
// The extension of a path's last component: at most 3 characters after its
// last '.'; "" when none.
std::string cntl_file_ext(std::string_view path);
// path with the extension of element n of the comma list (the last
// component's extension replaced, or added); fatal when the list is shorter.
std::string cntl_pick_program(fp_ctx* ctx, const std::string& path, const std::optional<std::string>& list, int32_t n);
// Registers the nt scripts that the package does not carry, and one list of
// local scripts (nothing when from_src is set).
void cntl_register_local(fp_ctx* ctx);
void cntl_register_list(fp_ctx* ctx, const std::optional<std::string>& list, bool from_src, int slot);
// Builds ctx->prog_env from the keyword prog_env: "name=value" words, a value
// "$keyword" replaced by the keyword's value ("$fpname": the package name),
// "$$" standing for '$'.
void cntl_expand_prog_env(fp_ctx* ctx);

// The elements of a comma list, empty ones included.
std::vector<std::string> cntl_split_list(std::string_view list);

// Deletes every temporary script file of the operation and their private
// directory; the list empties.
void script_delete_temps(fp_ctx* ctx);
