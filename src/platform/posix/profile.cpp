#include "platform/profile.h"

#include <climits>
#include <optional>

#include "platform/ascii.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/file_replace.h"
#include "platform/path.h"
#include "platform/text_lines.h"

namespace plat {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Every byte counts, a NUL too: a C string comparison would stop there and
// take "k\0a" for "k\0b".
bool same_name(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }

// One line of the file: where its text lies and what it is.
struct Line {
    size_t begin = 0, end = 0, next = 0;  // text [begin, end), line end up to next
    enum Kind { OTHER, SECTION, KEY } kind = OTHER;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key's value, trimmed
    size_t value_begin = 0;  // where a rewritten value starts (after '=' and its blanks)
    size_t after_eq = 0;     // right after the '='; where a value that begins with blanks starts
};

// A UTF-8 byte-order mark (as editors on other systems save a file) belongs
// to no line, at the start of the file and at the start of any later line
// (marked files joined into one), among the line's leading blanks: the line's
// text begins after it, and the mark's bytes stay where they are when the
// file is rewritten. A UTF-16 text has no lines that these calls could read
// or change.
std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    if (utf16_text(text)) return lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        Line l;
        const size_t start = text.size() - rest.size();
        l.end = start + take_line(rest).size();
        l.next = text.size() - rest.size();
        // The text begins after the last mark among the leading blanks.
        l.begin = start;
        for (size_t at = start; at < l.end;) {
            if (is_blank(text[at])) {
                ++at;
            } else if (text.substr(at, l.end - at).starts_with(UTF8_MARK)) {
                at += UTF8_MARK.size();
                l.begin = at;
            } else {
                break;
            }
        }
        std::string_view body = text.substr(l.begin, l.end - l.begin);
        std::string_view t = trim(body);
        size_t close = t.rfind(']');
        if (!t.empty() && t.front() == '[' && close != std::string_view::npos) {
            l.kind = Line::SECTION;
            l.name = trim(t.substr(1, close - 1));
        } else if (!t.empty() && t.front() != ';') {
            size_t eq = body.find('=');
            if (eq != std::string_view::npos) {
                l.kind = Line::KEY;
                l.name = trim(body.substr(0, eq));
                size_t v = eq + 1;
                while (v < body.size() && is_blank(body[v])) ++v;
                l.value_begin = l.begin + v;
                l.after_eq = l.begin + eq + 1;
                l.value = trim(body.substr(eq + 1));
            }
        }
        lines.push_back(l);
    }
    return lines;
}

// The lines of the first section of that name: [first, last) indexes into
// lines, first being the line after the header; nullopt when missing.
std::optional<std::pair<size_t, size_t>> find_section(const std::vector<Line>& lines, std::string_view section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != Line::SECTION || !same_name(lines[i].name, trim(section))) continue;
        size_t j = i + 1;
        while (j < lines.size() && lines[j].kind != Line::SECTION) ++j;
        return std::make_pair(i + 1, j);
    }
    return std::nullopt;
}

std::optional<size_t> find_key(const std::vector<Line>& lines, std::pair<size_t, size_t> range, std::string_view key) {
    for (size_t i = range.first; i < range.second; ++i)
        if (lines[i].kind == Line::KEY && same_name(lines[i].name, trim(key))) return i;
    return std::nullopt;
}

// The whole file; nullopt when it cannot be read (missing, a folder, ...).
std::optional<std::string> read_profile(std::string_view file) {
    int fd = file_open(profile_file_path(file), OPEN_READ);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[8192];
    long n;
    while ((n = file_read(fd, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
    file_close(fd);
    if (n < 0) return std::nullopt;
    return data;
}

std::string_view drop_quotes(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

std::optional<std::string> find_value(std::string_view section, std::string_view key, std::string_view file) {
    auto text = read_profile(file);
    if (!text) return std::nullopt;
    auto lines = split_lines(*text);
    auto range = find_section(lines, section);
    if (!range) return std::nullopt;
    auto at = find_key(lines, *range, key);
    if (!at) return std::nullopt;
    return std::string(drop_quotes(lines[*at].value));
}

bool has_line_end(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The text with the key set to value (as write_private_profile_string
// describes), or nullopt for a UTF-16 text (ERR_INVALID_DATA): lines of this
// form written into it would be none of its characters.
std::optional<std::string> profile_with(std::string_view text, std::string_view section, std::string_view key,
                                        std::string_view value) {
    if (utf16_text(text)) {
        set_last_error(ERR_INVALID_DATA);
        return std::nullopt;
    }
    // New lines take the file's own line end, that of its first line.
    const std::string eol(first_line_end(text));
    auto lines = split_lines(text);
    std::string out;
    auto range = find_section(lines, section);
    if (range) {
        if (auto at = find_key(lines, *range, key)) {
            const Line& l = lines[*at];
            // The blanks after the '=' stay, unless the value brings its own:
            // kept as well, they would grow at every set of the same value.
            const size_t from = !value.empty() && is_blank(value.front()) ? l.after_eq : l.value_begin;
            out = std::string(text.substr(0, from)) + std::string(value) + std::string(text.substr(l.end));
        } else {
            // After the section's last line that is not blank.
            size_t last = range->first - 1;
            for (size_t i = range->first; i < range->second; ++i)
                if (!trim(text.substr(lines[i].begin, lines[i].end - lines[i].begin)).empty()) last = i;
            const Line& l = lines[last];
            std::string add = std::string(key) + "=" + std::string(value) + eol;
            if (l.next == l.end) add = eol + add;  // the last line had no line end
            // A lone CR right before an LF would make one CR LF of the two,
            // and the line after would be lost: the new line ends in CR LF.
            if (eol == "\r" && l.next < text.size() && text[l.next] == '\n') add += '\n';
            out = std::string(text.substr(0, l.next)) + add + std::string(text.substr(l.next));
        }
    } else {
        out = std::string(text);
        // A last line without its line end gets one, unless it holds only
        // marks, which the header may follow.
        if (!lines.empty() && lines.back().next == lines.back().end && lines.back().begin != lines.back().end)
            out += eol;
        out += "[" + std::string(section) + "]" + eol + std::string(key) + "=" + std::string(value) + eol;
    }
    return out;
}

}  // namespace

std::string windows_directory() {
    auto dir = env_get("KVE_WINDOWS_DIR");
    return dir && !dir->empty() ? *dir : std::string("C:\\WINNT");
}

std::string profile_file_path(std::string_view file) {
    if (file.find_first_of("\\/:") != std::string_view::npos) return std::string(file);
    std::string dir = windows_directory();
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    return dir + std::string(file);
}

std::string get_private_profile_string(std::string_view section, std::string_view key, std::string_view def,
                                       size_t size, std::string_view file) {
    if (size == 0) return {};
    auto value = find_value(section, key, file);
    std::string out = value ? *value : std::string(trim(def));
    if (out.size() > size - 1) out.resize(size - 1);
    return out;
}

int get_private_profile_int(std::string_view section, std::string_view key, int def, std::string_view file) {
    auto value = find_value(section, key, file);
    if (!value || value->empty()) return def;
    long long n = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        if (n > INT_MAX) return INT_MAX;
    }
    return int(n);
}

std::vector<std::string> get_private_profile_keys(std::string_view section, std::string_view file) {
    std::vector<std::string> keys;
    auto text = read_profile(file);
    if (!text) return keys;
    auto lines = split_lines(*text);
    auto range = find_section(lines, section);
    if (!range) return keys;
    for (size_t i = range->first; i < range->second; ++i) {
        if (lines[i].kind != Line::KEY) continue;
        bool seen = false;
        for (auto& k : keys) seen = seen || same_name(k, lines[i].name);
        if (!seen) keys.emplace_back(lines[i].name);
    }
    return keys;
}

bool write_private_profile_string(std::string_view section, std::string_view key, std::string_view value,
                                  std::string_view file) {
    section = trim(section);
    key = trim(key);
    if (section.empty() || key.empty() || has_line_end(section) || has_line_end(key) || has_line_end(value) ||
        section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos ||
        key.front() == '[' || key.front() == ';' || key.starts_with(UTF8_MARK)) {
        set_last_error(ERR_INVALID_PARAMETER);
        return false;
    }
    const std::string path = profile_file_path(file);
    // The file's lock is held from the read to the replacement, so that two
    // programs setting keys at once never undo each other's. A file not
    // there yet has no lock: it is made only while still not there, else the
    // set starts again on the one another program made meanwhile.
    for (int tries = 0; tries < 100; ++tries) {
        FileLock lock(path, AGENT_LOCK_WAIT);
        if (lock.timed_out()) return false;
        std::optional<std::string> text;
        if (lock.held()) {
            text = lock.read_all();
            if (!text) return false;
        } else {
            const uint32_t e = last_error();
            if (e != ERR_FILE_NOT_FOUND && e != ERR_PATH_NOT_FOUND) return false;  // there, but not to be read
            auto now = resolve_path(path);
            if (now && now->exists) continue;  // made meanwhile: lock that one
            text.emplace();
        }
        auto out = profile_with(*text, section, key, value);
        if (!out) return false;
        if (file_replace(path, *out, lock.held() ? 0u : unsigned(UPDATE_NEW_ONLY)) == 0) return true;
        if (lock.held() || last_error() != ERR_FILE_EXISTS) return false;
    }
    set_last_error(ERR_SHARING_VIOLATION);
    return false;
}

}  // namespace plat
