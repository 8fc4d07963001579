#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/error.h"
#include "platform/file.h"
#include "toollib/toollib.h"

std::string tool_lock_name(std::string_view name) {
    // Only a '.' in the last component is an extension: one in a folder name
    // would put the lock outside its folder and make unrelated names share it.
    std::size_t last_sep = name.find_last_of("\\/");
    std::size_t start = last_sep == std::string_view::npos ? 0 : last_sep + 1;
    std::size_t dot = name.rfind('.');
    std::string out(name);
    if (dot != std::string_view::npos && dot >= start) out.resize(dot);
    return out + ".QVA";
}

void tool_yield() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

int tool_lock(std::string_view name, int on, int wait_ms) {
    std::string lock = tool_lock_name(name);
    if (!on) {
        plat::remove_file(lock);
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
    // Creation that fails when the file exists is the test and the take in one
    // step, so two processes can never both hold the lock.
    for (;;) {
        int fd = plat::file_open(lock, plat::OPEN_WRITE | plat::OPEN_CREATE | plat::OPEN_EXCLUSIVE | plat::OPEN_NOFOLLOW,
                                 0600);
        if (fd >= 0) {
            plat::file_close(fd);
            return 0;
        }
        if (plat::last_error() != plat::ERR_FILE_EXISTS) return -1;
        if (wait_ms >= 0 && std::chrono::steady_clock::now() >= deadline) {
            plat::set_last_error(258);  // WAIT_TIMEOUT
            return -1;
        }
        tool_yield();
    }
}

int tool_is_locked(std::string_view name) { return plat::path_exists(tool_lock_name(name)) ? 1 : 0; }
