// The I/O vector table: four replaceable routines through which the file
// transfer and the tar extractor open, close, read and write their files.
// The table is process-wide; entries are swapped atomically.
#pragma once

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
// open: mode "rb" reads, "wb" creates or truncates, "ab" creates or appends;
// the files written are opened without following a symbolic link. A null name
// is standard input. nullptr on failure, errno set (Linux numbering).
vec_stream* vec_open(const char* name, const char* mode);
// 0 or -1.
int vec_close(vec_stream* stream);
// Bytes read (0 at the end), -1 on an error.
int vec_read(char* buffer, int n, vec_stream* stream);
// Bytes written: n, or less (-1) with errno set when the write failed.
int vec_write(const char* buffer, int n, vec_stream* stream);
