// The operation log and the failure model.
//
// Every message of a package operation becomes one line of ctx->log with a
// severity: control characters in it (from names, paths and commands the
// package chose) are written escaped (tool_escape_controls), so that a line
// of the log is always one message, here and wherever the log is shown.
// LOG_MSG_ERROR and LOG_MSG_SYSERR set status 2; LOG_MSG_FATAL (and
// those two while the keyword stop_on_error is set, its default) take the
// fatal path: status 1, the files that wait to go in place put there
// (fp_ctx::flush_pending), the package's on_error script once, the clean-up of
// half-done work (these two as the operation's driver registered them on the
// context: fp_ctx::on_error, fp_ctx::cleanup), and then an fp_abandon
// exception that unwinds to the nearest abandon point. fp_run_op is one (it then returns 1,
// or the status for an abandon value of 2); fp_dump and fp_write_definition
// are others; any other caller that logs outside an operation arms its own
// with fp_protect. Code between a fatal fp_log and the abandon point must be
// exception-safe (RAII): nothing after the fatal call runs.
//
// Messages for LOG_MSG_SYSERR and LOG_MSG_SYSWARN end with ": " ("open: %s: ")
// so that the run-time library's text for errno follows on the same line.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <new>
#include <optional>
#include <string>

struct fp_ctx;

inline constexpr int LOG_MSG_INFO = 0;
inline constexpr int LOG_MSG_ERROR = 1;
inline constexpr int LOG_MSG_FATAL = 2;
inline constexpr int LOG_MSG_SYSERR = 3;
inline constexpr int LOG_MSG_SYSWARN = 4;

// Thrown by the fatal path and by fp_abandon_op; value 1 after a fatal
// error, 2 for an operation that ends early on purpose.
struct fp_abandon {
    int value;
};

// Appends one line and applies the severity; does not return when fatal.
void fp_log(fp_ctx* ctx, int severity, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The append step alone (severities 3 and 4 still add the error text).
void fp_log_append(std::string& log, int severity, const char* format, ...) __attribute__((format(printf, 3, 4)));
// err: the errno whose text severities 3 and 4 append.
void fp_log_vappend(std::string& log, int severity, int err, const char* format, va_list args);
// "Error: Line %d: <text>" at LOG_MSG_FATAL.
[[noreturn]] void fp_parse_error(fp_ctx* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Ends the running operation at once with an abandon value (2: "done early").
[[noreturn]] void fp_abandon_op(int value);
// The fatal path itself (status 1, the pending files in place, the registered
// on_error once and clean-up, abandon with 1).
[[noreturn]] void fp_fatal(fp_ctx* ctx);

// malloc/realloc whose failure is fatal ("out of memory (%d bytes)").
void* fp_malloc(fp_ctx* ctx, std::size_t size);
void* fp_realloc(fp_ctx* ctx, void* block, std::size_t size);

// The TEMP directory: TEMP, else the tool library's TEMP directory.
std::string fp_temp_dir();
// A new empty file in the TEMP directory (TEMP, else the tool library's
// TEMP directory) named after the first 4 characters of prefix, created
// atomically so that nobody else holds the name; its path, or nullopt.
std::optional<std::string> fp_tempname(const char* prefix);
// The same with the file left open for writing (*fd).
std::optional<std::string> fp_tempfile(const char* prefix, int* fd);
// A new directory in the TEMP directory that only its owner may enter, named
// prefix and a unique suffix; its path, or nullopt.
std::optional<std::string> fp_private_dir(const char* prefix);

// Runs body at an abandon point of its own: 0 when it ran to its end, else
// the abandon value. Running out of memory inside is a fatal error too.
template <class F>
int fp_protect(fp_ctx* ctx, F&& body) {
    try {
        try {
            body();
            return 0;
        } catch (const std::bad_alloc&) {
            fp_log(ctx, LOG_MSG_FATAL, "out of memory.");
        }
    } catch (const fp_abandon& a) {
        return a.value;
    }
    return 1;
}
