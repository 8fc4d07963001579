// Whole files over an agent connection: the announcement (request 1), its
// answer, the data blocks with their acknowledgements and the final reply, in
// both directions, plus fetching (request 2) and relaying through another
// agent. Results are 0 or -1 throughout.
#pragma once

#include <cstdint>
#include <string>

#include "agent/base/elapsed.h"
#include "agent/conn/connection.h"
#include "agent/wire/message.h"

// Transfer flags of a file announcement.
inline constexpr int32_t XFER_TAR = 0x01;       // the data is a tar stream, extracted below the destination
inline constexpr int32_t XFER_COMPRESS = 0x02;  // the data is compress(1) data, decoded as it arrives
inline constexpr int32_t XFER_APPEND = 0x04;    // append to the destination instead of replacing it
inline constexpr int32_t XFER_NOFILE = 0x08;    // no destination file (alone: a sink that counts the data)
inline constexpr int32_t XFER_PACKAGE = 0x10;   // package transfer

// The announced size of a source whose size is unknown (standard input).
inline constexpr uint32_t XFER_SIZE_UNKNOWN = 0xFFFFFFFFu;

// The package road of a transfer with XFER_PACKAGE: the package layer above
// builds and installs packages and hands its two sides in at start-up
// (agent/packages/package_transfer.h). Until then a package transfer fails
// (-1) like any transfer that cannot be made.
struct xfer_package_road {
    // Builds the package from the definition text in source and sends it on
    // a stream of its own announced with req; 0 or -1.
    int (*send)(connection_record* c, request_record& req, const char* source, uint32_t flags) = nullptr;
    // Installs the package arriving on the stream named by handle; 0 or -1.
    int (*recv_install)(const char* handle) = nullptr;
};
void cmd_set_package_road(const xfer_package_road& road);

// Announces and sends one file; source nullptr is standard input. A failure
// before the announcement answers the request being served (unless it was
// answered already). 0, or -1 after any failure.
int cmd_send_file(connection_record* c, const char* source, const char* dest, int32_t flags);
// The same for a request's names: an empty source is no file (never
// standard input).
int cmd_send_file(connection_record* c, const std::string& source, const std::string& destination, int32_t flags);

// Receives the file announced by r (the destination is r's path2), storing it
// as flags say: the announcement is answered, then the data blocks. The
// decoders it needs (tar, compress(1)) live as long as the transfer. 0, or
// -1 when it was refused or did not arrive whole.
int cmd_recv_file(connection_record* c, const request_record& r, int32_t flags);

// Sends request 2 for remote_source and receives the file the peer announces
// in answer into local_dest. 0 or -1.
int cmd_get_remote_file(connection_record* c, const char* local_dest, const char* remote_source, int32_t flags);

// The same on a new connection to the agent at host, then a reply (ok, value
// 0) to the requester on c. 0 or -1.
int cmd_relay_send_file(connection_record* c, const char* host, const char* source, const char* dest, int32_t flags);
int cmd_relay_get_file(connection_record* c, const char* host, const char* local_dest, const char* remote_source,
                       int32_t flags);

// Seconds, with milliseconds, since a stamp taken with mp_time_now().
double cmd_elapsed(const elapsed_stamp& start);
