// The definition text's readers and writer.
#include "package/codec/defn.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "package/codec/fopt.h"
#include "package/format/word_text.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/codec/cpio.h"
#include "package/posix/posix.h"

namespace {

// This is the longest directory plus pattern that expand_pattern accepts.
constexpr std::size_t GLOB_PATH_MAX = 1024;
// This is the longest line that strlist_read_lines takes.
constexpr std::size_t LINE_LIST_MAX = 1024;

// A section ends at a line holding the single word "%".
bool section_end(const std::vector<defn_word>& words) { return words.size() == 1 && words[0].text == "%"; }

// dir + "/" + path, without doubling a '/' that dir already ends with.
std::string join_dir(const std::string& dir, const std::string& path) {
    // ("src", "a") and ("src/", "a") both give "src/a". An empty dir leaves the path alone.
    if (dir.empty()) return path;
    return dir.back() == '/' ? dir + path : dir + "/" + path;
}

// The path word of a file line below the line's s= directory.
std::string source_of(const std::string& dir, const std::string& path) {
    // An absolute path, or one with no s= directory, is kept as written.
    if (path.empty() || path[0] == '/' || dir.empty()) return path;
    return join_dir(dir, path);
}

// A pattern's names, as a listing in its directory would print them: the
// pattern's literal leading directories followed by what glob(3) matched.
void expand_pattern(fp_ctx* ctx, const frec& tmpl, const std::string& pattern) {
    std::string dir;
    bool joined = false;  // the names go below the line's s= directory
    // The pattern must be non-empty here. A line's s= directory wins, and the names are joined
    // below it. Otherwise src_relpath is only where glob runs, and the names stay relative.
    if (pattern[0] != '/') {
        if (!tmpl.src.empty()) {
            dir = tmpl.src;
            joined = true;
        } else if (const auto& rel = ctx->config.text[KW_src_relpath]; rel && !rel->empty()) {
            dir = *rel;
        }
    }
    if (!dir.empty() && dir.size() + pattern.size() > GLOB_PATH_MAX) fp_parse_error(ctx, "glob path too long\n");
    if (!dir.empty()) fp_log(ctx, LOG_MSG_INFO, "cmd (cd %s; /bin/ls -d %s)", dir.c_str(), pattern.c_str());
    else fp_log(ctx, LOG_MSG_INFO, "cmd (/bin/ls -d %s)", pattern.c_str());

    // glob(3) works below the leading directories without wildcards.
    std::size_t wild = pattern.find_first_of("*?[");
    std::size_t slash = pattern.rfind('/', wild);
    std::string literal = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
    std::string rest = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    std::string prefix = dir.empty() ? literal : join_dir(dir, literal);
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    std::vector<std::string> names;
    int found = posix_glob(prefix, rest, &names);
    if (found < 0) {
        fp_log(ctx, LOG_MSG_SYSERR, "glob(%s): ", pattern.c_str());
        return;
    }
    if (found == 0) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: no match", pattern.c_str());
        return;
    }
    for (const std::string& match : names) {
        // Each match becomes a copy of the line's record. With joined set, the match "a.so" gives
        // the src "src/lib/x/a.so".
        std::string name = literal + match;
        frec rec = tmpl;
        rec.src = joined ? source_of(dir, name) : name;
        ctx->frecs.push_back(std::move(rec));
    }
}

// Puts the context's input and line number back, and ends the command (its
// output channel closed first, so that a writer still busy sees the end).
struct command_input {
    fp_ctx* ctx;
    ioch_ptr saved;
    int32_t saved_line;
    pid_t pid;
    bool running = true;

    // Resetting the input closes the command's channel before the wait. The running flag makes a
    // second call, such as the destructor's, skip the wait and answer 0.
    int finish() {
        ctx->input.reset();
        int status = running ? posix_wait_status(pid) : 0;
        running = false;
        ctx->input = std::move(saved);
        ctx->line_no = saved_line;
        return status;
    }
    ~command_input() {
        if (running) finish();
    }
};

}  // namespace

std::string defn_signature(const std::string& version) { return std::string(KEYW_SIGNATURE) + version; }

void defn_read_keywords(fp_ctx* ctx, bool reset) {
    if (reset) {
        keyw_defaults(&ctx->config);
        // Defaults come first so that the keywords below override them. The signature follows the
        // context's version.
        if (ctx->version) ctx->config.version = defn_signature(*ctx->version);
    }
    std::vector<defn_word> words;
    while (defn_read_words(ctx, words, DEFN_WORDS_PER_LINE) > 0) {
        if (section_end(words)) break;
        for (const defn_word& w : words) {
            if (w.equals < 0) fp_parse_error(ctx, "Expected '=' assignment.");
            std::string name = w.text.substr(0, std::size_t(w.equals));
            // The value is everything after the first '=', so it may hold more '=' characters.
            std::string value = w.text.substr(std::size_t(w.equals) + 1);
            keyw_set(&ctx->config, name.c_str(), value.c_str());
        }
    }
}

void defn_read_files(fp_ctx* ctx, int level, bool expand) {
    // Each command nested in a command's output adds a level. Past DEFN_CMD_LEVELS, reading stops
    // with a parse error.
    if (level > DEFN_CMD_LEVELS) fp_parse_error(ctx, "too many levels of cmd nesting");
    std::vector<defn_word> words;
    while (defn_read_words(ctx, words, DEFN_WORDS_PER_LINE) > 0) {
        if (section_end(words)) break;
        const defn_word& path = words[0];
        if (path.equals >= 0) fp_parse_error(ctx, "Unexpected '='.");
        frec rec;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const defn_word& w = words[i];
            if (w.equals < 0) fp_parse_error(ctx, "Expected '=' assignment.");
            std::string_view t = w.text;
            fopt_set(ctx, &rec, t.substr(0, std::size_t(w.equals)), t.substr(std::size_t(w.equals) + 1));
        }
        // With expand false, commands and patterns are kept as literal path words.
        if (expand && path.command) {
            defn_expand_cmd(ctx, rec, path.text, level, true);
        } else if (expand && path.pattern) {
            expand_pattern(ctx, rec, path.text);
        } else {
            rec.src = source_of(rec.src, path.text);
            ctx->frecs.push_back(std::move(rec));
        }
    }
}

void defn_expand_cmd(fp_ctx* ctx, const frec& tmpl, const std::string& command, int level, bool expand) {
    fp_log(ctx, LOG_MSG_INFO, "cmd (%s)", command.c_str());
    pid_t pid = -1;
    int fd = posix_start_reader(command.c_str(), &pid);
    if (fd < 0) {
        fp_log(ctx, LOG_MSG_ERROR, "popen(%s) failed.", command.c_str());
        return;
    }
    // The guard restores the input and waits for the child even if reading the output leaves this
    // function early.
    command_input in{ctx, std::move(ctx->input), ctx->line_no, pid};
    ioch* ch = ioch_fd_init(fd);
    // Without a channel the descriptor is closed here, and finish still waits for the child.
    if (!ch) ::close(fd);
    ctx->input.reset(ch);
    ctx->line_no = 0;  // the reader counts the first line as 1
    // Records from the command's output start at this index.
    const std::size_t first = ctx->frecs.size();
    if (ch) defn_read_files(ctx, level + 1, expand);
    int status = in.finish();
    if (!ch) {
        fp_log(ctx, LOG_MSG_ERROR, "popen(%s) failed.", command.c_str());
        return;
    }
    if (status != 0) {
        fp_log(ctx, LOG_MSG_ERROR, "pclose(%s) failed (0x%x).", command.c_str(), unsigned(status));
        return;
    }
    // These six fields of the command line's own options replace whatever the command's lines set.
    // Other fields, src included, keep their per-line values.
    for (std::size_t i = first; i < ctx->frecs.size(); ++i) {
        frec& r = ctx->frecs[i];
        r.dir_mode = tmpl.dir_mode;
        r.file_mode = tmpl.file_mode;
        r.file_uid = tmpl.file_uid;
        r.file_gid = tmpl.file_gid;
        r.mtime = tmpl.mtime;
        r.opt_bits = tmpl.opt_bits;
    }
}

void strlist_read_words(fp_ctx* ctx, std::vector<std::string>* list) {
    std::vector<defn_word> words;
    while (defn_read_words(ctx, words, DEFN_WORDS_PER_LINE) > 0) {
        if (section_end(words)) break;
        for (defn_word& w : words) list->push_back(std::move(w.text));
    }
}

void strlist_read_lines(fp_ctx* ctx, std::vector<std::string>* list) {
    std::string line;
    // Whole lines are kept, spaces included, up to LINE_LIST_MAX bytes, without the word reader's
    // splitting.
    while (defn_read_line(ctx, line, LINE_LIST_MAX) > 0) {
        if (line == "%") break;
        list->push_back(line);
    }
}

void defn_write(fp_ctx* ctx) {
    std::string text;
    if (prt_keywlist(&ctx->config, &text) < 0) fp_log(ctx, LOG_MSG_FATAL, "prt_keywlist: out of memory");
    pack_write(ctx, text.data(), text.size());
    auto put = [&](const std::string& line) {
        // An empty line is never written, so a record that formats to nothing leaves no line.
        if (line.empty()) return;
        std::string l = line + "\n";
        pack_write(ctx, l.data(), l.size());
    };
    // The sections go in the order keywords, files, nested names and prune patterns, with "%"
    // between them. The last section ends with the channel's end mark from the flush.
    put("%");
    for (const frec& rec : ctx->frecs) put(fopt_format(rec));
    put("%");
    for (const std::string& name : ctx->nested) put(fopt_quote(name.c_str()));
    put("%");
    for (const std::string& pattern : ctx->prune) put(fopt_quote(pattern.c_str()));
    pack_flush(ctx);
}
