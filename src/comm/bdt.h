// Bulk-data-transfer streams: a point-to-point byte stream over a second TCP
// connection, named by a handle text "<address>I<port>I<key>". One side
// creates an endpoint (bdt_create) and passes the handle on; both sides open
// the handle (bdt_open): the creator accepts and checks the key, the other
// side connects and presents it. One bdt_write is one comm message.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "comm/comm.h"

inline constexpr int BDT_KIND_DATA = 0;
inline constexpr int BDT_KIND_END = 2;
inline constexpr int BDT_KIND_ACCEPTED = 9;

inline constexpr std::size_t BDT_KEY_SIZE = 20;     // key field, NUL-padded
inline constexpr std::size_t BDT_HANDLE_SIZE = 44;  // handle buffer bdt_create hands out

inline constexpr uint16_t BDT_FLAG_END_SENT = 1;
inline constexpr uint16_t BDT_FLAG_END_RECEIVED = 2;

struct bdt_stream {
    uint16_t flags = 0;
    comm_context* context = nullptr;
};

// A parsed handle: address and port in network byte order, the key field.
struct bdt_endpoint_key {
    uint32_t address = 0;
    uint16_t port = 0;
    unsigned char key[BDT_KEY_SIZE] = {};
};

// Strict parse: decimal address <= 2^32-1, decimal port <= 65535, a key of 1
// to 20 non-blank characters, nothing after it but blanks. 0, or -1 (25).
int bdt_parse_handle(const char* handle, bdt_endpoint_key* out, int* err);

// A new endpoint listening on a free port; the handle text (comm_malloc'd,
// the caller's) or NULL.
char* bdt_create(int* err);
// The same for the peer of the connection on socket fd: the handle names the
// address that peer can reach this host by (comm_local_address_for).
char* bdt_create_for(int fd, int* err);
// bdt_open_timed without a wait: the creator waits up to BDTCommPacketTimeout.
bdt_stream* bdt_open(const char* handle, int* err);
// For a handle of one of our own endpoints, waits (at most `wait`, else
// BDTCommPacketTimeout) for the opener and checks its key; a wait that runs
// out gives 35 and keeps the endpoint listed. Otherwise connects.
bdt_stream* bdt_open_timed(const char* handle, const timeval* wait, int* err);
int bdt_read(bdt_stream* s, char** data, int* len, int* err);
int bdt_write(bdt_stream* s, const char* data, int length, int* err);
void bdt_end_write(bdt_stream* s);
void bdt_close(bdt_stream* s);
void bdt_shutdown(bdt_stream* s);
// Wakes a bdt_read blocked on another thread and makes every later read
// fail, touching nothing that reader shares (unlike bdt_shutdown): for the
// thread that owns a stream's reads to stop it from outside. bdt_close still
// follows, once the reader is done.
void bdt_interrupt(bdt_stream* s);
void bdt_destroy(char* handle);
comm_context* bdt_context(bdt_stream* s);
int bdt_watch(bdt_stream* s, int direction, int* err);
int bdt_unwatch(bdt_stream* s, int direction);
int bdt_is_ready(bdt_stream* s, int direction, int* ready);
void bdt_unsupported_op(const char* handle);
void bdt_nop();

// Number of endpoints listed by this process (for diagnostics and tests).
std::size_t bdt_endpoint_count();
