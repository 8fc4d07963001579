// The lexical layer of every keyword and definition text the engine reads:
// the word reader (quotes, escapes, comments, line joining), the line reader,
// the "#*QXK-" signature line and the per-file option letters. Version texts
// and the writers' quoting are in word_text.h.
//
// The readers take their bytes from ctx->input with ioch_getc and count lines
// in ctx->line_no; their errors are parse errors (fatal, see fp_log.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct fp_ctx;
struct frec;

// Longest word, and longest logical line (lines joined by a backslash).
inline constexpr std::size_t DEFN_WORD_MAX = 64 * 1024;
inline constexpr std::size_t DEFN_LINE_MAX = 64 * 1024;
// Words on one line for every reader but prog_env's (which allows 100).
inline constexpr int DEFN_WORDS_PER_LINE = 25;

struct defn_word {
    std::string text;           // without its quotes and escapes
    std::ptrdiff_t equals = -1; // index of the first unquoted '=' that is not the first character, or -1
    bool pattern = false;       // holds an unquoted '*', '?' or '['
    bool command = false;       // began with an unescaped '`'
};

// 1: a signature line "#*QXK-<version>" (ctx->version set), 0: none (any
// other first character is given back; another '#' line is a comment, read),
// -1: a signature with a version other than 2.x, or a line cut short.
int defn_read_signature(fp_ctx* ctx);
// The words of the next non-empty logical line into words (cleared first);
// their count, 0 at the end of the text.
int defn_read_words(fp_ctx* ctx, std::vector<defn_word>& words, int capacity);
// The next line (without its line end, at most size - 1 bytes; a longer line
// goes on as the next one): 1 when a line was read, 0 at the end.
int defn_read_line(fp_ctx* ctx, std::string& line, std::size_t size);

// Stores one option letter of a file line; refused values are parse errors.
void fopt_set(fp_ctx* ctx, frec* rec, std::string_view name, std::string_view value);
// "descend" sets bit 0, "nodescend" bit 1; 0, or -1 for any other value.
int fopt_descend(std::string_view value, unsigned* bits);
// The record as a file line (without its line end).
std::string fopt_format(const frec& rec);
