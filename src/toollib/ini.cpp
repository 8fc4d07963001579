#include "toollib/ini.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_replace.h"
#include "platform/text_lines.h"
#include "toollib/peer_lines.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool same_name(std::string_view a, std::string_view b) { return plat::ascii_iequal(a, b); }

std::string_view trimmed(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The text of a line as the reader parses it: without the white space at its
// ends, and without UTF-8 marks among the white space in front, which belong
// to no line.
std::string_view line_text(std::string_view raw) {
    std::string_view line = trimmed(raw);
    while (line.starts_with(plat::UTF8_MARK)) line = trimmed(line.substr(plat::UTF8_MARK.size()));
    return line;
}

// True when the loader keeps the line the format would drop.
bool kept(const IniFile* f, std::string_view raw) { return f->keep_layout || (f->keep && f->keep(raw)); }

// With the layout kept, what stands around text (a part of bytes, the line
// as read without its line end) on its line.
std::optional<IniLineLayout> layout_around(const IniFile* f, std::string_view bytes, std::string_view text,
                                           std::string_view end) {
    if (!f->keep_layout) return std::nullopt;
    const auto at = std::size_t(text.data() - bytes.data());
    return IniLineLayout{std::string(bytes.substr(0, at)), std::string(bytes.substr(at + text.size())),
                         std::string(end)};
}

// One line of the text: raw without its line end and the UTF-8 marks at its
// start, bytes the same with those marks, end its line end.
void parse_line(IniFile* f, std::string_view raw, std::string_view bytes, std::string_view end, int number) {
    std::string_view line = line_text(raw);
    std::list<IniItem>* target = f->sections.empty() ? &f->top_items : &f->sections.back().items;
    // A line the format drops (an empty one too), unless the loader keeps it.
    auto dropped = [&] {
        if (kept(f, raw))
            target->push_back(IniItem{std::string(), INI_VERBATIM, std::string(raw), number,
                                      layout_around(f, bytes, raw, end)});
    };
    if (line.empty()) return dropped();
    if (line.front() == '[') {
        auto close = line.find(']');
        if (close == std::string_view::npos) return dropped();
        IniSection s;
        s.name = std::string(line.substr(1, close - 1));
        s.line = number;
        // Text after the ']' the format ignores; a loader that keeps it has
        // the whole header written back as it stood.
        const bool whole = !trimmed(line.substr(close + 1)).empty() && kept(f, raw);
        if (whole) s.header = std::string(raw);
        s.layout = layout_around(f, bytes, whole ? raw : line, end);
        f->sections.push_back(std::move(s));
        return;
    }
    if (line.front() == ';') {
        target->push_back(IniItem{std::string(INI_COMMENT_NAME), INI_COMMENT, std::string(line.substr(1)), number,
                                  layout_around(f, bytes, line, end)});
        return;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return dropped();
    target->push_back(IniItem{std::string(line.substr(0, eq)), INI_STRING, std::string(line.substr(eq + 1)), number,
                              layout_around(f, bytes, line, end)});
}

// Appends lines to a write-back's text, one after the other.
struct LineWriter {
    const IniFile* f;
    std::string& out;
    bool unended = false;     // the last line has no line end (a file's last line as read)
    bool after_empty = true;  // nothing written yet, or the last line is empty
    bool own_end = false;     // the last line's end is the writer's to choose (not one read)

    // A line read with the layout kept stands in its layout, with its own
    // line end; any other takes the file's.
    void put(std::string_view text, const std::optional<IniLineLayout>& layout) {
        std::string_view before, after, end = f->eol;
        if (layout) {
            before = layout->before;
            after = layout->after;
            end = layout->end;
        }
        if (unended) {  // a line follows it now
            out += f->eol;
            own_end = true;
        }
        // A LF right after a lone CR would join the two into one line end (CR
        // LF), and a line would be gone at the next load: where a file mixes
        // its line ends, the end the writer chooses is CR LF there instead.
        if (out.ends_with('\r') && before.empty() && text.empty() && after.empty() && end.starts_with('\n')) {
            if (own_end) out += '\n';
            else if (!layout) end = "\r\n";
        }
        out += before;
        out += text;
        out += after;
        out += end;
        unended = end.empty();
        own_end = !layout;
        after_empty = text.empty() && after.empty() && !unended;
    }
    void items(const std::list<IniItem>& list) {
        for (const auto& it : list) put(ini_item_line(it), it.layout);
    }
};

// The first section of that name, or end().
std::list<IniSection>::iterator first_section(IniFile* f, std::string_view name) {
    return std::find_if(f->sections.begin(), f->sections.end(),
                        [&](const IniSection& s) { return same_name(s.name, name); });
}

// The first item of that name (comments included) in the sections of that name.
const IniItem* lookup(IniFile* f, std::string_view section, std::string_view item) {
    for (auto& s : f->sections) {
        if (!same_name(s.name, section)) continue;
        for (auto& it : s.items)
            if (it.type != INI_VERBATIM && same_name(it.name, item)) return &it;
    }
    return nullptr;
}

// Bounds on one expansion, so that a hostile file cannot make it run away:
// references fanning out over many levels would otherwise grow exponentially.
struct ExpandState {
    std::vector<const IniItem*> active;  // items whose values are being expanded
    std::size_t base = 0;                // entries of active that no reference led to
    std::size_t lookups_left = 65536;
    std::size_t max_size = 0;
};

void expand_into(std::string& out, IniFile* f, std::string_view section, std::string_view text, ExpandState& st) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t brace = text.find('{', i);
        std::size_t literal_end = brace == std::string_view::npos ? text.size() : brace;
        std::size_t room = st.max_size > out.size() ? st.max_size - out.size() : 0;
        out.append(text.substr(i, std::min(literal_end - i, room)));
        if (brace == std::string_view::npos) return;
        std::size_t close = text.find('}', brace + 1);
        std::string_view ref =
            text.substr(brace + 1, (close == std::string_view::npos ? text.size() : close) - brace - 1);
        i = close == std::string_view::npos ? text.size() : close + 1;

        std::string_view ref_section = section, ref_item = ref;
        if (auto colon = ref.find(':'); colon != std::string_view::npos) {
            ref_section = ref.substr(0, colon);
            ref_item = ref.substr(colon + 1);
        }
        if (st.active.size() - st.base >= std::size_t(INI_MAX_REFERENCE_DEPTH) || st.lookups_left == 0) continue;
        --st.lookups_left;
        const IniItem* found = lookup(f, ref_section, ref_item);
        if (found) {
            if (std::find(st.active.begin(), st.active.end(), found) != st.active.end()) continue;  // a cycle
            st.active.push_back(found);
            expand_into(out, f, ref_section, found->value, st);
            st.active.pop_back();
        } else if (auto env = plat::env_get(ref_item)) {
            std::size_t r = st.max_size > out.size() ? st.max_size - out.size() : 0;
            out.append(env->substr(0, r));
        }
    }
}

std::string expand_item(IniFile* f, std::string_view section, const IniItem* item) {
    ExpandState st;
    // Room for every value as written plus a generous margin for references.
    st.max_size = item->value.size() + (std::size_t(1) << 20);
    st.active.push_back(item);
    st.base = 1;
    std::string out;
    expand_into(out, f, section, item->value, st);
    return out;
}

// Iteration helpers over a list with a cursor that survives deletion of the
// node it stands on.
template <class List>
int cursor_first(List& list, typename List::iterator& cursor, bool& set, bool& pending) {
    cursor = list.begin();
    set = true;
    pending = false;
    return cursor != list.end();
}

template <class List>
int cursor_next(List& list, typename List::iterator& cursor, bool& set, bool& pending) {
    if (!set) return 0;
    if (pending) pending = false;
    else if (cursor != list.end()) ++cursor;
    return cursor != list.end();
}

}  // namespace

std::string& ini_trim(std::string& text) {
    std::string_view t = trimmed(text);
    text = std::string(t);
    return text;
}

bool ini_parse_int(std::string_view text, int32_t& out) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1) return false;
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) return false;
    out = int32_t(v);
    return true;
}

std::string ini_path_of(std::string_view path) {
    std::string p(path);
    if (p.find('.') == std::string::npos) p += ".INI";
    return p;
}

IniFile* ini_load(std::string_view path, int keep_if_missing, IniKeepLine keep, std::chrono::milliseconds lock_wait,
                  bool keep_layout) {
    const std::string file = ini_path_of(path);
    const bool read_only = lock_wait == INI_READ_ONLY;
    plat::FileLock lock;
    if (!read_only) {
        lock = plat::FileLock(file, lock_wait);
        if (lock.timed_out()) return nullptr;
    }
    // For a change the file is read only through the lock: the one locked,
    // which may be a new one that the writer it waited for put in place.
    std::optional<std::string> text;
    if (read_only) text = plat::file_read_all(file, std::numeric_limits<std::size_t>::max());
    else if (lock.held()) text = lock.read_all();
    if (!text) {
        // A part of the file must never be written back as the whole, so a
        // read error gives nothing; only a file that is not there may, and
        // it is made only while still not there (ini_write).
        const uint32_t e = plat::last_error();
        if (!keep_if_missing || plat::path_exists(file)) return nullptr;
        IniFile* f = ini_parse(path, {}, keep, keep_layout);
        if (f) f->read_only = read_only;
        plat::set_last_error(e);
        return f;
    }
    IniFile* f = ini_parse(path, *text, keep, keep_layout);
    if (f) {
        f->lock = std::move(lock);
        f->read_only = read_only;
    }
    return f;
}

std::string_view ini_take_line(std::string_view& text) {
    std::string_view line = plat::take_line(text);
    while (line.starts_with(plat::UTF8_MARK)) line.remove_prefix(plat::UTF8_MARK.size());
    return line;
}

IniFile* ini_parse(std::string_view path, std::string_view text, IniKeepLine keep, bool keep_layout) {
    // Read as bytes, a UTF-16 text would be lines of its own that no key
    // matches, and written back, a mix of two encodings.
    if (plat::utf16_text(text)) {
        plat::set_last_error(plat::ERR_INVALID_DATA);
        return nullptr;
    }
    auto* f = new (std::nothrow) IniFile;
    if (!f) {
        plat::set_last_error(plat::ERR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    f->path = ini_path_of(path);
    f->keep = keep;
    // Text the caller read itself, without the file's lock: never written back.
    f->read_only = true;
    f->keep_layout = keep_layout;
    // The file's own mark goes back in front at a write-back; those that
    // files joined to it brought along are stripped with their lines.
    f->utf8_mark = text.starts_with(plat::UTF8_MARK);
    // A file whose lines end in a lone CR is read as lines, as its editor
    // showed it, and keeps that line end.
    f->eol = plat::first_line_end(text);
    std::string_view rest(text);
    if (f->utf8_mark) rest.remove_prefix(plat::UTF8_MARK.size());
    for (int number = 1; !rest.empty(); ++number) {
        const std::string_view start = rest;
        const std::string_view raw = ini_take_line(rest);
        const std::string_view read = start.substr(0, start.size() - rest.size());
        const std::size_t end = read.find_first_of("\r\n");
        parse_line(f, raw, read.substr(0, end), end == std::string_view::npos ? std::string_view() : read.substr(end),
                   number);
    }
    return f;
}

std::string ini_item_line(const IniItem& item) {
    switch (item.type) {
    case INI_STRING: return item.name + '=' + item.value;
    case INI_COMMENT: return ';' + item.value;
    case INI_VERBATIM: break;
    }
    return item.value;
}

std::string ini_header_line(const IniSection& section) {
    return section.header.empty() ? '[' + section.name + ']' : section.header;
}

void ini_write_items(const IniFile* f, const std::list<IniItem>& items, std::string& out) {
    LineWriter{f, out}.items(items);
}

std::string ini_text(const IniFile* f) {
    const std::string& eol = f->eol;
    std::string out(f->utf8_mark ? plat::UTF8_MARK : std::string_view());
    LineWriter w{f, out};
    w.items(f->top_items);
    for (const auto& s : f->sections) {
        // With the layout kept, the lines read stand as they stood, and only
        // a section added since gets the empty lines around it.
        const bool read = f->keep_layout && s.line != 0;
        if (f->keep_layout && !read && !w.after_empty) w.put({}, std::nullopt);
        w.put(ini_header_line(s), s.layout);
        w.items(s.items);
        if (!read) w.put({}, std::nullopt);
    }
    if (f->keep_layout && !w.after_empty) w.put({}, std::nullopt);
    // A line that begins with the bytes of a mark, and that something stood
    // before as read, must not come first, where the next load would take
    // them for the mark: an empty line, which the reader skips, goes first.
    if (!f->utf8_mark && (out.starts_with(plat::UTF8_MARK) || plat::utf16_text(out))) out.insert(0, eol);
    return out;
}

bool ini_write(IniFile* f) {
    if (!f || !(f->flags & INI_DIRTY)) return true;
    // Loaded without the lock, it may be a copy that another writer has
    // replaced meanwhile: written back, it would undo that writer's change.
    if (f->read_only) {
        plat::set_last_error(plat::ERR_ACCESS_DENIED);
        return false;
    }
    // A file loaded for a change holds its lock, unless there was no file
    // to lock: then another writer's file made meanwhile is never replaced.
    const unsigned only_new = f->lock.held() ? 0u : unsigned(plat::UPDATE_NEW_ONLY);
    if (plat::file_replace(f->path, ini_text(f), only_new) != 0) return false;
    f->flags &= ~INI_DIRTY;
    return true;
}

bool ini_free(IniFile* f) {
    if (!f) return true;
    bool ok = ini_write(f);
    uint32_t e = plat::last_error();
    delete f;
    if (!ok) plat::set_last_error(e);
    return ok;
}

IniSection* ini_find_section(IniFile* f, std::string_view section) {
    auto s = first_section(f, section);
    if (s == f->sections.end()) return nullptr;
    f->flags |= INI_DIRTY;
    return &*s;
}

IniItem* ini_find_item(IniFile* f, std::string_view section, std::string_view item) {
    IniSection* s = ini_find_section(f, section);
    if (!s) return nullptr;
    for (auto& it : s->items) {
        if (it.type != INI_VERBATIM && same_name(it.name, item)) {
            f->flags |= INI_DIRTY;
            return &it;
        }
    }
    return nullptr;
}

void ini_delete_item(IniSection* s, IniItem* item) {
    if (!s || !item) return;
    for (auto it = s->items.begin(); it != s->items.end(); ++it) {
        if (&*it != item) continue;
        if (s->item_cursor_set && s->item_cursor == it) {
            s->item_cursor = std::next(it);
            s->item_cursor_pending = true;
        }
        s->items.erase(it);
        return;
    }
}

void ini_delete_section(IniFile* f, IniSection* section) {
    if (!f || !section) return;
    for (auto it = f->sections.begin(); it != f->sections.end(); ++it) {
        if (&*it != section) continue;
        if (f->section_cursor_set && f->section_cursor == it) {
            f->section_cursor = std::next(it);
            f->section_cursor_pending = true;
        }
        f->sections.erase(it);
        return;
    }
}

int ini_first_section(IniFile* f, std::string& name) {
    if (!cursor_first(f->sections, f->section_cursor, f->section_cursor_set, f->section_cursor_pending)) return 0;
    name = f->section_cursor->name;
    return 1;
}

int ini_next_section(IniFile* f, std::string& name) {
    if (!cursor_next(f->sections, f->section_cursor, f->section_cursor_set, f->section_cursor_pending)) return 0;
    name = f->section_cursor->name;
    return 1;
}

namespace {
int item_step(IniFile* f, std::string_view section, std::string& name, bool first) {
    auto s = first_section(f, section);
    if (s == f->sections.end()) return 0;
    int ok = first ? cursor_first(s->items, s->item_cursor, s->item_cursor_set, s->item_cursor_pending)
                   : cursor_next(s->items, s->item_cursor, s->item_cursor_set, s->item_cursor_pending);
    while (ok && s->item_cursor->type != INI_STRING)
        ok = cursor_next(s->items, s->item_cursor, s->item_cursor_set, s->item_cursor_pending);
    if (!ok) return 0;
    name = s->item_cursor->name;
    return 1;
}
}  // namespace

int ini_first_item(IniFile* f, std::string_view section, std::string& name) {
    return item_step(f, section, name, true);
}

int ini_next_item(IniFile* f, std::string_view section, std::string& name) {
    return item_step(f, section, name, false);
}

int ini_get_string(IniFile* f, std::string_view section, std::string_view item, std::string& out) {
    const IniItem* found = lookup(f, section, item);
    if (!found) return 0;
    out = expand_item(f, section, found);
    return 1;
}

int ini_get_int(IniFile* f, std::string_view section, std::string_view item, int32_t& out) {
    std::string text;
    if (!ini_get_string(f, section, item, text)) return 0;
    // A number beyond the 32-bit range is still a number: it stands at the
    // nearer end of the range rather than vanishing as "not found".
    int32_t v = 0;
    if (!ini_parse_int(text, v)) {
        std::size_t i = 0;
        while (i < text.size() && is_space(text[i])) ++i;
        v = i < text.size() && text[i] == '-' ? std::numeric_limits<int32_t>::min()
                                               : std::numeric_limits<int32_t>::max();
    }
    out = v;
    return 1;
}

std::string ini_expand(IniFile* f, std::string_view section, std::string_view text) {
    ExpandState st;
    st.max_size = text.size() + (std::size_t(1) << 20);
    std::string out;
    expand_into(out, f, section, text, st);
    return out;
}

const IniItem* ini_read_item(IniFile* f, std::string_view section, std::string_view item) {
    return lookup(f, section, item);
}

namespace {

// The item's line once it holds value.
std::string line_with_value(const IniItem& item, std::string_view value) {
    IniItem changed{item.name, item.type, std::string(value), item.line};
    return ini_item_line(changed);
}

}  // namespace

bool ini_any_kept_line(const IniFile* f, const IniChange& change) {
    if (!f->keep) return false;
    auto kept = [&](const IniItem& it) {
        if (&it != change.item) return f->keep(ini_item_line(it));
        return change.value && f->keep(line_with_value(it, *change.value));
    };
    auto any_in = [&](const std::list<IniItem>& items) { return std::any_of(items.begin(), items.end(), kept); };
    if (any_in(f->top_items)) return true;
    return std::any_of(f->sections.begin(), f->sections.end(), [&](const IniSection& s) {
        return &s != change.section && (f->keep(ini_header_line(s)) || any_in(s.items));
    });
}

std::optional<std::string> ini_takes_last_kept_line(const IniFile* f, const IniChange& change) {
    if (!f->keep) return std::nullopt;
    // The kept lines the change takes: only where there are some does the
    // rest of the file need a look.
    std::optional<std::string> taken;
    auto take = [&](std::string line) {
        if (!taken && f->keep(line)) taken = std::move(line);
    };
    if (change.section) {
        take(ini_header_line(*change.section));
        for (const auto& it : change.section->items) take(ini_item_line(it));
    } else if (change.item) {
        take(ini_item_line(*change.item));
    }
    if (!taken || ini_any_kept_line(f, change)) return std::nullopt;
    return taken;
}

const char* ini_unwritable(std::string_view section, std::optional<std::string_view> name,
                           std::optional<std::string_view> value) {
    auto line_end = [](std::string_view t) { return t.find_first_of("\r\n") != std::string_view::npos; };
    if (line_end(section)) return "the group name holds a line end";
    if (section.find(']') != std::string_view::npos) return "the group name holds ']', which ends a group name";
    if (name) {
        const std::string_view n = *name;
        if (line_end(n)) return "the name holds a line end";
        if (!n.empty() && is_space(n.front())) return "the name begins with white space, which a load strips";
        if (n.starts_with(plat::UTF8_MARK)) return "the name begins with a byte-order mark, which a load strips";
        if (n.starts_with(';')) return "the name begins with ';', which makes its line a comment";
        if (n.starts_with('[')) return "the name begins with '[', which makes its line a group header";
        if (n.find('=') != std::string_view::npos) return "the name holds '=', which ends a name";
        if (same_name(n, INI_COMMENT_NAME)) return "the name is the one every comment line carries";
    }
    if (value && line_end(*value)) return "the value holds a line end";
    return nullptr;
}

bool ini_set(IniFile* f, std::string_view section, std::optional<std::string_view> name,
             std::optional<std::string_view> value) {
    if (ini_unwritable(section, name, value)) {
        plat::set_last_error(plat::ERR_INVALID_PARAMETER);
        return false;
    }
    if (name && value) {
        const IniItem* read = lookup(f, section, *name);
        if (read && read->type == INI_STRING && read->value == *value) return true;
    }
    // A delete that would leave a file that had a kept line with none.
    auto refused = [&](const IniChange& change) {
        if (!ini_takes_last_kept_line(f, change)) return false;
        plat::set_last_error(plat::ERR_ACCESS_DENIED);
        return true;
    };
    for (int round = 0; round < 2; ++round) {
        for (auto s = f->sections.begin(); s != f->sections.end(); ++s) {
            if (!same_name(s->name, section)) continue;
            if (!name) {
                if (refused({&*s, nullptr, std::nullopt})) return false;
                ini_delete_section(f, &*s);
                f->flags |= INI_DIRTY;
                return true;
            }
            auto at = std::find_if(s->items.begin(), s->items.end(), [&](const IniItem& it) {
                return it.type == INI_STRING && same_name(it.name, *name);
            });
            if (at == s->items.end() && !value) continue;
            if (!value) {
                if (refused({nullptr, &*at, std::nullopt})) return false;
                ini_delete_item(&*s, &*at);
            } else if (at != s->items.end() && !ini_takes_last_kept_line(f, {nullptr, &*at, *value})) {
                at->value = std::string(*value);
            } else {
                // A new item goes after the section's last line that is not
                // empty, not after the empty lines that end it.
                if (at == s->items.end())
                    while (at != s->items.begin() && std::prev(at)->type == INI_VERBATIM &&
                           trimmed(std::prev(at)->value).empty())
                        --at;
                s->items.insert(at, IniItem{std::string(*name), INI_STRING, std::string(*value)});
            }
            f->flags |= INI_DIRTY;
            return true;
        }
        if (!value) return true;
        IniSection fresh;
        fresh.name = std::string(section);
        f->sections.push_back(std::move(fresh));
    }
    return true;
}

bool ini_set_exact(IniFile* f, std::string_view section, std::string_view name, std::string_view value,
                   std::string* why) {
    auto refuse = [&](std::string reason) {
        if (why) *why = std::move(reason);
        plat::set_last_error(plat::ERR_INVALID_PARAMETER);
        return false;
    };
    if (!ini_set(f, section, name, value)) {
        const char* unwritable = ini_unwritable(section, name, value);
        return refuse(unwritable ? unwritable : plat::error_text(plat::last_error()));
    }
    // Judged by the loader itself, on the text a write-back would write; also
    // when the set found the value already there as it was written, which
    // may read otherwise.
    IniFile* again = ini_parse(f->path, ini_text(f), f->keep);
    std::string read;
    const bool same = again && ini_get_string(again, section, name, read) && read == value;
    ini_free(again);
    if (same) return true;
    f->flags &= ~INI_DIRTY;
    f->read_only = true;
    std::string cause = "a load reads the line otherwise";
    std::string line = "=" + std::string(value);  // only the end of the value ends its line
    if (value.find('{') != std::string_view::npos) cause = "a load reads \"{...}\" as a reference to another key";
    else if (ini_trim(line).size() <= value.size()) cause = "a load strips the white space at the end of a line";
    return refuse("the value would read back as \"" + read + "\" (" + cause + ")");
}

IniRemoveResult ini_remove(IniFile* f, std::string_view section, std::optional<std::string_view> name,
                           std::string* taken) {
    if (ini_unwritable(section, name, std::nullopt)) {
        plat::set_last_error(plat::ERR_INVALID_PARAMETER);
        return INI_REFUSED;
    }
    const auto s = first_section(f, section);
    if (s == f->sections.end()) return INI_NO_SECTION;
    IniChange change{&*s, nullptr, std::nullopt};
    auto at = s->items.end();
    if (name) {
        at = std::find_if(s->items.begin(), s->items.end(),
                          [&](const IniItem& it) { return it.type == INI_STRING && same_name(it.name, *name); });
        change = {nullptr, at == s->items.end() ? nullptr : &*at, std::nullopt};
    }
    if (auto line = ini_takes_last_kept_line(f, change)) {
        if (taken) *taken = std::move(*line);
        plat::set_last_error(plat::ERR_ACCESS_DENIED);
        return INI_REFUSED;
    }
    if (!name) ini_delete_section(f, &*s);
    else if (at != s->items.end()) ini_delete_item(&*s, &*at);
    f->flags |= INI_DIRTY;
    return INI_REMOVED;
}

int ini_merge(std::string_view dest_path, std::string_view src_path, IniMergeRefusal* refused,
              std::chrono::milliseconds lock_wait) {
    IniFile* src = ini_load(src_path, 0, nullptr, INI_READ_ONLY);
    if (!src) {
        if (refused) *refused = IniMergeRefusal{ini_path_of(src_path), {}, {}, nullptr};
        return 0;
    }
    IniFile* dest = ini_load(dest_path, 0, ini_line_speaks_of_peers, lock_wait);
    if (!dest) {
        const uint32_t e = plat::last_error();
        if (refused) *refused = IniMergeRefusal{ini_path_of(dest_path), {}, {}, nullptr};
        ini_free(src);
        plat::set_last_error(e);
        return 0;
    }
    // Every item of every section is merged, also those of a later section
    // that repeats a name; the value is the one a lookup of the name gives.
    // An item the destination cannot hold stops the merge before anything
    // is written: the destination stays as it was.
    for (auto& s : src->sections) {
        for (auto& it : s.items) {
            if (it.type != INI_STRING) continue;
            std::string value;
            if (!ini_get_string(src, s.name, it.name, value) || ini_set(dest, s.name, it.name, value)) continue;
            const uint32_t e = plat::last_error();
            if (refused) *refused = IniMergeRefusal{{}, s.name, it.name, ini_unwritable(s.name, it.name, value)};
            dest->flags &= ~INI_DIRTY;
            src->flags &= ~INI_DIRTY;
            ini_free(dest);
            ini_free(src);
            plat::set_last_error(e);
            return 0;
        }
    }
    dest->flags |= INI_DIRTY;
    src->flags &= ~INI_DIRTY;
    ini_free(src);
    return ini_free(dest) ? 1 : 0;
}
