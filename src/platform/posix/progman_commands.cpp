// Program Manager's commands carried out on desktop entries. Every file is
// reached through the descriptor of its folder and never through a symbolic
// link: a group's folder is opened without following one, and each entry is
// written to a fresh temporary file in that folder and renamed over its name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "platform/ascii.h"
#include "platform/desktop_entry.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/progman.h"

namespace plat {

namespace {

constexpr const char* kDefaultDir = "/usr/local/share/applications";
constexpr std::string_view kDirectoryFile = ".directory";
constexpr std::string_view kItemSuffix = ".desktop";

using Kind = ProgmanCommand::Kind;

// One row per command: progman_parse matches its name without regard to ASCII case, and the
// inclusive bounds on its argument count are checked after parsing. For additem these are a
// command line, a title and an optional icon.
struct CommandName {
    std::string_view name;
    Kind kind;
    std::size_t min_args, max_args;
};
constexpr CommandName kCommands[] = {
    {"creategroup", Kind::CreateGroup, 1, 1},
    {"additem", Kind::AddItem, 2, 3},
    {"deleteitem", Kind::DeleteItem, 1, 1},
    {"deletegroup", Kind::DeleteGroup, 1, 1},
};


bool ends_with_nocase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && ascii_iequal(s.substr(s.size() - suffix.size()), suffix);
}

// Well-formed UTF-8 without control characters: what a desktop entry can hold.
bool printable_utf8(std::string_view s) {
    // Returns false at the first bad byte. Only the lead byte of a sequence is tested for control
    // characters, since continuation bytes are always 0x80 or above.
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        uint32_t cp;
        // The lead byte sets the sequence length and the first payload bits. For "é" (C3 A9) this
        // gives len 2 and cp 0x03, and the loop then makes (0x03 << 6) | 0x29 = 0xE9.
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        // A sequence cut off by the end of the string is refused.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by length, this refuses overlong forms. C0 80 decodes to 0, which is below
        // kMin[2] = 0x80, so it is refused. Surrogates and anything past 0x10FFFF are refused too.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// A group or title names a file in one folder.
bool usable_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Owns one descriptor and closes it on destruction. Copying is deleted and no move is declared, so
// a descriptor is never closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// The name of an entry of the folder that matches name without regard to
// ASCII case: the exact name when it exists, else the first match in byte
// order (so that a choice among several is repeatable).
std::optional<std::string> find_entry(int dirfd, const std::string& name) {
    struct stat st;
    // fstatat with AT_SYMLINK_NOFOLLOW counts a symbolic link of that exact name as present,
    // without looking at its target.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
    // closedir closes the descriptor it was given, so the folder is reopened through "." to keep
    // the caller's dirfd open.
    int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return std::nullopt;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return std::nullopt;
    }
    std::optional<std::string> best;
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        // For "games", with both "Games" and "GAMES" present, "GAMES" wins because 'A' (0x41)
        // sorts before 'a' (0x61).
        if (ascii_iequal(n, name) && (!best || n < *best)) best = std::string(n);
    }
    ::closedir(d);
    return best;
}

bool is_dir_entry(int dirfd, const std::string& name) {
    struct stat st;
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

int open_group(int root, const std::string& name) {
    // O_NOFOLLOW makes this fail when the last component is a symbolic link.
    return ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Writes data to a new temporary file in the folder and renames it over name,
// so that a reader sees the old entry or the new one, and a symbolic link of
// that name is replaced, never followed.
bool write_entry(int dirfd, const std::string& name, std::string_view data) {
    // The counter is shared by every call in the process, and together with the pid it keeps names
    // apart between processes. An EEXIST collision is retried with the next number, up to 100
    // times.
    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = ".progman-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
        fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Any error other than a name clash ends the attempt at once.
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    // fchmod sets 0644 explicitly, because the mode given to openat is reduced by the umask.
    bool ok = ::fchmod(fd, 0644) == 0 && file_write_all(fd, data.data(), data.size()) == 0;
    // fsync and close run even after a failed write, so the descriptor is always released; ok
    // gathers every failure.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) == 0;
    // On any failure the temporary file is removed, so nothing stray is left in the folder.
    if (!ok) ::unlinkat(dirfd, tmp.c_str(), 0);
    return ok;
}

bool create_group(int root, const std::string& group, ProgmanConversation& conv) {
    // A folder that differs only in case is reused. Otherwise one is made with the spelling given.
    // A non-folder of that name makes mkdirat fail, and the command fails with it.
    std::string name = find_entry(root, group).value_or(group);
    if (!is_dir_entry(root, name) && ::mkdirat(root, name.c_str(), 0755) != 0) return false;
    Fd dir(open_group(root, name));
    if (!dir.ok()) return false;
    // A .directory is written only when none exists in any case spelling; an existing one is kept
    // as it is.
    if (!find_entry(dir.get(), std::string(kDirectoryFile)) &&
        !write_entry(dir.get(), std::string(kDirectoryFile), desktop_directory_entry(name)))
        return false;
    // The spelling found on disk is remembered for later additem and deleteitem commands in the
    // same conversation.
    conv.current_group = name;
    return true;
}

bool add_item(int root, const std::vector<std::string>& args, const ProgmanConversation& conv) {
    // additem needs an earlier creategroup in this conversation to set the target folder.
    if (conv.current_group.empty()) return false;
    Fd dir(open_group(root, conv.current_group));
    if (!dir.ok()) return false;
    auto exec = desktop_exec_value(command_argv(args[0]));
    if (!exec) return false;
    std::optional<std::string> icon;
    // An empty icon argument counts as no icon.
    if (args.size() > 2 && !args[2].empty()) {
        icon = native_path(args[2]);
        if (!icon || !printable_utf8(*icon)) return false;
    }
    const std::string& title = args[1];
    // With title "Editor" and an existing "editor.DESKTOP", that file is rewritten rather than a
    // second entry being added.
    std::string file = find_entry(dir.get(), title + std::string(kItemSuffix)).value_or(title + std::string(kItemSuffix));
    // Refuses a folder of that name, which renameat would not replace with a file.
    if (is_dir_entry(dir.get(), file)) return false;
    return write_entry(dir.get(), file, desktop_application_entry(title, *exec, icon));
}

bool delete_item(int root, const std::string& title, const ProgmanConversation& conv) {
    if (conv.current_group.empty()) return false;
    Fd dir(open_group(root, conv.current_group));
    if (!dir.ok()) return false;
    auto file = find_entry(dir.get(), title + std::string(kItemSuffix));
    // Fails when no entry matches or the unlink fails.
    return file && ::unlinkat(dir.get(), file->c_str(), 0) == 0;
}

bool delete_group(int root, const std::string& group, ProgmanConversation& conv) {
    auto name = find_entry(root, group);
    // Only entries named .directory or ending in .desktop are removed; folders with such names are
    // skipped. The result of the final rmdir is not checked, so the command succeeds even when the
    // folder stays.
    if (!name || !is_dir_entry(root, *name)) return false;
    {
        Fd dir(open_group(root, *name));
        if (!dir.ok()) return false;
        std::vector<std::string> entries;
        int dup = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
        if (!d) {
            if (dup >= 0) ::close(dup);
            return false;
        }
        while (dirent* e = ::readdir(d)) {
            std::string_view n(e->d_name);
            if (ascii_iequal(n, kDirectoryFile) || ends_with_nocase(n, kItemSuffix)) entries.emplace_back(n);
        }
        ::closedir(d);
        // Anything else in the folder (a subfolder, a foreign file) stays, and
        // with it the folder.
        for (const auto& e : entries)
            if (!is_dir_entry(dir.get(), e)) ::unlinkat(dir.get(), e.c_str(), 0);
    }
    ::unlinkat(root, name->c_str(), AT_REMOVEDIR);
    // The current group is compared without case, so deleting "GAMES" also clears a current group
    // of "Games".
    if (ascii_iequal(conv.current_group, *name)) conv.current_group.clear();
    return true;
}

}  // namespace

// KVE_PROGMAN_DIR chooses the root folder; when it is unset or empty, kDefaultDir is used.
std::string progman_dir() {
    auto dir = env_get("KVE_PROGMAN_DIR");
    return dir && !dir->empty() ? *dir : kDefaultDir;
}

// The text is a run of [name(arg,...)] with nothing between commands. For example,
// [CreateGroup(Games)][AddItem("sol -x",Solitaire)] yields two commands. Any malformed part
// rejects the whole text, and so does empty text.
std::optional<std::vector<ProgmanCommand>> progman_parse(std::string_view text) {
    std::vector<ProgmanCommand> out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
    if (text.empty()) return std::nullopt;
    while (i < text.size()) {
        if (text[i] != '[') return std::nullopt;
        std::size_t open = text.find('(', ++i);
        if (open == std::string_view::npos) return std::nullopt;
        std::string_view name = text.substr(i, open - i);
        const CommandName* cmd = nullptr;
        for (const auto& c : kCommands)
            if (ascii_iequal(name, c.name)) cmd = &c;
        if (!cmd) return std::nullopt;
        ProgmanCommand pc{cmd->kind, {}};
        i = open + 1;
        for (;;) {
            std::string arg;
            // A quoted argument runs to the next quote with no escapes, so it may hold ',' or ")]"
            // but never '"'.
            if (at(i) == '"') {
                std::size_t close = text.find('"', i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                arg = text.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                // An unquoted argument ends at ',' or at the ")]" that closes
                // the command; a ')' elsewhere is part of it.
                while (i < text.size() && at(i) != ',' && !(at(i) == ')' && at(i + 1) == ']')) {
                    if (at(i) == '[' || at(i) == ']' || at(i) == '"') return std::nullopt;
                    arg += text[i++];
                }
            }
            // Both quoted and unquoted arguments must be printable UTF-8.
            if (!printable_utf8(arg)) return std::nullopt;
            pc.args.push_back(std::move(arg));
            if (at(i) == ',') {
                ++i;
                continue;
            }
            if (at(i) == ')' && at(i + 1) == ']') {
                i += 2;
                break;
            }
            return std::nullopt;
        }
        // For example, [additem(x)] has one argument, below the minimum of 2, and is refused.
        if (pc.args.size() < cmd->min_args || pc.args.size() > cmd->max_args) return std::nullopt;
        switch (pc.kind) {
        case Kind::CreateGroup:
        case Kind::DeleteGroup:
        case Kind::DeleteItem:
            if (!usable_name(pc.args[0])) return std::nullopt;
            break;
        case Kind::AddItem:
            // The command line must split into at least one word.
            if (!usable_name(pc.args[1]) || split_command_line(pc.args[0]).empty()) return std::nullopt;
            break;
        }
        out.push_back(std::move(pc));
    }
    return out;
}

// Every command is parsed before any is run, so malformed text changes nothing. Commands then run
// in order, and the first failure stops the rest while earlier effects remain.
bool progman_execute(std::string_view text, ProgmanConversation& conv) {
    auto commands = progman_parse(text);
    if (!commands) return false;
    std::string dir = progman_dir();
    std::error_code ec;
    // Errors here are ignored; if the folder still does not exist, the open below fails instead.
    std::filesystem::create_directories(dir, ec);
    Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return false;
    for (const auto& c : *commands) {
        bool ok = false;
        switch (c.kind) {
        case Kind::CreateGroup: ok = create_group(root.get(), c.args[0], conv); break;
        case Kind::AddItem: ok = add_item(root.get(), c.args, conv); break;
        case Kind::DeleteItem: ok = delete_item(root.get(), c.args[0], conv); break;
        case Kind::DeleteGroup: ok = delete_group(root.get(), c.args[0], conv); break;
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace plat
