// Bulk pieces on an agent connection, and the client of the package-stream
// requests.
//
// A bulk piece is a byte string of any length (zero included) sent as a run
// of data blocks, each answered before the next goes out. Every block carries
// the piece's total in its `error` word and its sequence number (0, 1, ...)
// in `value`; the answer to block n is a reply with ok 1 and value n + 1.
// The block after which nothing is left has code 11, every other code 10; an
// empty piece is one code-11 block with total 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct connection_record;

// Request codes of the package-stream requests.
inline constexpr int32_t FPSTREAM_INSTALL = 301;
inline constexpr int32_t FPSTREAM_UNINSTALL = 302;
inline constexpr int32_t FPSTREAM_SIZE = 303;
inline constexpr int32_t FPSTREAM_BITS = 304;
inline constexpr int32_t FPSTREAM_DUMP = 305;

// Client flags that choose the request code (bdtsend_request_code).
inline constexpr uint32_t FPSTREAM_FLAG_INSTALL = 0x20;
inline constexpr uint32_t FPSTREAM_FLAG_UNINSTALL = 0x40;
inline constexpr uint32_t FPSTREAM_FLAG_BITS = 0x100;

// The largest piece bdtsend_get takes by default.
inline constexpr uint32_t BDTSEND_PIECE_MAX = 256u << 20;

// Sends one piece. The last answer's receive result (> 0) on success; -1
// when a send or receive failed (the connection is then shut), an answer
// was refused (ok 0) or acknowledged another block than the one sent.
int bdtsend_put(connection_record* c, std::string_view data);

// Receives one piece into data (replacing what it held). Only data blocks
// in sequence are taken, with a total of at most cap that stays the same in
// every block and payloads within what remains of it; the buffer grows as
// the bytes arrive, never by the announced total alone. 0 on success. -1:
//   - a block that breaks these rules, or a last block before the total
//     arrived, is answered once with a failure reply (ok 0);
//   - a block with ok 0 (the sender gave up) is not answered;
//   - a failed receive or answer shuts the connection, which is out of step.
// errno tells which: EINVAL refused, ECANCELED given up, else the socket's.
int bdtsend_get(connection_record* c, std::string& data, uint32_t cap = BDTSEND_PIECE_MAX);

// The request code a client's flags choose: 0x20 install, else 0x40
// uninstall, else 0x100 bitmask, else size.
int32_t bdtsend_request_code(uint32_t flags);

// The client of requests 301 to 304 on a connection the caller opened and
// greeted: sends the request (code from flags), the override text and the
// descriptor, then receives the status (decimal text), the log text and the
// bitmask (words in host order). 0, or -1 after a failure (logged; status is
// -1 when the status piece did not arrive or was empty).
int bdtsend_request(connection_record* c, std::string_view descriptor, std::string_view override_text,
                    std::string& log, std::vector<uint32_t>& words, int& status, uint32_t flags);
