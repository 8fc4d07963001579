/*
 * Counts floppy drives and serial ports from a sysfs tree rooted at sys_root, and fills
 * MachineInfo with the kernel release numbers from uname and the memory totals from sysinfo.
 * for_each_name feeds every entry name of a folder (including "." and "..") to a callback, and
 * starts_with_digits picks device names by a prefix followed by digits. When uname or sysinfo
 * fails, its fields are left as MachineInfo is constructed.
 */
#include "platform/sysinfo.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string_view>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

namespace plat {

namespace {

template <class F>
bool for_each_name(const std::string& dir, F f) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    while (struct dirent* de = ::readdir(d)) f(std::string_view(de->d_name));
    ::closedir(d);
    return true;
}

// True only when name is prefix followed by at least one digit and nothing else: "fd0" matches
// "fd", but "fd" and "fdx" do not.
bool starts_with_digits(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

uint32_t count_floppy_drives(const std::string& sys_root) {
    uint32_t n = 0;
    for_each_name(sys_root + "/block", [&](std::string_view name) {
        if (starts_with_digits(name, "fd")) ++n;
    });
    return n;
}

int32_t count_serial_ports(const std::string& sys_root) {
    const std::string tty = sys_root + "/class/tty";
    int32_t n = 0;
    bool ok = for_each_name(tty, [&](std::string_view name) {
        if (starts_with_digits(name, "ttyUSB") || starts_with_digits(name, "ttyACM")) {
            ++n;
        } else if (starts_with_digits(name, "ttyS")) {
            // The kernel keeps ttyS nodes for ports that are not there; their
            // UART type reads 0.
            std::ifstream in(tty + "/" + std::string(name) + "/type");
            long type = 0;
            if (in >> type && type != 0) ++n;
        }
    });
    // -1 tells a missing or unreadable tty folder apart from zero ports; count_floppy_drives gives
    // 0 in both cases.
    return ok ? n : -1;
}

MachineInfo machine_info(const std::string& sys_root) {
    MachineInfo m;
    // Every processor this builds for has its floating-point unit built in.
    m.coprocessor = true;
    m.floppy_drives = count_floppy_drives(sys_root);
    m.serial_ports = count_serial_ports(sys_root);
    struct utsname u;
    if (::uname(&u) == 0) {
        char* end = nullptr;
        // A release such as "6.1.0-x" gives major 6 and minor 1, since strtoul stops at the first
        // non-digit.
        m.os_major = uint32_t(std::strtoul(u.release, &end, 10));
        if (end && *end == '.') m.os_minor = uint32_t(std::strtoul(end + 1, nullptr, 10));
    }
    struct sysinfo si;
    if (::sysinfo(&si) == 0) {
        // sysinfo counts sizes in units of mem_unit bytes, and 0 is taken as 1; buffer memory is
        // counted as available.
        const uint64_t unit = si.mem_unit ? si.mem_unit : 1;
        m.total_physical = uint64_t(si.totalram) * unit;
        m.available_physical = (uint64_t(si.freeram) + si.bufferram) * unit;
        m.total_virtual = (uint64_t(si.totalram) + si.totalswap) * unit;
        m.available_virtual = (uint64_t(si.freeram) + si.bufferram + si.freeswap) * unit;
    }
    return m;
}

}  // namespace plat
