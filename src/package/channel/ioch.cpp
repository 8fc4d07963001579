// Channel records: constructors, modes, closing, the error report and the
// MD5 helpers. The framing itself is in ioch_frame.cpp.
#include "package/channel/ioch.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "comm/bdt.h"
#include "comm/comm.h"
#include "package/posix/posix.h"

// ---- MD5 ---------------------------------------------------------------------------
void ioch_md5_deleter::operator()(evp_md_ctx_st* md) const noexcept { EVP_MD_CTX_free(md); }

// Returns an MD5 context ready for data, or null when one cannot be made or started. tail_length
// receives IOCH_TAIL_SIZE, the number of digest bytes that the tail checks and the hex form use.
ioch_md5_ptr ioch_md5_new(int* tail_length) {
    ioch_md5_ptr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return nullptr;
    if (tail_length) *tail_length = IOCH_TAIL_SIZE;
    return md;
}

void ioch_md5_update(evp_md_ctx_st* md, const void* data, std::size_t n) {
    if (md && n) EVP_DigestUpdate(md, data, n);
}

// Finishes a copy of the context, so the running digest keeps taking data after the peek. On any
// failure, or a digest not of out's size, the result is all zeros.
ioch_digest ioch_md5_peek(evp_md_ctx_st* md) {
    ioch_digest out{};
    if (!md) return out;
    ioch_md5_ptr copy(EVP_MD_CTX_new());
    unsigned int n = 0;
    unsigned char full[EVP_MAX_MD_SIZE];
    if (copy && EVP_MD_CTX_copy_ex(copy.get(), md) == 1 && EVP_DigestFinal_ex(copy.get(), full, &n) == 1 &&
        n == out.size()) {
        std::copy(full, full + n, out.begin());
    }
    return out;
}

// With no digest there is nothing to check, so any tail matches; otherwise only the first
// IOCH_TAIL_SIZE bytes of digest are compared.
bool ioch_tail_matches(evp_md_ctx_st* md, const ioch_digest& digest, const unsigned char* tail) {
    if (!md) return true;
    return std::equal(digest.begin(), digest.begin() + IOCH_TAIL_SIZE, tail);
}

void ioch_bytes::message_free::operator()(char* p) const noexcept { comm_free(p); }

// ---- constructors ------------------------------------------------------------------------
ioch* ioch_new() {
    auto* ch = new (std::nothrow) ioch;
    if (!ch) return nullptr;
    try {
        ch->block.resize(IOCH_BLOCK_SIZE);
    } catch (const std::bad_alloc&) {
        delete ch;
        return nullptr;
    }
    // block_data_size starts at the whole block and shrinks by the tail length once checksumming
    // is turned on.
    ch->block_data_size = IOCH_BLOCK_SIZE;
    return ch;
}

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// The first character picks the kind, and a 'c' second character marks the channel counted. 'W'
// opens a file for writing and is accepted only when use is ioch_desc_use::any.
ioch* ioch_mdata_init(std::string_view text, ioch_desc_use use) {
    if (text.empty()) return nullptr;
    char kind = text[0];
    std::size_t need = 0;
    switch (kind) {
    case 'B':
    case 'F': need = 3; break;
    case 'D': need = 2; break;
    case 'W':
        if (use != ioch_desc_use::any) return nullptr;
        need = 7;
        break;
    default: return nullptr;
    }
    // 'B' and 'F' need at least one handle or path character after their two-character prefix,
    // while 'D' may carry no data at all. Only 'D' text may hold NULs or exceed IOCH_DESC_MAX.
    if (text.size() < need) return nullptr;
    if (kind != 'D' && (text.size() > IOCH_DESC_MAX || has_nul(text))) return nullptr;

    // The channel is held in an ioch_ptr, so each failure return below closes it.
    ioch_ptr ch(ioch_new());
    if (!ch) return nullptr;
    ch->kind = kind;
    ch->counted = text[1] == 'c';
    switch (kind) {
    case 'B': {
        std::string handle(text.substr(2));
        int err = 0;
        ch->stream = bdt_open(handle.c_str(), &err);
        if (!ch->stream) return nullptr;
        break;
    }
    case 'D':
        ch->raw.borrow(reinterpret_cast<const unsigned char*>(text.data()) + 2, text.size() - 2);
        break;
    case 'F': {
        std::string path(text.substr(2));
        // A pipe or a device put where a package file was named would hold
        // the reader: only a regular file is read.
        ch->descriptor = path == "-" ? 0 : posix_open_regular(path);
        if (ch->descriptor < 0) return nullptr;
        break;
    }
    case 'W': {
        std::string path(text.substr(6));
        int flags = O_WRONLY | O_CREAT | (text[1] == 'A' ? O_APPEND : O_TRUNC);
        if (text[2] == 'E') flags |= O_EXCL;
        // For 'W', text[1] 'A' appends and anything else truncates, text[2] 'E' adds O_EXCL, and
        // text[3] to text[5] are the mode's octal digits, each taken by its low three bits, with
        // the path starting at text[6]. "WTE644/tmp/x" gives mode 6*64+4*8+4 = 420, octal 644.
        // Once open, the channel is an ordinary 'F' channel.
        int mode = (text[3] & 7) * 64 + (text[4] & 7) * 8 + (text[5] & 7);
        ch->descriptor = posix_open(path.c_str(), flags, mode);
        if (ch->descriptor < 0) return nullptr;
        ch->kind = 'F';
        break;
    }
    }
    return ch.release();
}

ioch* ioch_fd_init(int descriptor) {
    ioch* ch = ioch_new();
    if (ch) {
        ch->kind = 'F';
        ch->descriptor = descriptor;
    }
    return ch;
}

ioch* ioch_mem_init(const void* data, std::size_t length) {
    ioch* ch = ioch_new();
    if (ch) {
        ch->kind = 'D';
        ch->raw.borrow(static_cast<const unsigned char*>(data), data ? length : 0);
    }
    return ch;
}

ioch* ioch_bdt_init(bdt_stream* stream) {
    ioch* ch = ioch_new();
    if (ch) {
        ch->kind = 'B';
        ch->stream = stream;
    }
    return ch;
}

// Opens the stream itself, unlike ioch_bdt_init. A null handle or a failed open returns null, and
// ioch_ptr disposes of the channel.
ioch* ioch_bdt_open(const char* handle) {
    ioch_ptr ch(ioch_new());
    if (!ch || !handle) return nullptr;
    ch->kind = 'B';
    int err = 0;
    ch->stream = bdt_open(handle, &err);
    if (!ch->stream) return nullptr;
    return ch.release();
}

ioch* ioch_mvalue_init(int value) {
    ioch* ch = ioch_new();
    if (ch) {
        ch->kind = 'M';
        ch->value = value;
    }
    return ch;
}

// Returns the new handle and also stores it in *handle when handle is given; bdt_create's error
// code goes no further.
char* ioch_bdt_create(char** handle) {
    int err = 0;
    char* h = bdt_create(&err);
    if (handle) *handle = h;
    return h;
}

int ioch_set_modes(ioch* ch, int counted, int compressed, int checksummed) {
    if (!ch || ch->ahead) return -1;  // the read-ahead thread holds the source
    // Checksumming is switched on only once: the digest's tail takes room from every block, so
    // block_data_size drops by tail_length. Nothing here switches any mode off.
    if (checksummed && !ch->digest) {
        int tail = 0;
        ioch_md5_ptr md = ioch_md5_new(&tail);
        if (!md) return -1;
        ch->digest = std::move(md);
        ch->tail_length = tail;
        ch->block_data_size = IOCH_BLOCK_SIZE - tail;
    }
    if (counted) ch->counted = true;
    if (compressed && !ch->compressed) {
        ch->compressed = true;
        // Bytes already read raw after the header line are the first unit bytes.
        std::swap(ch->staging, ch->raw);
        ch->raw.clear();
    }
    return 0;
}

void ioch_close(ioch* ch) {
    if (!ch) return;
    ch->ahead.reset();  // stops the read-ahead thread and closes the source it holds
    if (ch->kind == 'B') bdt_close(ch->stream);
    else if (ch->kind == 'F' && ch->descriptor >= 0) ::close(ch->descriptor);
    delete ch;
}

void ioch_closer::operator()(ioch* ch) const noexcept { ioch_close(ch); }

void ioch_error(const ioch* ch, int* err, long* blkno) {
    if (err) *err = ch ? ch->error : 0;
    if (blkno) *blkno = ch ? ch->block_number : 0;
}

// Gives the sink's bytes when any were written or when no raw data is set; otherwise it gives
// raw.left bytes starting at raw.cursor.
std::size_t ioch_mem_data(const ioch* ch, const unsigned char** data) {
    if (!ch) {
        if (data) *data = nullptr;
        return 0;
    }
    if (!ch->sink.empty() || !ch->raw.cursor) {
        if (data) *data = ch->sink.data();
        return ch->sink.size();
    }
    if (data) *data = ch->raw.cursor;
    return ch->raw.left;
}

// Two lowercase hex digits for each of the first tail_length digest bytes, so a tail of 4 gives 8
// characters; the result is empty without a digest.
std::string ioch_digest_hex(const ioch* ch) {
    std::string out;
    if (!ch || !ch->digest) return out;
    ioch_digest d = ioch_md5_peek(ch->digest.get());
    char hex[3];
    for (int i = 0; i < ch->tail_length && i < int(d.size()); ++i) {
        std::snprintf(hex, sizeof hex, "%02x", d[std::size_t(i)]);
        out += hex;
    }
    return out;
}
