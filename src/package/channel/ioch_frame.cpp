// Channel framing: records, blocks with their MD5 tails, compressed units and
// the pieces a sink receives, and the same layers backwards on reading.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "comm/bdt.h"
#include "comm/comm.h"
#include "package/channel/ioch.h"
#include "package/channel/ioch_fail.h"
#include "package/posix/posix.h"

namespace {

// ---- writing ------------------------------------------------------------------------
// Layer 4: one piece to the sink. An empty piece is the end mark on 'B' and
// nothing elsewhere.
int sink_write(ioch* ch, const unsigned char* p, std::size_t n) {
    // The channel kind picks the sink. 'B' hands the piece to bdt_write and keeps its error code,
    // 'D' appends it to the memory sink, and 'F' writes it to the descriptor. Any other kind
    // answers -1 without setting an error.
    switch (ch->kind) {
    case 'B': {
        int err = 0;
        if (bdt_write(ch->stream, reinterpret_cast<const char*>(p), int(n), &err) < 0) {
            ch->error = err;
            return -1;
        }
        return 0;
    }
    case 'D':
        try {
            ch->sink.insert(ch->sink.end(), p, p + n);
        } catch (const std::bad_alloc&) {
            return ioch_fail(ch, IOCH_ERR_NO_MEMORY);
        }
        return 0;
    case 'F':
        if (n == 0) return 0;
        return posix_write(ch->descriptor, p, n) < 0 ? -1 : 0;
    default: return -1;
    }
}

// Layer 3: a block (data and tail), or the end when n is 0.
int unit_write(ioch* ch, const unsigned char* p, std::size_t n) {
    // Without compression each block is one sink piece. With compression, units are packed back to
    // back into pieces of exactly IOCH_BLOCK_SIZE bytes, and only the final piece may be shorter.
    if (!ch->compressed) return sink_write(ch, p, n);
    auto& stage = ch->stage_out;
    // The partly filled stage goes out before the end mark.
    if (n == 0) {
        if (!stage.empty() && sink_write(ch, stage.data(), stage.size()) < 0) return -1;
        stage.clear();
        return sink_write(ch, nullptr, 0);
    }
    int len;
    try {
        len = ioch_compress_unit(p, int(n), ch->unit);
        stage.reserve(IOCH_BLOCK_SIZE);
    } catch (const std::bad_alloc&) {
        return ioch_fail(ch, IOCH_ERR_NO_MEMORY);
    }
    const unsigned char* u = ch->unit.data();
    std::size_t left = std::size_t(len);
    // A full stage is written only when more bytes wait, so a unit that fills it exactly leaves it
    // for later. Example: with 10 bytes free and a 30-byte unit, 10 bytes complete the stage, the
    // next pass writes and clears it, and 20 start the new stage.
    while (left) {
        if (stage.size() == std::size_t(IOCH_BLOCK_SIZE)) {
            if (sink_write(ch, stage.data(), stage.size()) < 0) return -1;
            ++ch->block_number;
            stage.clear();
        }
        std::size_t k = std::min(left, std::size_t(IOCH_BLOCK_SIZE) - stage.size());
        stage.insert(stage.end(), u, u + k);
        u += k;
        left -= k;
    }
    return 0;
}

// Layer 2: the pending block with its tail goes down as one unit.
int emit_block(ioch* ch) {
    unsigned char* start = ch->block.data();
    // These are the bytes filled so far. The buffer must also have room for tail_length more bytes
    // after them.
    std::size_t data = std::size_t(ch->block_cursor - start);
    ch->block_cursor = nullptr;
    ch->block_left = 0;
    // The digest is never reset here, so each tail carries the first tail_length bytes of the
    // digest over all data up to that block's end.
    ioch_md5_update(ch->digest.get(), start, data);
    if (ch->tail_length > 0) {
        ioch_digest d = ioch_md5_peek(ch->digest.get());
        std::memcpy(start + data, d.data(), std::size_t(ch->tail_length));
    }
    if (unit_write(ch, start, data + std::size_t(ch->tail_length)) < 0) return -1;
    ++ch->block_number;
    return 0;
}

int block_write(ioch* ch, const unsigned char* p, std::size_t n) {
    // A pending block goes out only if it holds data.
    if (n == 0) {
        if (ch->block_cursor && ch->block_cursor != ch->block.data() && emit_block(ch) < 0) return -1;
        ch->block_cursor = nullptr;
        return unit_write(ch, nullptr, 0);
    }
    while (n) {
        // A full block is emitted only when more bytes arrive, so one filled exactly by the last
        // write is emitted by the end call. Example: with a data size of 100, writing 250 bytes
        // emits two blocks and leaves 50 pending.
        if (ch->block_cursor && ch->block_left == 0 && emit_block(ch) < 0) return -1;
        if (!ch->block_cursor) {
            ch->block_cursor = ch->block.data();
            ch->block_left = ch->block_data_size;
        }
        std::size_t k = std::min(n, std::size_t(ch->block_left));
        std::memcpy(ch->block_cursor, p, k);
        ch->block_cursor += k;
        ch->block_left -= int(k);
        p += k;
        n -= k;
    }
    return 0;
}

}  // namespace

namespace {

long next_block(ioch* ch) {
    // Read-ahead is used once it runs or can be started. The result is the block's length, 0 at
    // the end, or below 0 on an error.
    if (ch->ahead || ioch_ahead_start(ch)) return ioch_ahead_next(ch);
    return ioch_read_block(ch);
}

}  // namespace

// ---- the public operations -----------------------------------------------------------------
long ioch_write(ioch* ch, const void* data, std::size_t n) {
    // A missing channel writes nothing and answers 0, not -1.
    if (!ch) return 0;
    const auto* p = static_cast<const unsigned char*>(data);
    if (n == 0) return block_write(ch, nullptr, 0) < 0 ? -1 : 0;
    // Counted records get a 4-byte big-endian length first, so 300 bytes go out as 00 00 01 2C and
    // then the data. A record above IOCH_RECORD_MAX is refused before anything is written.
    if (ch->counted) {
        if (n > IOCH_RECORD_MAX) return -1;
        unsigned char len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        if (block_write(ch, len, 4) < 0) return -1;
    }
    return block_write(ch, p, n) < 0 ? -1 : long(n);
}

int ioch_raw_write(ioch* ch, const void* data, std::size_t n) {
    if (!ch) return -1;
    if (n == 0) return 0;  // an empty piece would read as the end
    return sink_write(ch, static_cast<const unsigned char*>(data), n);
}

namespace {

// Takes n bytes from the blocks into out (NULL: skips them).
long take_bytes(ioch* ch, unsigned char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        // An empty block pulls the next one. At the end the loop stops and the short count is
        // returned rather than -1.
        if (ch->block_left <= 0) {
            long r = next_block(ch);
            if (r < 0) return -1;
            if (r == 0) break;
        }
        std::size_t k = std::min(n - done, std::size_t(ch->block_left));
        if (out) std::memcpy(out + done, ch->block_cursor, k);
        ch->block_cursor += k;
        ch->block_left -= int(k);
        done += k;
    }
    return long(done);
}

}  // namespace

long ioch_read(ioch* ch, void* buffer, std::size_t n) { return take_bytes(ch, static_cast<unsigned char*>(buffer), n); }

long ioch_skip(ioch* ch, std::size_t n) { return take_bytes(ch, nullptr, n); }

int ioch_getc_refill(ioch* ch) {
    // Both the end and an error give -1. A positive result means the fresh block holds at least
    // the byte taken here.
    if (next_block(ch) <= 0) return -1;
    --ch->block_left;
    return *ch->block_cursor++;
}

long ioch_read_record(ioch* ch, std::string* out, std::size_t max) {
    out->clear();
    // Without counts, a record is whatever remains of the current block, cut to max when max is
    // not 0. max is not used on counted channels.
    if (!ch->counted) {
        if (ch->block_left <= 0) {
            long r = next_block(ch);
            if (r <= 0) return r;
        }
        std::size_t k = std::size_t(ch->block_left);
        if (max > 0) k = std::min(k, max);
        try {
            out->assign(reinterpret_cast<const char*>(ch->block_cursor), k);
        } catch (const std::bad_alloc&) {
            return ioch_fail(ch, IOCH_ERR_NO_MEMORY);
        }
        ch->block_cursor += k;
        ch->block_left -= int(k);
        return long(k);
    }
    unsigned char len4[4];
    long r = ioch_read(ch, len4, 4);
    // The end of the data before the length word answers 0, or -1 on an error. A word cut short, a
    // zero length or a length above IOCH_RECORD_MAX marks the channel corrupt.
    if (r <= 0) return r;
    if (r < 4) return ioch_fail(ch, IOCH_ERR_CORRUPT);
    std::size_t len = std::size_t(len4[0]) << 24 | std::size_t(len4[1]) << 16 | std::size_t(len4[2]) << 8 | len4[3];
    if (len == 0 || len > IOCH_RECORD_MAX) return ioch_fail(ch, IOCH_ERR_CORRUPT);
    // The buffer grows with the bytes that actually arrive, never with what
    // the length word merely announces.
    try {
        while (out->size() < len) {
            if (ch->block_left <= 0) {
                long b = next_block(ch);
                if (b < 0) return -1;
                if (b == 0) return ioch_fail(ch, IOCH_ERR_CORRUPT);
            }
            std::size_t k = std::min(len - out->size(), std::size_t(ch->block_left));
            out->append(reinterpret_cast<const char*>(ch->block_cursor), k);
            ch->block_cursor += k;
            ch->block_left -= int(k);
        }
    } catch (const std::bad_alloc&) {
        return ioch_fail(ch, IOCH_ERR_NO_MEMORY);
    }
    return long(len);
}
