// Writing the control directory: the first entries of the archive being
// built, and the sizes of the files it ships.
#include "package/pack/cntl_write.h"

#include "package/codec/cntl_names.h"
#include "package/codec/cpio.h"
#include "package/codec/fpblock.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/format/keyw.h"
#include "package/pack/pack.h"
#include "package/pack/place.h"
#include "package/posix/posix.h"

namespace {

// Appends k as a decimal suffix only when k is 1 or more: the first element of a list gets
// ".../name", the second ".../name1", and so on.
std::string entry_name(const fp_ctx* ctx, const std::string& control, int k) {
    std::string name = ctx->control_prefix + "/" + cntl_package_word(ctx) + "/" + control;
    if (k >= 1) name += std::to_string(k);
    return name;
}

}  // namespace

int cntl_write_dir(fp_ctx* ctx) {
    // The package name is checked before anything is written, so a bad name leaves the output
    // untouched.
    if (ctx->fpname && !fpblock_plain_name(*ctx->fpname)) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: illegal filename", ctx->fpname->c_str());
        return -1;
    }
    std::string text;
    if (prt_keywlist(&ctx->config, &text) < 0) {
        fp_log(ctx, LOG_MSG_ERROR, "prt_keywlist failed");
        return -1;
    }
    // The keyword text is the first entry; it has no file status (null header) and its size is the
    // text's length.
    if (cpio_write_header(ctx, entry_name(ctx, "cntl", 0).c_str(), nullptr, int64_t(text.size())) < 0) return -1;
    pack_write(ctx, text.data(), text.size());
    // A headers-only copy stops after the keyword entry; copy_callback copies the input's control
    // files unchanged instead.
    if (ctx->op_code == FPOP_COPY_HDRS) return 0;

    const auto& names = control_names();
    // Starts at index 2, so entries 0 and 1 of control_names are never shipped as files here.
    for (int i = 2; i < CNTL_NAMES; ++i) {
        const cntl_entry& e = names[std::size_t(i)];
        const auto& list = cntl_list_of(ctx, e);
        if (!cntl_flag_set(ctx, e) || !list || list->empty()) continue;
        std::vector<std::string> elements = cntl_split_list(*list);
        for (std::size_t k = 0; k < elements.size(); ++k) {
            const std::string& element = elements[k];
            if (element.empty()) continue;  // uses up its number all the same
            std::string path;
            // Unlike cntl_list_size, which skips a bad element, a path that is too long or fails
            // to stat ends the whole directory write with -1.
            if (!walk_join_relative(ctx, element, &path)) return -1;
            posix_status st;
            posix_place at;
            if (posix_stat(path, true, &st, &at) != 0) {
                fp_log(ctx, LOG_MSG_SYSERR, "stat: %s: ", element.c_str());
                return -1;
            }
            entry_header hdr = walk_entry_status(st);
            // always_body true keeps the control files' bodies even in a headers-only package; at
            // tells pack_entry where the status was read.
            pack_entry(ctx, path.c_str(), entry_name(ctx, e.name, int(k)).c_str(), &hdr, true, &at);
        }
    }
    return 0;
}

// A failing element is logged and skipped, so the sum covers only the files that could be stat'ed;
// relative elements are joined to rel_dir under the same WALK_PATH_MAX bound.
int64_t cntl_list_size(fp_ctx* ctx, const std::string& list) {
    int64_t sum = 0;
    for (const std::string& element : cntl_split_list(list)) {
        if (element.empty()) continue;
        std::string path = element;
        if (cntl_relative_to_dir(ctx, element)) {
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

// Walks the same index range with the same flag and list tests as cntl_write_dir; it adds to
// ctx->total without resetting it, and fp_run_op resets the total only for the size codes.
void cntl_files_size(fp_ctx* ctx) {
    const auto& names = control_names();
    for (int i = 2; i < CNTL_NAMES; ++i) {
        const cntl_entry& e = names[std::size_t(i)];
        const auto& list = cntl_list_of(ctx, e);
        if (cntl_flag_set(ctx, e) && list && !list->empty()) ctx->total += cntl_list_size(ctx, *list);
    }
}
