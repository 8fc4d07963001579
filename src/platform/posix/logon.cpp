#include "platform/logon.h"

#include <fcntl.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/env.h"

namespace plat {

std::vector<std::string> logged_on_users() {
    auto configured = env_get("KVE_UTMP");
    std::string path = configured && !configured->empty() ? *configured : _PATH_UTMP;
    std::vector<std::string> users;
    // The records are read directly rather than through the C library's utmp
    // calls, whose file name and position are process-wide and not for
    // several threads at once.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return users;
    utmp rec;
    for (;;) {
        std::size_t got = 0;
        while (got < sizeof rec) {
            ssize_t n = ::read(fd, reinterpret_cast<char*>(&rec) + got, sizeof rec - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += std::size_t(n);
        }
        if (got < sizeof rec) break;  // the end, or a torn last record
        if (rec.ut_type != USER_PROCESS) continue;
        std::string name(rec.ut_user, strnlen(rec.ut_user, sizeof rec.ut_user));
        if (!name.empty() && std::find(users.begin(), users.end(), name) == users.end()) users.push_back(name);
    }
    ::close(fd);
    return users;
}

}  // namespace plat
