// A description of this machine in the terms the system reports: a
// floating-point unit, floppy drives, serial ports, the OS version and memory.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

struct MachineInfo {
    bool coprocessor = false;
    uint32_t floppy_drives = 0;
    int32_t serial_ports = -1;  // -1 when they cannot be counted
    uint32_t os_major = 0;      // kernel version major.minor
    uint32_t os_minor = 0;
    uint64_t total_physical = 0;  // bytes
    uint64_t available_physical = 0;
    uint64_t total_virtual = 0;  // memory plus swap
    uint64_t available_virtual = 0;
};

// sys_root is the sysfs mount ("/sys"); tests hand in a tree of their own.
MachineInfo machine_info(const std::string& sys_root = "/sys");

// Counts from a sysfs tree: block devices fd0, fd1, ...; serial ports are
// ttyS* devices whose UART type is known (non-zero) plus USB and ACM serial
// devices, -1 when the tty class cannot be read.
uint32_t count_floppy_drives(const std::string& sys_root);
int32_t count_serial_ports(const std::string& sys_root);

// 32-bit field of a wire record: values that do not fit become 0xFFFFFFFF.
inline uint32_t saturate32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }

}  // namespace plat
