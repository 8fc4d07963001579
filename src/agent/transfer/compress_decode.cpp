#include "agent/transfer/compress_decode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "agent/base/log.h"
#include "platform/error.h"
#include "toollib/toollib.h"

// Every code stands for an earlier string plus one byte, and that earlier
// string was decoded right before the byte: a code's string is a range of the
// output already decoded. The decoder therefore keeps the output since the
// last clear code in a window and decodes each code as one copy from it; the
// table holds where each string starts and how long it is.
//
// Once the table is full, nothing decoded later is ever referred to: the
// window keeps only the table's strings and reuses the rest for output. A
// stream whose table strings do not fit the bounded window (very long runs)
// gets its later entries as prefix code plus byte, rebuilt back to front.

namespace {

__extension__ typedef unsigned __int128 group_bits;

constexpr uint32_t CLEAR_CODE = 256;
constexpr int END_OF_DATA = -2;
// The longest string of a 16-bit code (a string grows by one byte per code).
constexpr std::size_t MAX_STRING = 65536;
// Output goes to the sink in pieces of this size.
constexpr std::size_t WRITE_SIZE = 256 * 1024;
// Strings are copied 16 bytes at a time, reading and writing past their end.
constexpr std::size_t SLACK = 32;
// The window starts with the 256 one-byte strings.
constexpr std::size_t LITERALS = 256;
// Room kept free while the table grows: a piece of output, the string being
// decoded and one more, which the end of the table's strings may reach once
// the table stops growing.
constexpr std::size_t RESERVE_GROWING = WRITE_SIZE + 2 * (MAX_STRING + 1) + SLACK;
constexpr std::size_t RESERVE_CLOSED = MAX_STRING + 1 + SLACK;
constexpr std::size_t FIRST_WINDOW = 1 << 20;
// Bounds the memory of a decoding connection with the tables (512 + 64 KiB).
constexpr std::size_t MAX_WINDOW = 4 << 20;

uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

group_bits load_group(const uint8_t* p) { return group_bits(load_le64(p)) | group_bits(load_le64(p + 8)) << 64; }

// Copies a string of length n from an earlier place of the window. The
// source ends at or before dst, so a 16-byte piece never reads a byte of the
// string that this copy writes.
inline void copy_string(uint8_t* dst, const uint8_t* src, std::size_t n) {
    uint8_t* const end = dst + n;
    do {
        uint8_t piece[16];
        std::memcpy(piece, src, 16);
        std::memcpy(dst, piece, 16);
        dst += 16;
        src += 16;
    } while (dst < end);
}

// Receives the next block and checks it against the transfer.
int recv_next(lzw_state& st, lzw_block_source& src) {
    if (src.recv_block(st.block) <= 0) return -1;
    if (!st.block.ok) {
        agent_log(LOG_PLAIN | LOG_WARNING, 858);
        src.reply(0, st.block.value);
        return -1;
    }
    if (st.block.value != st.expected_sequence) {
        agent_log(LOG_PLAIN | LOG_WARNING, 866);
        src.reply(0, 0);
        return -1;
    }
    st.last_sequence = st.block.value;
    ++st.expected_sequence;
    st.received += st.block.payload.size();
    const bool sized = st.announced_size != LZW_UNKNOWN_SIZE;
    if (sized && st.received > st.announced_size) {
        log_warning("compressed transfer longer than announced refused");
        src.reply(0, 0);
        return -1;
    }
    st.last_block = st.block.code == 11 || (sized && st.received == st.announced_size);
    st.block_pos = 0;
    st.have_block = true;
    return 0;
}

// Takes up to want bytes of the data, across as many blocks as it takes. A
// block that is used up is acknowledged when more data is needed, unless it is
// the last. Returns the count taken (less than want only at the end of the
// data) or -1.
int take_bytes(lzw_state& st, lzw_block_source& src, uint8_t* dst, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        if (!st.have_block && recv_next(st, src) != 0) return -1;
        const std::size_t avail = st.block.payload.size() - st.block_pos;
        if (avail == 0) {
            if (st.last_block) break;
            if (src.reply(1, st.block.value) != 0) return -1;
            st.have_block = false;
            continue;
        }
        const std::size_t take = std::min(avail, want - got);
        std::memcpy(dst + got, st.block.payload.data() + st.block_pos, take);
        st.block_pos += take;
        got += take;
    }
    return static_cast<int>(got);
}

// Codes of one width come in groups of that many bytes (eight codes); a new
// width or a clear code starts a new group. Takes the next group into a
// zeroed 16-byte array: its byte count, less than width only at the end of
// the data, or -1.
int take_group(lzw_state& st, lzw_block_source& src, uint8_t* group, unsigned width) {
    std::memset(group, 0, 16);
    return take_bytes(st, src, group, width);
}

class decoder {
public:
    decoder(lzw_state& st, lzw_block_source& src, lzw_sink& out) : st_(st), src_(src), out_(out) {}

    int run();

private:
    int decode();
    int make_room();
    void compact();
    void start_table();
    // Writes out what is pending; 0 or -1.
    int flush() {
        if (fill_ == flushed_) return 0;
        const std::size_t from = flushed_;
        flushed_ = fill_;
        return out_.write(std::span<const uint8_t>(st_.window.data() + from, fill_ - from));
    }
    std::size_t limit() const {
        const std::size_t reserve = closed_ ? RESERVE_CLOSED : RESERVE_GROWING;
        return std::min(flushed_ + WRITE_SIZE, st_.window.size() - reserve);
    }
    // Decodes code (which has a table entry) at dst; its length.
    std::size_t put_code(uint8_t* dst, uint32_t code) {
        const lzw_entry e = st_.entries[code];
        if (e.pos != LZW_NOWHERE) {
            copy_string(dst, st_.window.data() + e.pos, e.length);
            return e.length;
        }
        // Rebuilt back to front down to an ancestor that has a place.
        uint8_t* end = dst + e.length;
        const lzw_entry* ent = st_.entries.data();
        while (ent[code].pos == LZW_NOWHERE) {
            *--end = st_.suffix[code];
            code = ent[code].prefix;
        }
        std::memcpy(dst, st_.window.data() + ent[code].pos, ent[code].length);
        return e.length;
    }
    // Ends the transfer with a failure answer to the block the peer waits on.
    // Data that does not decode is the sender's fault, a warning; memory the
    // decoder cannot have is an error here.
    int fail(int msgno, int level = LOG_WARNING) {
        flush();
        if (msgno) agent_log(LOG_PLAIN | level, msgno);
        src_.reply(0, 0);
        return -1;
    }

    lzw_state& st_;
    lzw_block_source& src_;
    lzw_sink& out_;

    // The window: [LITERALS, table_start_) is output of an earlier table,
    // [table_start_, fill_) the current table's strings and later output,
    // [flushed_, fill_) what is not yet written. Once the table is closed
    // (full, or the window at its bound) only [table_start_, keep_end_) is
    // referred to.
    std::size_t fill_ = LITERALS;
    std::size_t flushed_ = LITERALS;
    std::size_t table_start_ = LITERALS;
    std::size_t keep_end_ = LITERALS;
    bool closed_ = false;
    uint32_t nowhere_ = 0;   // LZW_NOWHERE once new entries get no place
    uint32_t prev_pos_ = 0;  // where the previous code's string starts
};

int decoder::run() {
    uint8_t header[3];
    const int n = take_bytes(st_, src_, header, 3);
    if (n < 0) return -1;
    if (n < 3 || header[0] != 0x1F || header[1] != 0x9D) return fail(870);
    st_.block_mode = header[2] & 0x80;
    st_.max_code_width = header[2] & 0x1F;
    // Widths below 9 leave no room for the first table entry.
    if (st_.max_code_width > 16 || st_.max_code_width < 9) return fail(871);
    try {
        if (st_.window.size() < FIRST_WINDOW) {
            st_.window.resize(FIRST_WINDOW);
            for (std::size_t c = 0; c < LITERALS; ++c) st_.window[c] = static_cast<uint8_t>(c);
        }
    } catch (const std::bad_alloc&) {
        return fail(872, LOG_FAILED);
    }
    st_.maxcode = (1u << st_.max_code_width) - 1;
    if (lzw_alloc_tables(st_, st_.maxcode) != 0) return fail(873, LOG_FAILED);
    const int rc = decode();
    if (rc < 0) return rc;
    return flush() == 0 ? 0 : fail(0);
}

// A new table (the start of the stream or a clear code) begins at the current
// output; its strings never refer to what came before.
void decoder::start_table() {
    st_.code_width = 9;
    st_.width_mask = 511;
    st_.next_code = st_.block_mode ? 257 : 256;
    table_start_ = fill_;
    closed_ = false;
    nowhere_ = 0;
}

// Moves the current table's strings to the front of the window; everything
// before them has been written.
void decoder::compact() {
    const std::size_t shift = table_start_ - LITERALS;
    if (shift == 0) return;
    std::memmove(st_.window.data() + LITERALS, st_.window.data() + table_start_, fill_ - table_start_);
    const uint32_t first = st_.block_mode ? 257 : 256;
    for (uint32_t code = first; code < st_.next_code; ++code) st_.entries[code].pos -= uint32_t(shift);
    prev_pos_ -= uint32_t(shift);
    table_start_ = LITERALS;
    fill_ -= shift;
    flushed_ = fill_;
}

// Writes out the pending output and makes room for at least a piece of
// output after the table's strings: 0, or -1 after the failure answer.
int decoder::make_room() {
    if (flush() != 0) return fail(0);
    if (closed_) {
        fill_ = flushed_ = keep_end_;
        return 0;
    }
    compact();
    while (fill_ + RESERVE_GROWING + WRITE_SIZE > st_.window.size()) {
        if (st_.window.size() < MAX_WINDOW) {
            try {
                st_.window.resize(std::min(2 * st_.window.size(), MAX_WINDOW));
                continue;
            } catch (const std::bad_alloc&) {
            }
        }
        // The window stays as it is: later entries get no place in it.
        closed_ = true;
        nowhere_ = LZW_NOWHERE;
        keep_end_ = fill_;
        break;
    }
    return 0;
}

int decoder::decode() {
    lzw_entry* const ent = st_.entries.data();
    uint8_t* const suffix = st_.suffix.data();
    const uint32_t maxcode = st_.maxcode;
    const uint32_t clear_code = st_.block_mode ? CLEAR_CODE : LZW_NOWHERE;

    // The group of codes being read, and the block it comes from.
    group_bits group = 0;
    unsigned group_size = 0, bit_offset = 0;
    const uint8_t* in = nullptr;
    const uint8_t* in_end = nullptr;
    auto reload_block = [&] {
        in = in_end = nullptr;
        if (st_.have_block) {
            in = st_.block.payload.data() + st_.block_pos;
            in_end = st_.block.payload.data() + st_.block.payload.size();
        }
    };
    reload_block();

    uint8_t* win = st_.window.data();
    std::size_t fill = fill_, lim = 0;
    uint32_t next_code = 0, width = 9, width_mask = 511, nowhere = 0;
    uint32_t prev_code = 0, prev_pos = 0, prev_len = 0;

    // Moves the hot state out to the members for a slower step and back.
    auto save = [&] {
        fill_ = fill;
        prev_pos_ = prev_pos;
        st_.next_code = next_code;
        st_.code_width = int(width);
        st_.width_mask = width_mask;
        st_.previous_code = prev_code;
        if (in) st_.block_pos = std::size_t(in - st_.block.payload.data());
    };
    auto load = [&] {
        win = st_.window.data();
        fill = fill_;
        lim = limit();
        prev_pos = prev_pos_ | nowhere_;
        nowhere = nowhere_;
    };
    auto room = [&] {
        save();
        if (make_room() != 0) return false;
        load();
        return true;
    };
    // The next code; END_OF_DATA, or -1 on a failure.
    auto get_code = [&]() __attribute__((always_inline)) -> int {
        if (bit_offset + width > group_size) {
            if (in_end - in >= 16) {
                group = load_group(in);
                in += width;
                group_size = 8 * width;
            } else {
                save();
                uint8_t bytes[16];
                const int n = take_group(st_, src_, bytes, width);
                reload_block();
                if (n < 0) return -1;
                group = load_group(bytes);
                group_size = 8 * unsigned(n);
                // A last group too short for one code is the end of the data.
                if (group_size < width) return END_OF_DATA;
            }
            bit_offset = 0;
        }
        const int code = int(uint32_t(group >> bit_offset) & width_mask);
        bit_offset += width;
        return code;
    };
    auto end = [&](int r) {
        save();
        return r;
    };

    for (;;) {
        // The start of the stream, or a clear code.
        fill_ = fill;
        start_table();
        next_code = st_.next_code;
        width = uint32_t(st_.code_width);
        width_mask = st_.width_mask;
        nowhere = nowhere_;
        lim = limit();
        group_size = bit_offset = 0;

        int next = get_code();
        if (next < 0) return end(next == END_OF_DATA ? 0 : -1);
        uint32_t code = uint32_t(next);
        if (code >= 256) {
            save();
            return fail(874);
        }
        if (fill >= lim && !room()) return -1;
        win[fill] = static_cast<uint8_t>(code);
        prev_code = code;
        prev_pos = uint32_t(fill) | nowhere;
        prev_len = 1;
        ++fill;

        for (;;) {
            next = get_code();
            if (next < 0) return end(next == END_OF_DATA ? 0 : -1);
            code = uint32_t(next);
            if (code == clear_code) break;
            if (fill >= lim && !room()) return -1;
            const std::size_t start = fill;
            std::size_t len;
            if (code < next_code) {
                const lzw_entry e = ent[code];
                if (e.pos != LZW_NOWHERE) {
                    copy_string(win + fill, win + e.pos, e.length);
                    len = e.length;
                } else {
                    len = put_code(win + fill, code);
                }
            } else {
                // The one code the encoder can send before the decoder has it:
                // the previous string plus its own first character.
                if (code > next_code || next_code > maxcode) {
                    save();
                    plat::set_last_error(7);
                    return fail(0);
                }
                len = put_code(win + fill, prev_code);
                win[fill + len] = win[fill];
                ++len;
            }
            fill += len;
            if (next_code <= maxcode) {
                ent[next_code] = {prev_pos, static_cast<uint16_t>(prev_len + 1), static_cast<uint16_t>(prev_code)};
                suffix[next_code] = win[start];
                ++next_code;
                if (next_code > width_mask) {
                    if (width_mask < maxcode) {
                        ++width;
                        width_mask = 2 * width_mask + 1;
                        group_size = bit_offset = 0;
                    } else if (!closed_) {
                        // The table is full: only its strings are kept.
                        closed_ = true;
                        keep_end_ = prev_pos + prev_len + 1;
                    }
                }
            }
            prev_code = code;
            prev_pos = uint32_t(start) | nowhere;
            prev_len = uint32_t(len);
        }
    }
}

}  // namespace

void lzw_reset(lzw_state& st) {
    st.max_code_width = 16;
    st.block_mode = 0x80;
    st.received = 0;
    st.have_block = false;
    st.last_block = false;
    st.block = lzw_block{};
    st.block_pos = 0;
    st.last_sequence = 0;
    st.expected_sequence = 0;
    st.code_group_width = 0;
    st.code_group_bits = 0;
    st.bit_offset = 0;
}

int lzw_getcode(lzw_state& st, lzw_block_source& src, uint32_t* code) {
    if (st.code_group_width != st.code_width) {
        st.code_group_bits = 0;
        st.bit_offset = 0;
        st.code_group_width = st.code_width;
    }
    const auto width = static_cast<uint32_t>(st.code_width);
    if (st.code_group_bits - st.bit_offset < width) {
        const int n = take_group(st, src, st.code_group.data(), width);
        if (n < 0) return -1;
        st.code_group_bits = static_cast<uint32_t>(n) * 8;
        st.bit_offset = 0;
        // A last group too short for one code is the end of the data.
        if (st.code_group_bits < width) return 0;
    }
    const uint32_t byte = st.bit_offset >> 3;
    const uint32_t bits = uint32_t(st.code_group[byte]) | uint32_t(st.code_group[byte + 1]) << 8 |
                          uint32_t(st.code_group[byte + 2]) << 16;
    *code = (bits >> (st.bit_offset & 7)) & st.width_mask;
    st.bit_offset += width;
    return 1;
}

int lzw_alloc_tables(lzw_state& st, uint32_t limit) {
    if (limit <= st.table_limit) return 0;
    lzw_free_tables(st, 2);
    try {
        st.entries.resize(std::size_t(limit) + 1);
        st.suffix.resize(std::size_t(limit) + 1);
    } catch (const std::bad_alloc&) {
        lzw_free_tables(st, 2);
        return 2;
    }
    // The one-byte strings sit at the front of the window.
    for (uint32_t c = 0; c < 256; ++c) st.entries[c] = {c, 1, 0};
    st.table_limit = limit;
    return 0;
}

int lzw_free_tables(lzw_state& st, int which) {
    if (which & 2) {
        std::vector<lzw_entry>().swap(st.entries);
        std::vector<uint8_t>().swap(st.suffix);
        st.table_limit = 0;
    }
    return 0;
}

void* cmd_alloc_array(int count, int size) {
    if (count <= 0 || size <= 0) return nullptr;
    if (static_cast<std::size_t>(count) > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(size)) {
        return nullptr;
    }
    return counted_alloc(static_cast<std::size_t>(count) * static_cast<std::size_t>(size), 0);
}

int compress_decode(lzw_state& st, uint32_t announced_size, lzw_block_source& src, lzw_sink& out) {
    lzw_reset(st);
    st.announced_size = announced_size;
    // Nothing is sent for an empty source: there is nothing to wait for.
    if (announced_size == 0) return 0;
    const int rc = decoder(st, src, out).run();
    // A window grown for one stream is not kept for the connection's others.
    if (st.window.size() > FIRST_WINDOW) {
        st.window.resize(FIRST_WINDOW);
        st.window.shrink_to_fit();
    }
    return rc;
}
