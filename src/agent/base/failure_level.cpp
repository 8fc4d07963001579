/*
 * Maps an error number to a log level: errors that a peer's name or the remote side can cause give
 * the caller's peer_level, and any other number gives LOG_ERROR. The file check first converts a
 * run-time number to errno, while the Win32 and network checks compare the number as given.
 */
#include "agent/base/failure_level.h"

#include <cerrno>

#include "platform/error.h"

int file_failure_level(int crt_error, int peer_level) {
    switch (plat::errno_from_crt(crt_error)) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
    case EEXIST:
    case ENOTEMPTY:
    case EACCES:  // also a link loop, which the run-time numbering has no number for
    case EPERM: return peer_level;
    default: return LOG_ERROR;
    }
}

int file_failure_level_win32(uint32_t error, int peer_level) {
    switch (error) {
    case plat::ERR_FILE_NOT_FOUND:
    case plat::ERR_PATH_NOT_FOUND:
    case plat::ERR_ACCESS_DENIED:
    case plat::ERR_FILE_EXISTS:
    case plat::ERR_ALREADY_EXISTS:
    case plat::ERR_DIR_NOT_EMPTY:
    case plat::ERR_FILENAME_EXCED_RANGE: return peer_level;
    default: return LOG_ERROR;
    }
}

int net_failure_level(int error, int peer_level) {
    // The int is read as an unsigned Win32 or Windows Sockets number.
    switch (uint32_t(error)) {
    case plat::WSA_HOST_NOT_FOUND:
    case plat::WSA_ECONNREFUSED:
    case plat::WSA_ENETUNREACH:
    case plat::WSA_EHOSTUNREACH:
    case plat::WSA_EHOSTDOWN:
    case plat::WSA_ENETDOWN:
    case plat::WSA_ETIMEDOUT:
    case plat::WSA_ECONNRESET:
    case plat::WSA_ECONNABORTED:
    case plat::WSA_ENOTCONN:
    case plat::WSA_ESHUTDOWN:
    case plat::ERR_BROKEN_PIPE: return peer_level;
    default: return LOG_ERROR;
    }
}
