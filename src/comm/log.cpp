// The library log, the panic routines, the MD5 text routines and the thin
// allocation wrappers over the process heap.
#include <openssl/evp.h>
#include <stdarg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "comm/comm.h"
#include "platform/file.h"

namespace {
// Set once comm_log_open has made a log file into stderr; only then do messages go to stderr with
// a time stamp.
std::atomic<bool> g_log_open{false};

// Measures first with a copy of ap, because a va_list can be consumed only once. It then formats
// into a buffer one byte longer for the terminator and trims that byte off. A format error gives
// an empty string.
std::string vformat(const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return {};
    std::string out(std::size_t(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, ap);
    out.resize(std::size_t(n));
    return out;
}

// A message can reach up to three places: the log file through stderr, stdout when it is a
// terminal, and the console when marked. The mark is read from the format, not the text, so a
// leading '!' that comes from an argument does not count.
void log_text(const char* format, const std::string& text) {
    if (g_log_open) {
        char stamp[512];
        std::time_t t = std::time(nullptr);
        std::tm tmv{};
        localtime_r(&t, &tmv);
        // The stamp is local time as month, day and clock time.
        std::strftime(stamp, sizeof stamp, "%b %d %T", &tmv);
        std::fprintf(stderr, "%s: %s", stamp, text.c_str());
        std::fflush(stderr);
    }
    if (isatty(STDOUT_FILENO)) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }
    // Marked messages also reach the console, without their mark.
    if ((format[0] == '!' || format[0] == '^') && !text.empty()) comm_console_printf("%s", text.c_str() + 1);
}
}  // namespace

void comm_log(const char* format, ...) {
    if (!format) return;
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    log_text(format, text);
}

// A null name changes nothing and returns 0. A name starting with '/' is used as is; otherwise it
// is joined to directory, so "logs" and "a.log" give "logs/a.log" and a null directory gives
// "/a.log".
int comm_log_open(const char* directory, const char* name) {
    if (name) {
        std::string path = name[0] == '/' ? std::string(name) : std::string(directory ? directory : "") + "/" + name;
        int fd = plat::native_file_open(path, plat::OPEN_WRITE | plat::OPEN_APPEND | plat::OPEN_CREATE, 0644);
        if (fd < 0) {
            comm_log("!Cannot open log %s\n", path.c_str());
            return -1;
        }
        // dup2 makes the file stderr itself, so the opened descriptor is closed afterward unless
        // it already was stderr.
        if (fd != STDERR_FILENO) {
            if (dup2(fd, STDERR_FILENO) < 0) {
                int e = errno;
                close(fd);
                comm_log("!Could not change over stderr errno=%d\n", e);
                return -1;
            }
            close(fd);
        }
        g_log_open = true;
    }
    // Standard error is not given a buffer here: setvbuf is only valid before
    // a stream is first used, and every message is written whole and flushed
    // at once anyway, so lines never mix.
    return 0;
}

// Both panic routines log with the '!' mark so the text reaches the console too, then abort
// without unwinding.
void comm_assert_failed(const char* expression, const char* file, int line) {
    comm_log("!panic: assert: \"%s\". %s:%d\n", expression, file, line);
    std::abort();
}

void comm_panic(const char* text, const char* file, int line) {
    comm_log("!panic: %s. %s:%d\n", text, file, line);
    std::abort();
}

// Writes two lowercase hex digits per digest byte, high nibble first, then a terminator, and
// returns a pointer to that terminator, not to the start. If finishing fails, only the terminator
// is written.
char* md5_hex_final(evp_md_ctx_st* md5, char* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(md5, digest, &n) != 1) n = 0;
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) {
        *out++ = hex[digest[i] >> 4];
        *out++ = hex[digest[i] & 15];
    }
    *out = '\0';
    return out;
}

char* md5_hex_of_text(const char* text) {
    // The 36 zeroed bytes hold an MD5 digest of 16 bytes as 32 hex digits plus the terminator.
    // Null text is hashed as the empty string; the caller frees the result with comm_free.
    char* out = static_cast<char*>(comm_calloc(36, 1));
    if (!out) return nullptr;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md || EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(md, text ? text : "", text ? std::strlen(text) : 0) != 1) {
        EVP_MD_CTX_free(md);
        comm_free(out);
        return nullptr;
    }
    md5_hex_final(md, out);
    EVP_MD_CTX_free(md);
    return out;
}

// These wrappers go straight to the C heap, so memory from any of them can be released by any free
// wrapper; the file and line arguments are ignored.
void* comm_malloc(std::size_t size) { return std::malloc(size); }
void* comm_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
void* comm_realloc(void* p, std::size_t size) { return std::realloc(p, size); }
void* comm_realloc_sized(void* p, std::size_t, std::size_t size) { return std::realloc(p, size); }
void comm_free(void* p) { std::free(p); }
void comm_free_at(void* p, const char*, int) { std::free(p); }
void* comm_malloc_at(const char*, int, std::size_t size) { return std::malloc(size); }
void* comm_realloc_at(const char*, int, void* p, std::size_t size) { return std::realloc(p, size); }
void* comm_calloc_at(const char*, int, std::size_t count, std::size_t size) { return std::calloc(count, size); }
char* comm_strdup_at(const char*, int, const char* text) { return comm_strdup(text); }
int comm_alloc_check() { return 0; }
