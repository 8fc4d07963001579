// An INI file written by someone else, and a sequence of up to six writes to
// it as the configuration tools and the agent make them: sets (ini_set, as
// cfgpatch -v and cfgunion), deletes of an item and deletes of a whole group
// (ini_remove, as cfgpatch -r), and the agent's sets (ini_set_exact on the
// file loaded with its layout kept, as the agent writes its keys, request
// 36's identifier among them). Each write loads the file as the last one
// left it, with the lines that speak of peers kept as the tools keep them,
// and goes through the library's own checks, which are the tools' and the
// agent's checks: nothing is drawn out beforehand, so every text a tool or
// a peer would give is tried.
//
// Input: the number of writes (first byte, modulo 7), each write as a kind
// byte (modulo 4: set, delete of an item, delete of a group, agent's set) and three texts
// (group, name, value; a delete ignores what it does not use), then the
// file: everything that is left. A text is a run of pieces up to a 0xFF byte
// (or the end of the input): a byte below 0xE0 is the length of raw bytes
// that follow, a byte from 0xE0 a piece of kPieces (blanks, line ends,
// marks, comment names, texts that speak of peers, names a load reads back
// otherwise).
//
// Checked after each write:
// - a refused write leaves the file's text byte for byte and unmarked, a set
//   is refused exactly when the library's rule says the file cannot hold it,
//   and a delete refused for the file's last line that speaks of peers is
//   one that would truly leave the file without any;
// - an accepted set reads back at once, and after a write-back and a reload
//   (a value's trailing white space aside, which a load strips), and the
//   same set again leaves the written text as it is;
// - the agent's set is taken exactly when the file can hold the value and it
//   has neither a '{' (a reference) nor white space at its end; taken, it
//   reads back expanded as given after a reload, every other line of the
//   file stays byte for byte with its own line end, in its order (a last
//   line without one gains the file's once a line follows it), every line
//   it adds or changes is one of the key's, an empty one or the new group's
//   header, ending as a line of the key did or in the file's line end (CR LF
//   where a LF would join a lone CR before it), and the same set again
//   changes nothing; refused, nothing is written;
// - an accepted delete takes exactly the first item of the name from the
//   first group of its name, or the first group of the name, and where that
//   leaves none, the same delete again leaves the text as it is;
// - a file that had a line speaking of peers still has one: an entry that is
//   read speaks of peers itself, so a file without such a line is the only
//   one the agent reads as admitting every host;
// - over the sequence no key gains more lines than the first-group rule (a
//   set adds the key to the first group of its name when that lacks it) and
//   the one line before the file's last kept line explain.
// A rewrite of the file as loaded keeps every line that speaks of peers as
// it stood, and every value of it reads and expands.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/text_lines.h"
#include "toollib/ini.h"
#include "toollib/peer_lines.h"
#include "piece_input.h"

namespace {

constexpr std::string_view kPath = "C:\\fuzz.ini";

// Pieces 0xE0 to 0xFE.
constexpr std::string_view kPieces[] = {
    "",          " ",           "\t",           "\r",          "\n",
    "\r\n",      "\xEF\xBB\xBF", "\xFF\xFE",    ">>comment<<", ">>COMMENT<<",
    ";",         "[",           "]",            "=",           "{",
    "}",         "AllowedPeer00", "AllowedPeer01", "AllowedPeer_00", "PeerList",
    "TCPIPAGENT", "TCPIPAGNET", "APP",          "Url",         "10.0.0.1",
    "xAllowedPeer00=10.0.0.1", "http://a/get?peer=1", " Key", " ;K", "{AllowedPeer00}",
    "\v\f",
};

enum Kind { kSet, kDeleteItem, kDeleteGroup, kAgentSet };

struct Write {
    Kind kind = kSet;
    std::string group, name, value;
};

bool same_name(std::string_view a, std::string_view b) { return plat::ascii_iequal(a, b); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string without_trailing_space(std::string text) {
    while (!text.empty() && is_space(text.back())) text.pop_back();
    return text;
}


// Judged on the text itself, line by line, not by the library's model.
bool speaks_of_peers(std::string_view text) {
    while (!text.empty())
        if (ini_line_speaks_of_peers(ini_take_line(text))) return true;
    return false;
}

IniFile* load(std::string_view text) { return ini_parse(kPath, text, ini_line_speaks_of_peers); }

void release(IniFile* f) {
    if (!f) return;
    f->flags &= ~INI_DIRTY;  // nothing is written back
    ini_free(f);
}

// The lines of the key (group and name), as the file reads them: its items
// in every group of that name.
std::size_t lines_of(IniFile* f, const std::string& group, const std::string& name) {
    std::size_t n = 0;
    for (const auto& s : f->sections) {
        if (!same_name(s.name, group)) continue;
        for (const auto& it : s.items) n += it.type == INI_STRING && same_name(it.name, name);
    }
    return n;
}

// What a delete must leave, made here by hand: the first group of the name
// without its first item of the name, or without that whole group. false
// when there is nothing to take.
bool delete_by_hand(IniFile* f, const Write& w) {
    for (auto s = f->sections.begin(); s != f->sections.end(); ++s) {
        if (!same_name(s->name, w.group)) continue;
        if (w.kind == kDeleteGroup) {
            f->sections.erase(s);
            return true;
        }
        for (auto it = s->items.begin(); it != s->items.end(); ++it) {
            if (it->type == INI_STRING && same_name(it->name, w.name)) {
                s->items.erase(it);
                return true;
            }
        }
        return false;  // only the first group of the name counts
    }
    return false;
}

// Reads every section and item, expanding every value.
void read_all(IniFile* f, std::string_view text) {
    std::vector<std::string> sections;
    std::string name;
    for (int more = ini_first_section(f, name); more && sections.size() < 64; more = ini_next_section(f, name))
        sections.push_back(name);
    for (const std::string& s : sections) {
        std::vector<std::string> items;
        for (int more = ini_first_item(f, s, name); more && items.size() < 64; more = ini_next_item(f, s, name))
            items.push_back(name);
        for (const std::string& i : items) {
            std::string value;
            int32_t number;
            (void)ini_get_string(f, s, i, value);
            (void)ini_get_int(f, s, i, number);
        }
    }
    (void)ini_expand(f, sections.empty() ? "" : sections[0], text.substr(0, 512));
}

// A line without the blanks around it and the UTF-8 marks among those in
// front, which belong to no line.
std::string_view bare(std::string_view line) {
    while (!line.empty() && (is_space(line.front()) || line.starts_with(plat::UTF8_MARK)))
        line.remove_prefix(is_space(line.front()) ? 1 : plat::UTF8_MARK.size());
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    return line;
}

// A rewrite keeps every line that speaks of peers as it stood, but for the
// blanks around it and the UTF-8 marks among those in front.
void check_rewrite_keeps_peer_lines(IniFile* f, std::string_view text) {
    const std::string rewritten = ini_text(f);
    while (!text.empty()) {
        const std::string_view line = bare(ini_take_line(text));
        if (ini_line_speaks_of_peers(line)) expect(rewritten.find(line) != std::string::npos);
    }
}

// A line as it stands in a text: its bytes and its line end ("" for a last
// line without one).
struct RawLine {
    std::string_view bytes, end;
    bool operator==(const RawLine&) const = default;
};

// The lines of text as the loader splits them, the file's UTF-8 mark aside.
std::vector<RawLine> raw_lines(std::string_view text) {
    if (text.starts_with(plat::UTF8_MARK)) text.remove_prefix(plat::UTF8_MARK.size());
    std::vector<RawLine> lines;
    while (!text.empty()) {
        const std::string_view start = text;
        const std::string_view bytes = plat::take_line(text);
        lines.push_back({bytes, start.substr(bytes.size(), start.size() - text.size() - bytes.size())});
    }
    return lines;
}

// A line of an item of that name, which a set changes.
bool line_of_key(const RawLine& line, const std::string& name) {
    const std::string_view text = bare(line.bytes);
    const std::size_t eq = text.find('=');
    return !text.starts_with('[') && !text.starts_with(';') && eq != std::string_view::npos &&
           same_name(text.substr(0, eq), name);
}

// The agent's set left every line of current but those of the key byte for
// byte with its own line end, in its order, and added or changed only lines
// of the key, empty lines and the header of a new group, each ending in the
// file's line end or, for a line of the key, as one of them did.
void check_layout_kept(const std::string& current, const std::string& written, const Write& w) {
    const std::string_view eol = plat::first_line_end(current);
    std::vector<RawLine> kept, keys;
    for (const RawLine& line : raw_lines(current)) (line_of_key(line, w.name) ? keys : kept).push_back(line);
    auto added_end = [&](std::string_view end) { return end == eol || end == "\r\n"; };
    std::size_t at = 0;
    for (const RawLine& line : raw_lines(written)) {
        if (at < kept.size()) {
            const RawLine& old = kept[at];
            // A last line without a line end gains one when a line follows.
            const bool ended = at + 1 == kept.size() && old.end.empty() && added_end(line.end);
            if (line == old || (line.bytes == old.bytes && ended)) {
                ++at;
                continue;
            }
        }
        if (line_of_key(line, w.name)) {
            expect(added_end(line.end) ||
                   std::any_of(keys.begin(), keys.end(), [&](const RawLine& k) { return k.end == line.end; }));
            continue;
        }
        expect(line.bytes.empty() || line.bytes == "[" + w.group + "]");
        expect(added_end(line.end));
    }
    expect(at == kept.size());
}

// The agent's set, on the file loaded as the agent loads it: the text it
// leaves.
std::string run_agent_set(const std::string& current, const Write& w) {
    IniFile* f = ini_parse(kPath, current, ini_line_speaks_of_peers, true);
    expect(f != nullptr);
    const bool had_peers = speaks_of_peers(current);
    const bool holdable = ini_unwritable(w.group, w.name, w.value) == nullptr &&
                          w.value.find('{') == std::string::npos && without_trailing_space(w.value) == w.value;
    std::string why;
    const bool taken = ini_set_exact(f, w.group, w.name, w.value, &why);
    expect(taken == holdable);
    if (!taken) {
        expect(!why.empty() && !(f->flags & INI_DIRTY));
        release(f);
        return current;
    }
    const std::string written = (f->flags & INI_DIRTY) ? ini_text(f) : current;
    release(f);
    expect(!had_peers || speaks_of_peers(written));
    check_layout_kept(current, written, w);

    IniFile* again = ini_parse(kPath, written, ini_line_speaks_of_peers, true);
    expect(again != nullptr);
    std::string read;
    expect(ini_get_string(again, w.group, w.name, read) && read == w.value);
    expect(ini_set_exact(again, w.group, w.name, w.value) && !(again->flags & INI_DIRTY));
    release(again);
    return written;
}

// One write on the file whose text is current, as one run of a tool: the
// text it leaves.
std::string run_write(const std::string& current, const Write& w) {
    if (w.kind == kAgentSet) return run_agent_set(current, w);
    IniFile* f = load(current);
    expect(f != nullptr);
    const std::string before = ini_text(f);
    const bool had_peers = speaks_of_peers(current);
    const std::optional<std::string_view> name =
        w.kind == kDeleteGroup ? std::nullopt : std::optional<std::string_view>(w.name);

    bool accepted = false;
    if (w.kind == kSet) {
        const bool holdable = ini_unwritable(w.group, w.name, w.value) == nullptr;
        plat::set_last_error(0);
        accepted = ini_set(f, w.group, w.name, w.value);
        expect(accepted == holdable);
        if (!accepted) expect(plat::last_error() == plat::ERR_INVALID_PARAMETER);
    } else {
        std::string taken;
        plat::set_last_error(0);
        const IniRemoveResult r = ini_remove(f, w.group, name, &taken);
        accepted = r == INI_REMOVED;
        if (r == INI_REFUSED && plat::last_error() == plat::ERR_INVALID_PARAMETER) {
            expect(ini_unwritable(w.group, name, std::nullopt) != nullptr);
        } else if (r == INI_REFUSED) {
            // Only a delete that would truly leave no line speaking of
            // peers is refused, and the line it names is one of the file's.
            expect(plat::last_error() == plat::ERR_ACCESS_DENIED);
            expect(had_peers && ini_line_speaks_of_peers(taken));
            IniFile* by_hand = load(current);
            expect(by_hand && delete_by_hand(by_hand, w));
            expect(!speaks_of_peers(ini_text(by_hand)));
            release(by_hand);
        } else if (r == INI_NO_SECTION) {
            expect(ini_find_section(f, w.group) == nullptr);
        }
    }
    if (!accepted) {
        expect(f->flags == 0 && ini_text(f) == before);
        release(f);
        return current;
    }

    const std::string written = (f->flags & INI_DIRTY) ? ini_text(f) : current;
    if (w.kind == kSet) {
        const IniItem* read = ini_read_item(f, w.group, w.name);
        expect(read && read->value == w.value);
    } else {
        IniFile* by_hand = load(current);
        expect(by_hand != nullptr);
        delete_by_hand(by_hand, w);
        expect(ini_text(by_hand) == ini_text(f));
        release(by_hand);
    }
    release(f);
    expect(!had_peers || speaks_of_peers(written));

    IniFile* again = load(written);
    expect(again != nullptr);
    if (w.kind == kSet) {
        const IniItem* read = ini_read_item(again, w.group, w.name);
        expect(read && read->value == without_trailing_space(w.value));
        expect(ini_set(again, w.group, w.name, w.value));
    } else {
        // Where nothing of the name is left to take, the same delete again
        // changes nothing.
        const bool left = w.kind == kDeleteGroup
                              ? ini_find_section(again, w.group) != nullptr
                              : ini_find_item(again, w.group, w.name) != nullptr;
        again->flags = 0;
        if (!left) expect(ini_remove(again, w.group, name) != INI_REFUSED);
    }
    if (again->flags & INI_DIRTY) expect(ini_text(again) == written);
    release(again);
    return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::piece_input in{std::string_view(reinterpret_cast<const char*>(data), size), kPieces};
    std::vector<Write> writes(in.byte().value_or(0) % 7);
    for (Write& w : writes) {
        w.kind = Kind(in.byte().value_or(0) % 4);
        w.group = in.text();
        w.name = in.text();
        w.value = in.text();
    }
    std::string text(in.rest);

    IniFile* f = load(text);
    if (!f) {
        expect(plat::utf16_text(text));  // the only text that is not read
        return 0;
    }
    read_all(f, text);
    check_rewrite_keeps_peer_lines(f, text);
    release(f);

    // The lines each key set had before its first set.
    std::map<std::pair<std::string, std::string>, std::size_t> base;
    for (const Write& w : writes) {
        if ((w.kind == kSet || w.kind == kAgentSet) && !base.contains({plat::ascii_lower(w.group), plat::ascii_lower(w.name)})) {
            IniFile* now = load(text);
            base[{plat::ascii_lower(w.group), plat::ascii_lower(w.name)}] = lines_of(now, w.group, w.name);
            release(now);
        }
        text = run_write(text, w);
        // A key gains at most the line the first-group rule adds, and the
        // line that goes before the file's last kept line, which then stays.
        IniFile* now = load(text);
        for (const auto& [key, lines] : base) {
            const std::size_t n = lines_of(now, key.first, key.second);
            if (n <= lines + 1) continue;
            expect(n == lines + 2);
            bool kept = false;
            for (const auto& s : now->sections)
                for (const auto& it : s.items)
                    kept |= same_name(s.name, key.first) && it.type == INI_STRING && same_name(it.name, key.second) &&
                            ini_line_speaks_of_peers(ini_item_line(it));
            expect(kept);
        }
        release(now);
    }
    return 0;
}
