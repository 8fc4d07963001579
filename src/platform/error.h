// Last-error slot with Win32 semantics, and the tables that turn a POSIX errno
// into the numbers the rest of the system speaks (Win32/Windows Sockets codes,
// and the Windows C run-time errno numbering for anything that reaches a peer).
#pragma once

#include <cstdint>

namespace plat {

// Win32 error numbers the system uses.
inline constexpr uint32_t ERR_SUCCESS = 0;
inline constexpr uint32_t ERR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERR_NOT_ENOUGH_MEMORY = 12;
inline constexpr uint32_t ERR_INVALID_DATA = 13;
inline constexpr uint32_t ERR_WRITE_PROTECT = 19;
inline constexpr uint32_t ERR_NOT_SAME_DEVICE = 17;
inline constexpr uint32_t ERR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERR_FILE_EXISTS = 80;
inline constexpr uint32_t ERR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERR_DISK_FULL = 112;
inline constexpr uint32_t ERR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERR_MORE_DATA = 234;
inline constexpr uint32_t ERR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERR_IO_DEVICE = 1117;

// Windows Sockets numbers.
inline constexpr uint32_t WSA_EINTR = 10004;
inline constexpr uint32_t WSA_EBADF = 10009;
inline constexpr uint32_t WSA_EACCES = 10013;
inline constexpr uint32_t WSA_EFAULT = 10014;
inline constexpr uint32_t WSA_EINVAL = 10022;
inline constexpr uint32_t WSA_EMFILE = 10024;
inline constexpr uint32_t WSA_EWOULDBLOCK = 10035;
inline constexpr uint32_t WSA_EINPROGRESS = 10036;
inline constexpr uint32_t WSA_EALREADY = 10037;
inline constexpr uint32_t WSA_ENOTSOCK = 10038;
inline constexpr uint32_t WSA_EMSGSIZE = 10040;
inline constexpr uint32_t WSA_EADDRINUSE = 10048;
inline constexpr uint32_t WSA_EADDRNOTAVAIL = 10049;
inline constexpr uint32_t WSA_ENETDOWN = 10050;
inline constexpr uint32_t WSA_ENETUNREACH = 10051;
inline constexpr uint32_t WSA_ECONNABORTED = 10053;
inline constexpr uint32_t WSA_ECONNRESET = 10054;
inline constexpr uint32_t WSA_ENOBUFS = 10055;
inline constexpr uint32_t WSA_EISCONN = 10056;
inline constexpr uint32_t WSA_ENOTCONN = 10057;
inline constexpr uint32_t WSA_ESHUTDOWN = 10058;
inline constexpr uint32_t WSA_ETIMEDOUT = 10060;
inline constexpr uint32_t WSA_ECONNREFUSED = 10061;
inline constexpr uint32_t WSA_EHOSTDOWN = 10064;
inline constexpr uint32_t WSA_EHOSTUNREACH = 10065;
inline constexpr uint32_t WSA_HOST_NOT_FOUND = 11001;

// The calling thread's last error (SetLastError / GetLastError).
void set_last_error(uint32_t code) noexcept;
uint32_t last_error() noexcept;

// errno -> Win32 / Windows Sockets number. ENOENT gives 2; callers that know a
// directory part was missing use ERR_PATH_NOT_FOUND themselves.
uint32_t win32_from_errno(int e) noexcept;

// Sets the last error from errno (win32_from_errno(errno)).
void set_last_error_from_errno() noexcept;

// errno -> the Windows C run-time errno number (equal for 1..34).
int crt_errno(int e) noexcept;
// The Windows C run-time errno number -> errno (Linux numbering); 0 for a
// number the run-time does not have.
int errno_from_crt(int crt) noexcept;
// Win32 number -> errno (Linux numbering), for a failure that a layer call
// reported only as a Win32 code; fallback for a code without an errno.
int errno_from_win32(uint32_t code, int fallback) noexcept;

// The system's text for a Win32 / Windows Sockets number ("" when unknown).
const char* error_text(uint32_t code) noexcept;

}  // namespace plat
