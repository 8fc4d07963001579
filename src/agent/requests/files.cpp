#include "agent/requests/files.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "agent/base/failure_level.h"
#include "agent/machine/dir_list.h"
#include "agent/requests/answer.h"
#include "agent/transfer/name_list.h"
#include "platform/error.h"
#include "platform/file.h"
#include "toollib/toollib.h"

namespace {

constexpr int MSG_STATUS_FAILED = 523;
constexpr int MSG_MKDIR_FAILED = 524;
constexpr int MSG_TEMP_FAILED = 528;
constexpr int MSG_LIST_INCOMPLETE = 851;
constexpr int OP_REMOVE = 1282, OP_STAT = 1283, OP_MKDIR = 1294, OP_CHMOD = 1299, OP_TEMP = 1304, OP_DIR_LIST = 1306;

// The run-time library's errno for the Win32 error a file call left, as the
// run-time library maps them.
int crt_error_from_last() { return plat::crt_errno(plat::errno_from_win32(plat::last_error(), EINVAL)); }

// A request on a name the peer gave that fails because of the name (missing,
// a folder on its way a file, refused) is the peer's: a warning. I/O, memory
// or a full disk are this machine's: an error.
void log_op_refused(int op, int crt_error, int msg) {
    log_op_failed(op, crt_error, msg, file_failure_level(crt_error));
}

// Six characters that no one can predict, from the kernel's generator.
bool random_suffix(std::string& out) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr unsigned n = sizeof alphabet - 1;
    out.clear();
    while (out.size() < 6) {
        uint8_t bytes[16];
        ssize_t got = getrandom(bytes, sizeof bytes, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
        for (ssize_t i = 0; i < got && out.size() < 6; ++i)
            if (bytes[i] < 256 / n * n) out += alphabet[bytes[i] % n];  // no bias
    }
    return true;
}

}  // namespace

std::string& srv_to_slashes(std::string& text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string& srv_add_slash(std::string& text) {
    if (!text.empty() && text.back() != '/' && text.back() != '\\') text += '/';
    return text;
}

int srv_list_entries(const std::string& directory, strvec& v) {
    std::string pattern = directory;
    srv_add_slash(pattern) += "*.*";
    mp_dir* dir = mp_opendir(pattern.c_str());
    while (dir) {
        std::string name;
        int is_dir = 0;
        uint32_t size = 0;
        mp_direntry(dir, &name, &is_dir, &size);
        std::string text = name + (is_dir ? std::string("=<DIR>") : "=" + std::to_string(size));
        if (strvec_split(text, v, " ") < 0) {
            mp_closedir(dir);
            return -1;
        }
        dir = mp_readdir(dir);
    }
    return 0;
}

int32_t srv_remove(connection_record* c, const request_record& r) {
    std::string path(r.path());
    plat::set_writable(path, true);
    int ok = plat::remove_file(path) == 0 ? 1 : 0;
    if (!ok) log_op_refused(OP_REMOVE, crt_error_from_last(), lit0(path));
    else log_op_done(OP_REMOVE, lit0(path));
    sock_reply(c, ok, 0);
    return 0;
}

int32_t srv_chmod(connection_record* c, const request_record& r) {
    std::string path(r.path());
    int ok = 0;
    plat::FileStat st;
    if (plat::file_stat(path, st) != 0) {
        log_op_refused(OP_CHMOD, crt_error_from_last(), lit0(path));
    } else {
        // Only the owner bits of mask and new bits count, and of those only
        // the write bit can change anything: it alone decides read-only.
        const uint32_t mode = uint32_t(r.mode());
        const uint32_t mask = mode & 0x1C0;
        const uint32_t bits = (mode >> 8) & 0x1C0;
        const uint32_t now = ((st.mode & ~mask) | bits) & 0xFFFF;
        if (plat::set_writable(path, (now & 0200) != 0) != 0) {
            log_op_refused(OP_CHMOD, crt_error_from_last(), lit0(path));
        } else {
            log_op_done(OP_CHMOD, lit0(path));
            ok = 1;
        }
    }
    sock_reply(c, ok, 0);
    return 0;
}

int32_t srv_stat(connection_record* c, const request_record& r) {
    request_record a = r;
    std::string path(a.path());
    log_file_op(OP_STAT, lit0(path), MSG_EMPTY);
    a.set_ok(1);
    plat::FileStat st;
    if (plat::file_stat(path, st) != 0) {
        int e = crt_error_from_last();
        a.set_error(e);
        log_error(e, MSG_STATUS_FAILED, file_failure_level(e));
        a.set_ok(0);
    } else {
        // The wire fields are 32 bits: what does not fit saturates.
        a.set_size(int32_t(st.size32()));
        a.set_atime(int32_t(plat::saturate_time32(st.atime)));
        a.set_mtime(int32_t(plat::saturate_time32(st.mtime)));
        a.set_ctime(int32_t(plat::saturate_time32(st.ctime)));
        a.set_mode(int32_t(st.mode & 0xFFFF));
        log_op_done(OP_STAT, lit0(path));
    }
    echo(c, a);
    return a.ok() == 1 ? 0 : -1;
}

int32_t srv_temp_name(connection_record* c, const request_record& r) {
    request_record a = r;
    log_file_op(OP_TEMP, MSG_EMPTY, MSG_EMPTY);
    auto temp = tool_temp_dir();
    bool done = false;
    int e = 2;  // ENOENT: no TEMP directory to name a file in
    if (temp) {
        tool_mkdir_p(*temp);
        // The name must not exist yet; the file itself is the requester's to make.
        for (int attempt = 0; attempt < 100 && !done; ++attempt) {
            std::string suffix;
            if (!random_suffix(suffix)) {
                e = 5;  // EIO
                break;
            }
            std::string name = *temp + "/ft" + suffix;
            if (name.size() >= REQUEST_TEXT_SIZE) {
                e = 38;  // ENAMETOOLONG
                break;
            }
            if (!plat::path_exists(name)) {
                a.set_path2(name);
                done = true;
            } else {
                e = 17;  // EEXIST
            }
        }
    }
    if (done) {
        a.set_ok(1);
        log_op_done(OP_TEMP, lit0(a.path2()));
    } else {
        a.set_ok(0);
        a.set_error(e);
        log_error(e, MSG_TEMP_FAILED);
    }
    return echo(c, a);
}

int32_t srv_dir_list(connection_record* c, const request_record& r) {
    request_record q = r;
    if (q.path().empty()) q.set_path(std::string(q.path2()));
    log_file_op(OP_DIR_LIST, lit0(q.path()), MSG_EMPTY);
    if (srv_stat(c, q) != 0) return -1;
    std::string dir(q.path());
    srv_to_slashes(dir);
    strvec entries;
    if (srv_list_entries(dir, entries) < 0) agent_log(LOG_PLAIN | LOG_WARNING, MSG_LIST_INCOMPLETE);
    return cmd_send_name_list(c, &entries);
}

int32_t srv_mkdir(connection_record* c, const request_record& r) {
    std::string path(r.path());
    log_file_op(OP_MKDIR, lit0(path), MSG_EMPTY);
    plat::FileStat st;
    if (plat::file_stat(path, st) == 0) {
        sock_reply(c, 1, 0);
        return 0;
    }
    int ok = 0;
    if (tool_mkdir_p(path) == 0) {
        log_op_done(OP_MKDIR, lit0(path));
        ok = 1;
    } else {
        const int e = crt_error_from_last();
        log_error(e, MSG_MKDIR_FAILED, file_failure_level(e));
    }
    sock_reply(c, ok, 0);
    return 0;
}
