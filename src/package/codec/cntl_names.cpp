// The control directory's names and lists, which its writer (the archive
// side) and its reader (the unpacker) share: the table of the 87 control
// entries, comma lists, the local scripts' registration and prog_env.
#include "package/codec/cntl_names.h"

#include "package/channel/ioch.h"
#include "package/codec/fopt.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/context/script.h"

namespace {

// This is the word limit handed to the word reader when prog_env is split into assignments.
constexpr int WORDS_PROG_ENV = 100;

// Each platform owns twelve consecutive indexes, one pair per event, with the plain entry before
// its "_in" entry. Index 0 stays unnamed, 1 is "cntl" and 74 is nw_login, and win95's run of 75 to
// 86 ends the 87 entries.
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
                // Example: nt (first 50) with event commit (e = 2) and the plain entry gives index
                // 54 and the name "nt_commit". Its keywords are "nt_commit_prog_path" and
                // "nt_commit_prog_from_src", and its slot is 2 * 3 = 6.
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
    // This flag keyword does not follow the "_prog_from_src" pattern of the other entries.
    login.flag_keyword = keyw_lookup("nw_login_get_from_src");
    return t;
}

}  // namespace

bool cntl_flag_set(const fp_ctx* ctx, const cntl_entry& e) {
    // An entry without a flag keyword never counts as set. Otherwise the keyword's value must be
    // positive.
    return e.flag_keyword >= 0 && ctx->config.value[std::size_t(e.flag_keyword)] > 0;
}

const std::optional<std::string>& cntl_list_of(const fp_ctx* ctx, const cntl_entry& e) {
    // A static empty value lets an entry without a list keyword still return a reference that
    // outlives the call.
    static const std::optional<std::string> none;
    return e.list_keyword >= 0 ? ctx->config.text[std::size_t(e.list_keyword)] : none;
}

std::string cntl_package_word(const fp_ctx* ctx) { return ctx->fpname ? *ctx->fpname : std::string("-"); }

bool cntl_relative_to_dir(const fp_ctx* ctx, std::string_view element) {
    return !ctx->rel_dir.empty() && !element.empty() && element[0] != '/';
}

cntl_memory_input::cntl_memory_input(fp_ctx* c, const void* data, std::size_t n)
    : ctx(c), saved(std::move(c->input)), saved_line(c->line_no) {
    ctx->input.reset(ioch_mem_init(data, n));
    if (!ctx->input) fp_log(ctx, LOG_MSG_FATAL, "out of memory.");
    ctx->line_no = 0;
}

cntl_memory_input::~cntl_memory_input() {
    ctx->input = std::move(saved);
    ctx->line_no = saved_line;
}

const std::array<cntl_entry, CNTL_NAMES>& control_names() {
    static const std::array<cntl_entry, CNTL_NAMES> table = make_names();
    return table;
}

std::vector<std::string> cntl_split_list(std::string_view list) {
    std::vector<std::string> out;
    for (;;) {
        // "a,,b" gives "a", "" and "b". An empty list gives one empty element, and a trailing
        // comma gives a trailing empty element.
        std::size_t comma = list.find(',');
        out.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// ---- registration and prog_env ------------------------------------------------------

void cntl_register_list(fp_ctx* ctx, const std::optional<std::string>& list, bool from_src, int slot) {
    // Nothing is registered when the scripts travel in the package, or when the list is absent or
    // empty.
    if (from_src || !list || list->empty()) return;
    std::vector<std::string> elements = cntl_split_list(*list);
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const std::string& element = elements[k];
        // Empty elements are skipped but keep their position, so k stays the element's place in
        // the written list.
        if (element.empty()) continue;
        std::string path = element;
        if (cntl_relative_to_dir(ctx, element)) {
            path = ctx->rel_dir + element;
            // Only a path joined to the source directory is checked against CNTL_PATH_MAX. rel_dir
            // is joined without an added '/'.
            if (path.size() > CNTL_PATH_MAX) {
                fp_log(ctx, LOG_MSG_ERROR, "%s: path too long", element.c_str());
                continue;
            }
        }
        script_table_add(ctx, slot, std::move(path), int32_t(k));
    }
}

void cntl_expand_prog_env(fp_ctx* ctx) {
    const auto& text = ctx->config.text[KW_prog_env];
    // A parse-only operation expands nothing and leaves prog_env as it was.
    if (!text || text->empty() || ctx->op_code == FPOP_PARSE) return;
    std::vector<defn_word> words;
    {
        std::string copy = *text;
        // The words are read inside this scope, so the real input and line number are back before
        // the words are checked.
        cntl_memory_input in(ctx, copy.data(), copy.size());
        defn_read_words(ctx, words, WORDS_PROG_ENV);
    }
    std::vector<std::string> env;
    for (const defn_word& w : words) {
        if (w.equals < 0) fp_parse_error(ctx, "Expected '=' assignment.");
        std::string name = w.text.substr(0, std::size_t(w.equals));
        std::string value = w.text.substr(std::size_t(w.equals) + 1);
        // "HOME=$$HOME" gives "HOME=$HOME", and "P=$fpname" gives the package name or "-".
        // "D=$other" gives keyword other's value or a parse error.
        if (value.compare(0, 2, "$$") == 0) {
            value.erase(0, 1);
        } else if (!value.empty() && value[0] == '$') {
            std::string key = value.substr(1);
            if (key == "fpname") {
                value = cntl_package_word(ctx);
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
