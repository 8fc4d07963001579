/*
 * Turns definition and keyword texts read from ctx->input into words, lines and a signature check,
 * and maps single-letter file options onto a file record and back into text. defn_read_words skips
 * blanks and comments and calls read_word once per word, so quoting, escaping and line joining all
 * happen in read_word. Both of them advance ctx->line_no. defn_read_signature belongs at the very
 * start of a text: it gives back a non-'#' first character but consumes a whole '#' line. fopt_set
 * and fopt_format cover the same option letters, with -1 marking a field that is not set.
 */
#include "package/codec/fopt.h"

#include <cstdio>

#include "package/channel/ioch_frame.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/format/frec.h"
#include "package/format/keyw.h"
#include "package/format/word_text.h"

namespace {

ioch* input_of(fp_ctx* ctx) { return ctx->input.get(); }

// Used where reading stopped at the end of the text, so that a channel error becomes a parse error
// instead of passing for a normal end.
void check_io(fp_ctx* ctx) {
    int err = 0;
    ioch_error(input_of(ctx), &err, nullptr);
    if (err) fp_parse_error(ctx, "I/O error (%d)", err);
}

// After a '\r', a following '\n' belongs to the same line end.
void eat_lf(ioch* in, int c) {
    if (c != '\r') return;
    int d = ioch_getc(in);
    // A '\r' followed by anything else is a line end of its own, so that character is given back;
    // at the end of the text nothing is given back.
    if (d >= 0 && d != '\n') ioch_ungetc(in);
}

bool is_line_end(int c) { return c == '\n' || c == '\r'; }

// Reads one word from its first character c; returns the character after it
// (a blank, a tab, a line end, 0 or -1). line counts the logical line's bytes.
int read_word(fp_ctx* ctx, int c, std::vector<defn_word>& words, std::size_t& line) {
    ioch* in = input_of(ctx);
    defn_word w;
    int quote = 0;
    int quote_line = 0;
    bool first = true;
    // Each character after the first goes through next, so line counts every byte of the logical
    // line, including the blanks the caller skipped and the bytes of joined lines; past
    // DEFN_LINE_MAX the parse fails.
    auto next = [&] {
        if (++line > DEFN_LINE_MAX) fp_parse_error(ctx, "line too long (max %zu)", DEFN_LINE_MAX);
        return ioch_getc(in);
    };
    auto store = [&](int ch) {
        if (w.text.size() >= DEFN_WORD_MAX) fp_parse_error(ctx, "word too long (max %zu)", DEFN_WORD_MAX);
        w.text.push_back(char(ch));
    };
    for (;;) {
        // Both the end of the text (-1) and a NUL (0) end the word; inside a quote this is an
        // error, reported at the line where the quote opened rather than where the text stopped.
        if (c <= 0) {
            if (quote) {
                ctx->line_no = quote_line;
                fp_parse_error(ctx, "Unterminated quote (%c)", quote);
            }
            break;
        }
        if (!quote && (c == ' ' || c == '\t' || is_line_end(c))) break;
        if (c == '\\') {
            int d = next();
            if (is_line_end(d)) {  // joins the lines; both vanish
                eat_lf(in, d);
                ++ctx->line_no;
                c = next();
                continue;
            }
            if (d <= 0) {
                c = d;
                continue;
            }
            store(d);
            first = false;
            c = next();
            continue;
        }
        // Inside quotes every character but the closing one is stored, line ends included, so a
        // quoted word can span lines; ctx->line_no still advances, and a "\r\n" is kept as both
        // bytes.
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else {
                store(c);
                if (is_line_end(c)) {
                    ++ctx->line_no;
                    if (c == '\r') {
                        int d = next();
                        if (d == '\n') store(d);
                        else if (d >= 0) ioch_ungetc(in);
                    }
                }
            }
            c = next();
            continue;
        }
        // A backquote opens a command only as the word's first character and is an ordinary
        // character later; the other quotes may open anywhere, so x="a b" is the single word x=a
        // b.
        if (c == '"' || c == '\'' || (c == '`' && first)) {
            quote = c;
            quote_line = ctx->line_no;
            if (c == '`') w.command = true;
            first = false;
            c = next();
            continue;
        }
        // Only an unquoted, unescaped '=' after at least one stored character counts: for x="a b"
        // equals is 1, while =x leaves equals at -1.
        if (c == '=' && w.equals < 0 && !w.text.empty()) w.equals = std::ptrdiff_t(w.text.size());
        if (c == '*' || c == '?' || c == '[') w.pattern = true;
        store(c);
        first = false;
        c = next();
    }
    // A word that stored nothing, such as "" or '', is not added.
    if (!w.text.empty()) words.push_back(std::move(w));
    return c;
}

}  // namespace

int defn_read_words(fp_ctx* ctx, std::vector<defn_word>& words, int capacity) {
    words.clear();
    ioch* in = input_of(ctx);
    if (!in) return 0;
    for (;;) {
        // Each physical line adds one to ctx->line_no: here for the first, below for each skipped
        // empty or comment line, and in read_word for joined or quoted line ends.
        ++ctx->line_no;
        int c = ioch_getc(in);
        // Comment lines and empty lines.
        for (;;) {
            // A comment line is read up to its line end and the loop goes round again, so that
            // line end is counted by the branch below.
            if (c == '#') {
                while (c > 0 && !is_line_end(c)) c = ioch_getc(in);
                continue;
            }
            if (is_line_end(c)) {
                eat_lf(in, c);
                ++ctx->line_no;
                c = ioch_getc(in);
                continue;
            }
            break;
        }
        if (c <= 0) {
            check_io(ctx);
            return 0;
        }
        std::size_t line = 0;
        for (;;) {
            while (c == ' ' || c == '\t') {
                if (++line > DEFN_LINE_MAX) fp_parse_error(ctx, "line too long (max %zu)", DEFN_LINE_MAX);
                c = ioch_getc(in);
            }
            // '#' starts a comment only where a word would start; inside a word read_word stores
            // it.
            if (c == '#')
                while (c > 0 && !is_line_end(c)) c = ioch_getc(in);
            if (c <= 0 || is_line_end(c)) {
                eat_lf(in, c);
                if (c <= 0) check_io(ctx);
                // A line with words returns their count even when the text ends right after it;
                // the next call then returns 0.
                if (!words.empty() || c <= 0) return int(words.size());
                break;  // a line of blanks or a comment: on to the next line
            }
            // The check comes before each word, so a line may hold exactly capacity words and one
            // more is a parse error.
            if (int(words.size()) >= capacity) fp_parse_error(ctx, "too many words (max %d)", capacity);
            c = read_word(ctx, c, words, line);
        }
    }
}

int defn_read_line(fp_ctx* ctx, std::string& out, std::size_t size) {
    out.clear();
    ioch* in = input_of(ctx);
    if (!in) return 0;
    // A size below 2 is raised to 2 so that each line gives at least one byte; with size 4 the
    // line "abcdef" comes back as "abc" and then "def", each call adding one to ctx->line_no.
    if (size < 2) size = 2;
    ++ctx->line_no;
    for (;;) {
        int c = ioch_getc(in);
        if (c < 0) {
            check_io(ctx);
            // A last line without a line end still counts as read.
            return out.empty() ? 0 : 1;
        }
        // A NUL ends the line like a line end but is not stored.
        if (c == 0) return 1;
        if (is_line_end(c)) {
            eat_lf(in, c);
            return 1;
        }
        out.push_back(char(c));
        if (out.size() >= size - 1) return 1;  // the rest comes as the next line
    }
}

int defn_read_signature(fp_ctx* ctx) {
    ioch* in = input_of(ctx);
    if (!in) return 0;
    int c = ioch_getc(in);
    // Leading blanks and empty lines are passed over, counting their line ends.
    while (c == ' ' || c == '\t' || is_line_end(c)) {
        if (is_line_end(c)) {
            eat_lf(in, c);
            ++ctx->line_no;
        }
        c = ioch_getc(in);
    }
    int result = 0;
    // Any other first character is given back for the word reader; at the end of the text there is
    // nothing to give back.
    if (c != '#') {
        if (c >= 0) ioch_ungetc(in);
    } else {
        std::string line(1, '#');
        bool cut = false;  // the line ran into the end of the text or a NUL
        for (;;) {
            c = ioch_getc(in);
            if (c <= 0) {
                cut = true;
                break;
            }
            if (is_line_end(c)) {
                eat_lf(in, c);
                break;
            }
            // Only the first 79 bytes are kept for the comparison; the rest of a long line is read
            // and dropped.
            if (line.size() < 79) line.push_back(char(c));
        }
        ++ctx->line_no;
        std::string_view sig = KEYW_SIGNATURE;
        // A '#' line without the signature prefix is consumed as a comment and gives 0.
        if (line.compare(0, sig.size(), sig) == 0) {
            int major = 0, minor = 0;
            // The signature counts only when its line ended properly and its version parses with
            // major 2; ctx->version then takes ver_format's text of the parsed numbers rather than
            // the bytes as written.
            if (cut || !ver_parse(std::string_view(line).substr(sig.size()), &major, &minor) || major != 2) {
                result = -1;
            } else {
                ctx->version = ver_format(major, minor);
                result = 1;
            }
        }
    }
    check_io(ctx);
    return result;
}

int fopt_descend(std::string_view value, unsigned* bits) {
    // Bits are only added, so "o=descend" followed by "o=nodescend" on one line leaves both set.
    if (value == "descend") *bits |= FREC_DESCEND;
    else if (value == "nodescend") *bits |= FREC_NODESCEND;
    else return -1;
    return 0;
}

void fopt_set(fp_ctx* ctx, frec* rec, std::string_view name, std::string_view value) {
    std::string n(name), v(value);
    // Every option is one letter; s and d take the value as it stands, and the numeric letters
    // parse it with keyw_parse_number, whose error messages quote the refused value.
    if (name.size() != 1) fp_parse_error(ctx, "%s: illegal option", n.c_str());
    auto number = [&](int type, int32_t* field, const char* message) {
        int32_t x = 0;
        if (!keyw_parse_number(type, value, &x)) fp_parse_error(ctx, message, v.c_str());
        *field = x;
    };
    switch (name[0]) {
    case 's': rec->src = v; break;
    case 'd': rec->dest = v; break;
    case 'M': number(KEYW_MODE, &rec->dir_mode, "%s: invalid mode"); break;
    case 'm': number(KEYW_MODE, &rec->file_mode, "%s: invalid mode"); break;
    case 'U': number(KEYW_UID, &rec->dir_uid, "%s: invalid directory uid"); break;
    case 'u': number(KEYW_UID, &rec->file_uid, "%s: invalid file uid"); break;
    case 'G': number(KEYW_GID, &rec->dir_gid, "%s: invalid directory gid"); break;
    case 'g': number(KEYW_GID, &rec->file_gid, "%s: invalid file gid"); break;
    case 't': number(KEYW_TIME, &rec->mtime, "%s: invalid time"); break;
    case 'o': {
        unsigned bits = rec->opt_bits;
        if (fopt_descend(value, &bits) < 0) fp_parse_error(ctx, "%s: invalid option", v.c_str());
        rec->opt_bits = bits;
        break;
    }
    default: fp_parse_error(ctx, "%s: illegal option", n.c_str());
    }
}

std::string fopt_format(const frec& rec) {
    std::string out = fopt_quote(rec.src.empty() ? nullptr : rec.src.c_str());
    if (!rec.dest.empty()) out.append(" d=").append(fopt_quote(rec.dest.c_str()));
    char buf[48];
    auto put = [&](const char* fmt, int32_t v) {
        // -1 marks an unset field, which is left out; modes print in octal, so a file_mode of 0644
        // gives " m=644".
        if (v == -1) return;
        std::snprintf(buf, sizeof buf, fmt, v);
        out.append(buf);
    };
    put(" m=%o", rec.file_mode);
    put(" M=%o", rec.dir_mode);
    put(" U=%d", rec.dir_uid);
    put(" u=%d", rec.file_uid);
    put(" G=%d", rec.dir_gid);
    put(" g=%d", rec.file_gid);
    if (rec.mtime != -1) out.append(" t=").append(keyw_format_time(rec.mtime));
    // Any nonzero opt_bits writes a single o= word, and descend is chosen when both bits are set.
    if (rec.opt_bits) out.append(rec.opt_bits & FREC_DESCEND ? " o=descend" : " o=nodescend");
    return out;
}
