// The source walk: the driver of the source-side operations.
#include "package/pack/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "package/codec/cntl_names.h"
#include "package/codec/defn.h"
#include "package/codec/fopt.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/context/script.h"
#include "package/format/name_table.h"
#include "package/pack/pack.h"
#include "package/posix/posix.h"

namespace {

// Sub-operation names handed to the src_before script.
const char* const subop_names[] = {nullptr, "install", "fpblock", "uninstall", "preview", "list_bits", "size", nullptr};

// The directories being descended, to see a link lead back into one of them.
struct walker {
    // The context of the walk: its callback, keywords, prune list and depth.
    fp_ctx* ctx;
    // (device, inode) pairs of the directories being descended, used as a stack. descend pushes a
    // pair before listing children and pops it after, so the stack holds only the current chain.
    std::vector<std::pair<uint64_t, uint64_t>> open_dirs;

    // One path: its display text, its source text (below the relative source
    // directory) and where it lies (NULL: found by its source text).
    void visit(const std::string& path, const std::string& source, const posix_place* at, frec* rec);
    void descend(const std::string& dir, const std::string& source, const posix_place& at, const posix_status& st,
                 frec* rec);
};

// True when a prune entry equals the path's last component or glob-matches the whole path
// (glob_match returns 0 on a match). With the entry "CVS", the path "src/CVS" is pruned.
bool pruned(const fp_ctx* ctx, const std::string& path) {
    if (ctx->prune.empty()) return false;
    std::size_t slash = path.rfind('/');
    const char* last = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    for (const std::string& pattern : ctx->prune)
        if (pattern == last || glob_match(pattern.c_str(), path.c_str()) == 0) return true;
    return false;
}

// dir and a name below it, without doubling a '/' that dir already ends with.
std::string below(const std::string& dir, const std::string& name) {
    // A dir of "a/" gives "a/x", and a dir of "a" gives the same.
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// In order, a path is pruned, length-checked, statted, skipped when it is a link, reported to the
// callback, then descended when it is a directory and descending is asked for.
void walker::visit(const std::string& path, const std::string& source, const posix_place* at, frec* rec) {
    if (pruned(ctx, path)) return;
    if (path.size() > WALK_PATH_MAX) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: path too long: ", path.c_str());
        return;
    }
    // follow_links counts as on only when its value is above 0.
    const bool follow = ctx->config.value[KW_follow_links] > 0;
    posix_status st;
    posix_place found;  // where the source text, or a followed link, led
    int rc;
    // Without a place, the source text is resolved and found keeps the resulting place for the
    // callback and descent.
    if (!at) {
        rc = posix_stat(source, follow, &st, &found);
        at = &found;
    } else {
        rc = posix_stat_at(*at, &st);
        // A link is followed only while it stays inside the drive.
        if (rc == 0 && follow && S_ISLNK(st.mode)) {
            rc = posix_stat(source, true, &st, &found);
            at = &found;
        }
    }
    if (rc != 0) {
        fp_log(ctx, LOG_MSG_SYSERR, "stat: %s: ", path.c_str());
        return;
    }
    // A link that survives this point was not followed, because follow is off or resolution
    // failed.
    if (S_ISLNK(st.mode)) {
        fp_log(ctx, LOG_MSG_INFO, "skipping symbolic link: %s", path.c_str());
        return;
    }
    entry_header hdr = walk_entry_status(st);
    // Only entries newer than ctx->since reach the callback. An older directory is still
    // descended, so newer files below it are reported.
    if (st.mtime > ctx->since && ctx->callback) {
        fp_event ev;
        ev.header = &hdr;
        ev.name = path.c_str();
        ev.rec = rec;
        ev.place = at;
        ctx->callback(ctx, FP_EV_ENTRY, ev);
    }
    // A FREC_DESCEND record always descends. Otherwise the descend_dirs keyword decides, unless
    // the record carries FREC_NODESCEND.
    const bool descend = (rec->opt_bits & FREC_DESCEND) ||
                         (ctx->config.value[KW_descend_dirs] > 0 && !(rec->opt_bits & FREC_NODESCEND));
    if (S_ISDIR(st.mode) && descend) this->descend(path, source, *at, st, rec);
}

void walker::descend(const std::string& dir, const std::string& source, const posix_place& at,
                     const posix_status& st, frec* rec) {
    // ctx->depth counts the directory levels open below the listed path, with at most
    // WALK_DEPTH_MAX levels.
    if (ctx->depth >= WALK_DEPTH_MAX) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: directories nested too deep: ", dir.c_str());
        return;
    }
    const std::pair<uint64_t, uint64_t> id{st.device, st.inode};
    // The same device and inode already on the stack means a link led back into an ancestor.
    if (std::find(open_dirs.begin(), open_dirs.end(), id) != open_dirs.end()) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: directory loop: ", dir.c_str());
        return;
    }
    // The directory is opened relative to its place, so each child is found relative to fd.
    // UniqueFd keeps fd open until every child has been visited.
    plat::UniqueFd fd(posix_open_dir(at));
    std::vector<std::string> names;
    if (!fd || posix_list_dir(fd.get(), &names) != 0) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: opendir: ", dir.c_str());
        return;
    }
    // Pushed only after the listing succeeded, so that each early return leaves the stack and
    // depth as they were.
    open_dirs.push_back(id);
    ++ctx->depth;
    for (std::string& name : names) {
        std::string child = below(dir, name);
        if (child.size() > WALK_PATH_MAX) {
            fp_log(ctx, LOG_MSG_ERROR, "%s: path too long: ", child.c_str());
            continue;
        }
        std::string child_source = below(source, name);
        // The child's place is fd plus its name. The name can be moved out because the list is not
        // read again.
        const posix_place here{fd.get(), std::move(name), {}};
        visit(child, child_source, &here, rec);
    }
    --ctx->depth;
    open_dirs.pop_back();
}

// Sends an event that carries no entry.
void callback(fp_ctx* ctx, int event) {
    if (ctx->callback) ctx->callback(ctx, event, fp_event{});
}

}  // namespace

void walk_path(fp_ctx* ctx, const std::string& path, frec* rec) {
    std::string source;
    // When the join fails, nothing is walked. Each call starts with an empty directory stack.
    if (walk_join_relative(ctx, path, &source)) walker{ctx, {}}.visit(path, source, nullptr, rec);
}

int nested_package(fp_ctx*, const char*) { return -1; }

void fp_walk(fp_ctx* ctx) {
    // A fatal error frees the script table of the src_before script.
    ctx->on_error = nullptr;
    // Set before anything is read, so a fatal error from here on frees the script table.
    ctx->cleanup = script_table_free;
    // One operation, one definition: nothing of an earlier operation on this
    // context carries over.
    ctx->frecs.clear();
    ctx->nested.clear();
    ctx->prune.clear();
    ctx->prog_env.clear();
    ctx->rel_dir.clear();
    hmap_free(&ctx->link_table);
    ctx->depth = 0;
    // The byte count restarts only at archive index 0; other indexes keep adding to it.
    if (ctx->archive_index == 0) ctx->bytes_out = 0;

    // A negative signature is a parse error. A positive one is a full definition, read in this
    // order: keywords, files, nested names, prune names. Zero means a bare file list.
    int signature = defn_read_signature(ctx);
    if (signature < 0) fp_parse_error(ctx, "bad file signature");
    // Files are read without expansion only for FPOP_PARSE, which stops below once the input is
    // read.
    const bool expand = ctx->op_code != FPOP_PARSE;
    if (signature > 0) {
        defn_read_keywords(ctx, true);
        defn_read_files(ctx, 0, expand);
        strlist_read_words(ctx, &ctx->nested);
        strlist_read_words(ctx, &ctx->prune);
    } else {
        if (ctx->op_code != FPOP_FILELIST && ctx->op_code != FPOP_FILELIST_LONG)
            fp_log(ctx, LOG_MSG_INFO, "filelist only.  Using default fp config");
        defn_read_files(ctx, 0, expand);
    }
    fp_close_input(ctx);
    cntl_expand_prog_env(ctx);
    if (ctx->op_code == FPOP_PARSE) return;

    if (ctx->override) {
        ctx->input.reset(ioch_mem_init(ctx->override->data(), ctx->override->size()));
        // The override text is read as more keywords, with the line count started afresh for its
        // messages.
        ctx->line_no = 0;
        defn_read_keywords(ctx, false);
        fp_close_input(ctx);
    }

    if (const auto& rel = ctx->config.text[KW_src_relpath]; rel && !rel->empty()) {
        std::string dir = *rel;
        // "src" becomes "src/" so that joined paths need no separator.
        if (dir.back() != '/') dir.push_back('/');
        if (dir.size() > WALK_PATH_MAX) fp_log(ctx, LOG_MSG_FATAL, "%s: path too long: ", rel->c_str());
        ctx->rel_dir = std::move(dir);
    }

    ctx->script_table = std::make_unique<script_table>();
    const auto& cfg = ctx->config;
    // src_before runs only when its program path is set and scripts are enabled, and never for
    // subop 3, whose word is "uninstall".
    if (cfg.text[KW_src_before_prog_path] && (ctx->op_flags & FP_OPF_RUN_SCRIPTS) && ctx->subop != 3) {
        // The source machine's own preparation step: its scripts are local.
        cntl_register_list(ctx, cfg.text[KW_src_before_prog_path], false, SCRIPT_BEFORE);
        cntl_register_list(ctx, cfg.text[KW_src_before_input_path], false, SCRIPT_BEFORE + 1);
        // Subop 1 gives the argv "-", "before", "install". A subop outside 0 to 7 ends argv after
        // "before".
        const char* word = ctx->subop >= 0 && ctx->subop < 8 ? subop_names[ctx->subop] : nullptr;
        const char* argv[] = {"-", "before", word, nullptr};
        if (script_run_slot(ctx, SCRIPT_BEFORE, SCRIPT_BEFORE + 1, argv, cfg.value[KW_src_before_as_uid],
                            cfg.value[KW_src_before_skip_non_zero] > 0) != 0)
            fp_log(ctx, LOG_MSG_FATAL, "src_before: failure");
    }

    // The callback sees BEGIN, then CONTROL, then one ENTRY per walked file, then END. Nested
    // packages are handled before CONTROL when nested_first is above 0, otherwise after END.
    callback(ctx, FP_EV_BEGIN);
    if (!ctx->nested.empty() && cfg.value[KW_nested_first] > 0)
        for (const std::string& name : ctx->nested) nested_package(ctx, name.c_str());
    callback(ctx, FP_EV_CONTROL);
    if (ctx->op_flags & FP_OPF_RUN_SCRIPTS) {
        for (frec& rec : ctx->frecs) {
            // Each file record starts at depth 0.
            ctx->depth = 0;
            walk_path(ctx, rec.src, &rec);
        }
    }
    callback(ctx, FP_EV_END);
    if (!ctx->nested.empty() && !(cfg.value[KW_nested_first] > 0))
        for (const std::string& name : ctx->nested) nested_package(ctx, name.c_str());
    // The archive is flushed only at archive index 0.
    if (ctx->archive_index == 0) pack_flush(ctx);
    // Freed here as well as by cleanup after a fatal error.
    script_table_free(ctx);
}
