// The script table's clean-up and the deletion of a file that may be
// read-only. The table is filled by the control-directory reader.
#include "package/script.h"

#include <cerrno>

#include "package/fp_ctx.h"
#include "package/posix.h"
#include "platform/file.h"

int md_unlink(const char* path) {
    if (!path) return -1;
    plat::set_writable(path, true);  // NT refuses to delete a read-only file
    if (plat::remove_file(path) < 0) {
        errno = posix_errno(errno);
        return -1;
    }
    return 0;
}

void script_delete_temps(fp_ctx* ctx) {
    for (const std::string& path : ctx->temp_scripts) md_unlink(path.c_str());
    ctx->temp_scripts.clear();
}

void script_table_free(fp_ctx* ctx) { ctx->script_table.reset(); }
