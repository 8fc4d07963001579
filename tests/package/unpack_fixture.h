// Helpers of the unpacker's tests: archives made by GNU cpio ("odc" is the
// "070707" format), block-header framing in each channel mode, running an
// archive-side operation over bytes or a file, and snapshots of a folder
// tree (content, times, modes) to compare with what `cpio -idm` makes.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "package/codec/fpblock.h"
#include "package/install/unpack.h"
#include "package_fixture.h"

namespace pkgtest {

namespace fs = std::filesystem;

// The control directory's keyword entry of a package without a name.
inline constexpr const char* KEYWORD_ENTRY = "QvarnoCntlDir/-/cntl";

// A source folder whose entries GNU cpio writes in the order they were added.
struct OdcTree {
    std::string src = kvetest::make_temp_dir("odc");
    std::vector<std::string> names;

    // The keyword entry, always first.
    explicit OdcTree(const std::string& keywords = "stop_on_error=y\n") {
        kvetest::write_file(src + "/" + KEYWORD_ENTRY, keywords);
        names.push_back(KEYWORD_ENTRY);
    }
    OdcTree& dir(const std::string& rel, int64_t mtime = 1000000000) {
        fs::create_directories(src + "/" + rel);
        names.push_back(rel);
        times(rel, mtime);
        return *this;
    }
    OdcTree& file(const std::string& rel, const std::string& data, unsigned mode = 0644, int64_t mtime = 1100000000) {
        kvetest::write_file(src + "/" + rel, data);
        ::chmod((src + "/" + rel).c_str(), mode);
        names.push_back(rel);
        times(rel, mtime);
        return *this;
    }
    OdcTree& symlink(const std::string& rel, const std::string& target) {
        fs::create_symlink(target, src + "/" + rel);
        names.push_back(rel);
        return *this;
    }
    void times(const std::string& rel, int64_t mtime) {
        struct timespec ts[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
        ::utimensat(AT_FDCWD, (src + "/" + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
    // The archive of every entry so far, by `cpio -o -H odc`.
    std::string archive() const {
        std::string list;
        for (const auto& n : names) list += n + "\n";
        kvetest::ToolResult r =
            kvetest::run_program("/bin/sh", {"-c", "cd \"$1\" && cpio -o -H odc --quiet", "sh", src}, {}, list);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

// One "070707" entry made by hand, for names that no writer would store.
inline std::string odc_entry(const std::string& name, const std::string& body, unsigned mode = 0100644) {
    char h[80];
    std::snprintf(h, sizeof h, "070707000001000002%06o000000000000000001000000%011o%06o%011o", mode, 1100000000u,
                  unsigned(name.size() + 1), unsigned(body.size()));
    return std::string(h) + name + '\0' + body;
}
// An archive of such entries after the keyword entry, with its trailer.
inline std::string odc_archive(const std::string& keywords, const std::vector<std::string>& names) {
    std::string out = odc_entry(KEYWORD_ENTRY, keywords);
    for (const auto& n : names) out += odc_entry(n, "data of " + n);
    return out + odc_entry("TRAILER!!!", "");
}

// `cpio -idm` of an archive into a new folder; its path.
inline std::string cpio_extract(const std::string& archive) {
    std::string dir = kvetest::make_temp_dir("cpio");
    kvetest::ToolResult r = kvetest::run_program(
        "/bin/sh", {"-c", "cd \"$1\" && cpio -idm --quiet --no-absolute-filenames", "sh", dir}, {}, archive);
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
}

// A block header line and the archive bytes in the given channel modes.
inline std::string framed(const std::string& archive, bool compressed, bool checksummed,
                          const char* fpname = nullptr) {
    fp_ctx_ptr c(fp_new());
    c->config.value[KW_do_compress] = compressed;
    c->config.value[KW_do_checksum] = checksummed;
    if (fpname) c->fpname = fpname;
    fp_set_output(c.get(), ioch_mem_init(nullptr, 0));
    ioch* out = c->out_stream.get();
    ioch_set_modes(out, 0, compressed, checksummed);
    fpblock_write_header(c.get());
    ioch_write(out, archive.data(), archive.size());
    ioch_write(out, nullptr, 0);
    return bytes_of(out);
}

// What one file or folder of a tree looks like.
struct TreeEntry {
    std::string kind;  // "dir", "file", "link"
    std::string data;  // content, or a link's target
    int64_t mtime = 0;
    bool writable = true;
    bool operator==(const TreeEntry&) const = default;
};
using Tree = std::map<std::string, TreeEntry>;

// Every entry below root, by relative path; skip: top-level names left out.
inline Tree snapshot(const std::string& root, bool with_dir_times = false,
                     const std::vector<std::string>& skip = {"QvarnoCntlDir"}) {
    Tree t;
    if (!fs::exists(root)) return t;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        std::string top = rel.substr(0, rel.find('/'));
        if (std::find(skip.begin(), skip.end(), top) != skip.end()) {
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        ::lstat(it->path().c_str(), &st);
        TreeEntry e;
        if (S_ISLNK(st.st_mode)) {
            e.kind = "link";
            e.data = fs::read_symlink(it->path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = "dir";
            if (with_dir_times) e.mtime = st.st_mtime;
        } else {
            e.kind = "file";
            e.data = kvetest::read_file(it->path().string());
            e.mtime = st.st_mtime;
            e.writable = (st.st_mode & S_IWUSR) != 0;
        }
        t[rel] = e;
    }
    return t;
}

// A drive C: in a fresh folder; a name without a drive lies below its root.
class InstallDrive {
public:
    const std::string& root() const { return drive_.root(); }
    std::string native(std::string_view rel) const { return drive_.native(rel); }
    // Empties the drive.
    void clear() const {
        for (const auto& e : fs::directory_iterator(drive_.root())) fs::remove_all(e.path());
    }

private:
    kvetest::TempDrive drive_{'C'};
};

// Runs an archive-side operation over package bytes ('D' channel); the
// context stays for inspection.
struct UnpackRun {
    std::string bytes;
    fp_ctx_ptr ctx{fp_new()};
    int status = -1;
    UnpackRun(std::string package, int code, uint32_t flags, const char* override_text = nullptr)
        : bytes(std::move(package)) {
        fp_set_input(ctx.get(), ioch_mem_init(bytes.data(), bytes.size()));
        fp_set_output(ctx.get(), ioch_mem_init(nullptr, 0));
        if (override_text) fp_set_override(ctx.get(), override_text);
        status = fp_run_op(ctx.get(), code, flags);
    }
    fp_ctx* operator->() { return ctx.get(); }
    std::string out() { return bytes_of(ctx->out_stream.get()); }
    const std::string& log() const { return ctx->log; }
};

}  // namespace pkgtest
