/*
 * Writes and reads the one-line block header in front of a package's first archive, using raw
 * channel reads and writes outside the framing. The writer builds the line with a six-character
 * placeholder and then overwrites it with the final length. The reader takes those six bytes
 * first, then the rest of the line, checks the signature and version with fpblock_check_version
 * and picks out the optional fields with header_fields. Reading sets the input channel's
 * compression and checksum modes and may start a preprocessor; writing may start a postprocessor
 * once the line is out.
 */
#include "package/codec/fpblock.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "package/format/word_text.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/posix/posix.h"

namespace {

constexpr std::string_view SIGNATURE = "QXKB-";
constexpr std::string_view BLOCK_TEXT = "Qvarno Rurozudo Block. ";
constexpr std::string_view PLAIN_ARCHIVE = "070707";
constexpr std::size_t VERSION_WORD_MAX = 127;

bool blank(char c) { return c == ' ' || c == '\t'; }

struct header_field {
    std::string_view name;
    std::string_view value;
    bool quoted = false;
};

// The fields after the fixed text: name=value or name="value" tokens. Bare
// words (the fixed text) are passed over; a quote left open ends the line
// and its field is dropped.
std::vector<header_field> header_fields(std::string_view s) {
    std::vector<header_field> out;
    std::size_t i = 0;
    // Each pass skips blanks and scans a name up to a blank or '='; a name without '=' is a bare
    // word and the scan moves on. For ` fpname="a b" cksum=md5` the result is fpname = a b
    // (quoted) and cksum = md5 (unquoted); the views point into s, which must outlive them.
    while (i < s.size()) {
        while (i < s.size() && blank(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !blank(s[i]) && s[i] != '=') ++i;
        header_field f;
        f.name = s.substr(start, i - start);
        if (i >= s.size() || s[i] != '=') continue;  // a bare word
        ++i;
        if (i < s.size() && s[i] == '"') {
            std::size_t close = s.find('"', i + 1);
            // A quote with no closing quote drops this field and everything after it.
            if (close == std::string_view::npos) break;
            f.value = s.substr(i + 1, close - i - 1);
            f.quoted = true;
            i = close + 1;
        } else {
            start = i;
            while (i < s.size() && !blank(s[i])) ++i;
            f.value = s.substr(start, i - start);
        }
        out.push_back(f);
    }
    return out;
}

// Reads the leading digits only and saturates at 0xFFFFFFFF: "12ab" gives 12, while "-5" and ""
// give 0.
int64_t decimal_prefix(std::string_view s) {
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > 0xFFFFFFFFll) return 0xFFFFFFFFll;
    }
    return v;
}

}  // namespace

bool fpblock_plain_name(std::string_view name) {
    return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

void fpblock_write_header(fp_ctx* ctx) {
    const fp_config& cfg = ctx->config;
    const std::string version = ctx->version ? *ctx->version : std::string(KEYW_VERSION);
    // The six x's hold the place of the length, which is known only once the whole line, "\n"
    // included, is built.
    std::string line = "xxxxxx ";
    line.append(SIGNATURE).append(version).append(" ").append(BLOCK_TEXT);
    if (ctx->fpname) line.append(" fpname=\"").append(*ctx->fpname).append("\"");
    if (ctx->fpsize != 0) {
        int64_t size = ctx->fpsize;
        // fpsize is clamped to the 32-bit signed range before it is written.
        if (size > INT32_MAX) size = INT32_MAX;
        if (size < INT32_MIN) size = INT32_MIN;
        line.append(" fpsize=\"").append(std::to_string(size)).append("\"");
    }
    if (cfg.value[KW_do_checksum]) line.append(" cksum=md5");
    if (cfg.value[KW_do_compress]) line.append(" compress=native");
    const auto& pre = cfg.text[KW_preproc];
    const auto& post = cfg.text[KW_postproc];
    if (post && !pre) fp_log(ctx, LOG_MSG_FATAL, "no preproc given");
    if (pre && !post) fp_log(ctx, LOG_MSG_FATAL, "no postproc given");
    if (post) line.append(" pre=\"").append(*pre).append("\"");
    line.append("\n");
    // The length check comes before the placeholder is replaced, so the length always fits six
    // columns; a 70-byte line starts with four blanks and "70".
    if (line.size() > FPBLOCK_LINE_MAX)
        fp_log(ctx, LOG_MSG_FATAL, "block header too long (%zu bytes, at most %zu)", line.size(), FPBLOCK_LINE_MAX);
    char len[8];
    std::snprintf(len, sizeof len, "%6d", int(line.size()));
    line.replace(0, 6, len, 6);
    if (ioch_raw_write(ctx->out_stream.get(), line.data(), line.size()) < 0)
        fp_log(ctx, LOG_MSG_FATAL, "raw write error (cnt=%d)", int(line.size()));
    // The postprocessor starts only after the header has been written raw.
    if (post) posix_start_postproc(ctx);
}

int fpblock_check_version(fp_ctx* ctx, std::string_view text) {
    if (text.substr(0, SIGNATURE.size()) != SIGNATURE) {
        fp_log(ctx, LOG_MSG_ERROR, "no FP signature.");
        return -1;
    }
    text.remove_prefix(SIGNATURE.size());
    std::size_t end = 0;
    while (end < text.size() && !blank(text[end]) && text[end] != '\0') ++end;
    std::string word(text.substr(0, end));
    // The bare word "2" is taken without ver_parse; any other word must be at most
    // VERSION_WORD_MAX bytes and parse with major 2. Either way the word is stored as written.
    if (word == "2") {
        // Legacy packages keep their control directory under /tmp.
        ctx->control_prefix = std::string("/tmp/") + FP_CONTROL_PREFIX;
    } else {
        int major = 0, minor = 0;
        if (word.size() > VERSION_WORD_MAX || !ver_parse(word, &major, &minor) || major != 2) {
            fp_log(ctx, LOG_MSG_ERROR, "unsupported version: \"%s\" (current is %s)", word.c_str(),
                   std::string(KEYW_VERSION).c_str());
            return -1;
        }
    }
    ctx->version = word;
    return 0;
}

int fpblock_read_header(fp_ctx* ctx) {
    ioch* in = ctx->input.get();
    if (!in) return -1;
    char head[6];
    if (ioch_raw_read(in, head, sizeof head) != long(sizeof head)) return -1;
    std::string_view h(head, sizeof head);
    // An old-format cpio stream has no header: its six bytes are given back and the context is
    // left unchanged.
    if (h == PLAIN_ARCHIVE) {
        fp_log(ctx, LOG_MSG_INFO, "non-Qvarno cpio archive");
        ioch_raw_unread(in, head, sizeof head);
        return 0;
    }
    // "%6d": blanks, then digits up to the sixth column.
    std::size_t i = 0;
    while (i < h.size() && h[i] == ' ') ++i;
    // Six blanks are refused, and digits must fill the columns up to the sixth, so "  12 x" fails
    // as well.
    if (i == h.size()) return -1;
    std::size_t length = 0;
    for (; i < h.size(); ++i) {
        if (h[i] < '0' || h[i] > '9') return -1;
        length = length * 10 + std::size_t(h[i] - '0');
    }
    // The length includes the six bytes already read, so length - 6 more follow, the first of
    // which must be the blank separator.
    if (length < FPBLOCK_READ_MIN || length > FPBLOCK_READ_MAX) return -1;
    std::string line(length - 6, '\0');
    if (ioch_raw_read(in, line.data(), line.size()) != long(line.size())) return -1;
    if (line[0] != ' ') return -1;
    std::string_view text(line);
    text.remove_prefix(1);
    // The text stops at the first NUL and loses one trailing "\n".
    text = text.substr(0, text.find('\0'));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (fpblock_check_version(ctx, text) < 0) return -1;

    // The fields start after the signature word; header_fields passes over the bare words of the
    // fixed text.
    std::size_t word_end = SIGNATURE.size();
    while (word_end < text.size() && !blank(text[word_end])) ++word_end;
    bool checksummed = false, compressed = false;
    std::optional<std::string_view> name, pre;
    int64_t size = 0;
    for (const header_field& f : header_fields(text.substr(word_end))) {
        // fpname, fpsize and pre count only with quoted values; cksum and compress count with any
        // value.
        if (f.name == "fpname" && f.quoted) name = f.value;
        else if (f.name == "fpsize" && f.quoted) size = decimal_prefix(f.value);
        else if (f.name == "cksum") checksummed = true;
        else if (f.name == "compress") compressed = true;
        else if (f.name == "pre" && f.quoted) pre = f.value;
    }
    // An empty name skips the plain-name check.
    if (name && !name->empty() && !fpblock_plain_name(*name)) {
        fp_log(ctx, LOG_MSG_ERROR, "invalid package name: \"%s\"", std::string(*name).c_str());
        return -1;
    }
    // A header name of "-" keeps a name the context already has; otherwise the header's name
    // replaces it, even when empty. fpsize becomes 0 when the header gives none.
    if (name && !(ctx->fpname && *name == "-")) ctx->fpname = std::string(*name);
    ctx->fpsize = size;
    if (ioch_set_modes(in, 0, compressed, checksummed) < 0) return -1;
    if (pre) posix_start_preproc(ctx, std::string(*pre).c_str());
    return 0;
}
