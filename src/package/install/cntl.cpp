// Reading the control directory: the keywords, prog_env and the nt scripts
// of an archive, written to files and registered.
#include "package/install/cntl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "package/codec/defn.h"
#include "package/codec/fopt.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/context/script.h"
#include "package/install/machdep.h"
#include "package/posix/posix.h"
#include "platform/file.h"
#include "package/install/cleanup.h"
#include "package/install/sweep.h"
#include "package/install/unpack_install.h"
#include "package/install/unpack_read.h"
#include "package/install/unpack_dirs.h"

namespace {

// Control entries carry their bodies even in a headers-only package, so
// they are read past whatever the operation's flags say of bodies.
void skip_control_body(fp_ctx* ctx, const entry_header* hdr) {
    for (int64_t left = hdr->size; left > 0;) {
        std::size_t n = std::size_t(std::min<int64_t>(left, ctx->work_size));
        if (unpack_read_exact(ctx, ctx->work_buf.data(), n) != n) return;
        left -= int64_t(n);
    }
}

// Copies an entry's body into a new private script file. 0 or -1 (logged).
int write_temp_script(fp_ctx* ctx, const std::string& path, int64_t size) {
    int fd = posix_create_private_file(path.c_str());
    if (fd < 0) return -1;
    ctx->temp_scripts.push_back(path);  // deleted at the end of the archive, whatever happens
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } c{fd};
    while (size > 0) {
        std::size_t n = std::size_t(std::min<int64_t>(size, ctx->work_size));
        if (unpack_read_exact(ctx, ctx->work_buf.data(), n) != n) {
            fp_log(ctx, LOG_MSG_ERROR, "%s: short body", path.c_str());
            return -1;
        }
        if (posix_write(fd, ctx->work_buf.data(), n) < 0) {
            fp_log(ctx, LOG_MSG_SYSERR, "write: %s: ", path.c_str());
            return -1;
        }
        size -= int64_t(n);
    }
    return 0;
}

std::optional<std::string> temp_script_dir(fp_ctx* ctx) {
    if (ctx->temp_script_dir.empty()) {
        auto dir = fp_private_dir("fps");
        if (!dir) return std::nullopt;
        ctx->temp_script_dir = *dir;
    }
    return ctx->temp_script_dir;
}

// The permanent file of a script entry (keyword install_progs): its entry
// name, under the context's package name when the package had none.
std::optional<std::string> permanent_path(fp_ctx* ctx, const std::string& name) {
    std::string path = name;
    std::size_t last = name.rfind('/');
    std::size_t start = ctx->control_prefix.size() + 1;
    if (ctx->fpname && last != std::string::npos && last >= start && name.compare(start, last - start, "-") == 0)
        path = std::string(FP_CONTROL_PREFIX) + "/" + *ctx->fpname + "/" + name.substr(last + 1);
    if (!(ctx->op_flags & FP_OPF_NO_PREFIX) && md_platform_path(ctx, path) < 0) return std::nullopt;
    if (path.size() > CNTL_PATH_MAX) return std::nullopt;
    return path;
}

}  // namespace

// ---- names --------------------------------------------------------------------------

int cntl_classify(const fp_ctx* ctx, std::string_view name, int32_t* n) {
    *n = 0;
    const std::string& prefix = ctx->control_prefix;
    if (name.substr(0, prefix.size()) != prefix) return 0;
    std::string_view rest = name.substr(prefix.size());
    if (rest.empty() || rest[0] != '/') return -1;
    rest.remove_prefix(1);
    std::size_t last = rest.rfind('/');
    if (last == std::string_view::npos) return -1;
    // Every component must name something plain: the name may become a
    // path on this machine.
    for (std::string_view r = rest;;) {
        std::size_t slash = r.find('/');
        std::string_view comp = r.substr(0, slash);
        if (comp.empty() || comp == ".." || comp.find('\\') != std::string_view::npos) return -1;
        if (slash == std::string_view::npos) break;
        r.remove_prefix(slash + 1);
    }
    std::string_view word = rest.substr(last + 1);
    std::size_t digits = 0;
    while (digits < word.size() && word[word.size() - 1 - digits] >= '0' && word[word.size() - 1 - digits] <= '9')
        ++digits;
    if (digits > 0) {
        if (digits > 6) return -1;  // no comma list is that long
        int32_t v = 0;
        for (char c : word.substr(word.size() - digits)) v = v * 10 + (c - '0');
        *n = v;
        word.remove_suffix(digits);
    }
    const auto& names = control_names();
    for (int i = 1; i < CNTL_NAMES; ++i)
        if (names[std::size_t(i)].name == word) return i;
    *n = 0;
    return -1;
}

std::string cntl_file_ext(std::string_view path) {
    std::size_t slash = path.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string_view ext = last.substr(dot + 1);
    return ext.size() <= 3 ? std::string(ext) : std::string();
}

std::string cntl_pick_program(fp_ctx* ctx, const std::string& path, const std::optional<std::string>& list,
                              int32_t n) {
    std::vector<std::string> elements = cntl_split_list(list ? *list : std::string());
    if (list && list->empty()) elements.clear();
    if (n < 0 || std::size_t(n) >= elements.size())
        fp_log(ctx, LOG_MSG_FATAL, "couldn't find script %d in %s", int(n), list ? list->c_str() : "");
    std::string ext = cntl_file_ext(elements[std::size_t(n)]);
    if (ext.empty()) return path;
    // Only the last component's extension is replaced: a '.' in a folder
    // name stays where it is.
    std::size_t slash = path.find_last_of("/\\");
    std::size_t dot = path.rfind('.');
    std::string out = path;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) out.resize(dot);
    return out + "." + ext;
}

// ---- registration ------------------------------------------------------------------

void cntl_register_local(fp_ctx* ctx) {
    static const int order[] = {0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11};
    const auto& names = control_names();
    for (int slot : order) {
        for (int i = CNTL_NT_FIRST; i <= CNTL_NT_LAST; ++i) {
            const cntl_entry& e = names[std::size_t(i)];
            if (e.slot == slot) cntl_register_list(ctx, cntl_list_of(ctx, e), cntl_flag_set(ctx, e), slot);
        }
    }
}

// ---- reading ------------------------------------------------------------------------

int cntl_read_dir(fp_ctx* ctx, entry_header* hdr, std::string* name) {
    // The scripts this reader writes and registers are the unpacker's to run
    // and remove on the fatal path.
    ctx->on_error = run_on_error;
    ctx->cleanup = unpack_cleanup;
    ctx->sweep = md_rm_extraneous;
    if (unpack_read_header(ctx, hdr, name) < 0) return -1;
    int32_t n = 0;
    int index = cntl_classify(ctx, *name, &n);
    if (index < 0) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: illegal filename", name->c_str());
        return -1;
    }
    if (index != CNTL_KEYWORDS || n != 0) fp_log(ctx, LOG_MSG_FATAL, "no control files found.");
    // Without its keywords a package cannot be installed as its maker meant:
    // an empty or oversized keyword entry is an error, not an empty package.
    if (hdr->size <= 0 || hdr->size > CNTL_KEYWORDS_MAX) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: bad keyword entry (%lld bytes)", name->c_str(),
               static_cast<long long>(hdr->size));
        return -1;
    }
    std::string body(std::size_t(hdr->size), '\0');
    if (unpack_read_exact(ctx, body.data(), body.size()) != body.size()) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: short body", name->c_str());
        return -1;
    }
    {
        cntl_memory_input in(ctx, body.data(), body.size());
        defn_read_keywords(ctx, true);
    }
    if (ctx->override) {
        const bool hdrs = (uint32_t(ctx->config.value[KW_modifiers]) & FP_OPF_HDRS) != 0;
        std::string text = *ctx->override;
        cntl_memory_input in(ctx, text.data(), text.size());
        defn_read_keywords(ctx, false);
        if (hdrs) ctx->op_flags |= FP_OPF_HDRS;
    }
    ctx->bits |= FP_BIT_CNTL_READ;

    if (ctx->op_code == FPOP_COPY_HDRS) return unpack_read_header(ctx, hdr, name) < 0 ? -1 : 0;
    cntl_expand_prog_env(ctx);
    if (ctx->op_code == FPOP_CNTL_ONLY) fp_abandon_op(2);

    ctx->script_table = std::make_unique<script_table>();
    entry_header script;
    script.mode = 0x8000;
    script.mtime = -1;
    const auto& names = control_names();
    for (;;) {
        if ((ctx->op_flags & FP_OPF_CONTROL_EVENTS) && ctx->callback) {
            fp_event ev;
            ev.header = hdr;
            ev.name = name->c_str();
            ctx->callback(ctx, FP_EV_CONTROL, ev);
        }
        if (unpack_read_header(ctx, hdr, name) < 0) return -1;
        index = cntl_classify(ctx, *name, &n);
        if (index == 0) {
            if (!(ctx->op_flags & FP_OPF_NO_ACTION)) {
                cntl_register_local(ctx);
                ctx->bits |= FP_BIT_SCRIPTS_COMPLETE;
            }
            return 0;
        }
        if (ctx->op_flags & FP_OPF_NO_ACTION) {
            skip_control_body(ctx, hdr);
            continue;
        }
        if (index < 0) fp_log(ctx, LOG_MSG_ERROR, "%s: illegal filename", name->c_str());
        if (index < CNTL_NT_FIRST || index > CNTL_NT_LAST) {
            // Another platform's script, or no script at all: nothing is
            // written or registered for it.
            skip_control_body(ctx, hdr);
            continue;
        }
        const cntl_entry& e = names[std::size_t(index)];
        const std::size_t last = name->rfind('/');
        const std::string control = name->substr(last + 1);
        std::string path;
        // An uninstall puts nothing of the package back on the disk: its
        // scripts run from temporary files.
        bool temporary = !(ctx->config.value[KW_install_progs] > 0) || ctx->op_code == FPOP_UNINSTALL;
        if (temporary) {
            auto dir = temp_script_dir(ctx);
            if (dir) path = *dir + "\\" + control;
        } else {
            auto p = permanent_path(ctx, *name);
            if (!p) {
                fp_log(ctx, LOG_MSG_ERROR, "%s: path too long", name->c_str());
                return -1;
            }
            path = *p;
        }
        if (e.input) ctx->config.text[std::size_t(e.list_keyword)].reset();  // only the shipped input counts
        else if (!path.empty()) path = cntl_pick_program(ctx, path, cntl_list_of(ctx, e), n);
        script.size = hdr->size;
        if (temporary) {
            if (path.empty() || write_temp_script(ctx, path, hdr->size) < 0) {
                if (ctx->temp_scripts.empty() || ctx->temp_scripts.back() != path)
                    fp_log(ctx, LOG_MSG_ERROR, "can't make tempname: %s", control.c_str());
                return -1;
            }
            script_table_add(ctx, e.slot, path, n, true);
            fp_log(ctx, LOG_MSG_INFO, "temp script: %s: %s", control.c_str(), path.c_str());
        } else {
            script_table_add(ctx, e.slot, path, n, true);
            if (unpack_create_dirs(ctx, path, 1) < 0) return -1;
            fp_event ev;
            ev.header = &script;
            ev.name = path.c_str();
            unpack_install(ctx, FP_EV_ENTRY, ev);
        }
    }
}
