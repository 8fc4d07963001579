/*
 * Keeps a per-thread last-error code and translates between POSIX errno values, the Windows-style
 * ERR_ and WSA_ codes, and the numbering of the NT C run-time. Failing calls record their errno
 * through set_last_error_from_errno, callers read it back with last_error, and error_text turns a
 * code into its message. The maps are not inverses: several errnos collapse into one code, so a
 * round trip can change the value.
 */
#include "platform/error.h"

#include <cerrno>

namespace plat {

namespace {
// Per-thread, so a failure on one thread never overwrites the code another thread is about to
// read; it starts at 0 in every new thread.
thread_local uint32_t t_last_error = 0;
}

// A plain store with no check: any value is kept as given, including one that error_text has no
// text for.
void set_last_error(uint32_t code) noexcept { t_last_error = code; }
uint32_t last_error() noexcept { return t_last_error; }

// Maps an errno to the code a Windows caller would expect: file-system errors become ERR_ codes
// and network errors WSA_ codes. Any errno not listed, ENOSYS for example, falls to
// ERR_INVALID_PARAMETER, the same code EINVAL gets.
uint32_t win32_from_errno(int e) noexcept {
    switch (e) {
    // An errno of 0 yields success, so recording it after a call that left errno at 0 records no
    // error.
    case 0: return ERR_SUCCESS;
    case EPERM:
    case EACCES:
    case EISDIR:
    case ELOOP: return ERR_ACCESS_DENIED;
    case ENOENT: return ERR_FILE_NOT_FOUND;
    case ENOTDIR: return ERR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERR_INVALID_HANDLE;
    case ENOMEM: return ERR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERR_WRITE_PROTECT;
    case EXDEV: return ERR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY: return ERR_SHARING_VIOLATION;
    case EEXIST: return ERR_FILE_EXISTS;
    case EINVAL: return ERR_INVALID_PARAMETER;
    case EPIPE: return ERR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT: return ERR_DISK_FULL;
    case ENOTEMPTY: return ERR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERR_FILENAME_EXCED_RANGE;
    case EIO: return ERR_IO_DEVICE;
    // From here on, errnos that sockets raise map to WSA_ codes; EAGAIN becomes WSA_EWOULDBLOCK,
    // so a non-blocking read on a file that would block also reports the socket code.
    case EINTR: return WSA_EINTR;
    case EFAULT: return WSA_EFAULT;
    case EAGAIN: return WSA_EWOULDBLOCK;
    case EINPROGRESS: return WSA_EINPROGRESS;
    case EALREADY: return WSA_EALREADY;
    case ENOTSOCK: return WSA_ENOTSOCK;
    case EMSGSIZE: return WSA_EMSGSIZE;
    case EADDRINUSE: return WSA_EADDRINUSE;
    case EADDRNOTAVAIL: return WSA_EADDRNOTAVAIL;
    case ENETDOWN: return WSA_ENETDOWN;
    case ENETUNREACH: return WSA_ENETUNREACH;
    case ECONNABORTED: return WSA_ECONNABORTED;
    case ECONNRESET: return WSA_ECONNRESET;
    case ENOBUFS: return WSA_ENOBUFS;
    case EISCONN: return WSA_EISCONN;
    case ENOTCONN: return WSA_ENOTCONN;
    case ESHUTDOWN: return WSA_ESHUTDOWN;
    case ETIMEDOUT: return WSA_ETIMEDOUT;
    case ECONNREFUSED: return WSA_ECONNREFUSED;
    case EHOSTDOWN: return WSA_EHOSTDOWN;
    case EHOSTUNREACH: return WSA_EHOSTUNREACH;
    default: return ERR_INVALID_PARAMETER;
    }
}

// Reads errno at the moment of the call, so it must run before any other call that could change
// errno.
void set_last_error_from_errno() noexcept { set_last_error(win32_from_errno(errno)); }

// Maps a code back to an errno for C-style callers. Only file-system codes are listed; every WSA_
// code and every unlisted ERR_ code, including ERR_INVALID_PARAMETER, returns fallback. Example:
// ENOTDIR becomes ERR_PATH_NOT_FOUND and comes back as ENOENT.
int errno_from_win32(uint32_t code, int fallback) noexcept {
    switch (code) {
    case ERR_FILE_NOT_FOUND:
    case ERR_PATH_NOT_FOUND:
    case ERR_NO_MORE_FILES: return ENOENT;
    case ERR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERR_ACCESS_DENIED:
    case ERR_SHARING_VIOLATION:
    case ERR_LOCK_VIOLATION:
    // Sharing, lock and write-protect failures all become EACCES, so which one it was is lost.
    case ERR_WRITE_PROTECT: return EACCES;
    case ERR_INVALID_HANDLE: return EBADF;
    case ERR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case ERR_NOT_SAME_DEVICE: return EXDEV;
    case ERR_FILE_EXISTS:
    case ERR_ALREADY_EXISTS: return EEXIST;
    case ERR_DISK_FULL: return ENOSPC;
    case ERR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return fallback;
    }
}

// Renumbers a native errno into the NT C run-time's numbering: values 0 to 34 pass through
// unchanged, the listed errnos get that run-time's numbers, and anything else, negative values
// included, becomes EINVAL.
int crt_errno(int e) noexcept {
    if (e >= 0 && e <= 34) return e;
    switch (e) {
    case EDEADLK: return 36;
    case ENAMETOOLONG: return 38;
    case ENOLCK: return 39;
    case ENOSYS: return 40;
    case ENOTEMPTY: return 41;
    case EILSEQ: return 42;
    // The NT run-time has no numbers for these; give the nearest one it has.
    case ELOOP: return EACCES;
    case EDQUOT: return ENOSPC;
    default: return EINVAL;
    }
}

// Reverses crt_errno for the renumbered values only: 1 to 34 pass through, the six listed numbers
// map back, and anything else, 0 included, gives 0. ELOOP and EDQUOT do not survive the round
// trip; they come back as EACCES and ENOSPC.
int errno_from_crt(int crt) noexcept {
    if (crt >= 1 && crt <= 34) return crt;
    switch (crt) {
    case 36: return EDEADLK;
    case 38: return ENAMETOOLONG;
    case 39: return ENOLCK;
    case 40: return ENOSYS;
    case 41: return ENOTEMPTY;
    case 42: return EILSEQ;
    default: return 0;
    }
}

// Message for a code. A code with no case here gives an empty string, never null, so the result
// can be printed without a check; the text is static and is not freed.
const char* error_text(uint32_t code) noexcept {
    switch (code) {
    case ERR_SUCCESS: return "The operation completed successfully.";
    case ERR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case ERR_ACCESS_DENIED: return "Access is denied.";
    case ERR_INVALID_HANDLE: return "The handle is invalid.";
    case ERR_NOT_ENOUGH_MEMORY: return "Not enough storage is available to process this command.";
    case ERR_INVALID_DATA: return "The data is invalid.";
    case ERR_NO_MORE_FILES: return "There are no more files.";
    case ERR_NOT_SAME_DEVICE: return "The system cannot move the file to a different disk drive.";
    case ERR_WRITE_PROTECT: return "The media is write protected.";
    case ERR_SHARING_VIOLATION: return "The process cannot access the file because it is being used by another process.";
    case ERR_LOCK_VIOLATION: return "The process cannot access the file because another process has locked a portion of the file.";
    case ERR_FILE_EXISTS: return "The file exists.";
    case ERR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERR_DISK_FULL: return "There is not enough space on the disk.";
    case ERR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERR_MORE_DATA: return "More data is available.";
    case ERR_NO_MORE_ITEMS: return "No more data is available.";
    case ERR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    // win32_from_errno never produces WSA_EBADF, WSA_EACCES, WSA_EINVAL, WSA_EMFILE or
    // WSA_HOST_NOT_FOUND; their texts are reached only when a caller sets the code itself.
    case WSA_EINTR: return "A blocking operation was interrupted.";
    case WSA_EBADF: return "The file handle supplied is not valid.";
    case WSA_EACCES: return "An attempt was made to access a socket in a way forbidden by its access permissions.";
    case WSA_EFAULT: return "The system detected an invalid pointer address in attempting to use a pointer argument in a call.";
    case WSA_EINVAL: return "An invalid argument was supplied.";
    case WSA_EMFILE: return "Too many open sockets.";
    case WSA_EWOULDBLOCK: return "A non-blocking socket operation could not be completed immediately.";
    case WSA_EINPROGRESS: return "A blocking operation is currently executing.";
    case WSA_EALREADY: return "An operation was attempted on a non-blocking socket that already had an operation in progress.";
    case WSA_ENOTSOCK: return "An operation was attempted on something that is not a socket.";
    case WSA_EMSGSIZE: return "A message sent on a datagram socket was larger than the internal message buffer or some other network limit.";
    case WSA_EADDRINUSE: return "Only one usage of each socket address is normally permitted.";
    case WSA_EADDRNOTAVAIL: return "The requested address is not valid in its context.";
    case WSA_ENETDOWN: return "A socket operation encountered a dead network.";
    case WSA_ENETUNREACH: return "A socket operation was attempted to an unreachable network.";
    case WSA_ECONNABORTED: return "An established connection was aborted by the software in your host machine.";
    case WSA_ECONNRESET: return "An existing connection was forcibly closed by the remote host.";
    case WSA_ENOBUFS: return "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full.";
    case WSA_EISCONN: return "A connect request was made on an already connected socket.";
    case WSA_ENOTCONN: return "A request to send or receive data was disallowed because the socket is not connected.";
    case WSA_ESHUTDOWN: return "A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call.";
    case WSA_ETIMEDOUT: return "A connection attempt failed because the connected party did not properly respond after a period of time.";
    case WSA_ECONNREFUSED: return "No connection could be made because the target machine actively refused it.";
    case WSA_EHOSTDOWN: return "A socket operation failed because the destination host was down.";
    case WSA_EHOSTUNREACH: return "A socket operation was attempted to an unreachable host.";
    case WSA_HOST_NOT_FOUND: return "No such host is known.";
    default: return "";
    }
}

}  // namespace plat
