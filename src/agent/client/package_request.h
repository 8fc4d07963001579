// The client of the package-stream requests 301 to 304: a request, its two
// bulk pieces (the keyword override text and the channel descriptor), and the
// three pieces of the answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/conn/connection.h"

// Client flags that choose the request code (bdtsend_request_code).
inline constexpr uint32_t FPSTREAM_FLAG_INSTALL = 0x20;
inline constexpr uint32_t FPSTREAM_FLAG_UNINSTALL = 0x40;
inline constexpr uint32_t FPSTREAM_FLAG_BITS = 0x100;

// The request code a client's flags choose: 0x20 install, else 0x40
// uninstall, else 0x100 bitmask, else size.
int32_t bdtsend_request_code(uint32_t flags);

// On a connection the caller opened and greeted: sends the request (code from
// flags), the override text and the descriptor, then receives the status
// (decimal text, read within its piece), the log text and the bitmask (words
// in host order). 0, or -1 after a failure (logged; status is -1 when the
// status piece did not arrive or was empty, and an empty one closes the
// connection, since the pieces after it would find it out of step).
int bdtsend_request(connection_record* c, std::string_view descriptor, std::string_view override_text,
                    std::string& log, std::vector<uint32_t>& words, int& status, uint32_t flags);
