// What an install and an uninstall do to the disk: the pre-install checks,
// backups, writing and deleting the entries' files, and the removal of the
// directories an uninstall emptied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <string>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/context/hooks.h"
#include "package/context/replacements.h"
#include "package/install/machdep.h"
#include "package/format/name_table.h"
#include "package/codec/cpio.h"
#include "package/posix/posix.h"
#include "package/install/unpack_install.h"
#include "package/install/unpack_read.h"
#include "package/install/unpack_dirs.h"
#include "package/install/unpack_folders.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_replace.h"
#include "platform/path.h"

namespace {

constexpr uint32_t KIND_MASK = 0xF000;
constexpr uint32_t KIND_DIR = 0x4000;
constexpr uint32_t KIND_FILE = 0x8000;
// The name a busy target is moved to, in its own directory.
constexpr const char* BUSY_PATTERN = ".#%f.%n";

uint32_t kind_of(const entry_header* hdr) { return hdr->mode & KIND_MASK; }

// NT's view of an existing path as an entry header; false when it has none.
bool existing_status(const std::string& path, entry_header* out) {
    plat::FileStat st;
    if (plat::file_stat(path, st) != 0) return false;
    *out = entry_header{};
    out->mode = uint16_t(st.mode);
    out->nlink = 1;
    out->size = int64_t(st.size);
    out->mtime = int32_t(plat::saturate_time32(st.mtime));
    return true;
}

void write_list_line(fp_ctx* ctx, const entry_header* hdr, const char* name) {
    if (!ctx->list_file) return;
    std::string line = unpack_list_line(*hdr, name);
    ioch_write(ctx->list_file.get(), line.data(), line.size());
}

// The same, looked up in the entry's folder when that is kept open (no walk
// from the root). A link there is looked at as a path look-up would follow it.
// A file written over earlier in the install and not yet in place is
// looked at as it will be: the pending files go in place first.
bool existing_status(fp_ctx* ctx, const std::string& path, entry_header* out) {
    std::string_view folder_text, name;
    auto by_path = [&] {
        fp_flush_replacement_of(ctx, path);
        return existing_status(path, out);
    };
    if (!unpack_split_parent(path, folder_text, name)) return by_path();
    auto folder = unpack_kept_folder(ctx, folder_text);
    if (!folder) return by_path();
    auto e = plat::lookup_in_folder(folder, name, ctx->folders.batch);
    if (!e || (e->exists && S_ISLNK(e->st.st_mode))) return by_path();
    if (!e->exists) return false;
    if (ctx->folders.replaced.holds(e->st)) {
        fp_flush_replacements(ctx);
        return existing_status(ctx, path, out);
    }
    const plat::FileStat st = plat::file_stat_of(e->st, e->name);
    *out = entry_header{};
    out->mode = uint16_t(st.mode);
    out->nlink = 1;
    out->size = int64_t(st.size);
    out->mtime = int32_t(plat::saturate_time32(st.mtime));
    return true;
}

// A replacement for the entry at path: made beneath its folder's kept
// descriptor (opened now when the folder is new to the operation), else by
// the path from the root. A link at the name is refused, never written
// through.
std::unique_ptr<plat::FileUpdate> open_update(fp_ctx* ctx, const char* path,
                                              std::shared_ptr<plat::HeldFolder>& folder) {
    std::string_view folder_text, name;
    folder.reset();
    if (unpack_split_parent(path, folder_text, name)) folder = unpack_open_folder(ctx, folder_text);
    if (folder) {
        auto out = plat::FileUpdate::replace_in(folder, name, path, ctx->folders.batch, plat::UPDATE_NOFOLLOW);
        if (out) return out;
        // A folder removed meanwhile is looked up by its path again, once.
        const uint32_t e = plat::last_error();
        struct stat st;
        if (::fstat(folder->fd.get(), &st) != 0 || st.st_nlink != 0) {
            plat::set_last_error(e);
            return nullptr;
        }
        unpack_forget_folder(ctx, folder_text);
        folder.reset();
    }
    return plat::FileUpdate::replace(path, plat::UPDATE_NOFOLLOW);
}

// The inode a directory is noted under (the bucket of the name table).
uint32_t inode_of(const std::string& path) {
    posix_status st;
    return posix_stat(path, true, &st) == 0 ? uint32_t(st.inode) : 0;
}

// The file write of one regular entry: the body goes to a replacement that
// takes the target's place only when it is whole, so that no failure (a short
// body, a full disk, a refused rename, an abandoned operation) destroys what
// was there before. A link at the name is refused, never written through.
int install_file(fp_ctx* ctx, const entry_header* hdr, const char* path) {
    auto failed = [&](const char* format) {
        errno = posix_errno(EIO);
        fp_log(ctx, LOG_MSG_SYSERR, format, path);
        return -1;
    };
    std::shared_ptr<plat::HeldFolder> folder;
    auto out = open_update(ctx, path, folder);
    if (out && ctx->folders.replaced.holds(*out)) {
        // Written over earlier in the install: this one starts from that.
        out.reset();
        fp_flush_replacements(ctx);
        out = open_update(ctx, path, folder);
    }
    if (!out && plat::last_error() == plat::ERR_SHARING_VIOLATION) {
        fp_log(ctx, LOG_MSG_INFO, "open: %s: text busy -- moving", path);
        entry_header busy = *hdr;
        existing_status(path, &busy);
        if (unpack_backup(ctx, BUSY_PATTERN, path, &busy) == 0) out = open_update(ctx, path, folder);
        else plat::set_last_error(plat::ERR_SHARING_VIOLATION);
    }
    if (!out) failed("open: %s: ");

    // The body is read to its end in every case, so that the input stays in
    // step with the entries. (Control entries carry their bodies in a
    // headers-only package too.)
    bool write_failed = false;
    bool whole = unpack_read_pieces(ctx, hdr->size, path, [&](const std::string& piece) {
        if (out && !write_failed && out->write(piece.data(), piece.size()) < 0) {
            write_failed = true;
            failed("write: %s: ");
            fp_log(ctx, LOG_MSG_FATAL, "bad file write.");
        }
        fp_thr_sleep(0);
    });
    if (!out || write_failed || !whole) return -1;

    if (out->set_writable((hdr->mode & 0x80) != 0) < 0 ||
        (hdr->mtime != -1 && out->set_times(int64_t(::time(nullptr)), int64_t(uint32_t(hdr->mtime))) < 0))
        failed("utime: %s: ");
    // Over an existing file, it may wait to go in place with others.
    if (fp_commit_replacement(ctx, std::move(out), path) < 0) return failed("rename: %s: ");
    return 0;
}

}  // namespace

// ---- install ------------------------------------------------------------------------

int unpack_install(fp_ctx* ctx, int event, const fp_event& args) {
    if (event != FP_EV_ENTRY) return 0;
    entry_header* hdr = args.header;
    if (ctx->op_flags & FP_OPF_NO_ACTION) {
        unpack_skip_body(ctx, hdr);  // the input stays in step
        return 0;
    }
    const char* name = args.name ? args.name : "";
    write_list_line(ctx, hdr, name);

    switch (kind_of(hdr)) {
    case KIND_DIR: {
        int rc = unpack_mkdir(ctx, name, hdr->mode, hdr->uid, hdr->gid, hdr->mtime);
        unpack_skip_body(ctx, hdr);
        return rc;
    }
    case KIND_FILE:
        // A further entry of a hard link under a name already written has
        // nothing new to give.
        if (hdr->nlink > 1 && hmap_add(&ctx->link_table, name, hdr->device, hdr->inode)) {
            if (hdr->size > 0 && !(ctx->op_flags & FP_OPF_HDRS)) {
                fp_log(ctx, LOG_MSG_INFO, "link: %s: skipping dup body", name);
                unpack_skip_body(ctx, hdr);
            }
            return 0;
        }
        return install_file(ctx, hdr, name);
    default:
        fp_log(ctx, LOG_MSG_ERROR, "%s: unknown file type (0%o)", name, unsigned(hdr->mode));
        unpack_skip_body(ctx, hdr);
        return -1;
    }
}

int unpack_precheck(fp_ctx* ctx, entry_header* hdr, std::string& name) {
    unpack_fold_separators(name);
    if (ctx->op_flags & FP_OPF_NO_CHECKS) return 0;
    entry_header existing;
    if (existing_status(ctx, name, &existing)) {
        const auto& v = ctx->config.value;
        const auto& fmt = ctx->config.text[KW_backup_fmt];
        const bool backup = fmt && !fmt->empty();
        if (v[KW_no_overwrite] && !backup) {
            fp_log(ctx, LOG_MSG_ERROR, "%s: skipped. no overwrite", name.c_str());
            return -1;
        }
        if (v[KW_skip_older_src] && int64_t(uint32_t(hdr->mtime)) < int64_t(uint32_t(existing.mtime))) {
            fp_log(ctx, LOG_MSG_INFO, "%s: skipped. older source", name.c_str());
            return -1;
        }
        if ((ctx->op_flags & FP_OPF_SKIP_SAME) && !(ctx->op_flags & FP_OPF_NEVER_SKIP_SAME) &&
            md_same_file(ctx, name.c_str(), &existing, hdr)) {
            if (hdr->check == 0) return -1;
            int64_t check = pack_file_cksum(ctx, name.c_str(), &existing);
            if (check <= 0 || uint32_t(check) == hdr->check) return -1;
        }
        // An uninstall removes the package's files and nothing else: no
        // backup, no directory made, nothing swept.
        if (ctx->op_code == FPOP_UNINSTALL) return 0;
        if (unpack_backup(ctx, backup ? fmt->c_str() : nullptr, name.c_str(), &existing) < 0) return -1;
    }
    if (ctx->op_code == FPOP_UNINSTALL) return 0;
    if (unpack_create_dirs(ctx, name, 1) < 0) return -1;
    return 0;
}

int unpack_backup(fp_ctx* ctx, const char* pattern, const char* path, entry_header* existing) {
    if (!pattern || !*pattern || (ctx->op_flags & FP_OPF_NO_ACTION)) return 0;
    if (existing && (existing->mode & KIND_MASK) == KIND_DIR) return 0;

    const std::string p = path ? path : "";
    // The file kept is the one in place now, a file written earlier in the
    // install included.
    fp_flush_replacement_of(ctx, p);
    const std::size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? p : p.substr(slash + 1);

    // The expansion before and after the number slot.
    std::string head, tail;
    bool slot = false;
    std::string* cur = &head;
    for (std::size_t i = 0; pattern[i]; ++i) {
        if (pattern[i] != '%') {
            cur->push_back(pattern[i]);
            continue;
        }
        const char c = pattern[++i];
        if (c == '\0') break;  // a '%' at the very end stands for nothing
        switch (c) {
        case 'f': cur->append(file); break;
        case 'p': cur->append(dir); break;
        case '%': cur->push_back('%'); break;
        case 'n':
            if (slot) {
                fp_log(ctx, LOG_MSG_ERROR, "%s: multiple %%n", p.c_str());
                return -1;
            }
            slot = true;
            cur = &tail;
            break;
        default: break;  // an unknown sequence stands for nothing
        }
    }
    auto name_for = [&](int n) {
        std::string s = head;
        if (slot) s += std::to_string(n);
        s += tail;
        // Rooted ('/') or on a drive ("C:..."): as it stands; else beside the file.
        const bool drive = s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
        if (!drive && (s.empty() || s[0] != '/')) s = dir + s;
        return s;
    };
    const bool dry = unpack_dry_run(ctx);
    // Gives the file's content the name `to` while the file stays where it
    // is: the target is never missing, whenever the install fails or is
    // killed. Where no link can be made, the file is copied there.
    auto keep_at = [&](std::string& to, bool replace) {
        if (unpack_create_dirs(ctx, to, 0) < 0) return -1;
        if (dry) return 0;
        // Nor may a file written there earlier land on the backup later.
        if (replace) fp_flush_replacement_of(ctx, to);
        if (plat::link_file(p, to, replace) == 0) return 0;
        if (!replace && plat::last_error() == plat::ERR_ALREADY_EXISTS) return 1;  // taken meanwhile
        errno = posix_errno(errno);
        fp_log(ctx, LOG_MSG_SYSWARN, "link: %s: ", p.c_str());
        // A backup that can be neither linked nor copied fails the entry:
        // replacing the file would lose it.
        return unpack_copy_aside(ctx, p.c_str(), to.c_str(), existing) < 0 ? -1 : 0;
    };

    auto too_long = [&](const std::string& to) {
        if (to.size() <= UNPACK_PATH_MAX) return false;
        fp_log(ctx, LOG_MSG_ERROR, "%s: backup name too long", p.c_str());
        return true;
    };

    if (!slot) {
        std::string to = name_for(0);
        if (too_long(to)) return -1;
        if (ctx->config.value[KW_no_overwrite] && unpack_exists(to.c_str())) {
            fp_log(ctx, LOG_MSG_ERROR, "%s: can't backup. no overwrite", p.c_str());
            return -1;
        }
        // A name that already leads to the file (the file itself, under any
        // spelling, or another link of it) needs no backup made.
        posix_status file_st, to_st;
        if (posix_stat(p, false, &file_st) == 0 && posix_stat(to, false, &to_st) == 0 &&
            file_st.device == to_st.device && file_st.inode == to_st.inode)
            return 0;
        return keep_at(to, true);
    }
    for (int n = 1; n <= 99; ++n) {
        std::string to = name_for(n);
        if (too_long(to)) return -1;
        if (unpack_exists(to.c_str())) continue;
        int rc = keep_at(to, false);
        if (rc <= 0) return rc;
    }
    fp_log(ctx, LOG_MSG_ERROR, "%s: no room for backup", p.c_str());
    return -1;
}

int unpack_copy_aside(fp_ctx* ctx, const char* from, const char* to, entry_header* existing) {
    if (!existing || (existing->mode & KIND_MASK) != KIND_FILE) return 0;
    int fd = posix_open(from, O_RDONLY, 0);
    if (fd < 0) {
        fp_log(ctx, LOG_MSG_SYSERR, "open: %s: ", from);
        return -1;
    }
    ioch* ch = ioch_fd_init(fd);
    if (!ch) {
        ::close(fd);
        fp_log(ctx, LOG_MSG_ERROR, "no mem: %s", from);
        return -1;
    }
    // The copy is written by the install callback from a channel over the
    // file in place of the package; a backup writes no list line.
    struct swap_back {
        fp_ctx* ctx;
        ioch_ptr input, list_file;
        std::string unread;
        ~swap_back() {
            ctx->input = std::move(input);
            ctx->list_file = std::move(list_file);
            ctx->unread = std::move(unread);
        }
    } saved{ctx, std::move(ctx->input), std::move(ctx->list_file), std::move(ctx->unread)};
    // The copy is in place before the entry's own file can replace what it copied.
    struct at_once {
        fp_ctx* ctx;
        bool was;
        ~at_once() { ctx->folders.commit_at_once = was; }
    } once{ctx, ctx->folders.commit_at_once};
    ctx->folders.commit_at_once = true;
    ctx->input.reset(ch);
    ctx->unread.clear();
    entry_header copy = *existing;
    copy.nlink = 1;
    fp_event ev;
    ev.header = &copy;
    ev.name = to;
    return unpack_install(ctx, FP_EV_ENTRY, ev) < 0 ? -1 : 0;
}

int unpack_exists(const char* path) { return path && plat::path_exists(path) ? 1 : 0; }

// ---- uninstall -------------------------------------------------------------------------

int unpack_uninstall(fp_ctx* ctx, int event, const fp_event& args) {
    if (ctx->op_flags & FP_OPF_NO_ACTION) {
        if (event == FP_EV_ENTRY) unpack_skip_body(ctx, args.header);  // the input stays in step
        return 0;
    }
    if (event == FP_EV_END) {
        unpack_rm_dirs(ctx);
        ctx->dir_table.clear();
        ctx->folders.noted.clear();
        return 0;
    }
    if (event != FP_EV_ENTRY) return 0;
    entry_header* hdr = args.header;
    const std::string name = args.name ? args.name : "";
    write_list_line(ctx, hdr, name.c_str());
    const bool rm_empty = ctx->config.value[KW_rm_empty_dirs] != 0;
    int rc = 0;
    switch (kind_of(hdr)) {
    case KIND_DIR: {
        uint32_t inode = hdr->inode;
        if (rm_empty && plat::is_directory(name)) inode = inode_of(name);
        hmap_add(&ctx->dir_table, name, hdr->device, inode);
        break;
    }
    case KIND_FILE:
        if (md_unlink(name.c_str()) < 0) {
            if (errno == ENOENT) fp_log(ctx, LOG_MSG_INFO, "uninstall: %s: Not found", name.c_str());
            else fp_log(ctx, LOG_MSG_SYSERR, "uninstall: %s: ", name.c_str());
        }
        if (rm_empty) unpack_note_parent(ctx, name);
        break;
    default:
        fp_log(ctx, LOG_MSG_ERROR, "%s: unknown file type (0%o)", name.c_str(), unsigned(hdr->mode));
        rc = -1;
        break;
    }
    unpack_skip_body(ctx, hdr);
    return rc;
}

void unpack_note_parent(fp_ctx* ctx, const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    std::string parent = path.substr(0, slash);
    // Each folder once: a second note of the same name adds nothing.
    if (ctx->folders.noted.count(parent)) return;
    if (plat::is_directory(parent)) hmap_add(&ctx->dir_table, parent, 0, inode_of(parent));
    ctx->folders.noted.insert(std::move(parent));
}

void unpack_rm_dirs(fp_ctx* ctx) {
    std::vector<std::string> names;
    for (const auto& bucket : ctx->dir_table.buckets)
        for (const fp_name_entry& e : bucket) names.push_back(e.name);
    if (names.empty()) return;
    unpack_sort_names(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Last to first: a directory comes before its parent.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (plat::remove_dir(*it) == 0) continue;
        errno = posix_errno(errno);
        fp_log(ctx, LOG_MSG_SYSWARN, "uninstall: not removing directory %s: ", it->c_str());
    }
    if (!ctx->config.value[KW_rm_empty_dirs]) return;

    // The parents that became empty, up to the package's root.
    std::string root;
    const auto& prefix = ctx->config.text[KW_nt_platform_prefix];
    if (prefix && !prefix->empty()) unpack_join_prefix(root, prefix->c_str());
    if (const auto& dest = ctx->config.text[KW_default_dest]) root += *dest;
    unpack_fold_separators(root);
    if (root.empty()) root.push_back('/');
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (it->compare(0, root.size(), root) != 0) continue;
        if (root.back() != '/' && it->size() > root.size() && (*it)[root.size()] != '/') continue;
        std::string cut = *it;
        for (std::size_t slash = cut.rfind('/'); slash != std::string::npos && slash > root.size();
             slash = cut.rfind('/')) {
            cut.resize(slash);
            plat::remove_dir(cut);
        }
    }
}
