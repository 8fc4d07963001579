// The definition text: a package's keyword configuration, its file list, the
// names of nested packages and the prune patterns.
//
//   #*QXK-v2.02                       signature (optional; without it the whole
//   name=value ...                    text is a file list)
//   %
//   path [s=dir] [d=dest] [m=mode] [M=mode] [u=uid] [U=uid] [g=gid] [G=gid]
//        [t=MMDDhhmmYY] [o=descend|nodescend]
//   %
//   nested package names ...
//   %
//   prune patterns ...
//
// A path word with an unquoted '*', '?' or '[' is a pattern, expanded with
// glob(3) in the line's s= directory (else the keyword src_relpath; a
// pattern beginning with '/' stands alone); the names become records with
// the line's options. A word in backquotes is a command whose output is read
// as a file section (nested up to 16 levels); its records take the line's
// modes, file owner and group, time and option bits.
#pragma once

#include <string>
#include <vector>

struct fp_ctx;
struct frec;

// Command output read as file sections nests at most this deep.
inline constexpr int DEFN_CMD_LEVELS = 16;

// "#*QXK-" + version.
std::string defn_signature(const std::string& version);
// Reads a keyword section from ctx->input into ctx->config up to a line "%"
// or the end. reset: the configuration first returns to its defaults and
// takes the context's version as its signature text. Unknown names and
// refused values are passed over; a word without '=' is a parse error.
void defn_read_keywords(fp_ctx* ctx, bool reset);
// Reads a file section and appends its records to ctx->frecs; expand clear:
// patterns and commands are plain paths.
void defn_read_files(fp_ctx* ctx, int level, bool expand);
// Runs a command and reads its output as a file section at level + 1.
void defn_expand_cmd(fp_ctx* ctx, const frec& tmpl, const std::string& command, int level, bool expand);
// A word section (words, any number per line) or a line section (one entry
// per line, empty lines too) up to a line "%" or the end.
void strlist_read_words(fp_ctx* ctx, std::vector<std::string>* list);
void strlist_read_lines(fp_ctx* ctx, std::vector<std::string>* list);

// Writes the context's definition as text on out_stream (the definition
// writer).
void defn_write(fp_ctx* ctx);
