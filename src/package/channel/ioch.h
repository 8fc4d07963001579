// I/O channels: the package engine's byte stream over a BDT stream ('B'), a
// memory buffer ('D'), a file descriptor ('F') or a bare value ('M').
//
// Framing, outermost first on the write side:
//   records  (counted mode) every ioch_write of n > 0 bytes is preceded by n
//            as a 4-byte big-endian number; a write of 0 ends the data;
//   blocks   16384 data bytes, or 16376 data bytes and an 8-byte tail in
//            checksummed mode (the first 8 bytes of the running MD5 of every
//            data byte so far); only the last block is shorter, never empty;
//   units    (compressed mode) every block with its tail becomes one unit
//            (see ioch_compress_unit); the unit stream is cut in 16384-byte
//            pieces;
//   pieces   one BDT message, one append to the memory sink, one file write;
//            the end is an empty BDT message (nothing on 'D' and 'F').
// The block header line in front of a package travels raw (ioch_raw_write,
// ioch_raw_read); the modes are switched with ioch_set_modes after it.
//
// Readers find block boundaries by counting bytes, never from piece sizes.
// A channel is either written or read, never both, and belongs to one thread.
//
// Read-ahead: a reading 'B' channel, or an 'F' channel on a regular file, in
// checksummed or compressed mode hands its source and digest to two threads
// at its first block read (ioch_ahead.cpp), which gather, expand and check
// the next few blocks while the caller uses the current one. Up to the end
// or the first failure the caller sees the same bytes, results, error codes
// and block numbers as without them, and no byte before its tail matched.
// Until the data ends, only the reads, ioch_error and ioch_close may be used
// on such a channel (raw reads and mode changes come before the blocks).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct bdt_stream;
struct evp_md_ctx_st;

inline constexpr int IOCH_BLOCK_SIZE = 16384;
inline constexpr int IOCH_TAIL_SIZE = 8;
inline constexpr std::size_t IOCH_DESC_MAX = 256;
// Longest counted record a reader accepts (and a writer writes).
inline constexpr std::size_t IOCH_RECORD_MAX = 64u << 20;

// Channel error codes (ioch::error). A failed BDT read keeps the
// communication library's code instead.
inline constexpr int IOCH_ERR_NO_MEMORY = 32;
inline constexpr int IOCH_ERR_CHECKSUM = 54;  // a tail differs, or a last block shorter than its tail
inline constexpr int IOCH_ERR_READ = 62;      // file read error
inline constexpr int IOCH_ERR_CORRUPT = 73;   // malformed unit, truncated record or unit, oversized record

// ---- MD5 on OpenSSL's EVP interface ------------------------------------------
using ioch_digest = std::array<unsigned char, 16>;
struct ioch_md5_deleter {
    void operator()(evp_md_ctx_st* md) const noexcept;
};
using ioch_md5_ptr = std::unique_ptr<evp_md_ctx_st, ioch_md5_deleter>;

// A new, initialised MD5 context; *tail_length becomes 8. NULL without memory.
ioch_md5_ptr ioch_md5_new(int* tail_length);
void ioch_md5_update(evp_md_ctx_st* md, const void* data, std::size_t n);  // md may be NULL
// The digest of a copy of the context (the context itself goes on); all zero
// for a NULL context. Returned by value: no buffer is shared between channels.
ioch_digest ioch_md5_peek(evp_md_ctx_st* md);
// True when there is no context or the first 8 digest bytes equal the tail.
bool ioch_tail_matches(evp_md_ctx_st* md, const ioch_digest& digest, const unsigned char* tail);

// ---- the channel -------------------------------------------------------------
struct ioch_ahead;
struct ioch_ahead_deleter {
    void operator()(ioch_ahead* ahead) const noexcept;
};
using ioch_ahead_ptr = std::unique_ptr<ioch_ahead, ioch_ahead_deleter>;

// Bytes a channel reads from: either borrowed (a 'D' channel's caller buffer)
// or owned (a file read buffer, a BDT message, an expanded unit).
struct ioch_bytes {
    const unsigned char* cursor = nullptr;
    std::size_t left = 0;
    std::vector<unsigned char> own;
    struct message_free {
        void operator()(char* p) const noexcept;
    };
    std::unique_ptr<char, message_free> message;  // a BDT message handed over as is

    void clear() noexcept {
        cursor = nullptr;
        left = 0;
        message.reset();
    }
    void borrow(const unsigned char* p, std::size_t n) noexcept {
        clear();
        cursor = p;
        left = n;
    }
};

struct ioch {
    char kind = 0;  // 'B', 'D', 'F' or 'M'
    bool counted = false;
    bool compressed = false;
    bdt_stream* stream = nullptr;  // 'B', owned
    int descriptor = -1;           // 'F', owned (descriptor 0 included)
    int value = 0;                 // 'M'
    ioch_bytes raw;                // last source piece, or the expanded unit in compressed mode
    bool end = false;              // the source reported its end
    int error = 0;                 // sticky: once set, source reads fail
    int block_data_size = IOCH_BLOCK_SIZE;
    long block_number = 0;  // blocks and pieces handled (reported as blkno)
    ioch_md5_ptr digest;    // running MD5 in checksummed mode
    int tail_length = 0;    // 8 in checksummed mode
    ioch_bytes staging;     // reading, compressed: unit-stream bytes not yet expanded
    std::vector<unsigned char> stage_out;  // writing, compressed: the piece being filled
    std::vector<unsigned char> sink;       // 'D' written: every byte collected
    std::vector<unsigned char> unit;       // scratch: the unit being written, or the block just expanded
    std::vector<unsigned char> payload;    // scratch: a unit payload gathered across pieces
    std::vector<unsigned char> block;      // IOCH_BLOCK_SIZE bytes, allocated with the channel
    // Reading: the next byte of the current block and how many remain.
    // Writing: where the next byte goes (NULL: no block pending) and the room left.
    unsigned char* block_cursor = nullptr;
    int block_left = 0;
    // Reading: the read-ahead stage while it runs; it then holds the source
    // (stream, descriptor, raw, staging, digest, end) and gives it back when
    // the data ends or the source fails. Tried once per channel.
    ioch_ahead_ptr ahead;
    bool ahead_tried = false;
};

struct ioch_closer {
    void operator()(ioch* ch) const noexcept;
};
using ioch_ptr = std::unique_ptr<ioch, ioch_closer>;

// Which descriptor kinds ioch_mdata_init accepts. A peer's input descriptor
// may only read: 'W' would create or truncate any local file.
enum class ioch_desc_use { input, any };

ioch* ioch_new();
// A channel from a descriptor text (byte 0 the kind, byte 1 'c' for counted):
//   "B?<handle>" opens a BDT stream; "D?<bytes>" reads the bytes in place (the
//   text must outlive the channel); "F?<path>" reads a regular file ("-":
//   descriptor 0); "W<a><e><o><g><t><path>" writes a file (a = 'A' append, else
//   truncate, also 'c' counted; e = 'E' exclusive; o, g, t permission
//   digits), giving an 'F' channel. Refused (NULL): other kinds, 'W' for
//   input, a text shorter than its kind needs, 'B'/'F'/'W' texts longer than
//   256 bytes or with an embedded NUL, and anything that cannot be opened.
ioch* ioch_mdata_init(std::string_view text, ioch_desc_use use = ioch_desc_use::input);
ioch* ioch_fd_init(int descriptor);
ioch* ioch_mem_init(const void* data, std::size_t length);  // NULL, 0: an empty 'D' sink
ioch* ioch_bdt_open(const char* handle);
ioch* ioch_bdt_init(bdt_stream* stream);
ioch* ioch_mvalue_init(int value);
// Creates a BDT endpoint; its handle text (the caller's, freed with comm_free)
// is stored through handle and returned; NULL on failure.
char* ioch_bdt_create(char** handle);
// Switches modes after the block header line; a flag of 0 leaves that mode.
// Compressed mode takes bytes already read raw as the first unit bytes.
// -1 when the digest cannot be made.
int ioch_set_modes(ioch* ch, int counted, int compressed, int checksummed);
void ioch_close(ioch* ch);
void ioch_error(const ioch* ch, int* err, long* blkno);
// The bytes a 'D' sink collected (or a 'D' reader's unread bytes); the
// channel keeps them. Returns the length.
std::size_t ioch_mem_data(const ioch* ch, const unsigned char** data);
// The first tail-length bytes of the running digest as lower-case hex ("" when
// not checksummed).
std::string ioch_digest_hex(const ioch* ch);

// ---- framing (writing) -----------------------------------------------------------
// n > 0: writes (counted: the length word first); returns n, -1 on failure.
// n == 0: flushes the last block, the last staged piece and the end mark.
// A NULL channel gives 0.
long ioch_write(ioch* ch, const void* data, std::size_t n);
// One piece straight to the sink, bypassing records, blocks and units; 0 or -1.
int ioch_raw_write(ioch* ch, const void* data, std::size_t n);

// ---- framing (reading) -------------------------------------------------------------
// Bytes copied (fewer only at the end of the data), -1 when a block could not
// be read.
long ioch_read(ioch* ch, void* buffer, std::size_t n);
long ioch_skip(ioch* ch, std::size_t n);
// Counted mode: the next record into out, its length as result, 0 at the end,
// -1 on failure (a record cut short or longer than IOCH_RECORD_MAX is corrupt).
// Otherwise the rest of the current block (at most max bytes when max > 0).
long ioch_read_record(ioch* ch, std::string* out, std::size_t max);
// Bytes read from source pieces without any decoding; fewer at the end; -1
// on failure.
long ioch_raw_read(ioch* ch, void* buffer, std::size_t n);
// Puts bytes back in front of the raw bytes not yet read (the block header
// reader's look at a plain archive).
void ioch_raw_unread(ioch* ch, const void* data, std::size_t n);

// Gathers the next block from the channel's own source and, with a digest,
// checks its tail: the data length (block_cursor, block_left set), 0 at the
// end, -1 on failure. The reads above go through the read-ahead stage where
// there is one.
long ioch_read_block(ioch* ch);
// Starts the read-ahead stage when the channel qualifies (once per channel);
// true when one runs.
bool ioch_ahead_start(ioch* ch);
// ioch_read_block's result for the next block, taken from the stage; at the
// end or a failure of the source the stage stops and the channel gets its
// source back; after a differing tail every read gives that failure again.
long ioch_ahead_next(ioch* ch);

// ioch_getc and ioch_ungetc, the byte reader of the framing, are in
// package/channel/ioch_frame.h.

// ---- block compression -------------------------------------------------------------
// A unit: 2-byte big-endian header (bit 15 = stored, bits 0-14 = payload
// length), then the payload: the block as is when stored, else groups of a
// little-endian 16-bit control word (bit i: item i is a copy) and up to 16
// items, a literal byte or a copy b0 b1 (length (b0 & 15) + 1, offset
// (b0 & 0xF0) * 16 + b1 back from the end of the output).
//
// Compresses n (1..16384) bytes into unit (resized to the unit's length);
// returns that length.
int ioch_compress_unit(const unsigned char* block, int n, std::vector<unsigned char>& unit);
// Expands one payload into out. -1 for a malformed payload: empty, a
// truncated control word or copy item, an offset of 0 or before the start of
// the output, output beyond one block, or a compressed payload that yields
// nothing.
int ioch_expand_payload(bool stored, const unsigned char* payload, std::size_t length, std::vector<unsigned char>& out);
// Reads the next unit of a compressed channel and expands it into block:
// its length, 0 at the end of the unit stream, -1 (error field set) on failure.
int ioch_expand_unit(ioch* ch, std::vector<unsigned char>& block);
