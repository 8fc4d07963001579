// Entry headers and the exact reads and skips of the archive reader.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/install/unpack_read.h"

namespace {

// The fixed part after the six magic characters: 70 is eight 6-digit octal fields plus two
// 11-digit ones, and 104 is thirteen 8-digit hex fields.
constexpr std::size_t MAGIC_SIZE = 6;
constexpr std::size_t ODC_FIELDS_SIZE = 70;
constexpr std::size_t NEWC_FIELDS_SIZE = 104;

// A field of exactly width digits of the given base; false for anything else.
bool field(const char* p, std::size_t width, int base, uint64_t* out) {
    // Digits are taken left to right, so "000755" in base 8 gives 493. Spaces, signs and an 8 or 9
    // in an octal field all fail. Eleven octal or eight hex digits always fit in 64 bits.
    uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        char c = p[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (d >= base) return false;
        v = v * uint64_t(base) + uint64_t(d);
    }
    *out = v;
    return true;
}

int damaged(fp_ctx* ctx) {
    fp_log(ctx, LOG_MSG_ERROR, "header: damaged");
    return -1;
}

int short_read(fp_ctx* ctx) {
    fp_log(ctx, LOG_MSG_ERROR, "header: short read");
    return -1;
}

}  // namespace

void unpack_input_error(fp_ctx* ctx) {
    int err = 0;
    long blkno = 0;
    ioch_error(ctx->input.get(), &err, &blkno);
    if (err != 0) fp_log(ctx, LOG_MSG_FATAL, "unpack: input error (err=%d, blkno=%ld)", err, blkno);
}

namespace {

// Bytes the scan for the next archive gave back come first.
std::size_t take_unread(fp_ctx* ctx, unsigned char* buffer, std::size_t n) {
    // A null buffer discards the bytes, which is how skipping uses it. Returns how many came from
    // the unread store, 0 when it is empty.
    std::size_t k = std::min(n, ctx->unread.size());
    if (k == 0) return 0;
    if (buffer) std::memcpy(buffer, ctx->unread.data(), k);
    ctx->unread.erase(0, k);
    return k;
}

}  // namespace

// Unread bytes are used first and only the rest is asked of the channel. For example, n = 10 with
// 4 unread needs exactly 6 from the channel, and anything less returns 0.
std::size_t unpack_read_exact(fp_ctx* ctx, void* buffer, std::size_t n) {
    if (n == 0) return 0;
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t k = take_unread(ctx, p, n);
    if (k == n) return n;
    // A context with no input channel counts as a failed read.
    long got = ctx->input ? ioch_read(ctx->input.get(), p + k, n - k) : -1;
    if (got == long(n - k)) return n;
    unpack_input_error(ctx);
    return 0;
}

std::size_t unpack_read_record(fp_ctx* ctx, std::string* out, std::size_t max) {
    out->clear();
    // Unread bytes come back as one piece of their own, even when there are fewer than max. A max
    // of 0 means no limit.
    if (!ctx->unread.empty()) {
        std::size_t k = max ? std::min(max, ctx->unread.size()) : ctx->unread.size();
        out->assign(ctx->unread, 0, k);
        ctx->unread.erase(0, k);
        return k;
    }
    long got = ctx->input ? ioch_read_record(ctx->input.get(), out, max) : -1;
    // With max 100 and a 512-byte record, the last 412 bytes go to the unread store.
    if (got > 0 && max && std::size_t(got) > max) {
        // A counted record that runs past the entry: the rest is the next
        // entry's and is read from here first.
        ctx->unread.assign(*out, max, std::string::npos);
        out->resize(max);
        return max;
    }
    if (got > 0) return std::size_t(got);
    unpack_input_error(ctx);
    out->clear();
    return 0;
}

bool unpack_read_pieces(fp_ctx* ctx, int64_t size, const char* name,
                        const std::function<void(const std::string& piece)>& take) {
    std::string piece;
    while (size > 0) {
        // Each read is capped at what the entry still owes, so a block that also holds the next
        // header's bytes is split by unpack_read_record.
        std::size_t n = unpack_read_record(ctx, &piece, std::size_t(size));
        if (n == 0) {
            fp_log(ctx, LOG_MSG_ERROR, "%s: short body", name);
            return false;
        }
        take(piece);
        size -= int64_t(n);
    }
    return true;
}

void unpack_skip_body(fp_ctx* ctx, const entry_header* hdr) {
    // Unread bytes are dropped first, and only the remainder is skipped on the channel.
    if ((ctx->op_flags & FP_OPF_HDRS) || hdr->size <= 0) return;
    std::size_t n = std::size_t(hdr->size);
    n -= take_unread(ctx, nullptr, n);
    if (n == 0) return;
    long got = ctx->input ? ioch_skip(ctx->input.get(), n) : -1;
    if (got != long(n)) unpack_input_error(ctx);
}

int unpack_drain(ioch* channel) {
    std::string record;
    // A max of 0 takes whole records. The loop ends on 0 or a negative result, and a null channel
    // ends it at once.
    while (channel && ioch_read_record(channel, &record, 0) > 0) {
    }
    return 0;
}

void unpack_sort_names(std::vector<std::string>& names) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // strcasecmp folds ASCII case, and stable_sort keeps names that compare equal in their
        // input order.
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
}

int unpack_read_header(fp_ctx* ctx, entry_header* hdr, std::string* name) {
    *hdr = entry_header{};
    name->clear();
    char magic[MAGIC_SIZE + 1] = {};
    if (unpack_read_exact(ctx, magic, MAGIC_SIZE) != MAGIC_SIZE) return short_read(ctx);
    uint64_t name_size = 0;
    if (std::memcmp(magic, "070707", MAGIC_SIZE) == 0) {
        char f[ODC_FIELDS_SIZE];
        if (unpack_read_exact(ctx, f, sizeof f) != sizeof f) return short_read(ctx);
        uint64_t dev, ino, mode, uid, gid, nlink, rdev, mtime, size;
        if (!field(f, 6, 8, &dev) || !field(f + 6, 6, 8, &ino) || !field(f + 12, 6, 8, &mode) ||
            !field(f + 18, 6, 8, &uid) || !field(f + 24, 6, 8, &gid) || !field(f + 30, 6, 8, &nlink) ||
            !field(f + 36, 6, 8, &rdev) || !field(f + 42, 11, 8, &mtime) || !field(f + 53, 6, 8, &name_size) ||
            !field(f + 59, 11, 8, &size))
            return damaged(ctx);
        // Sixteen-bit octal values are sign-extended, so 177777 becomes -1 and then 0xFFFFFFFF.
        // mtime keeps its low 32 bits, read as signed.
        hdr->device = uint32_t(int32_t(int16_t(dev)));
        hdr->inode = uint16_t(ino);
        hdr->mode = uint16_t(mode);
        hdr->uid = int16_t(uid);
        hdr->gid = int16_t(gid);
        hdr->nlink = int16_t(nlink);
        hdr->rdev = uint32_t(int32_t(int16_t(rdev)));
        hdr->mtime = int32_t(uint32_t(mtime));
        hdr->size = int64_t(size);
    } else if (std::memcmp(magic, "070702", MAGIC_SIZE) == 0) {
        char f[NEWC_FIELDS_SIZE];
        if (unpack_read_exact(ctx, f, sizeof f) != sizeof f) return short_read(ctx);
        uint64_t v[13];
        for (int i = 0; i < 13; ++i)
            if (!field(f + 8 * i, 8, 16, &v[i])) return damaged(ctx);
        hdr->inode = uint16_t(v[0]);
        hdr->mode = uint16_t(v[1]);
        hdr->uid = int16_t(v[2]);
        hdr->gid = int16_t(v[3]);
        hdr->nlink = int16_t(v[4]);
        hdr->mtime = int32_t(uint32_t(v[5]));
        hdr->size = int64_t(v[6]);
        // The second field of each pair adds only its low byte, so 8 and 1 give 8 * 256 + 1 =
        // 2049.
        hdr->device = uint32_t(v[7] * 256 + (v[8] & 0xFF));
        hdr->rdev = uint32_t(v[9] * 256 + (v[10] & 0xFF));
        name_size = v[11];
        hdr->check = uint32_t(v[12]);
    } else {
        // NULs become '?' so the log shows all six characters; the extra byte ends the string.
        for (char& c : magic)
            if (c == '\0') c = '?';
        magic[MAGIC_SIZE] = '\0';
        fp_log(ctx, LOG_MSG_ERROR, "header: out of phase (%s)", magic);
        return -1;
    }
    // The name carries its NUL; a longer one than the reader's buffer is no
    // name this engine writes.
    if (name_size == 0 || name_size > UNPACK_NAME_MAX + 1) return damaged(ctx);
    name->resize(std::size_t(name_size));
    if (unpack_read_exact(ctx, name->data(), name->size()) != name->size()) return short_read(ctx);
    // Only the last byte may be the NUL: a name that ends early would install
    // under its first part whatever the rest says ("ok.txt\0../../x").
    const std::size_t nul = name->find('\0');
    if (nul != std::string::npos && nul + 1 < name->size()) {
        name->clear();
        return damaged(ctx);
    }
    // The trailing NUL is dropped. For example, size 8 "abc.txt\0" finds the NUL at 7, and 7 + 1
    // == 8 leaves "abc.txt"; a name without a NUL is kept whole.
    name->resize(nul == std::string::npos ? name->size() : nul);
    // Only a header read in full is counted.
    ++ctx->entry_index;
    return 0;
}
