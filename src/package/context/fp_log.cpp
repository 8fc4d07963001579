// The operation log, the fatal path and the temporary names.
#include "package/context/fp_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "package/context/fp_ctx.h"
#include "package/posix/posix.h"
#include "platform/env.h"
#include "toollib/toollib.h"

// Formats into a 512-byte stack buffer first; vsnprintf returns the full length either way, so a
// longer line is formatted a second time into a string of exactly that size. Example: a
// 700-character message gives n = 700, which is not below 512, so the string grows to 701, is
// formatted again and is trimmed back to 700.
void fp_log_vappend(std::string& log, int severity, int err, const char* format, va_list args) {
    // A line has no fixed bound. Memory that runs out drops the line; the
    // severity still applies.
    try {
        // The first pass uses up a va_list, so it works on a copy and the second pass still gets
        // args intact.
        va_list copy;
        va_copy(copy, args);
        char small[512];
        int n = std::vsnprintf(small, sizeof small, format, copy);
        va_end(copy);
        // A negative result (a formatting failure) becomes an empty line, which still gets its
        // error text and line end.
        if (n < 0) n = 0;
        std::string line;
        if (std::size_t(n) < sizeof small) {
            line.assign(small, std::size_t(n));
        } else {
            // The extra byte holds the terminating NUL that vsnprintf writes; the resize below
            // drops it again.
            line.resize(std::size_t(n) + 1);
            std::vsnprintf(line.data(), std::size_t(n) + 1, format, args);
            line.resize(std::size_t(n));
        }
        log.append(tool_escape_controls(line));
        // err is the errno the caller saved before any formatting or allocation here could change
        // it.
        if (severity == LOG_MSG_SYSERR || severity == LOG_MSG_SYSWARN) log.append(std::strerror(err));
        log.push_back('\n');
    } catch (const std::bad_alloc&) {
    }
}

void fp_log_append(std::string& log, int severity, const char* format, ...) {
    // Saved first, because the formatting and allocation in the append step may overwrite errno.
    int err = errno;
    va_list args;
    va_start(args, format);
    fp_log_vappend(log, severity, err, format, args);
    va_end(args);
}

void fp_abandon_op(int value) { throw fp_abandon{value}; }

void fp_fatal(fp_ctx* ctx) {
    ctx->status = 1;
    // The files written before the failure go in place before anything else
    // runs, as if each had been put there when it was written.
    if (ctx->flush_pending) ctx->flush_pending(ctx);
    // A fatal error raised while the on_error script runs comes back through here with the bit
    // already set, so the script is never started twice.
    if (ctx->bits & FP_BIT_ON_ERROR) {
        fp_log_append(ctx->log, LOG_MSG_INFO, "FATAL ERROR while trying to run on_error script.");
    } else {
        // Set before on_error runs, so that a fatal error inside it takes the other branch.
        ctx->bits |= FP_BIT_ON_ERROR;
        fp_log_append(ctx->log, LOG_MSG_INFO, "FATAL.");
        if (ctx->on_error) ctx->on_error(ctx);
    }
    // Clean-up runs on both branches, before the abandon.
    if (ctx->cleanup) ctx->cleanup(ctx);
    throw fp_abandon{1};
}

void fp_log(fp_ctx* ctx, int severity, const char* format, ...) {
    int err = errno;
    va_list args;
    va_start(args, format);
    fp_log_vappend(ctx->log, severity, err, format, args);
    va_end(args);
    // With stop_on_error set, an ERROR or SYSERR goes to the fatal path and ends with status 1
    // instead of 2.
    bool stop = ctx->config.value[KW_stop_on_error] != 0;
    if (severity == LOG_MSG_FATAL || (stop && (severity == LOG_MSG_ERROR || severity == LOG_MSG_SYSERR)))
        fp_fatal(ctx);
    // Reached only when the line was not fatal, because fp_fatal never returns.
    if (severity == LOG_MSG_ERROR || severity == LOG_MSG_SYSERR) ctx->status = 2;
}

void fp_parse_error(fp_ctx* ctx, const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    fp_log_vappend(text, LOG_MSG_INFO, 0, format, args);
    va_end(args);
    // The removed line end lets the text sit inside the single fatal line below.
    if (!text.empty()) text.pop_back();  // the append step's line end
    fp_log(ctx, LOG_MSG_FATAL, "Error: Line %d: %s", ctx->line_no, text.c_str());
    throw fp_abandon{1};  // not reached: a fatal line always abandons
}

void* fp_malloc(fp_ctx* ctx, std::size_t size) {
    // A zero size is raised to 1, so a null result always means failure and is never a valid empty
    // block.
    void* p = std::malloc(size ? size : 1);
    // The fatal log throws, so a null pointer is never returned to the caller.
    if (!p) fp_log(ctx, LOG_MSG_FATAL, "out of memory (%zu bytes)", size);
    return p;
}

void* fp_realloc(fp_ctx* ctx, void* block, std::size_t size) {
    // Asking for at least 1 byte keeps a zero-size request from being handled as a free of block.
    void* p = std::realloc(block, size ? size : 1);
    if (!p) fp_log(ctx, LOG_MSG_FATAL, "out of memory (%zu bytes)", size);
    return p;
}

namespace {

// Mixes a per-process random seed, the process id and a call counter, so that two calls in one
// process differ and two processes seldom collide.
std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    static const unsigned seed = std::random_device{}();
    unsigned v = seed ^ (unsigned(getpid()) << 12) ^ (counter.fetch_add(1) * 2654435761u);
    char buf[16];
    // Masked to 24 bits and padded, so the suffix is always six hex digits; for example, 0xabc
    // becomes "000abc".
    std::snprintf(buf, sizeof buf, "%06x", v & 0xFFFFFF);
    return buf;
}

}  // namespace

std::string fp_temp_dir() {
    // TEMP is used only when it is set and non-empty; otherwise the tool library is asked, and the
    // fixed path is the last resort.
    if (auto t = plat::env_get("TEMP"); t && !t->empty()) return *t;
    if (auto t = tool_temp_dir()) return *t;
    return "C:\\TEMP";
}

namespace {

// A new entry in the TEMP directory named prefix and a unique suffix, made by
// make (which fails with errno EEXIST when the name is taken); its path.
template <class Make>
std::optional<std::string> make_in_temp(const std::string& prefix, Make make) {
    std::string dir = fp_temp_dir();
    char last = dir.empty() ? 0 : dir.back();
    // A separator is added unless dir already ends in one. Example: "C:\TEMP" with prefix "fpop"
    // gives "C:\TEMP\fpop", to which each attempt adds its own suffix.
    std::string base = dir + (last == '\\' || last == '/' ? "" : "\\") + prefix;
    // Only a taken name (EEXIST) leads to another try, for at most 100 names; any other error ends
    // the search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = base + unique_suffix();
        if (make(name)) return name;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> fp_tempfile(const char* prefix, int* fd) {
    // Only the first 4 characters of prefix are used; a null prefix gives a name made of the
    // suffix alone.
    return make_in_temp(prefix ? std::string(prefix).substr(0, 4) : std::string(), [fd](const std::string& name) {
        *fd = posix_open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        return *fd >= 0;
    });
}

std::optional<std::string> fp_private_dir(const char* prefix) {
    // Unlike fp_tempfile, the prefix is used whole.
    return make_in_temp(prefix ? prefix : "",
                        [](const std::string& name) { return posix_make_private_dir(name.c_str()) == 0; });
}

std::optional<std::string> fp_tempname(const char* prefix) {
    int fd = -1;
    auto name = fp_tempfile(prefix, &fd);
    // The file stays on disk, empty; only the descriptor is closed.
    if (name) ::close(fd);
    return name;
}
