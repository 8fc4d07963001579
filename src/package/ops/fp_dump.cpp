// Storing a package stream unchanged in a file, with the agent's keyword
// override text in a side file next to it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "package/context/fp_ctx.h"
#include "package/ops/fp_dump.h"
#include "package/context/fp_log.h"
#include "package/posix/posix.h"
#include "package/install/unpack_dirs.h"
#include "platform/file.h"
#include "platform/file_replace.h"

// Errors logged inside the protected body set result; a nonzero return from fp_protect (the body
// abandoned, as after a fatal log) gives -1 as well.
int fp_dump(fp_ctx* ctx, const char* path, const char* side_text) {
    int result = 0;
    int abandoned = fp_protect(ctx, [&] {
        // The setting stays in the context's configuration after this call; nothing here restores
        // it.
        ctx->config.value[KW_create_dirs] = 1;
        std::string dest = path ? path : "";
        // The side file's name replaces the last three characters.
        if (dest.size() < 3 || dest.size() > 255) {
            fp_log(ctx, LOG_MSG_ERROR, "%s: invalid destination path", dest.c_str());
            result = -1;
            return;
        }
        std::string copy = dest;
        // Backslashes become slashes only in the copy handed to unpack_create_dirs, from index 1
        // on; dest, which is opened below, keeps them.
        for (std::size_t i = 1; i < copy.size(); ++i)
            if (copy[i] == '\\') copy[i] = '/';
        if (unpack_create_dirs(ctx, copy, 0) < 0) {
            fp_log(ctx, LOG_MSG_SYSERR, "create failed: %s: ", dest.c_str());
            result = -1;
            return;
        }

        // Both files replace what was there only once they are complete.
        auto failed = [&](const char* format, const std::string& name) {
            // errno is set before the SYSERR message so that the logged reason is an I/O error
            // rather than whatever errno held.
            errno = posix_errno(EIO);
            fp_log(ctx, LOG_MSG_SYSERR, format, name.c_str());
            result = -1;
        };
        std::unique_ptr<plat::FileUpdate> side;
        std::string side_name;
        if (side_text) {
            side_name = dest.substr(0, dest.size() - 3) + "ovr";
            side = plat::FileUpdate::replace(side_name, plat::UPDATE_NOFOLLOW);
            // failed returns void, so "return failed(...)" logs, sets result and leaves the lambda
            // in one step.
            if (!side) return failed("open: %s: ", side_name);
            if (side->write(side_text, std::strlen(side_text)) < 0) return failed("write: %s: ", side_name);
        }

        auto out = plat::FileUpdate::replace(dest, plat::UPDATE_NOFOLLOW);
        if (!out) return failed("open: %s: ", dest);
        std::string record;
        for (;;) {
            // With no input stream n is -1 and is handled like a failed read; 0 marks the end of
            // the stream.
            long n = ctx->input ? ioch_read_record(ctx->input.get(), &record, 0) : -1;
            if (n < 0) {
                fp_log(ctx, LOG_MSG_ERROR, "%s: recv failed", dest.c_str());
                result = -1;
                return;
            }
            if (n == 0) break;
            if (out->write(record.data(), record.size()) < 0) return failed("write: %s: ", dest);
        }
        // The side file is committed first, so it can already be in place when the package file's
        // commit fails.
        if (side && side->commit() < 0) return failed("open: %s: ", side_name);
        if (out->commit() < 0) return failed("open: %s: ", dest);
    });
    return abandoned ? -1 : result;
}
