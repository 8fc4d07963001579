// The I/O vector table: four replaceable routines through which the file
// transfer and the tar extractor open, close, read and write their files.
// The table is process-wide; entries are swapped atomically.
#pragma once

#include <cstdint>
#include <memory>

namespace plat {
struct HeldFolder;
class FolderBatch;
}  // namespace plat

struct vec_stream;  // opaque: whatever the open routine hands out

using vec_routine = void (*)();
using vec_open_fn = vec_stream* (*)(const char* name, const char* mode);
using vec_close_fn = int (*)(vec_stream* stream);
using vec_read_fn = int (*)(char* buffer, int n, vec_stream* stream);
using vec_write_fn = int (*)(const char* buffer, int n, vec_stream* stream);

inline constexpr int VEC_OPEN = 0;
inline constexpr int VEC_CLOSE = 1;
inline constexpr int VEC_READ = 2;
inline constexpr int VEC_WRITE = 3;

// Read or replace entry index (0..3). Another index logs message 876 with the
// index and gives -1. A null routine given to vec_set restores the default.
int vec_get(int index, vec_routine* out);
int vec_set(int index, vec_routine r);

// Calls through the table.
// open: mode "rb" reads, "wb" replaces, "ab" appends (a read-only file as NT
// replaces one made writable first). Only regular files are
// opened (never waiting on a FIFO or a device); paths stay inside their drive
// (a link is followed only while it stays inside). What "wb" and "ab" write
// reaches the file only when the stream is closed or committed: "wb" writes a
// temporary file beside the target, "ab" writes in place and is cut back when
// dropped. A null name is standard input. nullptr on failure, errno set
// (Linux numbering).
vec_stream* vec_open(const char* name, const char* mode);
// vec_open(path, "wb") for the entry name (no separator) of a folder held
// open beneath its drive's root for a batch of entries
// (platform/folder_batch.h): the name is looked up in that folder only, and
// a symbolic link there is refused (errno ELOOP), never followed. The stream
// keeps the folder open and takes a new file's permission bits from it once
// a first file there showed them; batch must outlive the stream. With a
// replaced open routine, path goes through it instead.
vec_stream* vec_open_in(std::shared_ptr<plat::HeldFolder> folder, const char* name, const char* path,
                        plat::FolderBatch& batch);
// vec_open(path, "rb") for the entry name of a folder held open beneath its
// drive's root: the name is opened in that folder only, and only a regular
// file (a symbolic link there is refused, never followed). With a replaced
// open routine, path goes through it instead.
vec_stream* vec_open_read_in(const plat::HeldFolder& folder, const char* name, const char* path);
// 0 or -1. A stream being written is committed (without new attributes).
int vec_close(vec_stream* stream);
// Bytes read (0 at the end), -1 on an error.
int vec_read(char* buffer, int n, vec_stream* stream);
// Bytes written: n, or less (-1) with errno set when the write failed.
int vec_write(const char* buffer, int n, vec_stream* stream);
// vec_write for a caller that gathers its own large pieces: on a stream the
// default open routine made for writing, the bytes go to the file at once
// (after what the stream holds), never copied into the stream's buffer.
int vec_write_through(const char* buffer, int n, vec_stream* stream);

// The end of a stream opened with "wb" or "ab".
// vec_commit: the written content goes in place, with the attributes (when
// given) set first on its descriptor: writable (1) or read-only (0), -1 to
// keep; access and modification times when mtime >= 0. 0, or -1 with errno
// set and the file as it was.
// vec_discard: the content is dropped, the file stays as it was.
// Streams of a replaced open routine are closed through the table's close
// entry; commit then applies the attributes to the name.
struct vec_attributes {
    int writable = -1;
    int64_t atime = 0;
    int64_t mtime = -1;
};
int vec_commit(vec_stream* stream, const char* name, const vec_attributes* attributes);
void vec_discard(vec_stream* stream);
