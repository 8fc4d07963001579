// The communication library: framed IPC messages over comm contexts (one
// connection or one listening endpoint each), channels that multiplex several
// conversations over one context, the byte transports below them, the
// replaceable event hooks, and the few points where the library reaches into
// the program that links it (struct comm_agent_hooks).
//
// Every operation that can fail returns -1 or NULL and stores one of the comm
// error codes below through its trailing int *err. The numbers travel inside
// package logs to the server, so they never change.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// ---- comm error codes -------------------------------------------------------
inline constexpr int COMM_ERR_RPC_FAILED = 23;      // RPC call failed, no better code
inline constexpr int COMM_ERR_CHANNEL_IN_USE = 24;  // channel id already used on the context
inline constexpr int COMM_ERR_BAD_ARGUMENT = 25;    // bad argument; also a malformed BDT handle
inline constexpr int COMM_ERR_NO_PROCEDURE = 27;
inline constexpr int COMM_ERR_NO_CONTEXT = 29;  // no context/channel, wrong kind, connect wait failed
inline constexpr int COMM_ERR_ADDRESS_IN_USE = 31;
inline constexpr int COMM_ERR_NO_MEMORY = 32;
inline constexpr int COMM_ERR_TIMED_OUT = 35;
inline constexpr int COMM_ERR_SYSTEM = 38;
inline constexpr int COMM_ERR_NO_LOCAL_ADDRESS = 48;
inline constexpr int COMM_ERR_NOT_AVAILABLE = 56;  // only in the error slot
inline constexpr int COMM_ERR_NO_SPACE = 61;
inline constexpr int COMM_ERR_TOO_MANY_SOCKETS = 66;
inline constexpr int COMM_ERR_CLOSED = 67;       // closed, reset, refused, timed out by the network
inline constexpr int COMM_ERR_WOULD_BLOCK = 68;  // internal: the layer retries
inline constexpr int COMM_ERR_DECODE = 69;
inline constexpr int COMM_ERR_ENCODE = 70;
inline constexpr int COMM_ERR_CORRUPT = 73;  // corrupted message; also a refused BDT key
inline constexpr int COMM_ERR_ENDED = 74;    // this direction of a BDT stream has ended
inline constexpr int COMM_ERR_UNSUPPORTED = 75;

// ---- the IPC header -----------------------------------------------------------
inline constexpr std::size_t IPC_HEADER_SIZE = 36;
inline constexpr char IPC_MAGIC[8] = {'<', 'S', 'T', 'A', 'R', 'T', '>', '>'};
inline constexpr int32_t IPC_PACKET_MAX = 2000;  // data bytes counted in the first packet
// Largest data length a receiver accepts; anything above is a corrupt message.
inline constexpr int32_t COMM_MAX_MESSAGE = 16 * 1024 * 1024;

struct ipc_header {
    int32_t xid = 0;
    int32_t sender = 0;
    int32_t target = 0;
    int32_t kind = 0;  // message kind, or RPC procedure number
    int32_t status = 0;
    int32_t length = 0;
    int32_t packet = 0;  // min(length, 2000) on the wire; never used for framing
};

// Writes the 36 wire bytes; the packet word is computed from the length.
void ipc_header_encode(const ipc_header& h, std::span<unsigned char, IPC_HEADER_SIZE> out);
// Checks the magic and the length (0..COMM_MAX_MESSAGE): 0, or -1 with 73.
int ipc_header_decode(std::span<const unsigned char, IPC_HEADER_SIZE> in, ipc_header* out, int* err);

// ---- records ------------------------------------------------------------------
struct comm_channel;
struct rpc_set_aside;

inline constexpr uint16_t COMM_FLAG_SHUTDOWN = 1;
inline constexpr uint16_t COMM_FLAG_CLOSE_PENDING = 2;
// A message failed half-way: the byte stream of that direction is out of step
// and is never read (or written) again, so payload is never taken for a header.
inline constexpr uint16_t COMM_FLAG_RECV_BROKEN = 4;
inline constexpr uint16_t COMM_FLAG_SEND_BROKEN = 8;

inline constexpr int COMM_TRANSPORT_SOCKET = 0;
inline constexpr int COMM_TRANSPORT_PAIR = 2;    // read on descriptor, write on second_descriptor
inline constexpr int COMM_TRANSPORT_SINGLE = 3;  // one descriptor both ways

inline constexpr int COMM_FAMILY_LOCAL = 0;
inline constexpr int COMM_FAMILY_TCP = 1;

inline constexpr int COMM_CHANNEL_BUCKETS = 64;

struct comm_context {
    int descriptor = -1;
    int second_descriptor = -1;
    int transport_kind = COMM_TRANSPORT_SOCKET;
    int family_kind = COMM_FAMILY_LOCAL;
    // TCP: the 16-byte sockaddr_in of the peer; local: the peer path's stat record.
    std::vector<unsigned char> peer_address;
    int busy = 0;
    uint16_t nonblocking_request = 0;
    uint16_t port = 0;  // network byte order
    uint16_t flags = 0;
    int last_error = 0;
    int channel_count = 0;
    comm_channel* buckets[COMM_CHANNEL_BUCKETS] = {};
    int accept_ready = 0;
    int listening = 0;
};

struct comm_message {
    int32_t xid = 0;
    int32_t sender = 0;
    int32_t target = 0;
    int32_t kind = 0;
    int32_t status = 0;
    int32_t length = 0;
    // Sending: wire bytes already written (header and data). Receiving: bytes
    // of a partial header already held.
    int header_bytes_done = 0;
    char* data = nullptr;  // comm_malloc'd on receipt; NULL for length 0
    uint16_t header_done = 0;
    int data_offset = 0;  // -1 while a partial header is held
    unsigned char* partial_header = nullptr;
    comm_message* next = nullptr;
};

// Messages read for another channel wait in its queue, and replies to other
// calls in the RPC layer's set-aside list, each up to these bounds: a peer
// that sends what nobody reads cannot make them grow without end (what is
// beyond them is dropped, with a marked log message).
inline constexpr int COMM_QUEUE_MAX_MESSAGES = 256;
inline constexpr std::size_t COMM_QUEUE_MAX_BYTES = std::size_t(32) << 20;

struct comm_channel {
    int id = 0;
    int reply_target = 0;
    comm_context* context = nullptr;
    int is_reply = 0;
    comm_message* queue = nullptr;
    rpc_set_aside* set_aside = nullptr;
    comm_channel* next = nullptr;
    comm_channel* prev = nullptr;
    // What the queue and the set-aside list hold, against the bounds above.
    int queued = 0;
    std::size_t queued_bytes = 0;
    int set_aside_count = 0;
    std::size_t set_aside_bytes = 0;
};

// ---- where the library reaches the agent -------------------------------------------
// The agent fills these once at start-up; tests fill them with stubs. Any slot
// left NULL keeps its default.
struct comm_agent_hooks {
    void (*thr_sleep)(int seconds) = nullptr;          // default: a sleep; nothing for 0
    void (*misc_add_received)(int bytes) = nullptr;   // default: nothing; must be cheap
    int (*sock_close_linger)(int sock) = nullptr;      // default: close
    int (*init_bind_below)(int* port) = nullptr;       // default: plain bind, from *port down
    int (*bdt_comm_packet_timeout)() = nullptr;        // seconds; default 600
};
void comm_set_agent_hooks(const comm_agent_hooks& hooks);
// The effective wait limit in seconds (a setting of 0 or less counts as 1).
int comm_packet_timeout();
void comm_thr_sleep(int seconds);
// True when a thr_sleep hook is set: cooperative threads share the thread, so
// waits last at most a second before giving way; otherwise a wait blocks in
// the kernel for the whole of its limit.
bool comm_cooperative();
void comm_add_received(int bytes);
int comm_sock_close_linger(int sock);
int comm_init_bind_below(int* port);

// ---- event hooks and watch sets ---------------------------------------------------
inline constexpr int COMM_WATCH_MAX = 64;
struct comm_fd_set {  // 260 bytes: a count and 64 descriptors
    uint32_t count = 0;
    int32_t fds[COMM_WATCH_MAX] = {};
};

using comm_init_fn = void (*)();
using comm_watch_fn = void (*)(comm_context*, int direction);
using comm_watch_test_fn = int (*)(comm_context*, int direction);
using comm_select_fn = int (*)(const timeval* wait);
using comm_wait_readable_fn = int (*)(comm_context*, const timeval* wait, int* err);
using comm_copy_sets_fn = int (*)(comm_fd_set* read_copy, comm_fd_set* write_copy, int* err);

void comm_set_hooks(comm_init_fn, comm_watch_fn watch_add, comm_watch_fn watch_remove,
                    comm_watch_test_fn, comm_select_fn, comm_wait_readable_fn, comm_copy_sets_fn);
void hook_init();
void hook_watch_add(comm_context*, int direction);
void hook_watch_remove(comm_context*, int direction);
int hook_watch_test(comm_context*, int direction);
int hook_select(const timeval* wait);
int hook_wait_readable(comm_context*, const timeval* wait, int* err);
int hook_copy_sets(comm_fd_set* read_copy, comm_fd_set* write_copy, int* err);

void default_init();
void default_watch_add(comm_context*, int direction);
void default_watch_remove(comm_context*, int direction);
int default_watch_test(comm_context*, int direction);
int default_select(const timeval* wait);
// 1 ready (also on hang-up or error), 0 interrupted, -1 with 35 (nothing in
// the wait) or 38.
int default_wait_readable(comm_context*, const timeval* wait, int* err);
int default_copy_sets(comm_fd_set* read_copy, comm_fd_set* write_copy, int* err);

// ---- shims -------------------------------------------------------------------
int comm_max_descriptors();
int comm_gettimeofday(timeval* now, void* zone);
int comm_time_now(timeval* now, void* zone);
void comm_nop(long);
void comm_nop_call(long);
int comm_set_nonblocking(int fd);
int comm_getuid();
long comm_host_id();
void comm_set_error(int code);
int comm_get_error();
char* comm_strdup(const char* text);
void comm_console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- library log, panic, MD5 text, allocation -----------------------------------------
// Opens the library log (name NULL: none) and makes it standard error. 0, or
// -1 after a marked message when the file cannot be opened or moved.
int comm_log_open(const char* directory, const char* name);
void comm_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void comm_assert_failed(const char* expression, const char* file, int line);
[[noreturn]] void comm_panic(const char* text, const char* file, int line);
struct evp_md_ctx_st;
// Finishes the digest and writes 32 lower-case hex digits and a NUL into out
// (33 bytes); returns a pointer to the NUL.
char* md5_hex_final(evp_md_ctx_st* md5, char* out);
char* md5_hex_of_text(const char* text);  // 36-byte heap buffer

void* comm_malloc(std::size_t size);
void* comm_calloc(std::size_t count, std::size_t size);
void* comm_realloc(void* p, std::size_t size);
void* comm_realloc_sized(void* p, std::size_t old_size, std::size_t size);
void comm_free(void* p);
void comm_free_at(void* p, const char* file, int line);
void* comm_malloc_at(const char*, int, std::size_t size);
void* comm_realloc_at(const char*, int, void* p, std::size_t size);
void* comm_calloc_at(const char*, int, std::size_t count, std::size_t size);
char* comm_strdup_at(const char*, int, const char* text);
int comm_alloc_check();

// ---- contexts and messages ---------------------------------------------------------
void comm_init();
int comm_not_available();
comm_context* comm_new_context(int* err);
void comm_close_context(comm_context* ctx);
void comm_shutdown(comm_context* ctx);
void comm_shutdown_alt(comm_context* ctx);
comm_context* comm_accept(comm_context* listener, int* peer_id, int* err);
comm_context* comm_accept_timed(comm_context* listener, const timeval* wait, int* peer_id, int* err);
int comm_unsupported_op(comm_context* ctx, int* err);

int comm_send(comm_context* ctx, const char* data, int length, int kind, int xid, int* err);
// data (NULL for length 0) passes to the caller, who frees it with comm_free.
int comm_recv(comm_context* ctx, char** data, int* len, int* kind, int* xid, int* err);
// Like comm_recv, but a message whose length is not exactly `exact_length`
// is refused (73) before its data is read.
int comm_recv_exact(comm_context* ctx, int exact_length, char** data, int* len, int* kind, int* xid,
                    int* err);

// One resumable attempt each; 68 means "call again".
int comm_send_part(comm_context* ctx, comm_message* msg, int* err);
int comm_recv_part(comm_context* ctx, comm_message** partial, int* err);
// Decodes 36 header bytes into a new message with its data buffer; NULL with 73/32.
comm_message* comm_decode_header(const unsigned char* header, int* err);
comm_message* comm_read_message(comm_context* ctx, int* err);
int comm_write_message(comm_context* ctx, comm_message* msg, int* err);
void comm_free_message(comm_message* msg);

// ---- channels ------------------------------------------------------------------
comm_channel* comm_channel_open(comm_context* ctx, int id, int* err);
comm_channel* comm_reply_channel_open(comm_context* ctx, int id, int target, int* err);
comm_channel* comm_channel_open_like(comm_channel* model, int id, int* err);
comm_channel* comm_channel_find(comm_context* ctx, int id, int* err);
void comm_channel_close(comm_channel* ch);
int comm_channel_send(comm_channel* ch, int target, const char* data, int length, int procedure, int xid,
                      int status, int* err);
int comm_channel_send_to(comm_channel* ch, int target, const char* data, int length, int procedure, int xid,
                         int* err);
int comm_channel_reply(comm_channel* ch, const char* data, int length, int procedure, int xid, int* err);
int comm_channel_recv(comm_channel* ch, int* sender, char** data, int* len, int* procedure, int* xid,
                      int* err);
int comm_channel_next(comm_channel* ch, int* sender, char** data, int* len, int* procedure, int* xid,
                      int* status, int* err);

// ---- waits and addresses -----------------------------------------------------
int comm_poll_readable(comm_context* ctx, int* err);
int comm_wait_readable(comm_context* ctx, const timeval* wait, int* err);
int comm_wait_writable(comm_context* ctx, int* err);
// This host's IPv4 address in network byte order, or -1 (as uint32_t).
uint32_t comm_local_address();
// The same for a peer of the connection on socket fd to reach this host by:
// where the host name gives a loopback address, the connection's own local
// address (see plat::net::own_ipv4_for_connection).
uint32_t comm_local_address_for(int fd);
int local_host_name(char* buffer, std::size_t size);
int comm_local_host_name(char* buffer, std::size_t size);
inline constexpr uint32_t COMM_NO_ADDRESS = 0xFFFFFFFFu;

// ---- transports -----------------------------------------------------------------
void transport_shutdown(comm_context* ctx);
void transport_shutdown_alt(comm_context* ctx);
void transport_close(comm_context* ctx);
int transport_send(comm_context* ctx, const char* data, int length, int flags, int* err);
int transport_recv(comm_context* ctx, char* buffer, int size, int flags, int* err);

comm_context* socket_comm_new(int family_kind, int* err);
comm_context* comm_tcp_listen(uint16_t port_net, int backlog, int* err);
int comm_listen_port(comm_context* ctx, uint16_t* port_net, int* err);
comm_context* comm_tcp_connect(uint32_t address_net, uint16_t port_net, int* err);
comm_context* socket_comm_reserved_connect(uint32_t address_net, uint16_t port_net, int* err);
comm_context* comm_local_listen(const char* path, int backlog, int* err);
comm_context* comm_local_connect(const char* path, int* err);
comm_context* comm_accept_any(comm_context* listener, int* peer_id, int* err);
// Descriptor transports: kind 2 when the two differ, kind 3 when equal. The
// context takes ownership of the descriptors.
comm_context* comm_descriptor_context(int read_fd, int write_fd, int* err);
// The directory of local sockets ("/tmp/.qvarno", or KVE_IPC_DIR), mode 0700,
// owned by this user; NULL when it cannot be made safe.
const char* comm_ipc_dir();
const char* comm_local_socket_path(uint16_t port);
int socket_comm_keepalive(int* fd, int* err);
