// Message catalogue reader. A catalogue file is input like any other: every
// offset, count and length is checked against the file before it is used, so
// a damaged file gives an error, never a wild read.
#include "agent/base/msgcat.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_seek.h"
#include "platform/wire.h"

namespace {

// Prefix of every message this reader writes to standard error.
constexpr const char* kSystem = "Message Catalog System";
// On-disk sizes: the header is 8 magic bytes, a 32-bit version, 8 skipped bytes, then the set
// count and the first set record's offset (8 + 4 + 8 + 4 + 4 = 28); a set record is seven 32-bit
// fields and a message record three.
constexpr std::size_t kHeaderSize = 28;
constexpr std::size_t kSetSize = 28;
constexpr std::size_t kMsgSize = 12;
// At most this many distinct catalogues are open at once; an eleventh path is refused with
// MSGCAT_NOT_OPEN.
constexpr std::size_t kTableSize = 10;
// Longest expanded search-path candidate, in characters.
constexpr std::size_t kMaxPath = 1023;


// One message: its number and a pointer into the owning set's text buffer, valid while that set
// lives.
struct msg_rec {
    int32_t number;
    const char* text;
};

// A set as read from its record; msgs and text stay empty until msgcat_load_set succeeds, and msgs
// then rises strictly by number.
struct set_rec {
    int32_t set_number = 0;
    int32_t next = 0;
    int32_t msg_offset = 0;
    int32_t text_offset = 0;
    int32_t text_length = 0;
    int32_t msg_count = 0;
    int32_t invalid = -1;  // -1 until the set's messages are loaded, then 0
    std::vector<msg_rec> msgs;
    std::unique_ptr<char[]> text;
};

}  // namespace

struct msgcat_catalog {
    int flags = 0;
    // Kept open while any set may still be loaded on first lookup.
    int fd = -1;  // -1 once everything was read
    int64_t file_size = 0;
    std::string path;
    // Opens of the same path share this record; msgcat_close deletes it when the count reaches 0.
    int refs = 1;
    std::mutex mu;  // guards lazy set loading
    std::vector<set_rec> sets;

    ~msgcat_catalog() {
        if (fd >= 0) plat::file_close(fd);
    }
};

namespace {

std::mutex g_table_mu;
// Paths are compared exactly as loaded, so two spellings of one file make two entries.
std::vector<msgcat_catalog*> g_table;  // every open catalogue, by the path it was loaded from

// Does [off, off + len) lie inside the file?
bool inside(const msgcat_catalog& cat, int64_t off, int64_t len) {
    // Written as len <= size - off so no sum can overflow: in a 100-byte file, off 90 with len 20
    // fails because 20 > 10, while off 100 with len 0 passes.
    return off >= 0 && len >= 0 && off <= cat.file_size && len <= cat.file_size - off;
}

// 1 loaded, 0 the file is damaged or short, -1 no memory.
int msgcat_load_set(msgcat_catalog& cat, set_rec& set) {
    // With no file to read from, the set counts as damaged.
    if (cat.fd < 0) return 0;
    if (!inside(cat, set.text_offset, set.text_length)) return 0;
    // The count is widened to 64 bits before multiplying, so a huge count cannot wrap into a small
    // length.
    if (set.msg_count < 0 || !inside(cat, set.msg_offset, int64_t(set.msg_count) * int64_t(kMsgSize)))
        return 0;
    std::unique_ptr<char[]> text;
    std::vector<unsigned char> raw;
    std::vector<msg_rec> msgs;
    try {
        // One byte more than the data: a terminator after the last text, so
        // that no text can run past the set's data.
        text.reset(new char[std::size_t(set.text_length) + 1]);
        // Allocation comes only after the bounds checks, so no size here exceeds the file.
        raw.resize(std::size_t(set.msg_count) * kMsgSize);
        msgs.reserve(std::size_t(set.msg_count));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (!plat::file_read_at(cat.fd, text.get(), std::size_t(set.text_length), set.text_offset)) return 0;
    text[std::size_t(set.text_length)] = '\0';
    // A set with no messages reads nothing and loads with an empty list.
    if (!raw.empty() && !plat::file_read_at(cat.fd, raw.data(), raw.size(), set.msg_offset)) return 0;
    // Numbers must rise strictly: with records 3, 2, 5 the 2 is dropped, leaving 3 and 5 for the
    // binary search in msgcat_get.
    int32_t last = 0;
    plat::wire::Reader r(raw);
    for (int32_t i = 0; i < set.msg_count; ++i) {
        const int32_t number = r.i32();
        const int32_t offset = r.i32();
        const int32_t invalid = r.i32();
        // Records marked invalid, out of order or pointing outside the data are
        // dropped here, so that a lookup never meets a record without a text.
        if (invalid != 0 || number < 1 || number <= last) continue;
        // An offset inside the text buffer means the text ends at a NUL before, or at, the
        // terminator written above.
        if (offset < 0 || offset >= set.text_length) continue;
        msgs.push_back({number, text.get() + offset});
        last = number;
    }
    // The set changes only here, after every read succeeded, so a failed load leaves it unloaded
    // and as it was.
    set.text = std::move(text);
    set.msgs = std::move(msgs);
    set.invalid = 0;
    return 1;
}

// Reports the damage and gives the null handle that stands for a corrupt catalogue.
msgcat_handle corrupt() {
    std::fprintf(stderr, "%s: corrupt file.\n", kSystem);
    return nullptr;
}

// Callers hold g_table_mu; the table holds at most kTableSize entries.
msgcat_catalog* table_find(std::string_view path) {
    for (auto* c : g_table)
        if (c->path == path) return c;
    return nullptr;
}

// Called with g_table_mu held.
msgcat_handle msgcat_load(const std::string& path, int flags) {
    // A path already open only gains a reference: this open's flags are ignored and no set is
    // reread.
    if (auto* c = table_find(path)) {
        ++c->refs;
        return c;
    }
    auto cat = std::make_unique<msgcat_catalog>();
    cat->flags = flags;
    cat->path = path;
    // Every return before the release frees the record, and closes fd, through the unique_ptr.
    cat->fd = plat::file_open(path, plat::OPEN_READ);
    if (cat->fd < 0) return MSGCAT_NOT_OPEN;
    cat->file_size = plat::file_size(cat->fd);
    if (cat->file_size < 0) return corrupt();

    unsigned char hdr[kHeaderSize];
    if (!plat::file_read_at(cat->fd, hdr, sizeof hdr, 0)) return corrupt();
    plat::wire::Reader head(hdr);
    const auto magic = head.bytes(8);
    // The magic is checked before any other field is trusted.
    if (std::memcmp(magic.data(), "*nazgul*", 8) != 0) return corrupt();
    const int32_t version = head.i32();
    head.skip(8);
    const int32_t nsets = head.i32();
    const int32_t first = head.i32();
    // A wrong version or set count gets its own message and MSGCAT_NOT_OPEN, not the null handle.
    if (version != 1) {
        std::fprintf(stderr, "%s: %s is version %ld, we need %d.\n", kSystem, path.c_str(), long(version), 1);
        return MSGCAT_NOT_OPEN;
    }
    if (nsets <= 0) {
        std::fprintf(stderr, "%s: %s has %ld sets!\n", kSystem, path.c_str(), long(nsets));
        return MSGCAT_NOT_OPEN;
    }
    // Every set record takes 28 bytes of the file: a count that cannot fit is
    // damage, and is refused before anything is allocated for it.
    if (int64_t(nsets) * int64_t(kSetSize) > cat->file_size) return corrupt();
    try {
        cat->sets.resize(std::size_t(nsets));
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: no more memory.\n", kSystem);
        return MSGCAT_NOT_OPEN;
    }

    // The chain can hold at most file size / 28 records; a longer walk is a cycle.
    const int64_t max_steps = cat->file_size / int64_t(kSetSize);
    int64_t steps = 0;
    // The header's first offset, like every next link, is checked by inside before it is read.
    int64_t off = first;
    int32_t prev_set = -1;
    for (auto& set : cat->sets) {
        for (;;) {
            // steps counts every record read, invalid ones too, over the whole walk, so a loop in
            // the next links ends in corrupt after at most file size / 28 reads.
            if (++steps > max_steps) return corrupt();
            if (!inside(*cat, off, kSetSize)) return corrupt();
            std::array<uint8_t, kSetSize> rec;
            if (!plat::file_read_at(cat->fd, rec.data(), rec.size(), off)) return corrupt();
            plat::wire::Reader r(rec);
            set.set_number = r.i32();
            set.next = r.i32();
            set.msg_offset = r.i32();
            set.text_offset = r.i32();
            set.text_length = r.i32();
            set.msg_count = r.i32();
            // The seventh field is the record's invalid flag: 0 keeps this record for the set,
            // anything else follows next and overwrites the fields just read.
            if (r.i32() == 0) break;
            off = set.next;  // an invalid record is passed over
        }
        set.invalid = -1;
        // Lookups search by set number: the chain must rise strictly.
        if (set.set_number < 0 || set.set_number <= prev_set) return corrupt();
        prev_set = set.set_number;
        // With MSGCAT_LOAD_ALL a set that cannot be loaded fails the whole open; otherwise sets
        // load on their first lookup.
        if (flags & MSGCAT_LOAD_ALL) {
            int r = msgcat_load_set(*cat, set);
            if (r < 0) {
                std::fprintf(stderr, "%s: no more memory.\n", kSystem);
                return MSGCAT_NOT_OPEN;
            }
            if (r == 0) return corrupt();
        }
        off = set.next;
    }
    // The file can go only once every set is in memory, since msgcat_load_set returns 0 when fd is
    // -1.
    if (flags & MSGCAT_LOAD_ALL) {
        plat::file_close(cat->fd);
        cat->fd = -1;
    }
    // When the table is full, the finished record is freed and the open fails.
    if (g_table.size() >= kTableSize) return MSGCAT_NOT_OPEN;
    g_table.push_back(cat.get());
    // Ownership passes to g_table; msgcat_close deletes the record.
    return cat.release();
}

// A failed stat and a directory both count as not found.
bool is_file(std::string_view path) {
    plat::FileStat st;
    return plat::file_stat(path, st) == 0 && !st.is_dir;
}

std::string locale_value(int flags) {
    std::optional<std::string> v;
    auto get = [](const char* name) -> std::optional<std::string> {
        auto s = plat::env_get(name);
        // A variable set to the empty text counts as unset, so the search falls through to the
        // next one and finally to "C".
        if (s && s->empty()) return std::nullopt;
        return s;
    };
    if (flags & MSGCAT_LOCALE) {
        v = get("LC_ALL");
        if (!v) v = get("LC_MESSAGES");
    }
    if (!v) v = get("LANG");
    return v ? *v : std::string("C");
}

}  // namespace

// Locale "en_US.UTF-8" gives language "en", territory "US", codeset "UTF-8"; "de.ISO8859-1" gives
// language "de", no territory, codeset "ISO8859-1"; with neither '_' nor '.' the whole locale is
// the language.
bool msgcat_expand(std::string_view templ, std::string_view name, std::string_view locale,
                   std::string& out) {
    // language_territory.codeset
    std::string_view language = locale, territory, codeset;
    std::size_t us = locale.find('_');
    std::size_t dot = locale.find('.');
    if (us != std::string_view::npos) {
        language = locale.substr(0, us);
        std::size_t tdot = locale.find('.', us + 1);
        territory = locale.substr(us + 1, tdot == std::string_view::npos ? std::string_view::npos : tdot - us - 1);
    } else if (dot != std::string_view::npos) {
        language = locale.substr(0, dot);
    }
    if (dot != std::string_view::npos) codeset = locale.substr(dot + 1);

    out.clear();
    for (std::size_t i = 0; i < templ.size(); ++i) {
        char c = templ[i];
        // A '%' as the last character, or before an unknown letter, is copied as is, and the next
        // character is then read normally.
        if (c == '%' && i + 1 < templ.size()) {
            char k = templ[i + 1];
            std::string_view part;
            bool known = true;
            switch (k) {
            case 'N': part = name; break;
            case 'L': part = locale; break;
            case 'l': part = language; break;
            case 't': part = territory; break;
            case 'c': part = codeset; break;
            default: known = false; break;
            }
            if (known) {
                out.append(part);
                // Skips the letter after '%'.
                ++i;
            } else {
                out.push_back(c);
            }
        } else {
            out.push_back(c);
        }
        // Stops as soon as the output passes the limit, so a long template is not expanded
        // further.
        if (out.size() > kMaxPath) return false;
    }
    return out.size() <= kMaxPath;
}

msgcat_handle msgcat_open_path(const char* name, int flags, std::string_view search_path,
                               std::string_view locale) {
    if (!name || !*name) return MSGCAT_NOT_OPEN;
    std::string_view nm(name);
    std::lock_guard lock(g_table_mu);
    // A name holding a backslash is opened directly, without the search path; one already open
    // needs no file check.
    if (nm.find('\\') != std::string_view::npos) {
        if (!table_find(nm) && !is_file(nm)) return MSGCAT_NOT_OPEN;
        return msgcat_load(std::string(nm), flags);
    }
    std::string path, candidate;
    bool found = false;
    std::size_t start = 0;
    // The <= lets the loop visit an empty last element: "a;" yields "a" then "", and an empty
    // search path yields one empty template, which is skipped.
    while (!found && start <= search_path.size()) {
        std::size_t end = search_path.find(';', start);
        if (end == std::string_view::npos) end = search_path.size();
        std::string_view templ = search_path.substr(start, end - start);
        start = end + 1;
        // An expansion that is too long is skipped, not cut short.
        if (!msgcat_expand(templ, nm, locale, candidate)) continue;
        if (candidate.empty()) continue;
        // A candidate already in the table is taken even if its file has gone since it was opened.
        if (table_find(candidate) || is_file(candidate)) {
            path = candidate;
            found = true;
        }
    }
    if (!found) return MSGCAT_NOT_OPEN;
    return msgcat_load(path, flags);
}

msgcat_handle msgcat_open(const char* name, int flags) {
    // Flags 0, or any value with MSGCAT_LOCALE, pass: MSGCAT_LOAD_ALL alone (2) is refused while 3
    // is accepted.
    if (flags != 0 && !(flags & MSGCAT_LOCALE)) return MSGCAT_NOT_OPEN;
    std::string locale = locale_value(flags);
    auto nls = plat::env_get("NLSPATH");
    // An NLSPATH that is set but empty is used as is and finds nothing.
    std::string search = nls ? *nls : std::string(MSGCAT_DEFAULT_NLSPATH);
    return msgcat_open_path(name, flags, search, locale);
}

const char* msgcat_get(msgcat_handle cat, int set, int message, const char* dflt) {
    if (cat == MSGCAT_NOT_OPEN || cat == nullptr) return dflt;
    // Set numbers start at 0 and message numbers at 1, as the load checks require.
    if (set < 0 || message < 1) return dflt;
    // The catalogue's lock is held through the whole lookup, since a first lookup of a set fills
    // its vectors.
    std::lock_guard lock(cat->mu);
    // Binary search holds because the open refused any chain whose set numbers did not rise
    // strictly.
    auto sit = std::lower_bound(cat->sets.begin(), cat->sets.end(), set,
                                [](const set_rec& s, int v) { return s.set_number < v; });
    if (sit == cat->sets.end() || sit->set_number != set) return dflt;
    // A set that failed to load is tried again at the next lookup.
    if (sit->invalid != 0 && msgcat_load_set(*cat, *sit) != 1) return dflt;
    auto mit = std::lower_bound(sit->msgs.begin(), sit->msgs.end(), message,
                                [](const msg_rec& m, int v) { return m.number < v; });
    if (mit == sit->msgs.end() || mit->number != message) return dflt;
    return mit->text;
}

void msgcat_close(msgcat_handle cat) {
    if (cat == MSGCAT_NOT_OPEN || cat == nullptr) return;
    std::lock_guard lock(g_table_mu);
    // The count falls under g_table_mu, so no open can find the record between its reaching 0 and
    // its removal.
    if (--cat->refs > 0) return;
    g_table.erase(std::remove(g_table.begin(), g_table.end(), cat), g_table.end());
    delete cat;
}

// Counts distinct paths, not opens: two opens of one path count once.
int msgcat_open_count() {
    std::lock_guard lock(g_table_mu);
    return int(g_table.size());
}
