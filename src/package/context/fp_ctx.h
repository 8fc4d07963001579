// The package context: the record of one package request.
//
// One fp_ctx carries one package request: the caller makes it with fp_new,
// gives it an input channel (fp_set_input), an output channel (fp_set_output)
// and optionally the agent's keyword override text, runs operations on it
// (package/ops/fp_ops.h), takes the log text (fp_take_log), the status and,
// after FPOP_LIST_BITS, the selection bitmask (fp_get_bits), and frees it with
// fp_free, which closes its channels.
//
// The record holds data only: the routines that drive an operation stand in
// the layers above and reach it through this record (the callback of the
// operation, the clean-up the driver registers for the fatal path).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/format/entry_header.h"
#include "package/format/frec.h"
#include "package/channel/ioch.h"
#include "package/context/folders.h"
#include "package/format/keyw.h"
#include "package/format/name_table.h"

// ---- operation codes -----------------------------------------------------------------
inline constexpr int FPOP_FPBLOCK = 10;        // build a package on out_stream
inline constexpr int FPOP_PREVIEW = 11;        // print each entry as an install would place it
inline constexpr int FPOP_FILELIST = 12;       // print each source path
inline constexpr int FPOP_FILELIST_LONG = 13;  // ... with its attributes
inline constexpr int FPOP_SIZE = 14;           // total := size of the package's files
inline constexpr int FPOP_SIZE_ALT = 15;       // as 14
inline constexpr int FPOP_FPBLOCK_HDRS = 16;   // as 10, headers only
inline constexpr int FPOP_PARSE = 17;          // read the definition text only
inline constexpr int FPOP_INSTALL = 20;
inline constexpr int FPOP_UNINSTALL = 21;
inline constexpr int FPOP_LIST = 22;           // a list line per (selected) entry on out_stream
inline constexpr int FPOP_LIST_BITS = 23;      // a bitmask bit per entry that passes the checks
inline constexpr int FPOP_ARCHIVE_SIZE = 24;   // total := every entry's body size
inline constexpr int FPOP_COPY = 25;           // copy the (selected) entries into a new package
inline constexpr int FPOP_COPY_HDRS = 26;      // ... headers only
inline constexpr int FPOP_CNTL_ONLY = 27;      // read the first control directory only

// ---- op flags --------------------------------------------------------------------------
inline constexpr uint32_t FP_OPF_RUN_SCRIPTS = 1u << 0;
inline constexpr uint32_t FP_OPF_COMMIT = 1u << 1;         // commit script after the after script
inline constexpr uint32_t FP_OPF_NEVER_SKIP_SAME = 1u << 2;
inline constexpr uint32_t FP_OPF_SKIP_SAME = 1u << 4;      // only when bit 2 is clear
inline constexpr uint32_t FP_OPF_HDRS = 1u << 24;          // entry headers without bodies
inline constexpr uint32_t FP_OPF_PRINT_KEYWORDS = 1u << 25;
inline constexpr uint32_t FP_OPF_NO_ACTION = 1u << 26;     // read everything, change nothing
inline constexpr uint32_t FP_OPF_NO_CHECKS = 1u << 27;     // no pre-install checks
inline constexpr uint32_t FP_OPF_CONTROL_EVENTS = 1u << 28;
inline constexpr uint32_t FP_OPF_NO_PREFIX = 1u << 29;     // no nt_platform_prefix before entry names

// ---- callback events --------------------------------------------------------------------
inline constexpr int FP_EV_BEGIN = 1;
inline constexpr int FP_EV_ENTRY = 2;
inline constexpr int FP_EV_END = 3;
inline constexpr int FP_EV_CONTROL = 4;

// ---- context bits -------------------------------------------------------------------------
inline constexpr uint32_t FP_BIT_CNTL_READ = 1;         // the control directory was read
inline constexpr uint32_t FP_BIT_SCRIPTS_COMPLETE = 2;  // the script table is complete
inline constexpr uint32_t FP_BIT_ON_ERROR = 4;          // the fatal path started the on_error script

struct posix_place;
struct script_table;

// What a callback gets with an event. The unpacker passes header and name
// (FP_EV_ENTRY, FP_EV_CONTROL; the callback consumes or skips the body); the
// source walk passes name (the source path), header (its status) and rec.
struct fp_event {
    entry_header* header = nullptr;
    const char* name = nullptr;
    frec* rec = nullptr;
    const posix_place* place = nullptr;  // source walk: where it read the status
    // Unpacker: the buffer behind name, into which a callback that reads
    // further entries (FP_EV_CONTROL of FPOP_COPY_HDRS) puts the next name.
    std::string* name_buffer = nullptr;
};
struct fp_ctx;
using fp_callback = int (*)(fp_ctx* ctx, int event, const fp_event& args);

// A name table of 23 buckets keyed by inode (names already written, counted,
// swept or met in this operation).

inline constexpr std::size_t FP_WORK_SIZE = 65536;
inline constexpr const char* FP_CONTROL_PREFIX = "QvarnoCntlDir";

struct fp_ctx {
    ~fp_ctx();  // out of line: the script table's type is whole only there
    std::optional<std::string> fpname;   // package name from the block header
    std::optional<std::string> version;  // version text of the block header
    int64_t fpsize = 0;                  // announced package size (progress meter)
    ioch_ptr input;
    std::string unread;  // bytes the scan for the next archive gave back; read before the input
    int32_t line_no = 0;  // definition-text reader's line, quoted by parse errors
    ioch_ptr out_stream;
    int64_t bytes_out = 0;  // archive bytes written
    ioch_ptr list_file;     // the list file while an archive is installed or uninstalled
    int32_t entry_index = 0;              // entry headers read in this operation; bitmask index
    std::vector<uint32_t> bits_words;     // selection bitmask: bit i = word i/32, bit i%32
    int32_t bits_max = -1;                // highest bit honoured of a bitmask given with fp_set_bits
    int32_t bits_count = 0;               // words built by FPOP_LIST_BITS
    std::vector<unsigned char> work_buf;  // FP_WORK_SIZE bytes
    int32_t work_size = int32_t(FP_WORK_SIZE);
    fp_name_table link_table;
    fp_name_table dir_table;
    fp_name_table swept_dirs;
    fp_folders folders;  // folders written into (package/context/folders.h)
    fp_config config;
    std::optional<std::string> override;  // the agent's keyword override text
    std::vector<std::string> prog_env;    // expanded prog_env words
    std::vector<std::string> temp_scripts;  // temporary script files of the current archive
    std::string temp_script_dir;            // their private directory while it exists
    std::vector<frec> frecs;                // file records of the definition text
    std::vector<std::string> prune;
    std::vector<std::string> nested;
    int32_t archive_index = 0;  // archives finished before the current one
    int32_t since = 0;          // modification-time threshold of the source walk
    std::string rel_dir;        // relative source directory of the source walk
    int32_t op_code = 0;
    uint32_t op_flags = 0;
    uint32_t out_modifiers = 0;
    fp_callback callback = nullptr;
    // The fatal path's steps that belong to the driver of the running
    // operation, which sets them as it starts: the package's on_error scripts
    // (once), then the clean-up of its half-done work. NULL: nothing to do.
    int (*on_error)(fp_ctx* ctx) = nullptr;
    void (*cleanup)(fp_ctx* ctx) = nullptr;
    // The fatal path's first step, before the two above, whatever the
    // operation (or none): the files written that wait to go in place
    // (package/context/replacements.h) go there, failures told but never
    // fatal. fp_new sets it. NULL: nothing to do.
    void (*flush_pending)(fp_ctx* ctx) = nullptr;
    // The rm_extraneous sweep of a directory the operation writes into for
    // the first time, set by the unpacker; NULL: nothing is swept.
    int (*sweep)(fp_ctx* ctx, const std::string& directory) = nullptr;
    int64_t total = 0;
    int32_t subop = 0;
    int32_t status = 0;  // 0 ok, 2 errors were logged, 1 fatal
    std::string log;     // lines, each ended by "\n"
    std::string out_file;  // the file the install callback is writing (empty: none)
    int32_t depth = 0;
    std::unique_ptr<::script_table> script_table;  // package/context/script.h
    uint32_t bits = 0;  // FP_BIT_*
    // Names of the control directory inside archives; a legacy ("2") block
    // header read on this context switches it to "/tmp/QvarnoCntlDir".
    std::string control_prefix = FP_CONTROL_PREFIX;
};

struct fp_freer {
    void operator()(fp_ctx* ctx) const noexcept;
};
using fp_ctx_ptr = std::unique_ptr<fp_ctx, fp_freer>;

// ---- life cycle and channels ---------------------------------------------------------------------
fp_ctx* fp_new();  // NULL without memory
void fp_free(fp_ctx* ctx);
void fp_close_input(fp_ctx* ctx);
void fp_close_output(fp_ctx* ctx);
void fp_flush_output(fp_ctx* ctx);  // a write of 0 bytes on out_stream
// A new temporary file ("fpop...") opened for writing, as an 'F' channel;
// NULL when it cannot be made.
ioch* fp_temp_output(fp_ctx* ctx);

// ---- setters and getters ---------------------------------------------------------------------------
void fp_set_input(fp_ctx* ctx, ioch* ch);   // the context owns ch (a previous one is closed)
void fp_set_output(fp_ctx* ctx, ioch* ch);  // the same for out_stream
void fp_set_op(fp_ctx* ctx, int code, uint32_t flags);
void fp_get_op(const fp_ctx* ctx, int* code, uint32_t* flags);
void fp_set_subop(fp_ctx* ctx, int index);
void fp_set_out_modifiers(fp_ctx* ctx, uint32_t value);
void fp_set_override(fp_ctx* ctx, const char* text);  // copied; NULL clears it
void fp_set_fpsize(fp_ctx* ctx, int64_t size);
void fp_set_archive_index(fp_ctx* ctx, int n);
void fp_set_since(fp_ctx* ctx, int32_t seconds);
int64_t fp_get_total(const fp_ctx* ctx);

// ---- log and bitmask -------------------------------------------------------------------------------
// Hands out the log text; the context's log is empty afterwards.
std::string fp_take_log(fp_ctx* ctx);
// The bitmask words (the context's) and their count; NULL and 0 when none.
void fp_get_bits(const fp_ctx* ctx, const uint32_t** words, int* count);
// A selection for FPOP_LIST, FPOP_COPY and FPOP_COPY_HDRS (copied).
void fp_set_bits(fp_ctx* ctx, const uint32_t* words, int count);
