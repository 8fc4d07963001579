// File calls of the platform layer. Every path argument is a Windows-style
// text resolved beneath its drive's root by resolve_path() (path.h): nothing
// a text or a symbolic link says reaches outside the drive. Failures return
// -1/false and leave a Win32 code in the last error.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

enum OpenFlags : unsigned {
    OPEN_READ = 0x0,
    OPEN_WRITE = 0x1,
    OPEN_READWRITE = 0x2,
    OPEN_CREATE = 0x10,
    OPEN_TRUNCATE = 0x20,
    OPEN_APPEND = 0x40,
    OPEN_EXCLUSIVE = 0x80,  // with OPEN_CREATE: fail when the name exists
    OPEN_NOFOLLOW = 0x100,  // never follow a symbolic link at the last component
    // Only a regular file: opened without waiting (a FIFO or a device never
    // holds the caller), then refused with error 5 when it is anything else.
    OPEN_REGULAR = 0x200,
};

// Opens in binary mode, close-on-exec. mode applies on creation, read and
// write bits only (no owner-write bit: read-only). Opening an
// existing read-only file for writing fails with error 5, as on NT. A link at
// the last component is followed only while it stays inside the root (never
// with OPEN_NOFOLLOW); a file is created under the name as given.
int file_open(std::string_view path, unsigned flags, unsigned mode = 0666);
// Opens the entry name (no separator) of the folder dirfd, held open beneath
// its drive's root, for reading: looked for in that folder only, and only a
// regular file (opened without waiting, then checked: anything else fails
// with error 5, a symbolic link too, never followed).
int file_open_regular_in(int dirfd, std::string_view name);
int file_close(int fd);
// A native path as the system names it (a device, a file that a setting
// names natively), never mapped through a drive: for the program's own
// diagnostics, never for a path from a peer or a package. Same flags.
int native_file_open(const std::string& native, unsigned flags, unsigned mode = 0666);
// Removes the entry a native path names (never following a link there); 0,
// or -1 with the last error set.
int native_remove_file(const std::string& native);
// True when the native path names the very file open as fd (false when it
// names nothing, another file or a symbolic link, whatever the link leads
// to: the open one was moved or removed).
bool native_same_file(int fd, const std::string& native);
// Cuts or extends an open file to size bytes; 0 or -1.
int file_set_size(int fd, uint64_t size);

// Whole read/write helpers that retry on EINTR and short counts.
// read returns bytes read (0 at end), -1 on error; write returns 0 or -1.
long file_read(int fd, void* buf, std::size_t len);
int file_write_all(int fd, const void* buf, std::size_t len);
// The content of a regular file, at most limit bytes of it; nullopt when it
// cannot be opened or read.
std::optional<std::string> file_read_all(std::string_view path, std::size_t limit);

bool path_exists(std::string_view path);   // any kind of entry
bool is_directory(std::string_view path);  // follows links

// 0 or -1 (183 when it exists). mode: the permission bits (0777 at most),
// less the umask, as mkdir takes them.
int make_dir(std::string_view path, unsigned mode = 0777);
int remove_dir(std::string_view path);  // 0 or -1
// Deletes a file; a read-only file is refused with error 5 as on NT.
int remove_file(std::string_view path);
// Renames; a read-only target is refused with error 5.
int rename_file(std::string_view from, std::string_view to);
// Renames only when nothing has the name `to` (checked and taken in one
// step); an existing name fails with error 183.
int rename_file_noreplace(std::string_view from, std::string_view to);

// Gives the file `from` the further name `to` (a hard link: both names then
// lead to the same content, and `from` stays as it was). An existing `to`
// fails with error 183 unless replace is set; then it is replaced in one
// step, except a read-only one, refused with error 5 as a rename onto it is;
// a writable one that already leads to the file (`from` itself, or another
// link of it) is left as it is and the call succeeds.
// A folder is refused with error 5. Where the file system makes no links,
// the call fails and the caller may copy the file instead.
int link_file(std::string_view from, std::string_view to, bool replace);

// NT's view of a file's attributes.
struct FileStat {
    uint32_t mode = 0;     // type bits | 0444 | 0222 when writable | 0111 for dirs and .exe/.com/.bat/.cmd
    uint64_t size = 0;     // full size
    int64_t atime = 0, mtime = 0, ctime = 0;
    bool is_dir = false;
    bool writable = false;
    uint32_t size32() const noexcept { return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(size); }
};
uint32_t saturate_time32(int64_t t) noexcept;  // negative -> 0, too large -> 0xFFFFFFFF
int file_stat(std::string_view path, FileStat& out);
// The same view of a status already read (name: the entry's own name, whose
// extension may make it executable).
FileStat file_stat_of(const struct stat& st, std::string_view name);

// chmod as NT has it: bit 0200 set makes the file writable, clear makes it
// read-only (every write bit off). No other bit is ever applied.
int set_writable(std::string_view path, bool writable);
bool is_writable(std::string_view path);

// Sets access and modification times (seconds since 1970).
int set_file_times(std::string_view path, int64_t atime, int64_t mtime);

// The same two on an open descriptor (no path look-up, no race with a rename).
int set_writable_fd(int fd, bool writable);
int set_file_times_fd(int fd, int64_t atime, int64_t mtime);

}  // namespace plat
