#include "platform/path.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include "platform/env.h"
#include "platform/error.h"

namespace plat {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

char current_drive() {
    auto v = env_get("KVE_CURRENT_DRIVE");
    if (v && !v->empty() && std::isalpha(static_cast<unsigned char>((*v)[0])))
        return char(std::toupper(static_cast<unsigned char>((*v)[0])));
    return 'C';
}

// The existing entry of dir whose name equals name without regard to ASCII
// case; when several do, the smallest byte-wise, so that runs are repeatable.
std::optional<std::string> find_nocase(const std::string& dir, const std::string& name) {
    DIR* d = opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> best;
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) == 0 && (!best || *best > e->d_name)) best = e->d_name;
    }
    closedir(d);
    return best;
}

}  // namespace

ParsedPath parse_path(std::string_view text) {
    ParsedPath p;
    std::string_view rest = text;
    bool rooted = false;
    if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
        // "C:x" (drive-relative) is taken from the drive's root: the agent keeps
        // no per-drive working directory.
        p.drive = char(std::toupper(static_cast<unsigned char>(text[0])));
        rest = text.substr(2);
        rooted = true;
    } else if (!text.empty() && is_sep(text[0])) {
        p.drive = current_drive();
        rooted = true;
    }
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_sep(rest[i])) ++i;
        std::size_t j = i;
        while (j < rest.size() && !is_sep(rest[j])) ++j;
        std::string_view comp = rest.substr(i, j - i);
        i = j;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            if (!p.components.empty() && p.components.back() != "..") p.components.pop_back();
            else if (!rooted) p.components.emplace_back("..");
            // At a drive's root ".." stays at the root.
            continue;
        }
        p.components.emplace_back(comp);
    }
    return p;
}

std::optional<std::string> drive_root(char drive) {
    drive = char(std::toupper(static_cast<unsigned char>(drive)));
    if (drive < 'A' || drive > 'Z') return std::nullopt;
    auto v = env_get(std::string("KVE_DRIVE_") + drive);
    std::string root;
    if (v) root = *v;
    else if (drive == 'C') root = "/";
    if (root.empty()) return std::nullopt;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::optional<std::string> native_path(std::string_view text) {
    if (text.empty()) {
        set_last_error(ERR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    ParsedPath p = parse_path(text);
    std::string base;
    if (p.drive) {
        auto root = drive_root(p.drive);
        if (!root) {
            set_last_error(ERR_PATH_NOT_FOUND);
            return std::nullopt;
        }
        base = *root;
    }
    // Walk the existing components, matching each without regard to case;
    // once one does not exist the rest are taken as given.
    bool resolving = true;
    std::string out = base;
    for (const std::string& comp : p.components) {
        std::string dir = out.empty() ? "." : out;
        std::string name = comp;
        if (resolving && comp != "..") {
            std::string cand = (dir == "/" ? "" : dir) + "/" + comp;
            struct stat st;
            if (lstat(cand.c_str(), &st) != 0) {
                if (errno == ENOENT) {
                    if (auto m = find_nocase(dir, comp)) name = *m;
                    else resolving = false;
                } else {
                    resolving = false;
                }
            }
        }
        if (out.empty()) out = name;
        else if (out == "/") out += name;
        else out += "/" + name;
    }
    if (out.empty()) out = ".";
    return out;
}

}  // namespace plat
