#include "agent/transfer/tar_extract.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unordered_map>
#include <sys/stat.h>
#include <vector>

#include "agent/base/failure_level.h"
#include "agent/base/log.h"
#include "agent/transfer/iovec.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder_batch.h"
#include "platform/held_folders.h"
#include "platform/path.h"
#include "platform/unique_fd.h"
#include "toollib/toollib.h"

// The target directory, resolved once per stream, and the folders below it
// that recent members went to. Each is held by its descriptor: a folder
// renamed or replaced by a link afterwards is never reached through that link.
struct tar_folders {
    std::string dest_text;  // the target directory these were resolved for
    plat::UniqueFd dest;    // invalid until a member needs it
    // Members are made in batches: a kept folder's names and place are
    // checked once per batch of its members.
    plat::FolderBatch batch;
    // By the members' folders as the archive names them ("a/b"), the least
    // recently used let go first.
    plat::HeldFolders held{batch};
    // Reused from member to member: the name's parts, a folder's key, its path.
    std::vector<std::string> parts;
    std::string key;
    std::string place;
};

namespace {

using kind = tar_state::member_kind;

// Header field offsets and widths of one 512-byte tar header.
constexpr std::size_t NAME_OFF = 0, NAME_LEN = 100;
constexpr std::size_t MODE_OFF = 100, MODE_LEN = 8;
constexpr std::size_t SIZE_OFF = 124, SIZE_LEN = 12;
constexpr std::size_t MTIME_OFF = 136, MTIME_LEN = 12;
constexpr std::size_t TYPE_OFF = 156;
constexpr std::size_t LINK_OFF = 157, LINK_LEN = 100;
constexpr std::size_t CHKSUM_OFF = 148, CHKSUM_LEN = 8;
constexpr std::size_t MAGIC_OFF = 257, MAGIC_LEN = 6;
constexpr std::size_t PREFIX_OFF = 345, PREFIX_LEN = 155;

// A GNU long name or pax header larger than this is not a name: it is skipped.
constexpr std::size_t META_CAP = 1 << 20;
// Longest current file name accepted (target directory included).
constexpr std::size_t NAME_CAP = 4096;
// Link members one stream may hold back until its end.
constexpr std::size_t MAX_PENDING_LINKS = 65536;

// A member not made because of its name (a folder where a file goes, a name
// refused) is the archive's doing: a warning; a full disk or an I/O error is
// this machine's: an error.
void log_errno(int msgno) {
    const int e = plat::crt_errno(errno);
    log_error(e, msgno, file_failure_level(e));
}

// A text field of at most len bytes: it ends at its first NUL or at len.
std::string field_text(const char* p, std::size_t len) { return std::string(p, strnlen(p, len)); }

// Sizes and times: octal, or GNU's base-256 form for values that do not fit.
int64_t tar_number(const char* field, int width) {
    const auto first = static_cast<unsigned char>(field[0]);
    if (first & 0x80) {
        if (first != 0x80) return -1;  // negative values are not sizes or times we accept
        uint64_t v = 0;
        for (int i = 1; i < width; ++i) {
            if (v >> 55) return -1;
            v = (v << 8) | static_cast<unsigned char>(field[i]);
        }
        return v > INT64_MAX ? -1 : static_cast<int64_t>(v);
    }
    return tar_octal(width, field);
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Strips what would root a name (leading separators and drive names). false
// when a component is ".." or holds a ':' (a drive or stream name that NT
// would not take as part of a file name).
bool confine(std::string& name) {
    for (;;) {
        std::size_t i = 0;
        while (i < name.size() && is_sep(name[i])) ++i;
        if (name.size() - i >= 2 && std::isalpha(static_cast<unsigned char>(name[i])) && name[i + 1] == ':') i += 2;
        if (i == 0) break;
        name.erase(0, i);
    }
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_sep(name[end])) ++end;
        const std::string_view part = std::string_view(name).substr(start, end - start);
        if (part == ".." || part.find(':') != std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

std::string join(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (path.empty() || !is_sep(path.back())) path += '/';
    path += name;
    return path;
}

// The directory part of a member name ("" for a name without one).
std::string parent_of(std::string_view name) {
    std::size_t end = name.size();
    while (end > 0 && is_sep(name[end - 1])) --end;
    while (end > 0 && !is_sep(name[end - 1])) --end;
    return std::string(name.substr(0, end));
}

// A member name's folders and last name ("." and empty parts dropped), into
// parts, whose strings are reused.
void split_name(std::string_view name, std::vector<std::string>& parts) {
    std::size_t n = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = std::min(name.size(), name.find_first_of("/\\", start));
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (n < parts.size()) parts[n].assign(part);
            else parts.emplace_back(part);
            ++n;
        }
        start = end + 1;
    }
    parts.resize(n);
}

std::vector<std::string> split_name(std::string_view name) {
    std::vector<std::string> parts;
    split_name(name, parts);
    return parts;
}

tar_folders& folders_for(tar_state& ts, std::string_view dir) {
    if (!ts.tar_dirs) ts.tar_dirs = std::make_unique<tar_folders>();
    if (ts.tar_dirs->dest_text != dir) {
        ts.tar_dirs->held.clear();
        ts.tar_dirs->dest.reset();
        ts.tar_dirs->dest_text.assign(dir);
    }
    return *ts.tar_dirs;
}

// The target directory's descriptor, made (with its parents) when missing and
// make is set. -1 with errno set when it cannot be had.
int dest_folder(tar_folders& f, bool make) {
    if (f.dest) return f.dest.get();
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Links inside the root are followed to the target directory itself.
        auto r = plat::resolve_path(f.dest_text);
        if (!r) break;
        if (r->exists) {
            if (!S_ISDIR(r->st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            if (r->name == ".") f.dest = std::move(r->dir);
            else f.dest.reset(::openat(r->dir.get(), r->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!f.dest) return -1;
            return f.dest.get();
        }
        if (!make || attempt > 0 || tool_mkdir_p(f.dest_text) != 0) break;
    }
    errno = plat::errno_from_win32(plat::last_error(), ENOENT);
    return -1;
}

// f.key: the folder of the first depth of f.parts, as the archive names it.
void set_key(tar_folders& f, std::size_t depth) {
    f.key.clear();
    for (std::size_t i = 0; i < depth; ++i) {
        if (i > 0) f.key += '/';
        f.key += f.parts[i];
    }
}

std::shared_ptr<plat::HeldFolder> existing_folder(tar_folders& f, std::size_t depth, plat::FolderWalk& how);

// The folder of a member (its folders below the target directory: the first
// depth of f.parts), made when missing and make is set. nullptr and how set
// otherwise (failed: errno set).
std::shared_ptr<plat::HeldFolder> member_folder(tar_folders& f, std::size_t depth, plat::FolderWalk& how,
                                                bool make = true) {
    set_key(f, depth);
    const std::string& key = f.key;
    if (auto dir = f.held.find(key)) {
        // A kept folder is written through its descriptor wherever it is:
        // once per batch of its members it must still be where the archive
        // names it.
        if (f.batch.enter(*dir)) {
            how = plat::FolderWalk::found;
            return dir;
        }
        f.place.assign(f.dest_text);
        f.place += '/';
        f.place += key;
        if (plat::held_folder_at(*dir, f.place, f.batch)) {
            how = plat::FolderWalk::found;
            return dir;
        }
        // The target directory may have moved with it: all are looked up again.
        log_warning("tar: folder moved during the extraction, looked up again: " + f.place);
        f.held.clear();
        f.dest.reset();
    }
    if (!make && depth > 0) return existing_folder(f, depth, how);
    const int dest = dest_folder(f, make);
    if (dest < 0) {
        how = plat::FolderWalk::failed;
        return nullptr;
    }
    // Folders are made only when a member needs one that is not there.
    const std::vector<std::string> parents(f.parts.begin(), f.parts.begin() + long(depth));
    plat::FolderBelow b = plat::open_folder_below(dest, parents, false);
    if (b.how == plat::FolderWalk::missing) b = plat::open_folder_below(dest, parents, true);
    how = b.how;
    if (b.how != plat::FolderWalk::found) {
        if (b.how == plat::FolderWalk::failed) errno = plat::errno_from_win32(plat::last_error(), ENOENT);
        return nullptr;
    }
    return f.held.hold(key, std::move(b.fd));
}

// A folder that member_folder does not hold, found without making any: its
// name is looked up in its parent, held, as a member's name is (from the
// names kept in the parent's batch), so that a folder that is missing costs
// no read of a parent the stream keeps changing.
std::shared_ptr<plat::HeldFolder> existing_folder(tar_folders& f, std::size_t depth, plat::FolderWalk& how) {
    const auto parent = member_folder(f, depth - 1, how, false);
    if (!parent) return nullptr;
    const auto e = plat::lookup_in_folder(parent, f.parts[depth - 1], f.batch);
    if (!e || !e->exists) {
        how = e ? plat::FolderWalk::missing : plat::FolderWalk::failed;
        if (!e) errno = plat::errno_from_win32(plat::last_error(), ENOENT);
        return nullptr;
    }
    if (S_ISLNK(e->st.st_mode)) {
        how = plat::FolderWalk::link;
        return nullptr;
    }
    plat::FolderBelow b = plat::open_folder_below(parent->fd.get(), {e->name}, false);
    how = b.how;
    if (b.how != plat::FolderWalk::found) {
        if (b.how == plat::FolderWalk::failed) errno = plat::errno_from_win32(plat::last_error(), ENOENT);
        return nullptr;
    }
    set_key(f, depth);
    return f.held.hold(f.key, std::move(b.fd));
}

// The new content of a member whose name is split in f.parts, at path: the
// atomic replacement in its folder. An existing read-only file is replaced
// as on NT after making it writable; a symbolic link in its place, or on the
// way to it, is never written through (refused: a link on the way; errno
// ELOOP: a link in its place). nullptr with errno set when it cannot be made.
// The caller has counted the entry in the batch (FolderBatch::next).
vec_stream* open_member(tar_folders& f, const std::string& path, bool& refused) {
    refused = false;
    if (f.parts.empty()) {
        errno = EISDIR;
        return nullptr;
    }
    const std::size_t depth = f.parts.size() - 1;
    const std::string& last = f.parts[depth];
    for (int attempt = 0; attempt < 2; ++attempt) {
        plat::FolderWalk how;
        errno = 0;
        auto folder = member_folder(f, depth, how);
        if (how == plat::FolderWalk::link) {
            refused = true;
            return nullptr;
        }
        if (!folder) return nullptr;
        if (vec_stream* out = vec_open_in(folder, last.c_str(), path.c_str(), f.batch)) return out;
        // A folder removed meanwhile is looked up (or made) again, once.
        const int e = errno;
        struct stat st;
        if (::fstat(folder->fd.get(), &st) != 0 || st.st_nlink != 0) {
            errno = e;
            return nullptr;
        }
        // Forgotten: it has gone (removed while the stream ran).
        f.held.forget(*folder);
    }
    return nullptr;
}

// Drops the member being written: its file stays as it was before the stream.
void close_output(tar_state& ts) {
    vec_discard(ts.tar_output);
    ts.tar_output = nullptr;
}

void clear_next(tar_state& ts) {
    ts.next_name.clear();
    ts.next_link.clear();
    ts.has_next_name = ts.has_next_link = false;
    ts.next_size = -1;
}

void skip_member(tar_state& ts, uint64_t size) {
    ts.tar_kind = kind::skip;
    ts.tar_remaining = size;
    ts.tar_padding = (TAR_BLOCK - size % TAR_BLOCK) % TAR_BLOCK;
    ts.tar_in_member = size > 0;
}

int write_out(tar_state& ts, const char* data, std::size_t n, uint64_t* bytes_written) {
    if (ts.tar_error || n == 0) return 0;
    // The bytes go from the caller's piece to the file: no second buffer.
    if (vec_write_through(data, static_cast<int>(n), ts.tar_output) != static_cast<int>(n)) {
        log_errno(550);
        ts.tar_error = true;
        ts.tar_fill = 0;
        close_output(ts);
        return -1;
    }
    if (bytes_written) *bytes_written += n;
    return 0;
}

// The member's data is complete: the file goes in place with its attributes.
int finish_file(tar_state& ts, uint64_t* bytes_written) {
    int rc = write_out(ts, ts.tar_buffer.data(), ts.tar_fill, bytes_written);
    ts.tar_fill = 0;
    if (ts.tar_output && rc == 0 && !ts.tar_error) {
        vec_attributes a;
        // Only the write bit of an archive's mode means anything here.
        if (ts.member_mode >= 0) a.writable = (ts.member_mode & 0200) != 0 ? 1 : 0;
        a.atime = std::time(nullptr);
        a.mtime = ts.member_mtime;
        if (ts.member_mtime < 0) log_error(EINVAL, 561, LOG_WARNING);  // the archive's time, unreadable
        errno = 0;
        if (vec_commit(ts.tar_output, ts.current_file_name.c_str(), &a) != 0) {
            log_errno(550);
            rc = -1;
        }
        ts.tar_output = nullptr;
    }
    close_output(ts);
    ts.tar_error = false;
    return rc;
}

// Takes the key=value records of a pax header that name the next member.
void read_pax(tar_state& ts) {
    std::string_view rest = ts.meta;
    while (!rest.empty()) {
        std::size_t sp = rest.find(' ');
        if (sp == std::string_view::npos || sp == 0 || sp > 20) return;
        uint64_t len = 0;
        for (std::size_t i = 0; i < sp; ++i) {
            if (rest[i] < '0' || rest[i] > '9') return;
            len = len * 10 + static_cast<uint64_t>(rest[i] - '0');
        }
        if (len <= sp + 1 || len > rest.size() || rest[len - 1] != '\n') return;
        std::string_view record = rest.substr(sp + 1, len - sp - 2);
        rest.remove_prefix(len);
        std::size_t eq = record.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") {
            ts.next_name.assign(value);
            ts.has_next_name = true;
        } else if (key == "linkpath") {
            ts.next_link.assign(value);
            ts.has_next_link = true;
        } else if (key == "size") {
            int64_t v = 0;
            bool ok = !value.empty() && value.size() <= 18;
            for (char c : value) ok = ok && c >= '0' && c <= '9', v = v * 10 + (c - '0');
            if (ok) ts.next_size = v;
        }
    }
}

void finish_meta(tar_state& ts) {
    if (ts.meta_overflow) {
        log_warning("tar: oversized extended header skipped");
    } else if (ts.tar_kind == kind::long_name) {
        ts.next_name = field_text(ts.meta.data(), ts.meta.size());
        ts.has_next_name = true;
    } else if (ts.tar_kind == kind::long_link) {
        ts.next_link = field_text(ts.meta.data(), ts.meta.size());
        ts.has_next_link = true;
    } else if (ts.tar_kind == kind::pax) {
        read_pax(ts);
    }
    ts.meta.clear();
    ts.meta_overflow = false;
}

// A name below the target directory as names are compared there: its
// folders and last name, "." and empty parts dropped, ASCII case ignored.
std::string name_key(std::string_view name) {
    std::string key;
    for (const auto& part : split_name(name)) {
        if (!key.empty()) key += '/';
        for (char c : part) key += char(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

// A link's target as a name below the target directory: a symbolic link's
// relative target is relative to the link's own directory; a hard link's (and
// any rooted target) to the archive root. nullopt when it leads outside.
// ".." parts are taken back where they stand, as long as they stay inside.
std::optional<std::string> link_target(const tar_state::pending_link& l) {
    std::string link = l.link;
    const bool rooted = !link.empty() && (is_sep(link[0]) || (link.size() > 1 && link[1] == ':'));
    if (rooted) {
        std::size_t i = 0;
        while (i < link.size() && is_sep(link[i])) ++i;
        if (link.size() - i >= 2 && std::isalpha(static_cast<unsigned char>(link[i])) && link[i + 1] == ':') i += 2;
        link.erase(0, i);
    }
    const std::string whole = (l.type == '2' && !rooted) ? parent_of(l.name) + link : link;
    std::vector<std::string> parts;
    for (auto& part : split_name(whole)) {
        if (part.find(':') != std::string::npos) return std::nullopt;
        if (part != "..") parts.push_back(std::move(part));
        else if (parts.empty()) return std::nullopt;
        else parts.pop_back();
    }
    if (parts.empty()) return std::nullopt;
    std::string target;
    for (const auto& part : parts) target += (target.empty() ? "" : "/") + part;
    return target;
}

// Copies the target of one link to the link's name, made as a regular
// member is made there: never through a link at the name. Both names are
// looked up as a member's name is, in their folders held for the stream
// (never by a walk from the root, nor by a read of a folder whose names
// the batch keeps), so that a link costs what a member costs. false after
// logging why it could not be.
bool copy_link(tar_state& ts, std::string_view dir, const tar_state::pending_link& l) {
    const auto target = link_target(l);
    if (!target) {
        log_warning("tar: link target outside the extraction directory refused: " + l.name + " -> " + l.link);
        return false;
    }
    tar_folders& f = folders_for(ts, dir);
    f.batch.next();
    // The target: reached from the target directory through folders only,
    // and no symbolic link itself.
    split_name(*target, f.parts);
    plat::FolderWalk how;
    errno = 0;
    const auto from_dir = member_folder(f, f.parts.size() - 1, how, false);
    std::optional<plat::FolderEntry> from;
    if (from_dir) from = plat::lookup_in_folder(from_dir, f.parts.back(), f.batch);
    if (how == plat::FolderWalk::link || (from && from->exists && S_ISLNK(from->st.st_mode))) {
        log_warning("tar: link target reached through a symbolic link refused: " + l.name + " -> " + l.link);
        return false;
    }
    if (plat::parse_path(*target).components == plat::parse_path(l.name).components) return true;
    if (!from || !from->exists) {
        log_warning("tar: link target missing, link not made: " + l.name + " -> " + l.link);
        return false;
    }
    if (S_ISDIR(from->st.st_mode)) {
        log_warning("tar: link to a folder not made: " + l.name + " -> " + l.link);
        return false;
    }
    const std::string from_text = join(dir, *target);
    const std::string to_text = join(dir, l.name);
    // Names that differ only in case may still be one file: nothing to copy.
    // (A link at the name is not its target: it is refused below.)
    split_name(l.name, f.parts);
    if (!f.parts.empty()) {
        const auto to_dir = member_folder(f, f.parts.size() - 1, how, false);
        const auto to = to_dir ? plat::lookup_in_folder(to_dir, f.parts.back(), f.batch) : std::nullopt;
        if (to && to->exists && from->st.st_dev == to->st.st_dev && from->st.st_ino == to->st.st_ino) return true;
    }
    bool refused = false;
    vec_stream* out = open_member(f, to_text, refused);
    if (refused) {
        log_warning("tar: member name refused: " + l.name);
        return false;
    }
    if (!out) {
        if (!errno) errno = EACCES;
        log_errno(560);
        return false;
    }
    vec_stream* in = vec_open_read_in(*from_dir, from->name.c_str(), from_text.c_str());
    if (!in) {
        log_errno(520);
        vec_discard(out);
        return false;
    }
    bool ok = true;
    // The members' buffer, free once they are written: a read of its size
    // goes straight into it, and nothing is made afresh per link.
    std::vector<char>& buffer = ts.tar_buffer;
    if (buffer.size() != TAR_BUFFER_SIZE) buffer.resize(TAR_BUFFER_SIZE);
    for (;;) {
        const int got = vec_read(buffer.data(), int(buffer.size()), in);
        if (got < 0) {
            log_errno(551);
            ok = false;
            break;
        }
        if (got == 0) break;
        if (vec_write_through(buffer.data(), got, out) != got) {
            log_errno(550);
            ok = false;
            break;
        }
    }
    vec_close(in);
    // A copy that failed leaves the name as it was.
    if (!ok) {
        vec_discard(out);
        return false;
    }
    if (vec_commit(out, to_text.c_str(), nullptr) != 0) {
        log_errno(550);
        return false;
    }
    return true;
}

// The links of the stream, copied once every other member is written. A link
// whose target is itself a link of the stream waits for that one (all of
// them of that name, in stream order); a loop of links leaves its targets
// missing. Without recursion: a hostile chain of links may be long.
void finish_links(tar_state& ts, std::string_view dir) {
    std::vector<tar_state::pending_link> links = std::move(ts.pending_links);
    ts.pending_links.clear();
    std::unordered_map<std::string, std::vector<std::size_t>> by_name;
    for (std::size_t i = 0; i < links.size(); ++i) by_name[links[i].name_key].push_back(i);
    enum class state : uint8_t { fresh, open, done };
    std::vector<state> st(links.size(), state::fresh);
    std::vector<std::size_t> todo;
    for (std::size_t first = 0; first < links.size(); ++first) {
        todo.push_back(first);
        while (!todo.empty()) {
            const std::size_t k = todo.back();
            if (st[k] == state::done) {
                todo.pop_back();
                continue;
            }
            if (st[k] == state::fresh) {
                st[k] = state::open;
                const auto target = link_target(links[k]);
                const auto it = target ? by_name.find(name_key(*target)) : by_name.end();
                bool waits = false;
                if (it != by_name.end()) {
                    // Pushed last first: the first of that name is copied first.
                    for (auto j = it->second.rbegin(); j != it->second.rend(); ++j) {
                        if (*j == k || st[*j] != state::fresh) continue;
                        todo.push_back(*j);
                        waits = true;
                    }
                }
                if (waits) continue;
            }
            todo.pop_back();
            st[k] = state::done;
            if (!copy_link(ts, dir, links[k])) ts.links_failed = true;
        }
    }
}

// A header block is taken only when its checksum holds (as an unsigned or,
// as some old writers made it, a signed sum of its bytes with the checksum
// field read as blanks) and its magic, where it has one, is a known one.
bool header_intact(const char* h) {
    const int64_t stored = tar_octal(int(CHKSUM_LEN), h + CHKSUM_OFF);
    if (stored < 0) return false;
    // Every byte summed (a loop the compiler can vectorise), then the
    // checksum field's own bytes taken back out and counted as blanks.
    int32_t sum_unsigned = 0, sum_signed = 0;
    for (std::size_t i = 0; i < TAR_BLOCK; ++i) {
        sum_unsigned += static_cast<unsigned char>(h[i]);
        sum_signed += static_cast<signed char>(h[i]);
    }
    for (std::size_t i = CHKSUM_OFF; i < CHKSUM_OFF + CHKSUM_LEN; ++i) {
        sum_unsigned += ' ' - static_cast<unsigned char>(h[i]);
        sum_signed += ' ' - static_cast<signed char>(h[i]);
    }
    if (stored != sum_unsigned && stored != sum_signed) return false;
    // POSIX "ustar\0" or GNU "ustar "; an old-style header has none at all.
    const char* magic = h + MAGIC_OFF;
    if (std::memcmp(magic, "ustar", 5) == 0) return magic[5] == '\0' || magic[5] == ' ';
    return std::all_of(magic, magic + MAGIC_LEN, [](char c) { return c == '\0'; });
}

int take_header(tar_state& ts, std::string_view dir, uint64_t* bytes_written) {
    const char* h = ts.tar_header.data();
    if (std::all_of(h, h + TAR_BLOCK, [](char c) { return c == '\0'; })) {
        ts.tar_done = true;
        clear_next(ts);
        return 0;
    }
    if (!header_intact(h)) {
        // Garbage is never turned into files: the stream ends here.
        log_warning("tar: damaged header (checksum or magic), extraction stopped");
        ts.tar_done = true;
        clear_next(ts);
        return -1;
    }
    if (h[NAME_OFF] == '\0') {
        ts.tar_done = true;
        clear_next(ts);
        return 0;
    }
    const char type = h[TYPE_OFF];
    int64_t size = tar_number(h + SIZE_OFF, SIZE_LEN);
    if (ts.next_size >= 0 && type != 'x' && type != 'g') size = ts.next_size;
    if (size < 0) {
        // Without a size the next header cannot be found: the stream ends here.
        log_warning("tar: member size unreadable, extraction stopped");
        ts.tar_done = true;
        clear_next(ts);
        return -1;
    }
    const uint64_t usize = static_cast<uint64_t>(size);

    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        skip_member(ts, usize);
        ts.tar_kind = type == 'L' ? kind::long_name : type == 'K' ? kind::long_link : type == 'x' ? kind::pax : kind::skip;
        ts.meta.clear();
        ts.meta_overflow = usize > META_CAP;
        if (usize == 0) {
            finish_meta(ts);
            ts.tar_kind = kind::none;
        }
        return 0;
    }

    // Both reused from member to member.
    std::string& name = ts.member_name;
    std::string& link = ts.member_link;
    if (ts.has_next_name) {
        name = ts.next_name;
    } else {
        name.assign(h + NAME_OFF, strnlen(h + NAME_OFF, NAME_LEN));
        // POSIX ustar keeps the leading part of a long name in the prefix field.
        if (std::memcmp(h + MAGIC_OFF, "ustar\0", 6) == 0) {
            std::string prefix = field_text(h + PREFIX_OFF, PREFIX_LEN);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
    }
    if (ts.has_next_link) link = ts.next_link;
    else link.assign(h + LINK_OFF, strnlen(h + LINK_OFF, LINK_LEN));
    clear_next(ts);

    const bool is_link = type == '1' || type == '2';
    const bool is_dir = type == '5' || (!name.empty() && is_sep(name.back()));
    const uint64_t data_size = (is_link || is_dir) ? 0 : usize;

    // A pax name may hold a NUL, which no file name can.
    if (!confine(name) || name.size() + dir.size() + 1 > NAME_CAP || name.find('\0') != std::string::npos) {
        log_warning("tar: member name refused: " + name);
        // A link not made fails the stream, as one whose target is missing.
        if (is_link) ts.links_failed = true;
        skip_member(ts, data_size);
        return 0;
    }
    ts.current_file_name.assign(dir);
    if (ts.current_file_name.empty() || !is_sep(ts.current_file_name.back())) ts.current_file_name += '/';
    ts.current_file_name += name;
    if (is_link) {
        agent_log(LOG_PLAIN, 887, log_message_text(type == '1' ? 888 : 889));
        agent_log(LOG_PLAIN, 890, name);
        agent_log(LOG_PLAIN, 891, link);
        if (ts.pending_links.size() >= MAX_PENDING_LINKS || link.size() > NAME_CAP) {
            log_warning("tar: too many links in one stream, link not made: " + name);
            ts.links_failed = true;
            return 0;
        }
        ts.pending_links.push_back({type, name, link, name_key(name)});
        return 0;
    }
    // A member written under a link's name replaces the link, as a later
    // member replaces an earlier one.
    if (!is_dir && !ts.pending_links.empty()) {
        const std::string key = name_key(name);
        std::erase_if(ts.pending_links, [&](const tar_state::pending_link& l) { return l.name_key == key; });
    }
    tar_folders& folders = folders_for(ts, dir);
    std::vector<std::string>& parts = folders.parts;
    split_name(name, parts);
    if (is_dir) {
        plat::FolderWalk how;
        errno = 0;
        member_folder(folders, parts.size(), how);
        if (how == plat::FolderWalk::link) log_warning("tar: member name refused: " + name);
        else if (how != plat::FolderWalk::found) {
            if (!errno) errno = EACCES;
            log_errno(559);
        }
        return 0;
    }
    if (name.empty()) {
        skip_member(ts, data_size);
        return 0;
    }

    ts.member_mode = tar_octal(MODE_LEN, h + MODE_OFF);
    ts.member_mtime = tar_number(h + MTIME_OFF, MTIME_LEN);
    skip_member(ts, data_size);
    ts.tar_error = false;
    bool refused = false;
    folders.batch.next();
    ts.tar_output = open_member(folders, ts.current_file_name, refused);
    if (refused) {
        log_warning("tar: member name refused: " + name);
        return 0;
    }
    if (!ts.tar_output) {
        if (!errno) errno = EACCES;
        log_errno(560);
        ts.tar_error = true;
        ts.tar_fill = 0;
        return -1;
    }
    ts.tar_kind = kind::file;
    ts.tar_fill = 0;
    if (data_size == 0) {
        ts.tar_in_member = false;
        ts.tar_kind = kind::none;
        return finish_file(ts, bytes_written);
    }
    return 0;
}

// Member data: files go out through the buffer, meta entries are collected.
int take_data(tar_state& ts, const char* data, std::size_t n, uint64_t* bytes_written) {
    switch (ts.tar_kind) {
    case kind::file:
        if (ts.tar_error) break;
        if (ts.tar_fill == 0 && n >= ts.tar_buffer.size()) return write_out(ts, data, n, bytes_written);
        while (n > 0) {
            std::size_t take = std::min(n, ts.tar_buffer.size() - ts.tar_fill);
            std::memcpy(ts.tar_buffer.data() + ts.tar_fill, data, take);
            ts.tar_fill += take;
            data += take;
            n -= take;
            if (ts.tar_fill == ts.tar_buffer.size()) {
                ts.tar_fill = 0;
                if (write_out(ts, ts.tar_buffer.data(), ts.tar_buffer.size(), bytes_written) != 0) return -1;
            }
        }
        break;
    case kind::long_name:
    case kind::long_link:
    case kind::pax:
        if (!ts.meta_overflow) ts.meta.append(data, n);
        break;
    default: break;
    }
    return 0;
}

int member_data_done(tar_state& ts, uint64_t* bytes_written) {
    int rc = 0;
    if (ts.tar_kind == kind::file) rc = finish_file(ts, bytes_written);
    else if (ts.tar_kind == kind::long_name || ts.tar_kind == kind::long_link || ts.tar_kind == kind::pax) finish_meta(ts);
    ts.tar_kind = kind::none;
    ts.tar_error = false;
    return rc;
}

}  // namespace

tar_state::tar_state() = default;
tar_state::~tar_state() { close_output(*this); }

void tar_reset(tar_state& ts) {
    close_output(ts);
    ts.tar_dirs.reset();
    ts.tar_done = ts.tar_error = ts.tar_in_member = false;
    ts.tar_remaining = ts.tar_padding = 0;
    ts.tar_kind = kind::none;
    ts.tar_header_fill = 0;
    ts.tar_fill = 0;
    ts.meta.clear();
    ts.meta_overflow = false;
    ts.pending_links.clear();
    ts.links_failed = false;
    clear_next(ts);
}

int64_t tar_octal(int width, const char* field) {
    int i = 0;
    while (i < width && std::isspace(static_cast<unsigned char>(field[i]))) ++i;
    if (i == width) return -1;
    int64_t value = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + (field[i] - '0');
    if (i < width && field[i] != '\0' && !std::isspace(static_cast<unsigned char>(field[i]))) return -1;
    return value;
}

int tar_extract(tar_state& ts, std::string_view dir, const char* data, int length, uint64_t* bytes_written) {
    if (!data) {
        // A stream that stops inside a header or a member is incomplete; what was
        // received of the member stays in its file.
        int rc = 0;
        if (!ts.tar_done && (ts.tar_header_fill > 0 || ts.tar_remaining > 0)) {
            // The member cut short is dropped: its file stays as it was.
            log_warning("tar: stream ended inside a member");
            rc = -1;
        }
        // Every link that can be made is made, even after a fault.
        close_output(ts);
        finish_links(ts, dir);
        if (ts.links_failed) rc = -1;
        tar_reset(ts);
        return rc;
    }
    if (ts.tar_done || length <= 0) return 0;
    if (ts.tar_buffer.size() != TAR_BUFFER_SIZE) ts.tar_buffer.resize(TAR_BUFFER_SIZE);

    std::size_t n = static_cast<std::size_t>(length);
    while (n > 0 && !ts.tar_done) {
        if (!ts.tar_in_member) {
            std::size_t take = std::min(n, TAR_BLOCK - ts.tar_header_fill);
            std::memcpy(ts.tar_header.data() + ts.tar_header_fill, data, take);
            ts.tar_header_fill += take;
            data += take;
            n -= take;
            if (ts.tar_header_fill < TAR_BLOCK) break;
            ts.tar_header_fill = 0;
            if (take_header(ts, dir, bytes_written) != 0) return -1;
        } else if (ts.tar_remaining > 0) {
            std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, ts.tar_remaining));
            const int rc = take_data(ts, data, take, bytes_written);
            ts.tar_remaining -= take;
            data += take;
            n -= take;
            if (rc != 0) {
                ts.tar_kind = kind::skip;
                return -1;
            }
            if (ts.tar_remaining == 0) {
                if (ts.tar_padding == 0) ts.tar_in_member = false;
                if (member_data_done(ts, bytes_written) != 0) return -1;
            }
        } else {
            std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, ts.tar_padding));
            ts.tar_padding -= take;
            data += take;
            n -= take;
            if (ts.tar_padding == 0) ts.tar_in_member = false;
        }
    }
    return 0;
}
