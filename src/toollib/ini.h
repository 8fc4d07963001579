// INI files: loaded whole into sections and items, queried and changed in
// memory, and written back in one normalised form when changed. Shared by the
// configuration tools and the agent.
//
// Text format, as read: lines of any length, ending in LF, CR LF or a lone
// CR, each stripped of surrounding white space; empty lines are skipped;
// "[name]" (text up to the first ']') starts a section, even one whose name
// was seen before, and the text after the ']' is ignored; ";text" is a
// comment; "name=value" is an item, split at the first '=' with nothing
// trimmed around it; any other line is dropped. Items above the first header
// are top-level items.
//
// A UTF-8 byte-order mark at the start of the text (as editors on other
// systems save a file) belongs to no line, and so does one at the start of
// any later line (files that each began with one, joined): a load strips
// marks with a line's leading white space. A text that begins with a UTF-16
// mark is not read at all: its bytes are no lines of this format.
//
// As written: the top-level items, then every section as "[name]", its items
// and one empty line. Items are "name=value", comments ";text", values byte
// for byte. Lines end as the file's first line did (CR LF, LF or CR); a new
// file gets LF. A file loaded with its layout kept (ini_parse) is written
// instead with every line it was read with where it stood, empty lines and
// lines the format drops included, each byte for byte with its own line end
// (IniLineLayout) unless a change gave it another text, and no line added
// among them: a new item goes after its section's last line that is not
// empty, a new section at the end with an empty line before and after it,
// and the text ends with an empty line. Lines added take the line end of
// the file's first line, and so does a last line read without one once a
// line follows it; but where a LF would join a lone CR before it into one
// line end (a line would be gone at the next load), the end chosen is CR
// LF. So a line keeps its number unless an item was added above it. A file
// read with a UTF-8 mark is written with that one mark in front; one read
// without is never written with a mark's bytes in front. A normalised
// write-back writes no other mark; one with the layout kept keeps those at
// the start of later lines as they stood.
//
// Names of sections and items are compared without regard to ASCII case.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_lock.h"

inline constexpr int INI_DIRTY = 0x1;  // write the file back at release

enum IniItemType : int {
    INI_STRING = 2,   // a name=value line
    INI_COMMENT = 4,  // a ';' line
    // A line the reader drops (empty, no '=', or a '[' without ']') that the
    // loader was asked to keep: no look-up, iteration or change sees it, and
    // a write-back writes it as it stood. Its value is the line, line end
    // aside.
    INI_VERBATIM = 8,
};

// Which of the lines the reader drops a loader keeps, as INI_VERBATIM items
// (the line as it stands, line end aside), and which section headers it keeps
// whole with the text after their ']' (IniSection::header). No change leaves
// a file that had a line the rule keeps with none (ini_set, ini_remove,
// ini_takes_last_kept_line). nullptr: none, as the format says.
using IniKeepLine = bool (*)(std::string_view line);

// The byte-order marks are those of platform/text_lines.h (UTF8_MARK, utf16_text).

// The name every comment item carries.
inline constexpr std::string_view INI_COMMENT_NAME = ">>comment<<";

// References ("{section:item}", "{item}") are followed at most this deep; a
// deeper one, or one that leads back to an item being expanded, expands to
// nothing.
inline constexpr int INI_MAX_REFERENCE_DEPTH = 16;

// How a line read with the layout kept stood around its text (the line as
// ini_item_line or ini_header_line gives it): the bytes before the text
// (white space, UTF-8 marks), the white space after it, and its own line
// end ("" for a last line that had none). A write-back puts them back around
// the line's text, so a line whose text no change touched is written byte
// for byte, and one whose value a set replaced keeps its indentation, its
// key as written and its line end.
struct IniLineLayout {
    std::string before, after, end;
};

struct IniItem {
    std::string name;
    IniItemType type = INI_STRING;
    std::string value;
    int line = 0;  // its line in the file as loaded (from 1); 0 for one added since
    std::optional<IniLineLayout> layout{};  // read with the layout kept; none for one added since
};

struct IniSection {
    std::string name;
    // The header's line as it stood, when text after its ']' was kept by the
    // loader (and is written back so); empty: written as "[name]".
    std::string header;
    int line = 0;  // the header's line in the file as loaded (from 1); 0 for one added since
    std::optional<IniLineLayout> layout{};  // the header's, read with the layout kept; none for one added since
    std::list<IniItem> items;
    // Item iteration (ini_first_item / ini_next_item).
    std::list<IniItem>::iterator item_cursor;
    bool item_cursor_set = false;
    bool item_cursor_pending = false;  // the cursor's item was deleted: the cursor already stands on the next
};

struct IniFile {
    IniFile() = default;
    IniFile(const IniFile&) = delete;  // the cursors point into this file's own lists
    IniFile& operator=(const IniFile&) = delete;

    std::string path;  // as given, with ".INI" appended when it held no '.'
    int flags = 0;
    std::list<IniItem> top_items;
    std::list<IniSection> sections;
    std::list<IniSection>::iterator section_cursor;
    bool section_cursor_set = false;
    bool section_cursor_pending = false;
    std::string eol = "\n";  // the line end of the file's first line
    bool utf8_mark = false;  // the text began with a UTF-8 mark, which a write-back puts back in front
    IniKeepLine keep = nullptr;  // what the loader was asked to keep
    plat::FileLock lock;         // held from the load to the release (ini_load)
    bool read_only = false;      // loaded with INI_READ_ONLY, or parsed: never written back
    bool keep_layout = false;    // every line read is written back where it stood, as it stood
};

// Takes the next line off the front of text and returns it without its line
// end (LF, CR LF, or a CR that no LF follows) and without the UTF-8 marks at
// its start, which belong to no line.
std::string_view ini_take_line(std::string_view& text);

// The path a file is loaded from: ".INI" appended when path holds no '.'
// at all (a '.' in a folder name counts).
std::string ini_path_of(std::string_view path);

// A load that may be written back holds the file's lock (platform/file_lock.h)
// from its read until the file is released, waiting for it at most lock_wait
// (the tools' bound unless the caller gives its own). A load with
// INI_READ_ONLY takes none, and its file is never written back.
inline constexpr std::chrono::milliseconds INI_READ_ONLY{-1};

// Loads a file. When nothing stands at its name: keep_if_missing non-zero
// gives an empty IniFile (a write-back creates the file, but only while
// none stands there: there was none to lock), else nullptr. A file that
// cannot be read gives nullptr, and so does a UTF-16 text (ERR_INVALID_DATA)
// and a lock that another program held for the whole wait
// (ERR_LOCK_VIOLATION). The last error tells why. keep: the dropped lines to
// keep (IniKeepLine), remembered by the file. keep_layout: as for ini_parse.
IniFile* ini_load(std::string_view path, int keep_if_missing, IniKeepLine keep = nullptr,
                  std::chrono::milliseconds lock_wait = plat::TOOL_LOCK_WAIT, bool keep_layout = false);
// The file whose text was read from path by the caller, as ini_load would
// load it (nullptr, ERR_INVALID_DATA: a UTF-16 text). Read without the
// file's lock, it is never written back (as with INI_READ_ONLY). keep_layout:
// every line the format drops is kept as an INI_VERBATIM item (an empty one
// too), every line read keeps its layout (IniLineLayout), and a write-back
// keeps the file's layout (above); keep still says which lines no change
// may take away.
IniFile* ini_parse(std::string_view path, std::string_view text, IniKeepLine keep = nullptr,
                   bool keep_layout = false);

// The line an item stands for, as a write-back writes it (line end aside):
// "name=value", ";text", or a kept line as it stood.
std::string ini_item_line(const IniItem& item);
// A section's header line, as a write-back writes it (line end aside).
std::string ini_header_line(const IniSection& section);
// A change to a loaded file, as ini_any_kept_line and ini_takes_last_kept_line
// judge it: a whole section going with all its items (section), or one item
// going (item, value nullopt) or taking value. The empty change: none.
struct IniChange {
    const IniSection* section = nullptr;
    const IniItem* item = nullptr;
    std::optional<std::string_view> value;
};
// True when the file's keep rule keeps some line of the file (its items of
// every kind and its headers) as the change would leave it.
bool ini_any_kept_line(const IniFile* file, const IniChange& change = {});
// The first line the file's keep rule keeps that the change takes away, when
// no kept line would be left after it; nullopt when one would, or when the
// change takes none. Such lines are what keeps the file's meaning (for the
// agent's file: that no peer is admitted), so no change may take the last
// of them away.
std::optional<std::string> ini_takes_last_kept_line(const IniFile* file, const IniChange& change);

// Writes the file back when INI_DIRTY is set: the whole text goes to a
// temporary file beside it, which then replaces the file, so a failure leaves
// the old file intact. true when nothing needed writing or the write worked;
// false with the last error set otherwise (ERR_ACCESS_DENIED for a file
// loaded with INI_READ_ONLY).
bool ini_write(IniFile* file);
// Writes back (as ini_write) and releases everything. nullptr is ignored
// (true). The result is that of the write-back.
bool ini_free(IniFile* file);

// The text a write-back would write.
std::string ini_text(const IniFile* file);
// Appends the lines of one item list (the top-level items or a section's) as
// a write-back writes them, each with its line end.
void ini_write_items(const IniFile* file, const std::list<IniItem>& items, std::string& out);

// First section / first item (comments included) of that name in the first
// section of that name; both mark the file dirty when found.
IniSection* ini_find_section(IniFile* file, std::string_view section);
IniItem* ini_find_item(IniFile* file, std::string_view section, std::string_view item);

// Unlink and release; neither marks the file dirty.
void ini_delete_section(IniFile* file, IniSection* section);
void ini_delete_item(IniSection* section, IniItem* item);

// Section iteration: 1 and the name, 0 when there is none (further).
int ini_first_section(IniFile* file, std::string& name);
int ini_next_section(IniFile* file, std::string& name);
// Iteration over the non-comment items of the first section of that name.
int ini_first_item(IniFile* file, std::string_view section, std::string& name);
int ini_next_item(IniFile* file, std::string_view section, std::string& name);

// The expanded value of the first item of that name in the sections of that
// name, searched in file order: 1 and out, else 0 and out untouched.
int ini_get_string(IniFile* file, std::string_view section, std::string_view item, std::string& out);
// The same value read as a decimal integer (leading blanks and a sign
// allowed, stops at the first non-digit, 0 without digits); a number beyond
// the 32-bit range gives the nearer end of the range. 0 and out untouched
// when not found.
int ini_get_int(IniFile* file, std::string_view section, std::string_view item, int32_t& out);

// The item a look-up of the name reads (as ini_get_string finds it, its value
// unexpanded), or nullptr.
const IniItem* ini_read_item(IniFile* file, std::string_view section, std::string_view item);

// Why the section, item name and value (either may be absent) cannot be
// written so that the next load reads the same item back, or nullptr when
// they can. A line end anywhere splits the line; a section name ends at its
// first ']'; an item name ends at its first '=', loses leading white space
// and leading byte-order marks with its line's, makes a comment or a header
// when it begins with ';' or '[', and is read as a comment when it is the
// comment items' name. A value's trailing white space is allowed: it is
// written as given, and a load strips it.
const char* ini_unwritable(std::string_view section, std::optional<std::string_view> name,
                           std::optional<std::string_view> value);

// Sets, adds or deletes:
// - name and value: nothing, not even a write-back, when the item the name
//   reads (ini_read_item) already holds the value. Else replace the value
//   of the first such item of the first section of that name that has it,
//   else append it to the first section of that name, else append a new
//   section holding it at the end of the file. An item whose line is the
//   file's last kept line (ini_takes_last_kept_line) stays as it stood: the
//   new item goes right before it, so that the name reads the value set and
//   the next set replaces that item. Every set takes effect, and a run of
//   them adds at most that one line;
// - name without value: delete the first such item found;
// - no name: delete the first section of that name with all its items.
// Refused, changing nothing (not even INI_DIRTY), false with the last error:
// what the file cannot hold so that the next load reads it back
// (ini_unwritable, ERR_INVALID_PARAMETER), and a delete that would take the
// file's last kept line away (ERR_ACCESS_DENIED). true otherwise, also when
// there was nothing to delete.
bool ini_set(IniFile* file, std::string_view section, std::optional<std::string_view> name,
             std::optional<std::string_view> value);

// A set as ini_set that is taken only when the item reads back as value
// (expanded, as a look-up reads it) once the file as it then stands is
// written and loaded again: besides what ini_unwritable refuses, a load
// strips white space at a line's end and reads "{...}" as a reference.
// Refused: false with ERR_INVALID_PARAMETER and *why. A value that ini_set
// took but that reads back otherwise leaves the file changed in memory: it
// is then unmarked and read-only, never to be written back.
bool ini_set_exact(IniFile* file, std::string_view section, std::string_view name, std::string_view value,
                   std::string* why = nullptr);

enum IniRemoveResult : int {
    INI_REMOVED = 0,     // deleted, or the section lacks the item: the file is marked changed
    INI_NO_SECTION = 1,  // no section of that name: nothing changed or marked
    INI_REFUSED = 2,     // nothing changed or marked; the last error says why
};
// A delete as the configuration tools make it: without a name, the first
// section of that name with all its items; with one, the first item of that
// name (comments aside) in the first section of that name. A later section
// of the name is not searched, so the name may still read a value there.
// The section found marks the file changed even when it lacks the item, so
// that it is written back in the normal form. Refused: a name that no file
// can hold (ini_unwritable, ERR_INVALID_PARAMETER), and a delete that would
// take the file's last kept line away (ERR_ACCESS_DENIED; *taken: that line).
IniRemoveResult ini_remove(IniFile* file, std::string_view section, std::optional<std::string_view> name,
                           std::string* taken = nullptr);

// Why ini_merge did not merge: the file (as loaded) that could not be
// loaded, or an item of the source that the destination cannot hold
// (ini_unwritable): its section, its name and why.
struct IniMergeRefusal {
    std::string unloaded;
    std::string section, name;
    const char* why = nullptr;
};

// Copies every item of every section of the source file (expanded values)
// into the destination file and writes the destination, which keeps its
// lines that speak of peers (peer_lines.h) as they stood. The destination
// is loaded for a change (its lock waited for at most lock_wait), the source
// only to read. 1 on success, 0 when either file cannot be loaded
// (*refused names it) or the destination cannot be written, and 0 with
// nothing written when the destination cannot hold an item (an expanded
// value can hold a line end): *refused says which and why.
int ini_merge(std::string_view dest_path, std::string_view src_path, IniMergeRefusal* refused = nullptr,
              std::chrono::milliseconds lock_wait = plat::TOOL_LOCK_WAIT);

// The text with its references expanded. A reference is the text between '{'
// and the next '}' (or the end); "section:item" names an item of another
// section, "item" one of the given section. An unknown item is looked up in
// the environment, and when that fails too the reference disappears.
std::string ini_expand(IniFile* file, std::string_view section, std::string_view text);

// Strips leading and trailing white space in place and returns the text.
std::string& ini_trim(std::string& text);

// Reads the leading decimal integer of text (leading blanks and a sign
// allowed; 0 when there are no digits). false when it does not fit 32 bits.
bool ini_parse_int(std::string_view text, int32_t& out);
