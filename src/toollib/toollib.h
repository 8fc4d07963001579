// Routines linked into every program of the system: the configuration tools'
// result report (the error-code file), lock files, the TEMP directory,
// directory creation, the line filter of the text tools, the Program Manager
// command text, the counted allocation and the escaping of texts for a log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// Line filter flags. The filter reads the first three; the text tools keep the
// last two in the same word.
inline constexpr int TOOL_SKIP_MATCH = 0x01;        // stop at the match without writing it
inline constexpr int TOOL_COPY_BEFORE = 0x02;       // write the lines before the match
inline constexpr int TOOL_KEEP_MATCH = 0x04;        // hand back the matching line, do not write it
inline constexpr int TOOL_FIRST_ONLY = 0x10;        // text tools: first match only
inline constexpr int TOOL_APPEND_IF_ABSENT = 0x20;  // text tools: append when nothing matched

// ---- counted allocation -------------------------------------------------
// Every heap block of the tools (and, with the agent's counter plugged in, of
// the agent) is taken and given back through these; the caller passes the
// block's size back when freeing or resizing.
void* counted_alloc(std::size_t size, int zero);
char* counted_strdup(const char* text);
void counted_free(void* block, std::size_t size);
void* counted_realloc(void* block, std::size_t old_size, std::size_t new_size);
int32_t counted_total();

// Memory that an owner of its own holds (a record kept by a unique_ptr),
// counted in the total for as long as the charge lives.
class counted_charge {
public:
    explicit counted_charge(std::size_t size);
    ~counted_charge();
    counted_charge(const counted_charge&) = delete;
    counted_charge& operator=(const counted_charge&) = delete;

private:
    std::size_t size_;
};

// The agent keeps its byte total in its own state record and has stricter
// rules: a size of 0 gives no block, and a failure sets the last error to 12.
// nullptr returns to the tools' static counter and rules.
void counted_use_counter(std::atomic<int32_t>* counter, bool agent_rules);

// ---- error-code file ----------------------------------------------------
// Writes "ErrorCode <code>\n" to "error.qva" in the TEMP directory (created or
// truncated) and returns the code unchanged, also when the file cannot be
// written (that is said on standard error).
int tool_write_error_code(int code);
// TEMP + ("/" unless it ends in '/' or '\') + "error.qva".
std::string tool_error_code_path(const std::string& temp_dir);

// ---- TEMP directory -----------------------------------------------------
// TEMP from the environment, else "C:\TEMP", created with its parents when
// missing (writable by its owner alone, whatever the umask); nullopt when it
// cannot be made or its name is taken by a file.
std::optional<std::string> tool_temp_dir();

// ---- directories --------------------------------------------------------
// 0 when the directory was made or the name already exists, else -1. mode:
// the permission bits of every folder made (less the umask).
int tool_mkdir_p(std::string_view path, unsigned mode = 0777);
// Makes every parent directory of path, ignoring failures; returns 0.
int tool_mkdir_parents(std::string_view path, unsigned mode = 0777);

// ---- lock files ---------------------------------------------------------
// The lock name of a file: the extension of its last path component replaced
// by ".QVA", or ".QVA" appended when that component has no '.'.
std::string tool_lock_name(std::string_view name);
// on != 0: wait until the lock is free and take it (one atomic create);
// on == 0: release it. 0; or -1 with the last error set when the lock file
// cannot be made for a reason other than its existence (a missing folder, no
// permission), or when it is still taken after wait_ms milliseconds (last
// error 258; a negative wait_ms waits without a bound, which no caller that
// holds a lock of its own may ask for).
int tool_lock(std::string_view name, int on, int wait_ms = -1);
// 1 locked, 0 not locked.
int tool_is_locked(std::string_view name);
// The wait step of tool_lock: a short sleep.
void tool_yield();

// ---- line filter --------------------------------------------------------
// Non-zero when pattern occurs in text, ASCII letters compared without case.
int tool_contains_nocase(std::string_view text, std::string_view pattern);
// Reads lines (of any length, line end included) until one contains pattern.
// A line ends at LF, CR LF or a lone CR, as an INI file's line does.
// Returns 1 at a match, 0 at the end of input (or at a read error, which the
// stream's error flag tells); flags as above. With TOOL_KEEP_MATCH and copy
// given, *copy receives the matching line (or the last line read, or "" when
// none was read). The input is left just after the matching line. Lines
// stream through one reused buffer; running out of memory for a line throws
// std::bad_alloc.
int tool_filter_lines(std::FILE* in, std::FILE* out, std::string_view pattern, std::string* copy, int flags);
// Frees the calling thread's line buffer and pattern: a thread that goes on to
// other work holds nothing of the lines it filtered.
void tool_filter_reset();
// Copies every remaining line unchanged; returns 0.
int tool_copy_rest(std::FILE* in, std::FILE* out);

// ---- Program Manager command text -----------------------------------------
// The DDE execute text for adding or removing an item, or removing a group.
// A removal that names an icon but neither a command nor a title has no item
// to name: the result is empty and the caller treats it as a usage error.
// An item's field (command, title, icon) that holds a ',' is put in double
// quotes, so that it stays one field; texts without ',' are unchanged.
std::string tool_progman_command(std::optional<std::string_view> group, std::optional<std::string_view> icon,
                                 std::optional<std::string_view> title, std::optional<std::string_view> command,
                                 int remove);

// ---- texts for a log ------------------------------------------------------
// text with every control character (0x00 to 0x1F and 0x7F) written as an
// escape: \n, \r and \t, any other as \x followed by two hex digits. A
// text that a peer or a package chose then stays on the one line of its
// message. Backslashes stay as they are (paths are full of them), and the
// result holds no control character, so escaping it again changes nothing.
std::string tool_escape_controls(std::string_view text);
