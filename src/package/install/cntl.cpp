// Writing and reading the control directory.
#include "package/install/cntl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "package/codec/defn.h"
#include "package/codec/fopt.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/context/script.h"
#include "package/codec/fpblock.h"
#include "package/install/machdep.h"
#include "package/pack/pack.h"
#include "package/posix/posix.h"
#include "platform/file.h"
#include "package/install/unpack.h"
#include "package/install/unpack_dirs.h"
#include "package/pack/walk.h"

namespace {

constexpr int WORDS_PROG_ENV = 100;

std::array<cntl_entry, CNTL_NAMES> make_names() {
    static const char* const platforms[] = {"unix", "nw", "dos", "win", "nt", "os2", "win95"};
    static const int firsts[] = {2, 14, 26, 38, 50, 62, 75};
    static const char* const events[] = {"before", "after", "commit", "removal", "after_removal", "on_error"};
    // The script slots number the events differently from the names' order.
    static const int event_numbers[] = {0, 1, 3, 2, 4, 5};
    std::array<cntl_entry, CNTL_NAMES> t{};
    t[CNTL_KEYWORDS].name = "cntl";
    for (int p = 0; p < 7; ++p) {
        for (int e = 0; e < 6; ++e) {
            for (int in = 0; in < 2; ++in) {
                cntl_entry& c = t[std::size_t(firsts[p] + 2 * e + in)];
                std::string base = std::string(platforms[p]) + "_" + events[e];
                c.name = base + (in ? "_in" : "");
                c.input = in != 0;
                c.list_keyword = keyw_lookup(base + (in ? "_input_path" : "_prog_path"));
                c.flag_keyword = keyw_lookup(base + (in ? "_input_from_src" : "_prog_from_src"));
                if (firsts[p] == CNTL_NT_FIRST) c.slot = 2 * event_numbers[e] + in;
            }
        }
    }
    cntl_entry& login = t[CNTL_NW_LOGIN];
    login.name = "nw_login";
    login.list_keyword = keyw_lookup("nw_login_prog_path");
    login.flag_keyword = keyw_lookup("nw_login_get_from_src");
    return t;
}

bool flag_set(const fp_ctx* ctx, const cntl_entry& e) {
    return e.flag_keyword >= 0 && ctx->config.value[std::size_t(e.flag_keyword)] > 0;
}

const std::optional<std::string>& list_of(const fp_ctx* ctx, const cntl_entry& e) {
    static const std::optional<std::string> none;
    return e.list_keyword >= 0 ? ctx->config.text[std::size_t(e.list_keyword)] : none;
}

std::string package_word(const fp_ctx* ctx) { return ctx->fpname ? *ctx->fpname : std::string("-"); }

std::string entry_name(const fp_ctx* ctx, const std::string& control, int k) {
    std::string name = ctx->control_prefix + "/" + package_word(ctx) + "/" + control;
    if (k >= 1) name += std::to_string(k);
    return name;
}

bool relative_to_dir(const fp_ctx* ctx, std::string_view element) {
    return !ctx->rel_dir.empty() && !element.empty() && element[0] != '/';
}

// Reads a keyword text with the word reader from memory in place of the
// input; the input and line number come back also when it fails.
struct memory_input {
    fp_ctx* ctx;
    ioch_ptr saved;
    int32_t saved_line;
    memory_input(fp_ctx* c, const void* data, std::size_t n)
        : ctx(c), saved(std::move(c->input)), saved_line(c->line_no) {
        ctx->input.reset(ioch_mem_init(data, n));
        if (!ctx->input) fp_log(ctx, LOG_MSG_FATAL, "out of memory.");
        ctx->line_no = 0;
    }
    ~memory_input() {
        ctx->input = std::move(saved);
        ctx->line_no = saved_line;
    }
};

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
    if (path.size() > WALK_PATH_MAX) return std::nullopt;
    return path;
}

}  // namespace

const std::array<cntl_entry, CNTL_NAMES>& control_names() {
    static const std::array<cntl_entry, CNTL_NAMES> table = make_names();
    return table;
}

std::vector<std::string> cntl_split_list(std::string_view list) {
    std::vector<std::string> out;
    for (;;) {
        std::size_t comma = list.find(',');
        out.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// ---- writing ------------------------------------------------------------------------

int cntl_write_dir(fp_ctx* ctx) {
    if (ctx->fpname && !fpblock_plain_name(*ctx->fpname)) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: illegal filename", ctx->fpname->c_str());
        return -1;
    }
    std::string text;
    if (prt_keywlist(&ctx->config, &text) < 0) {
        fp_log(ctx, LOG_MSG_ERROR, "prt_keywlist failed");
        return -1;
    }
    if (cpio_write_header(ctx, entry_name(ctx, "cntl", 0).c_str(), nullptr, int64_t(text.size())) < 0) return -1;
    pack_write(ctx, text.data(), text.size());
    if (ctx->op_code == FPOP_COPY_HDRS) return 0;

    const auto& names = control_names();
    for (int i = 2; i < CNTL_NAMES; ++i) {
        const cntl_entry& e = names[std::size_t(i)];
        const auto& list = list_of(ctx, e);
        if (!flag_set(ctx, e) || !list || list->empty()) continue;
        std::vector<std::string> elements = cntl_split_list(*list);
        for (std::size_t k = 0; k < elements.size(); ++k) {
            const std::string& element = elements[k];
            if (element.empty()) continue;  // uses up its number all the same
            std::string path;
            if (!walk_join_relative(ctx, element, &path)) return -1;
            posix_status st;
            posix_place at;
            if (posix_stat(path, true, &st, &at) != 0) {
                fp_log(ctx, LOG_MSG_SYSERR, "stat: %s: ", element.c_str());
                return -1;
            }
            entry_header hdr = walk_entry_status(st);
            pack_entry(ctx, path.c_str(), entry_name(ctx, e.name, int(k)).c_str(), &hdr, true, &at);
        }
    }
    return 0;
}

int64_t cntl_list_size(fp_ctx* ctx, const std::string& list) {
    int64_t sum = 0;
    for (const std::string& element : cntl_split_list(list)) {
        if (element.empty()) continue;
        std::string path = element;
        if (relative_to_dir(ctx, element)) {
            if (ctx->rel_dir.size() + element.size() > WALK_PATH_MAX) {
                fp_log(ctx, LOG_MSG_ERROR, "%s: filename and relative path longer than MAXPATHLEN", element.c_str());
                continue;
            }
            path = ctx->rel_dir + element;
        }
        posix_status st;
        if (posix_stat(path, true, &st) != 0) {
            fp_log(ctx, LOG_MSG_SYSERR, "stat: %s: ", element.c_str());
            continue;
        }
        sum += st.size;
    }
    return sum;
}

void cntl_files_size(fp_ctx* ctx) {
    const auto& names = control_names();
    for (int i = 2; i < CNTL_NAMES; ++i) {
        const cntl_entry& e = names[std::size_t(i)];
        const auto& list = list_of(ctx, e);
        if (flag_set(ctx, e) && list && !list->empty()) ctx->total += cntl_list_size(ctx, *list);
    }
}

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

// ---- registration and prog_env ------------------------------------------------------

void cntl_register_list(fp_ctx* ctx, const std::optional<std::string>& list, bool from_src, int slot) {
    if (from_src || !list || list->empty()) return;
    std::vector<std::string> elements = cntl_split_list(*list);
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const std::string& element = elements[k];
        if (element.empty()) continue;
        std::string path = element;
        if (relative_to_dir(ctx, element)) {
            path = ctx->rel_dir + element;
            if (path.size() > WALK_PATH_MAX) {
                fp_log(ctx, LOG_MSG_ERROR, "%s: path too long", element.c_str());
                continue;
            }
        }
        script_table_add(ctx, slot, std::move(path), int32_t(k));
    }
}

void cntl_register_local(fp_ctx* ctx) {
    static const int order[] = {0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11};
    const auto& names = control_names();
    for (int slot : order) {
        for (int i = CNTL_NT_FIRST; i <= CNTL_NT_LAST; ++i) {
            const cntl_entry& e = names[std::size_t(i)];
            if (e.slot == slot) cntl_register_list(ctx, list_of(ctx, e), flag_set(ctx, e), slot);
        }
    }
}

void cntl_expand_prog_env(fp_ctx* ctx) {
    const auto& text = ctx->config.text[KW_prog_env];
    if (!text || text->empty() || ctx->op_code == FPOP_PARSE) return;
    std::vector<defn_word> words;
    {
        std::string copy = *text;
        memory_input in(ctx, copy.data(), copy.size());
        defn_read_words(ctx, words, WORDS_PROG_ENV);
    }
    std::vector<std::string> env;
    for (const defn_word& w : words) {
        if (w.equals < 0) fp_parse_error(ctx, "Expected '=' assignment.");
        std::string name = w.text.substr(0, std::size_t(w.equals));
        std::string value = w.text.substr(std::size_t(w.equals) + 1);
        if (value.compare(0, 2, "$$") == 0) {
            value.erase(0, 1);
        } else if (!value.empty() && value[0] == '$') {
            std::string key = value.substr(1);
            if (key == "fpname") {
                value = package_word(ctx);
            } else {
                auto v = keyw_get(&ctx->config, key.c_str());
                if (!v) fp_parse_error(ctx, "Cannot expand keyword: \"%s\"", value.c_str());
                value = *v;
            }
        }
        env.push_back(name + "=" + value);
    }
    ctx->prog_env = std::move(env);
}

// ---- reading ------------------------------------------------------------------------

int cntl_read_dir(fp_ctx* ctx, entry_header* hdr, std::string* name) {
    // The scripts this reader writes and registers are the unpacker's to run
    // and remove on the fatal path.
    ctx->on_error = run_on_error;
    ctx->cleanup = unpack_cleanup;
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
        memory_input in(ctx, body.data(), body.size());
        defn_read_keywords(ctx, true);
    }
    if (ctx->override) {
        const bool hdrs = (uint32_t(ctx->config.value[KW_modifiers]) & FP_OPF_HDRS) != 0;
        std::string text = *ctx->override;
        memory_input in(ctx, text.data(), text.size());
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
        else if (!path.empty()) path = cntl_pick_program(ctx, path, list_of(ctx, e), n);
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

void script_delete_temps(fp_ctx* ctx) {
    for (const std::string& path : ctx->temp_scripts) md_unlink(path.c_str());  // also when made read-only
    ctx->temp_scripts.clear();
    if (!ctx->temp_script_dir.empty()) {
        plat::remove_dir(ctx->temp_script_dir);
        ctx->temp_script_dir.clear();
    }
}
