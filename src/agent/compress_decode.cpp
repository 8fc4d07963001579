#include "agent/compress_decode.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "agent/agent_log.h"
#include "platform/error.h"
#include "toollib/toollib.h"

namespace {

// Output goes out in pieces of 64 KiB; the buffer has room for one longest
// string beyond that, so a string is copied without a check per byte.
constexpr std::size_t OUT_FLUSH_SIZE = 64 * 1024;
constexpr std::size_t OUT_BUFFER_SIZE = OUT_FLUSH_SIZE + 65536 + 1;
constexpr std::size_t FIRST_STACK_SIZE = 512;
constexpr uint32_t CLEAR_CODE = 256;

// Receives the next block and checks it against the transfer.
int recv_next(lzw_state& st, lzw_block_source& src) {
    if (src.recv_block(st.block) <= 0) return -1;
    if (!st.block.ok) {
        agent_log(1, 858);
        src.reply(0, st.block.value);
        return -1;
    }
    if (st.block.value != st.expected_sequence) {
        agent_log(1, 866);
        src.reply(0, 0);
        return -1;
    }
    st.last_sequence = st.block.value;
    ++st.expected_sequence;
    st.received += st.block.payload.size();
    const bool sized = st.announced_size != LZW_UNKNOWN_SIZE;
    if (sized && st.received > st.announced_size) {
        agent_log(0x8002, 925, "compressed transfer longer than announced refused");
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

void empty_group(lzw_state& st) {
    st.code_group_bits = 0;
    st.bit_offset = 0;
}

class decoder {
public:
    decoder(lzw_state& st, lzw_block_source& src, lzw_sink& out) : st_(st), src_(src), out_(out) {}

    int run();

private:
    int flush() {
        if (fill_ == 0) return 0;
        const int rc = out_.write(std::span<const uint8_t>(st_.out_buffer.data(), fill_));
        fill_ = 0;
        return rc;
    }
    bool put(uint8_t byte) {
        st_.out_buffer[fill_++] = byte;
        return fill_ < OUT_FLUSH_SIZE || flush() == 0;
    }
    // The first character and then the stack from the top down.
    bool put_string(uint8_t first, std::size_t depth) {
        uint8_t* out = st_.out_buffer.data() + fill_;
        *out++ = first;
        const uint8_t* stack = st_.decode_stack.data();
        while (depth > 0) *out++ = stack[--depth];
        fill_ = static_cast<std::size_t>(out - st_.out_buffer.data());
        return fill_ < OUT_FLUSH_SIZE || flush() == 0;
    }
    // Ends the transfer with a failure answer to the block the peer waits on.
    int fail(int msgno) {
        flush();
        if (msgno) agent_log(1, msgno);
        src_.reply(0, 0);
        return -1;
    }
    int decode();

    lzw_state& st_;
    lzw_block_source& src_;
    lzw_sink& out_;
    std::size_t fill_ = 0;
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
        if (st_.decode_stack.empty()) st_.decode_stack.resize(FIRST_STACK_SIZE);
        st_.out_buffer.resize(OUT_BUFFER_SIZE);
    } catch (const std::bad_alloc&) {
        return fail(872);
    }
    st_.maxcode = (1u << st_.max_code_width) - 1;
    if (lzw_alloc_tables(st_, st_.maxcode) != 0) return fail(873);
    // A new stream never continues a group left over from an earlier one.
    empty_group(st_);
    st_.code_group_width = 0;
    const int rc = decode();
    if (rc < 0) return rc;
    return flush() == 0 ? 0 : fail(0);
}

int decoder::decode() {
    auto& st = st_;
    for (;;) {
        // The start of the stream, or a clear code.
        st.code_width = 9;
        st.width_mask = 511;
        st.next_code = st.block_mode ? 257 : 256;
        uint32_t code;
        int r = lzw_getcode(st, src_, &code);
        if (r <= 0) return r;
        if (code >= 256) return fail(874);
        st.previous_code = code;
        uint8_t first_char = static_cast<uint8_t>(code);
        if (!put(first_char)) return fail(0);

        for (;;) {
            r = lzw_getcode(st, src_, &code);
            if (r <= 0) return r;
            if (code == CLEAR_CODE && st.block_mode) {
                empty_group(st);
                break;
            }
            const uint32_t in_code = code;
            std::size_t depth = 0;
            if (code >= st.next_code) {
                // The one code the encoder can send before the decoder has it:
                // the previous string plus its own first character.
                if (code > st.next_code || st.next_code > st.maxcode) {
                    plat::set_last_error(7);
                    return fail(0);
                }
                st.decode_stack[depth++] = first_char;
                code = st.previous_code;
            }
            while (code >= 256) {
                if (st.prefix[code] >= code) return fail(874);
                if (depth == st.decode_stack.size()) {
                    try {
                        st.decode_stack.resize(st.decode_stack.size() * 2);
                    } catch (const std::bad_alloc&) {
                        return fail(875);
                    }
                }
                st.decode_stack[depth++] = st.suffix[code];
                code = st.prefix[code];
            }
            first_char = static_cast<uint8_t>(code);
            if (!put_string(first_char, depth)) return fail(0);
            if (st.next_code <= st.maxcode) {
                st.prefix[st.next_code] = static_cast<uint16_t>(st.previous_code);
                st.suffix[st.next_code] = first_char;
                ++st.next_code;
                if (st.next_code > st.width_mask && st.width_mask < st.maxcode) {
                    ++st.code_width;
                    st.width_mask = 2 * st.width_mask + 1;
                }
            }
            st.previous_code = in_code;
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
}

int lzw_getcode(lzw_state& st, lzw_block_source& src, uint32_t* code) {
    // Codes of one width come in groups of that many bytes; a new width starts
    // a new group.
    if (st.code_group_width != st.code_width) {
        empty_group(st);
        st.code_group_width = st.code_width;
    }
    const auto width = static_cast<uint32_t>(st.code_width);
    if (st.code_group_bits - st.bit_offset < width) {
        const int n = take_bytes(st, src, st.code_group.data(), width);
        if (n < 0) return -1;
        std::fill(st.code_group.begin() + n, st.code_group.end(), uint8_t{0});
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
        st.suffix.resize(std::size_t(limit) + 1);
        st.prefix.resize(std::size_t(limit) + 1);
    } catch (const std::bad_alloc&) {
        lzw_free_tables(st, 2);
        return 2;
    }
    st.table_limit = limit;
    return 0;
}

int lzw_free_tables(lzw_state& st, int which) {
    if (which & 2) {
        std::vector<uint8_t>().swap(st.suffix);
        std::vector<uint16_t>().swap(st.prefix);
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
    return decoder(st, src, out).run();
}
