// Decoder of compress(1) .Z data arriving as the data blocks of a file
// transfer: a 3-byte header (1F 9D, flags) and LZW codes of 9 to 16 bits,
// packed least significant bit first in groups of one code width in bytes.
// The decoder pulls blocks from a source and acknowledges each block it has
// used up, except the last, which the transfer's final reply answers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr uint32_t LZW_UNKNOWN_SIZE = 0xFFFFFFFFu;

// One received data block as the decoder sees it.
struct lzw_block {
    int32_t code = 0;   // 10 a block, 11 the last block
    int32_t ok = 1;     // 0: the sender failed
    uint32_t value = 0; // sequence number
    std::span<const uint8_t> payload;  // valid until the next recv_block
};

// Where the decoder gets its blocks and sends its answers (the connection).
class lzw_block_source {
public:
    virtual ~lzw_block_source() = default;
    // Receives the next data block; > 0 with out filled, 0 or less on failure.
    // This is the decoder's point of giving way to other threads.
    virtual int recv_block(lzw_block& out) = 0;
    // Answers the peer with a reply_record (ok, value); 0 or -1.
    virtual int reply(int ok, uint32_t value) = 0;
};

// Where decoded bytes go (the destination file or the tar extractor); it logs
// its own failures. 0 or -1.
class lzw_sink {
public:
    virtual ~lzw_sink() = default;
    virtual int write(std::span<const uint8_t> bytes) = 0;
};

// One table entry: where the code's string lies in the decoder's window, its
// length, and the code it extends by one byte (the byte is in
// lzw_state::suffix). An entry made after the window stopped growing has no
// place (LZW_NOWHERE) and is rebuilt from its prefix chain.
inline constexpr uint32_t LZW_NOWHERE = 0xFFFFFFFFu;
struct lzw_entry {
    uint32_t pos = 0;
    uint16_t length = 0;
    uint16_t prefix = 0;
};

// The decoder state of one connection. The tables are kept for later
// transfers of the connection and grow when a stream needs more; the window
// grows up to a fixed bound for a stream that needs it and goes back to its
// first size after that stream.
struct lzw_state {
    int code_width = 9;
    uint32_t width_mask = 511;
    uint32_t maxcode = 0;
    int max_code_width = 16;  // preset before every transfer
    int block_mode = 0x80;    // preset before every transfer
    uint32_t next_code = 256;
    uint32_t previous_code = 0;

    // The group of codes lzw_getcode reads from: 16 bytes of codes, 2 of
    // zeros to read past. The decoder itself keeps its group in registers.
    std::array<uint8_t, 18> code_group{};
    int code_group_width = 0;
    uint32_t code_group_bits = 0;
    uint32_t bit_offset = 0;

    uint32_t table_limit = 0;         // largest code the tables hold (0: none)
    std::vector<lzw_entry> entries;   // indexed by code
    std::vector<uint8_t> suffix;      // indexed by code
    // The 256 one-byte strings, then the decoded output since the last clear
    // code (the strings of the table live there) and the bytes not yet written.
    std::vector<uint8_t> window;

    // The transfer being decoded.
    uint32_t announced_size = LZW_UNKNOWN_SIZE;
    uint64_t received = 0;          // payload bytes received
    bool have_block = false;
    bool last_block = false;        // the current block is the transfer's last
    lzw_block block;
    std::size_t block_pos = 0;
    uint32_t last_sequence = 0;     // sequence of the last block received
    uint32_t expected_sequence = 0;
};

// Presets the per-transfer fields (maximum width 16, block mode).
void lzw_reset(lzw_state& st);

// Decodes one transfer. announced_size is the compressed size announced for
// the transfer (LZW_UNKNOWN_SIZE: until a block of code 11); the block that
// reaches it is the last. Returns 0 at the normal end, with the last block
// unanswered (st.last_sequence names it; st.received tells whether all
// announced bytes came). Returns -1 on failure, after sending a failure reply
// where the peer still waits for one.
int compress_decode(lzw_state& st, uint32_t announced_size, lzw_block_source& src, lzw_sink& out);

// Reads the next code: 1 a code, 0 the end of the data, -1 a failure.
int lzw_getcode(lzw_state& st, lzw_block_source& src, uint32_t* code);

// Makes sure the tables hold codes up to limit: 0, or 2 when memory ran out.
int lzw_alloc_tables(lzw_state& st, uint32_t limit);
// Gives the tables (which & 2) back; 0.
int lzw_free_tables(lzw_state& st, int which);

// A counted allocation of count x size bytes, not zeroed; nullptr when the
// product overflows or memory runs out. Freed with counted_free(p, count*size).
void* cmd_alloc_array(int count, int size);
