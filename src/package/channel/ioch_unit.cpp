// Block compression: a small LZ77 coder over one block at a time (a
// 4096-entry hash of three bytes, offsets up to 4095, copies of 3 to 16
// bytes, 16-bit control words), with a 2-byte unit header. The output must
// stay byte for byte what existing packages carry, so the order of the
// steps below matters as much as the result.
#include <array>
#include <cstring>

#include "package/channel/ioch.h"

int ioch_compress_unit(const unsigned char* in, int n, std::vector<unsigned char>& unit) {
    // Between two size checks at most 16 items (32 bytes) and a control word
    // are written, hence the slack of 257 bytes.
    unit.resize(std::size_t(n) + 257);
    unsigned char* out = unit.data();
    std::array<int32_t, 4096> table;
    table.fill(-1);  // a new table for every block

    int op = 4;        // after the header and the first control word
    int ctrl_pos = 2;  // where the current group's control word goes
    uint32_t control = 0;
    int items = 0;
    int p = 0;
    for (;;) {
        if (op > n) {  // the unit would not be shorter than the block: store it
            out[0] = uint8_t(0x80 | (n >> 8));
            out[1] = uint8_t(n);
            std::memcpy(out + 2, in, std::size_t(n));
            unit.resize(std::size_t(n) + 2);
            return n + 2;
        }
        if (p >= n) break;
        int batch = n - p >= 256 ? 16 : 1;
        for (int k = 0; k < batch && p < n; ++k) {
            bool copied = false;
            if (n - p >= 16) {
                uint32_t h = ((40543u * ((((uint32_t(in[p]) << 4) ^ in[p + 1]) << 4) ^ in[p + 2])) >> 4) & 4095u;
                int32_t cand = table[h];
                table[h] = p;
                if (cand >= 0 && cand < p && p - cand <= 4095 && in[cand] == in[p] && in[cand + 1] == in[p + 1] &&
                    in[cand + 2] == in[p + 2]) {
                    int len = 3;
                    while (len < 16 && in[cand + len] == in[p + len]) ++len;
                    int offset = p - cand;
                    out[op++] = uint8_t(((offset >> 8) & 15) * 16 + len - 1);
                    out[op++] = uint8_t(offset & 255);
                    p += len;
                    control = (control >> 1) | 0x8000u;
                    copied = true;
                }
            }
            if (!copied) {
                out[op++] = in[p++];
                control >>= 1;
            }
            if (++items == 16) {
                out[ctrl_pos] = uint8_t(control);
                out[ctrl_pos + 1] = uint8_t(control >> 8);
                ctrl_pos = op;
                op += 2;
                items = 0;
                control = 0;
            }
        }
    }
    if (items == 0) {
        op -= 2;  // a reserved control word with no item after it is dropped
    } else {
        control >>= (16 - items);
        out[ctrl_pos] = uint8_t(control);
        out[ctrl_pos + 1] = uint8_t(control >> 8);
    }
    int payload = op - 2;
    out[0] = uint8_t(payload >> 8);
    out[1] = uint8_t(payload);
    unit.resize(std::size_t(op));
    return op;
}

int ioch_expand_payload(bool stored, const unsigned char* p, std::size_t len, std::vector<unsigned char>& out) {
    if (len == 0) return -1;
    if (stored) {
        if (len > std::size_t(IOCH_BLOCK_SIZE)) return -1;
        out.assign(p, p + len);
        return int(len);
    }
    out.resize(IOCH_BLOCK_SIZE);
    unsigned char* o = out.data();
    std::size_t w = 0;
    std::size_t i = 0;
    while (i < len) {
        if (len - i < 2) return -1;  // a control word cut short
        unsigned control = unsigned(p[i]) | unsigned(p[i + 1]) << 8;
        i += 2;
        for (int bit = 0; bit < 16 && i < len; ++bit) {
            if (control & (1u << bit)) {
                if (len - i < 2) return -1;  // a copy item cut short
                unsigned b0 = p[i], b1 = p[i + 1];
                i += 2;
                std::size_t length = (b0 & 15u) + 1;
                std::size_t offset = std::size_t(b0 & 0xF0u) << 4 | b1;
                if (offset == 0 || offset > w) return -1;                   // before the start of the output
                if (w + length > std::size_t(IOCH_BLOCK_SIZE)) return -1;  // more than one block
                const unsigned char* from = o + w - offset;
                if (offset >= length) std::memcpy(o + w, from, length);
                else
                    for (std::size_t k = 0; k < length; ++k) o[w + k] = from[k];  // overlaps on purpose
                w += length;
            } else {
                if (w >= std::size_t(IOCH_BLOCK_SIZE)) return -1;
                o[w++] = p[i++];
            }
        }
    }
    if (w == 0) return -1;  // a unit that yields nothing would read as the end
    out.resize(w);
    return int(w);
}
