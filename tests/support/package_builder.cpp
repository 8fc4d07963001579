/*
 * Drives the package engine for tests: run builds a fresh context, wires the definition text as
 * input and a memory or file channel as output, applies the options, runs the operation, and
 * collects status, log, total and any memory bytes. parse_package reads the archives back
 * independently. It takes an optional header line first, then fixed 110-byte hex headers with
 * names and bodies up to the trailer entry and its zero padding.
 */
#include "package_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "package/context/fp_ctx.h"
#include "package/ops/fp_ops.h"
#include "package/channel/ioch.h"

namespace kvetest {

namespace {

// Takes over out: it is closed here when no context can be made, and is otherwise handed to the
// context as its output.
PackageBuild run(std::string_view definition, ioch* out, const PackageOptions& options) {
    PackageBuild result;
    fp_ctx_ptr ctx(fp_new());
    if (!ctx || !out) {
        if (out) ioch_close(out);
        result.log = "no context or output channel";
        return result;
    }
    // The copy must outlive the operation, because the memory input channel reads this buffer
    // directly. It lives until run returns.
    std::string text(definition);  // the input reads it in place
    fp_set_input(ctx.get(), ioch_mem_init(text.data(), text.size()));
    out->counted = options.counted;
    fp_set_output(ctx.get(), out);
    if (options.fpname) ctx->fpname = options.fpname;
    if (options.override) fp_set_override(ctx.get(), options.override->c_str());
    fp_set_since(ctx.get(), options.since);
    // 0 leaves the context's own size setting untouched.
    if (options.fpsize != 0) fp_set_fpsize(ctx.get(), options.fpsize);
    result.status = fp_run_op(ctx.get(), options.op, options.flags);
    result.log = fp_take_log(ctx.get());
    result.total = fp_get_total(ctx.get());
    const unsigned char* data = nullptr;
    // Only a memory channel (kind 'D') holds bytes to copy. For a file output, bytes stays empty.
    if (out->kind == 'D') {
        std::size_t n = ioch_mem_data(ctx->out_stream.get(), &data);
        result.bytes.assign(reinterpret_cast<const char*>(data), n);
    }
    return result;
}

// Lowercase hex only. Any other character sets *ok to false and counts as digit 0, and *ok is
// never set back to true. For example "0000001a" gives 26.
uint32_t hex8(std::string_view s, bool* ok) {
    uint32_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) *ok = false;
        v = v * 16 + uint32_t(d < 0 ? 0 : d);
    }
    return v;
}

}  // namespace

PackageBuild build_package(std::string_view definition, const PackageOptions& options) {
    return run(definition, ioch_mem_init(nullptr, 0), options);
}

PackageBuild build_package_file(std::string_view definition, const std::string& native_path,
                                const PackageOptions& options) {
    // On failure the result keeps status -1 and the log carries the system error text.
    int fd = ::open(native_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        PackageBuild failed;
        failed.log = "cannot create " + native_path + ": " + std::strerror(errno);
        return failed;
    }
    ioch* out = ioch_fd_init(fd);
    // Without a channel the descriptor is closed here, and run reports the missing output channel.
    if (!out) ::close(fd);
    return run(definition, out, options);
}

ParsedArchive parse_package(std::string_view bytes, bool hdrs) {
    ParsedArchive a;
    std::size_t at = 0;
    // Input that does not start with the magic has its first line taken as the block header line.
    // Input shorter than 6 bytes skips this and fails below as a short header.
    if (bytes.size() >= 6 && bytes.substr(0, 6) != "070702") {
        std::size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            a.error = "no block header line";
            return a;
        }
        a.header_line = std::string(bytes.substr(0, nl + 1));
        at = nl + 1;
    }
    // Offsets and error positions are counted from after the header line.
    const std::size_t start = at;
    for (;;) {
        // A header is 6 magic bytes plus 13 fields of 8 hex digits each: 6 + 13 × 8 = 110.
        if (bytes.size() - at < 110) {
            a.error = "short header at " + std::to_string(at - start);
            return a;
        }
        std::string_view h = bytes.substr(at, 110);
        if (h.substr(0, 6) != "070702") {
            a.error = "bad magic at " + std::to_string(at - start);
            return a;
        }
        ArchiveEntry e;
        e.offset = at - start;
        bool ok = true;
        uint32_t* fields[] = {&e.inode,     &e.mode,      &e.uid,        &e.gid,        &e.nlink,
                              &e.mtime,     &e.size,      &e.dev_major,  &e.dev_minor,  &e.rdev_major,
                              &e.rdev_minor, &e.name_size, &e.check};
        for (int i = 0; i < 13; ++i) *fields[i] = hex8(h.substr(6 + 8 * std::size_t(i), 8), &ok);
        // name_size counts the terminating NUL, so 0 is rejected and the name must fit in what
        // remains.
        if (!ok || e.name_size == 0 || bytes.size() - at - 110 < e.name_size) {
            a.error = "bad header at " + std::to_string(at - start);
            return a;
        }
        std::string_view name = bytes.substr(at + 110, e.name_size);
        if (name.back() != '\0') {
            a.error = "name without NUL at " + std::to_string(at - start);
            return a;
        }
        e.name = std::string(name.substr(0, name.size() - 1));
        at += 110 + e.name_size;
        bool control = e.name.find("CntlDir/") != std::string::npos;
        // Bodies are skipped only for regular files (type bits 0x8000 under mask 0xF000) outside
        // CntlDir/, and only when hdrs is set. Control entries and other types always carry their
        // size in bytes.
        bool body = !(hdrs && (e.mode & 0xF000) == 0x8000 && !control);
        if (body) {
            if (bytes.size() - at < e.size) {
                a.error = "short body at " + std::to_string(at - start);
                return a;
            }
            e.body = std::string(bytes.substr(at, e.size));
            at += e.size;
        }
        // The trailer is kept as the last entry before parsing stops.
        bool trailer = e.name == "TRAILER!!!";
        a.entries.push_back(std::move(e));
        if (trailer) break;
    }
    // Counts at most 512 zero bytes after the trailer, stopping at the first nonzero byte or the
    // end of the input.
    std::size_t pad = 0;
    while (at + pad < bytes.size() && bytes[at + pad] == '\0' && pad < 512) ++pad;
    a.padding = pad;
    a.archive_bytes = at + pad - start;
    return a;
}

}  // namespace kvetest
