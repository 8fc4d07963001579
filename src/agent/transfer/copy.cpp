#include <cerrno>
#include <string>
#include <vector>

#include "agent/base/log.h"
#include "agent/transfer/copy.h"
#include "agent/transfer/iovec.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

std::string below(const char* dir, const char* name) {
    if (!dir) return name;
    std::string path = dir;
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
    return path + name;
}

void log_errno(int msgno) { log_error(plat::crt_errno(errno), msgno); }

}  // namespace

int cmd_copy_file(const char* dir, const char* source, const char* dest, int flags) {
    if (!source || !dest) return -1;
    const std::string from = below(dir, source);
    const std::string to = below(dir, dest);
    vec_stream* in = vec_open(from.c_str(), "rb");
    if (!in) {
        log_errno(520);
        return -1;
    }
    // A read-only destination is refused as NT refuses to open it for
    // writing (the transfers make theirs writable first; a copy does not).
    vec_stream* out = nullptr;
    if (plat::path_exists(to) && !plat::is_writable(to)) errno = EACCES;
    else out = vec_open(to.c_str(), (flags & 0x04) ? "ab" : "wb");
    if (!out) {
        log_errno(520);
        vec_close(in);
        return -1;
    }
    int result = 0;
    std::vector<char> buffer(65536);
    for (;;) {
        const int got = vec_read(buffer.data(), static_cast<int>(buffer.size()), in);
        if (got < 0) {
            log_errno(551);
            result = -1;
            break;
        }
        if (got == 0) break;
        if (vec_write(buffer.data(), got, out) != got) {
            log_errno(550);
            result = -1;
            break;
        }
    }
    vec_close(in);
    // A copy that failed leaves the destination as it was.
    if (result != 0) vec_discard(out);
    else if (vec_close(out) != 0) {
        log_errno(550);
        result = -1;
    }
    return result;
}
