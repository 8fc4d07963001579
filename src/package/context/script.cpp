// The script table, the script runs and their clean-up.
#include "package/context/script.h"

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/context/hooks.h"
#include "package/context/replacements.h"
#include "platform/path.h"

void script_table_add(fp_ctx* ctx, int slot, std::string path, int32_t sequence, bool own) {
    if (slot < 0 || slot >= SCRIPT_SLOTS) return;
    if (!ctx->script_table) ctx->script_table = std::make_unique<script_table>();
    ctx->script_table->slots[std::size_t(slot)].push_back(script_node{std::move(path), sequence, own});
}

namespace {

const script_node* find_input_node(const fp_ctx* ctx, int input_slot, int32_t sequence) {
    if (!ctx->script_table || input_slot < 0 || input_slot >= SCRIPT_SLOTS) return nullptr;
    for (const script_node& node : ctx->script_table->slots[std::size_t(input_slot)]) {
        if (node.sequence < sequence) continue;
        return node.sequence == sequence ? &node : nullptr;
    }
    return nullptr;
}

// The input argument of a run: the engine's own file as the program finds
// it on this machine (the program runner maps only the program word), a
// package's text as written.
std::optional<std::string> input_argument(const script_node* node) {
    if (!node) return std::nullopt;
    if (node->own)
        if (auto native = plat::native_target(node->path)) return native;
    return node->path;
}

}  // namespace

const std::string* script_find_input(const fp_ctx* ctx, int input_slot, int32_t sequence) {
    const script_node* node = find_input_node(ctx, input_slot, sequence);
    return node ? &node->path : nullptr;
}

int script_run_slot(fp_ctx* ctx, int program_slot, int input_slot, const char* const* argv, int async, bool stop) {
    if (!ctx->script_table || program_slot < 0 || program_slot >= SCRIPT_SLOTS) return 0;
    // A copy: a script run never changes the table, but the nodes must not
    // move under a run should anything register meanwhile.
    const std::vector<script_node> programs = ctx->script_table->slots[std::size_t(program_slot)];
    for (const script_node& node : programs) {
        const auto input = input_argument(find_input_node(ctx, input_slot, node.sequence));
        int result = md_run_script(ctx, node.path.c_str(), input ? input->c_str() : nullptr, argv, async);
        if (result != 0 && stop) return result;
    }
    return 0;
}

std::optional<std::string> script_quote_word(const std::string& word, bool first) {
    const bool plain = !word.empty() && word.find_first_of(" \t\"") == std::string::npos;
    if (first) {
        if (word.find('"') != std::string::npos) return std::nullopt;
        return plain ? word : "\"" + word + "\"";
    }
    if (plain && word[0] != '@') return word;
    // Backslashes count only in front of a quote: 2n + 1 of them give n and
    // the quote itself, and 2n in front of the closing quote give n.
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') out.append(backslashes * 2 + 1, '\\');
        else out.append(backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

int md_run_script(fp_ctx* ctx, const char* program, const char* input, const char* const* argv, int async) {
    if (ctx->op_flags & FP_OPF_NO_ACTION) return 0;
    // A script sees every file written before it (its own among them).
    fp_flush_replacements(ctx);
    fp_log(ctx, LOG_MSG_INFO, "starting script: %s", program);
    // The runner pastes its pieces into one command line and splits it again:
    // each piece goes in quoted, so a path with blanks stays one word.
    auto prog = script_quote_word(program ? program : "", true);
    std::optional<std::string> in;
    if (input) in = script_quote_word(input, false);
    int result = prog ? fp_run_program(prog->c_str(), in ? in->c_str() : nullptr, argv, async) : -1;
    fp_log(ctx, LOG_MSG_INFO, "'%s' script complete: status=%x", program, unsigned(result));
    return result == 0 ? 0 : -1;
}

namespace {

int run_event(fp_ctx* ctx, int slot, const char* word, bool stop) {
    const char* argv[] = {"-", word, nullptr};
    return script_run_slot(ctx, slot, slot + 1, argv, 0, stop);
}

}  // namespace

int run_before(fp_ctx* ctx) {
    return run_event(ctx, SCRIPT_BEFORE, "before", ctx->config.value[KW_nt_before_skip_non_zero] > 0);
}
int run_after(fp_ctx* ctx) { return run_event(ctx, SCRIPT_AFTER, "after", true); }
int run_commit(fp_ctx* ctx) { return run_event(ctx, SCRIPT_COMMIT, "commit", true); }
int run_removal(fp_ctx* ctx) { return run_event(ctx, SCRIPT_REMOVAL, "removal", true); }
int run_after_removal(fp_ctx* ctx) { return run_event(ctx, SCRIPT_AFTER_REMOVAL, "after_removal", true); }

int run_on_error(fp_ctx* ctx) {
    if (ctx->op_code != FPOP_INSTALL && ctx->op_code != FPOP_UNINSTALL) return 0;
    if (!(ctx->op_flags & FP_OPF_RUN_SCRIPTS) || (ctx->op_flags & FP_OPF_NO_ACTION)) return 0;
    if (!(ctx->bits & FP_BIT_CNTL_READ) || !(ctx->bits & FP_BIT_SCRIPTS_COMPLETE)) {
        fp_log_append(ctx->log, LOG_MSG_INFO, "Unable to check for on_error script, configuration not yet valid.");
        return 0;
    }
    return run_event(ctx, SCRIPT_ON_ERROR, ctx->op_code == FPOP_INSTALL ? "on_error_install" : "on_error_uninstall",
                     true);
}

void script_table_free(fp_ctx* ctx) { ctx->script_table.reset(); }
