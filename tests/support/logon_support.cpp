/*
 * Adds utmp records for test users by pointing the C library's utmp functions at the file named by
 * KVE_UTMP. The default path is restored afterwards. It can also create the registry's
 * default-user key.
 */
#include "logon_support.h"

#include <fcntl.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/registry.h"

namespace kvetest {

namespace {

// Throws when the variable is unset or empty, so records never fall back to the system's file.
std::string utmp_path() {
    const char* p = std::getenv("KVE_UTMP");
    if (!p || !*p) throw std::runtime_error("KVE_UTMP is not set");
    return p;
}

// Writes one record through the C library's utmp calls, as a login would.
void put_record(const std::string& user, short type) {
    // Opening with O_CREAT only makes sure the file exists before the utmp calls use it.
    std::string path = utmp_path();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    ::close(fd);
    if (utmpname(path.c_str()) != 0) throw std::runtime_error("utmpname " + path);
    setutent();
    utmp rec{};
    rec.ut_type = type;
    rec.ut_pid = ::getpid();
    // Each user gets a line and id of its own, so a log_off_user record for the same user goes
    // through pututline with the same id and line as the log_on_user one. strncpy truncates names
    // longer than each field.
    std::string line = "kvetest/" + user;
    std::strncpy(rec.ut_line, line.c_str(), sizeof rec.ut_line);
    std::strncpy(rec.ut_id, user.c_str(), sizeof rec.ut_id);
    std::strncpy(rec.ut_user, user.c_str(), sizeof rec.ut_user);
    rec.ut_tv.tv_sec = int32_t(std::time(nullptr));
    bool ok = pututline(&rec) != nullptr;
    endutent();
    // Restores the default path, so later utmp calls in the process read the system file again.
    utmpname(_PATH_UTMP);
    if (!ok) throw std::runtime_error("pututline " + path);
}

}  // namespace

void log_on_user(const std::string& user) { put_record(user, USER_PROCESS); }

void log_off_user(const std::string& user) { put_record(user, DEAD_PROCESS); }

// Throws when the key cannot be created. The handle is closed right away, because only the key's
// existence matters.
void ensure_default_user_key() {
    plat::reg_key key;
    if (plat::reg_create_key(plat::HKEY_USERS, ".DEFAULT", key) != 0)
        throw std::runtime_error("cannot create HKEY_USERS\\.DEFAULT");
    plat::reg_close_key(key);
}

}  // namespace kvetest
