/*
 * DOS-style directory search. A pattern is split into folder and mask, and the folder is resolved
 * beneath its drive's root. Every matching entry is read at once, described as FindData, and
 * sorted by case-folded name. next then hands the entries out one by one. Masks follow NT's DOS
 * wildcard rules and are matched by a two-row table over the name.
 */
#include "platform/ascii.h"
#include "platform/dirsearch.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"

namespace plat {

namespace {

// Lit matches one character without case and Star matches any run. DosStar is any run that does
// not take the name's last dot. DosQm is one non-dot character, or nothing at a dot or the end.
// DosDot is a dot or the end. DosEnd is the end or a final dot.
enum class Tok { Lit, Star, DosStar, DosQm, DosDot, DosEnd };
struct Token {
    Tok kind;
    char c = 0;
};

char fold(char c) { return ascii_lower(c); }

std::vector<Token> compile(std::string_view p) {
    std::vector<Token> t;
    // "*.*" becomes a single Star, so it matches names without a dot too.
    if (p == "*.*") return {{Tok::Star}};
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        char next = i + 1 < p.size() ? p[i + 1] : 0;
        // For example, "*.txt" compiles to DosStar, then Lit '.', 't', 'x', 't'.
        if (c == '?') t.push_back({Tok::DosQm});
        else if (c == '.' && (next == '?' || next == '*')) t.push_back({Tok::DosDot});
        else if (c == '.' && i + 1 == p.size()) t.push_back({Tok::DosEnd});
        else if (c == '*' && next == '.') t.push_back({Tok::DosStar});
        else if (c == '*') t.push_back({Tok::Star});
        else t.push_back({Tok::Lit, c});
    }
    return t;
}

struct Entry {
    FindData data;
    std::string key;  // folded name for ordering
};

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
    const std::vector<Token> t = compile(pattern);
    const std::size_t m = t.size(), n = name.size();
    // npos when the name has no dot, so DosStar's test never stops it.
    const std::size_t last_dot = name.rfind('.');
    // row i holds whether tokens i.. match name j.. ; filled from the back,
    // keeping only two rows so a long pattern costs no more than a line.
    std::vector<char> next(n + 1, 0), cur(n + 1, 0);
    // Past the last token, only the end of the name matches.
    next[n] = 1;
    for (std::size_t i = m; i-- > 0;) {
        // j runs downward so that cur[j + 1] already holds this row, which Star and DosStar need
        // to take one more character.
        for (std::size_t j = n + 1; j-- > 0;) {
            const bool more = j < n;
            const char c = more ? name[j] : 0;
            bool r = false;
            switch (t[i].kind) {
            case Tok::Lit: r = more && fold(c) == fold(t[i].c) && next[j + 1]; break;
            case Tok::Star: r = next[j] || (more && cur[j + 1]); break;
            case Tok::DosStar: r = next[j] || (more && j != last_dot && cur[j + 1]); break;
            case Tok::DosQm: r = (more && c != '.' && next[j + 1]) || ((!more || c == '.') && next[j]); break;
            // So "x.*" matches "x" as well as "x.y".
            case Tok::DosDot: r = (more && c == '.' && next[j + 1]) || (!more && next[j]); break;
            // "x." matches both "x" and "x.".
            case Tok::DosEnd: r = (!more && next[j]) || (j + 1 == n && c == '.' && next[j + 1]); break;
            }
            cur[j] = r;
        }
        std::swap(cur, next);
    }
    // After the last swap, next holds row 0.
    return next[0] != 0;
}

std::unique_ptr<DirSearch> DirSearch::first(std::string_view pattern, FindData& out) {
    auto sep = pattern.find_last_of("\\/");
    std::string dir, mask;
    if (sep == std::string_view::npos) {
        // A drive without a separator is searched from that drive's root.
        if (pattern.size() >= 2 && pattern[1] == ':') {  // "C:*.txt"
            dir = std::string(pattern.substr(0, 2)) + "\\";
            mask = pattern.substr(2);
        } else {
            mask = pattern;
        }
    } else {
        dir = pattern.substr(0, sep + 1);
        mask = pattern.substr(sep + 1);
    }
    // A pattern ending in a separator, such as "C:\TEMP\", has no mask and finds nothing.
    if (mask.empty()) {
        set_last_error(ERR_FILE_NOT_FOUND);
        return nullptr;
    }
    // A pattern without a folder is on the current drive, from its root.
    const std::string folder = dir.empty() ? std::string(".") : dir;
    auto r = resolve_path(folder);
    if (!r) return nullptr;
    if (!r->exists || !S_ISDIR(r->st.st_mode)) {
        set_last_error(ERR_PATH_NOT_FOUND);
        return nullptr;
    }
    // True for "C:\" or "." alike, whose components are empty.
    const bool at_root = parse_path(folder).components.empty();

    int fd = ::openat(r->dir.get(), r->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        // ENOENT and ENOTDIR report path not found, as when the folder went away after it was
        // resolved.
        set_last_error(e == ENOENT || e == ENOTDIR ? ERR_PATH_NOT_FOUND : win32_from_errno(e));
        return nullptr;
    }
    std::vector<Entry> found;
    int dfd = ::dirfd(d);
    while (struct dirent* de = ::readdir(d)) {
        std::string_view name = de->d_name;
        // A drive's root has no "." and ".." entries on NT.
        if (at_root && (name == "." || name == "..")) continue;
        if (!wildcard_match(mask, name)) continue;
        struct stat st;
        if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since it was listed
        if (S_ISLNK(st.st_mode)) {
            // A link shows what it leads to, as long as that is inside the
            // root; one leading out (or nowhere) shows as itself.
            auto target = resolve_path(folder + "\\" + std::string(name));
            // A link that leads out of the root or to nothing keeps its own lstat status.
            if (target && target->exists) st = target->st;
        }
        Entry e;
        e.data.name = name;
        const bool is_dir = S_ISDIR(st.st_mode);
        // Folders are FA_SUBDIR and everything else is FA_ARCH. A non-folder with no write bit for
        // anyone is also read-only.
        e.data.attrib = is_dir ? FA_SUBDIR : FA_ARCH;
        if (!is_dir && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) e.data.attrib |= FA_RDONLY;
        e.data.time_create = saturate_time32(st.st_ctime);
        e.data.time_access = saturate_time32(st.st_atime);
        e.data.time_write = saturate_time32(st.st_mtime);
        // Folders report size 0, and a file above 4 GiB reports 0xFFFFFFFF.
        e.data.size = is_dir ? 0 : (uint64_t(st.st_size) > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(st.st_size));
        e.key.reserve(name.size());
        for (char c : name) e.key += fold(c);
        found.push_back(std::move(e));
    }
    ::closedir(d);
    // With no match, no search object is made.
    if (found.empty()) {
        set_last_error(ERR_FILE_NOT_FOUND);
        return nullptr;
    }
    // Ties on the folded key fall back to the exact bytes, so "B" sorts before "b".
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.data.name < b.data.name;
    });
    std::unique_ptr<DirSearch> s(new DirSearch);
    s->entries_.reserve(found.size());
    for (auto& e : found) s->entries_.push_back(std::move(e.data));
    // The first entry goes out now, and next continues from the second.
    out = s->entries_[0];
    s->pos_ = 1;
    return s;
}

bool DirSearch::next(FindData& out) {
    // Once the entries are used up, every further call fails the same way.
    if (pos_ >= entries_.size()) {
        set_last_error(ERR_NO_MORE_FILES);
        return false;
    }
    out = entries_[pos_++];
    return true;
}

}  // namespace plat
