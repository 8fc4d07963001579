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
#include "package/posix/posix.h"

namespace {

int no_memory(ioch* ch) {
    ch->error = IOCH_ERR_NO_MEMORY;
    return -1;
}

int corrupt(ioch* ch) {
    ch->error = IOCH_ERR_CORRUPT;
    return -1;
}

// ---- writing ------------------------------------------------------------------------
// Layer 4: one piece to the sink. An empty piece is the end mark on 'B' and
// nothing elsewhere.
int sink_write(ioch* ch, const unsigned char* p, std::size_t n) {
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
            return no_memory(ch);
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
    if (!ch->compressed) return sink_write(ch, p, n);
    auto& stage = ch->stage_out;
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
        return no_memory(ch);
    }
    const unsigned char* u = ch->unit.data();
    std::size_t left = std::size_t(len);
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
    std::size_t data = std::size_t(ch->block_cursor - start);
    ch->block_cursor = nullptr;
    ch->block_left = 0;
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
    if (n == 0) {
        if (ch->block_cursor && ch->block_cursor != ch->block.data() && emit_block(ch) < 0) return -1;
        ch->block_cursor = nullptr;
        return unit_write(ch, nullptr, 0);
    }
    while (n) {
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

// ---- reading ---------------------------------------------------------------------------
// Layer 4: the next source piece into raw; its length, 0 at the end (which
// sets the end flag), -1 on failure.
long source_read(ioch* ch) {
    if (ch->error || ch->end) return -1;
    long n = 0;
    switch (ch->kind) {
    case 'B': {
        ch->raw.clear();
        char* d = nullptr;
        int len = 0, err = 0;
        if (bdt_read(ch->stream, &d, &len, &err) < 0) {
            ch->error = err ? err : COMM_ERR_CLOSED;
            return -1;
        }
        ch->raw.message.reset(d);
        ch->raw.cursor = reinterpret_cast<const unsigned char*>(d);
        ch->raw.left = d ? std::size_t(len) : 0;
        n = long(ch->raw.left);
        break;
    }
    case 'F': {
        ch->raw.clear();
        try {
            ch->raw.own.resize(IOCH_BLOCK_SIZE);
        } catch (const std::bad_alloc&) {
            return no_memory(ch);
        }
        ssize_t r;
        do r = ::read(ch->descriptor, ch->raw.own.data(), ch->raw.own.size());
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            ch->error = IOCH_ERR_READ;
            return -1;
        }
        ch->raw.cursor = ch->raw.own.data();
        ch->raw.left = std::size_t(r);
        n = long(r);
        break;
    }
    default:  // 'D': the caller's bytes were the raw buffer from the start; 'M': nothing
        ch->raw.clear();
        break;
    }
    if (n == 0) ch->end = true;
    return n;
}

// Moves up to n bytes from the front of from into out; how many.
std::size_t take_front(ioch_bytes& from, unsigned char* out, std::size_t n) {
    std::size_t k = std::min(n, from.left);
    std::memcpy(out, from.cursor, k);
    from.cursor += k;
    from.left -= k;
    return k;
}

// Bytes of the source pieces as they arrive, through from: raw, or the
// unit-stream bytes of a compressed channel (its staging). Fewer at the end,
// -1 on failure.
long read_pieces(ioch* ch, ioch_bytes& from, unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        if (from.left == 0) {
            if (ch->end) break;
            long r = source_read(ch);
            if (r < 0) return -1;
            if (r == 0) break;
            if (&from != &ch->raw) {
                std::swap(from, ch->raw);
                ch->raw.clear();
            }
        }
        got += take_front(from, out + got, n - got);
    }
    return long(got);
}

// Layer 3: refills raw with the next piece, or the next expanded unit.
long fill_raw(ioch* ch) {
    if (!ch->compressed) return ch->end ? 0 : source_read(ch);
    int n = ioch_expand_unit(ch, ch->unit);
    if (n <= 0) return n;
    ch->raw.clear();
    std::swap(ch->raw.own, ch->unit);
    ch->raw.cursor = ch->raw.own.data();
    ch->raw.left = std::size_t(n);
    return n;
}

}  // namespace

// Layer 2: gathers the next block and checks its tail.
long ioch_read_block(ioch* ch) {
    ch->block_left = 0;
    if (ch->end && ch->raw.left == 0 && (!ch->compressed || ch->staging.left == 0)) return 0;
    std::size_t need = std::size_t(ch->block_data_size + ch->tail_length);
    std::size_t got = 0;
    unsigned char* block = ch->block.data();
    while (got < need) {
        if (ch->raw.left == 0) {
            long r = fill_raw(ch);
            if (r < 0) return -1;
            if (r == 0) break;
            ++ch->block_number;
        }
        got += take_front(ch->raw, block + got, need - got);
    }
    if (got == 0) return 0;
    long data = long(got) - ch->tail_length;
    if (data < 0) {
        ch->error = IOCH_ERR_CHECKSUM;
        return -1;
    }
    ioch_md5_update(ch->digest.get(), block, std::size_t(data));
    if (ch->digest && !ioch_tail_matches(ch->digest.get(), ioch_md5_peek(ch->digest.get()), block + data)) {
        ch->error = IOCH_ERR_CHECKSUM;
        return -1;
    }
    ch->block_cursor = block;
    ch->block_left = int(data);
    return data;
}

namespace {

long next_block(ioch* ch) {
    if (ch->ahead || ioch_ahead_start(ch)) return ioch_ahead_next(ch);
    return ioch_read_block(ch);
}

}  // namespace

// ---- the public operations -----------------------------------------------------------------
long ioch_write(ioch* ch, const void* data, std::size_t n) {
    if (!ch) return 0;
    const auto* p = static_cast<const unsigned char*>(data);
    if (n == 0) return block_write(ch, nullptr, 0) < 0 ? -1 : 0;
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
    if (next_block(ch) <= 0) return -1;
    --ch->block_left;
    return *ch->block_cursor++;
}

long ioch_read_record(ioch* ch, std::string* out, std::size_t max) {
    out->clear();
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
            return no_memory(ch);
        }
        ch->block_cursor += k;
        ch->block_left -= int(k);
        return long(k);
    }
    unsigned char len4[4];
    long r = ioch_read(ch, len4, 4);
    if (r <= 0) return r;
    if (r < 4) return corrupt(ch);
    std::size_t len = std::size_t(len4[0]) << 24 | std::size_t(len4[1]) << 16 | std::size_t(len4[2]) << 8 | len4[3];
    if (len == 0 || len > IOCH_RECORD_MAX) return corrupt(ch);
    // The buffer grows with the bytes that actually arrive, never with what
    // the length word merely announces.
    try {
        while (out->size() < len) {
            if (ch->block_left <= 0) {
                long b = next_block(ch);
                if (b < 0) return -1;
                if (b == 0) return corrupt(ch);
            }
            std::size_t k = std::min(len - out->size(), std::size_t(ch->block_left));
            out->append(reinterpret_cast<const char*>(ch->block_cursor), k);
            ch->block_cursor += k;
            ch->block_left -= int(k);
        }
    } catch (const std::bad_alloc&) {
        return no_memory(ch);
    }
    return long(len);
}

long ioch_raw_read(ioch* ch, void* buffer, std::size_t n) {
    if (ch->ahead) return -1;  // raw bytes come before the blocks, never among them
    return read_pieces(ch, ch->raw, static_cast<unsigned char*>(buffer), n);
}

void ioch_raw_unread(ioch* ch, const void* data, std::size_t n) {
    if (!ch || n == 0 || ch->ahead) return;
    const auto* p = static_cast<const unsigned char*>(data);
    std::vector<unsigned char> joined(p, p + n);
    if (ch->raw.left) joined.insert(joined.end(), ch->raw.cursor, ch->raw.cursor + ch->raw.left);
    ch->raw.clear();
    ch->raw.own = std::move(joined);
    ch->raw.cursor = ch->raw.own.data();
    ch->raw.left = ch->raw.own.size();
}

int ioch_expand_unit(ioch* ch, std::vector<unsigned char>& block) {
    unsigned char hdr[2];
    long r = read_pieces(ch, ch->staging, hdr, 2);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (r < 2) return corrupt(ch);
    bool stored = hdr[0] & 0x80;
    std::size_t len = std::size_t(hdr[0] & 0x7F) << 8 | hdr[1];
    if (len == 0) return corrupt(ch);
    const unsigned char* payload;
    if (ch->staging.left >= len) {  // the whole payload is in this piece
        payload = ch->staging.cursor;
        ch->staging.cursor += len;
        ch->staging.left -= len;
    } else {
        try {
            ch->payload.resize(len);
        } catch (const std::bad_alloc&) {
            return no_memory(ch);
        }
        r = read_pieces(ch, ch->staging, ch->payload.data(), len);
        if (r < 0) return -1;
        if (std::size_t(r) < len) return corrupt(ch);
        payload = ch->payload.data();
    }
    int n;
    try {
        n = ioch_expand_payload(stored, payload, len, block);
    } catch (const std::bad_alloc&) {
        return no_memory(ch);
    }
    if (n < 0) return corrupt(ch);
    return n;
}
