// Address texts: dotted decimal IPv4 (also on any network whose mapping is
// on), or a DECnet area and node joined by a point.
#include <cstdio>
#include <cstring>

#include "binding.h"
#include "globals.h"

namespace netlayer {

namespace {

constexpr uint32_t kAllOnes = ZKN_INADDR_NONE;

// Up to max runs of decimal digits separated by '.': their number, or 0 when
// there are more, or a run is empty (unless that counts as 0) or passes 32
// bits (a run never wraps). p is left after the last run.
int ReadParts(const char*& p, uint32_t* parts, int max, bool emptyIsZero) {
    for (int count = 0;;) {
        if (count == max) return 0;
        uint64_t n = 0;
        const char* start = p;
        for (; *p >= '0' && *p <= '9'; ++p)
            if ((n = n * 10 + uint64_t(*p - '0')) > 0xFFFFFFFFu) return 0;
        if (p == start && !emptyIsZero) return 0;
        parts[count++] = uint32_t(n);
        if (*p != '.') return count;
        ++p;
    }
}

// "a.b", "a.b.c" or "a.b.c.d": each part but the last fills one byte, the
// last fills all the bits that remain. Anything else is all-ones.
uint32_t ReadDotted(const char* text) {
    uint32_t parts[4];
    const char* p = text;
    int count = ReadParts(p, parts, 4, false);
    if (*p != '\0' || count < 2) return kAllOnes;
    uint32_t value = 0;
    for (int k = 0; k < count - 1; ++k) {
        if (parts[k] > 255) return kAllOnes;
        value |= parts[k] << (24 - 8 * k);
    }
    uint32_t lastMax = 0xFFFFFFFFu >> (8 * (count - 1));
    if (parts[count - 1] > lastMax) return kAllOnes;
    value |= parts[count - 1];
    return __builtin_bswap32(value);  // the first part is the first byte in memory
}

// "area.node" or "node": area at most 63, node at most 1023; white space may
// follow. The value holds 2 (the length) and the address word.
uint32_t ReadDecnet(const char* text, ThreadBlock& block) {
    uint32_t parts[2];
    const char* p = text;
    int count = ReadParts(p, parts, 2, true);
    if (count == 0 || (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\v' && *p != '\f'))
        return kAllOnes;
    uint32_t area = count == 2 ? parts[0] : 0, node = parts[count - 1];
    if (area > 63 || node > 1023) return kAllOnes;
    block.decnetLength = 2;
    block.decnetAddress = uint16_t((area << 10) | node);
    return uint32_t(block.decnetLength) | (uint32_t(block.decnetAddress) << 16);
}

}  // namespace

}  // namespace netlayer

using namespace netlayer;

extern "C" uint32_t _inet_addr(const char* text) {
    ThreadRegistration* registration = CurrentRegistration();
    if (!registration) return kAllOnes;
    ThreadBlock& block = CurrentThreadBlock();
    block.lastInetAddr = 0;
    uint32_t value = !text ? kAllOnes : Dotted(registration) ? ReadDotted(text) : ReadDecnet(text, block);
    block.lastInetAddr = value;
    return value;
}

extern "C" const char* _inet_ntoa(uint32_t address) {
    ThreadRegistration* registration = CurrentRegistration();
    if (!registration) return nullptr;
    ThreadBlock& block = CurrentThreadBlock();
    memset(block.ntoa, 0, sizeof block.ntoa);
    unsigned char b[4];
    memcpy(b, &address, sizeof b);
    if (Dotted(registration)) {
        snprintf(block.ntoa, sizeof block.ntoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    } else if ((address & 0xFFFF) == 2) {
        unsigned word = address >> 16;
        snprintf(block.ntoa, sizeof block.ntoa, "%u.%u", word >> 10, word & 0x3FF);
    } else {
        snprintf(block.ntoa, sizeof block.ntoa, "?unknown?");
    }
    return block.ntoa;
}
