// The block layer on reading: source pieces, the expansion of compressed
// units, and blocks gathered with their MD5 tails checked. The framing above
// and the read-ahead stage both read blocks through it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "comm/bdt.h"
#include "comm/comm.h"
#include "package/channel/ioch.h"
#include "package/channel/ioch_fail.h"

namespace {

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
            return ioch_fail(ch, IOCH_ERR_NO_MEMORY);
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
    if (r < 2) return ioch_fail(ch, IOCH_ERR_CORRUPT);
    bool stored = hdr[0] & 0x80;
    std::size_t len = std::size_t(hdr[0] & 0x7F) << 8 | hdr[1];
    if (len == 0) return ioch_fail(ch, IOCH_ERR_CORRUPT);
    const unsigned char* payload;
    if (ch->staging.left >= len) {  // the whole payload is in this piece
        payload = ch->staging.cursor;
        ch->staging.cursor += len;
        ch->staging.left -= len;
    } else {
        try {
            ch->payload.resize(len);
        } catch (const std::bad_alloc&) {
            return ioch_fail(ch, IOCH_ERR_NO_MEMORY);
        }
        r = read_pieces(ch, ch->staging, ch->payload.data(), len);
        if (r < 0) return -1;
        if (std::size_t(r) < len) return ioch_fail(ch, IOCH_ERR_CORRUPT);
        payload = ch->payload.data();
    }
    int n;
    try {
        n = ioch_expand_payload(stored, payload, len, block);
    } catch (const std::bad_alloc&) {
        return ioch_fail(ch, IOCH_ERR_NO_MEMORY);
    }
    if (n < 0) return ioch_fail(ch, IOCH_ERR_CORRUPT);
    return n;
}
