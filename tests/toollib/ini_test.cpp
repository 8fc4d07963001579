#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "test_env.h"
#include "toollib/ini.h"
#include "toollib/peer_lines.h"

using kvetest::ScopedEnv;
using kvetest::TempDrive;

namespace {

// Loads text as C:\t.ini on a fresh drive.
struct Loaded {
    TempDrive c{'C'};
    IniFile* f = nullptr;
    explicit Loaded(const std::string& text) {
        kvetest::write_file(c.native("t.ini"), text);
        f = ini_load("C:\\t.ini", 0);
    }
    ~Loaded() {
        if (f) f->flags &= ~INI_DIRTY;
        ini_free(f);
    }
    std::string get(const std::string& section, const std::string& item) {
        std::string out = "<none>";
        ini_get_string(f, section, item, out);
        return out;
    }
};

std::vector<std::string> dir_entries(const std::string& native) {
    std::vector<std::string> names;
    DIR* d = opendir(native.c_str());
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    return names;
}

TEST(IniLoad, IniAppendedOnlyWhenThePathHasNoDot) {
    TempDrive c('C');
    kvetest::write_file(c.native("cfg.INI"), "[a]\nx=1\n");
    kvetest::write_file(c.native("dir.x/cfg"), "[a]\nx=2\n");
    kvetest::write_file(c.native("cfg.txt"), "[a]\nx=3\n");
    struct Case {
        const char* path;
        const char* stored;
        const char* x;
    } cases[] = {{"C:\\cfg", "C:\\cfg.INI", "1"}, {"C:\\dir.x\\cfg", "C:\\dir.x\\cfg", "2"}, {"C:\\cfg.txt", "C:\\cfg.txt", "3"}};
    for (const auto& k : cases) {
        IniFile* f = ini_load(k.path, 0);
        ASSERT_NE(f, nullptr) << k.path;
        EXPECT_EQ(f->path, k.stored);
        std::string v;
        EXPECT_EQ(ini_get_string(f, "A", "X", v), 1);
        EXPECT_EQ(v, k.x);
        EXPECT_TRUE(ini_free(f));
    }
}

TEST(IniLoad, MissingFile) {
    TempDrive c('C');
    plat::set_last_error(0);
    EXPECT_EQ(ini_load("C:\\none.ini", 0), nullptr);
    EXPECT_EQ(plat::last_error(), plat::ERR_FILE_NOT_FOUND);

    // Kept empty; a write-back creates it with LF line ends.
    IniFile* f = ini_load("C:\\none.ini", 1);
    ASSERT_NE(f, nullptr);
    ini_set(f, "S", "k", "v");
    EXPECT_TRUE(ini_free(f));
    EXPECT_EQ(kvetest::read_file(c.native("none.ini")), "[S]\nk=v\n\n");

    // There was no file to lock: one another writer made meanwhile stays.
    f = ini_load("C:\\late.ini", 1);
    ASSERT_NE(f, nullptr);
    kvetest::write_file(c.native("late.ini"), "[S]\nmine=1\n");
    ini_set(f, "S", "k", "v");
    EXPECT_FALSE(ini_free(f));
    EXPECT_EQ(plat::last_error(), plat::ERR_FILE_EXISTS);
    EXPECT_EQ(kvetest::read_file(c.native("late.ini")), "[S]\nmine=1\n");

    // Text read without the lock (parsed, or loaded only to read) is never written back.
    for (IniFile* unlocked : {ini_parse("C:\\late.ini", "[S]\n"), ini_load("C:\\late.ini", 0, nullptr, INI_READ_ONLY)}) {
        ASSERT_NE(unlocked, nullptr);
        ini_set(unlocked, "S", "k", "w");
        EXPECT_FALSE(ini_free(unlocked));
        EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
    }
    EXPECT_EQ(kvetest::read_file(c.native("late.ini")), "[S]\nmine=1\n");
}

TEST(IniWrite, GoldenNormalisedText) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"blank lines, junk and padding go", "  [Main]  \nKey=Value\njunk\n;note\n\n", "[Main]\nKey=Value\n;note\n\n"},
        {"top-level first, duplicates kept, nothing trimmed around '='",
         "top=1\n;top note\n[S]\na = b \n[S]\na=2\n[T] trailing\n[broken\n", "top=1\n;top note\n[S]\na = b\n\n[S]\na=2\n\n[T]\n\n"},
        {"comment that looks like an item, percent signs, empty value",
         "[S]\n;x=y\n; spaced comment\nfmt=%d %s %\nempty=\n==\n", "[S]\n;x=y\n; spaced comment\nfmt=%d %s %\nempty=\n==\n\n"},
        {"CR LF file keeps CR LF", "[S]\r\nk=v\r\n\r\n;c\r\n", "[S]\r\nk=v\r\n;c\r\n\r\n"},
        {"LF first wins over later CR LF", "[S]\nk=v\r\n", "[S]\nk=v\n\n"},
        {"no final line end", "[S]\nk=v", "[S]\nk=v\n\n"},
        {"lone CR lines are lines, and keep their CR", "[S]\rk=v\r\r;c\r", "[S]\rk=v\r;c\r\r"},
        {"a lone CR ends a line in an LF file too", "[S]\nk=v\rj=w\n", "[S]\nk=v\nj=w\n\n"},
        {"empty file", "", ""},
        {"a UTF-8 mark belongs to no line and stays in front", "\xEF\xBB\xBF[S]\r\nk=v\r\njunk\r\n",
         "\xEF\xBB\xBF[S]\r\nk=v\r\n\r\n"},
        {"a UTF-8 mark alone", "\xEF\xBB\xBF", "\xEF\xBB\xBF"},
        {"a UTF-16 mark's bytes on a later line never come first", "junk\n\xFF\xFEj=w\n", "\n\xFF\xFEj=w\n"},
        {"a UTF-8 mark at the start of a later line belongs to no line", "junk\n\xEF\xBB\xBFk=v\n \xEF\xBB\xBF j=w\n",
         "k=v\nj=w\n"},
        {"files joined keep only the first one's mark, and every header",
         "\xEF\xBB\xBF[A]\r\nk=1\r\n\xEF\xBB\xBF\xEF\xBB\xBF[B]\r\nj=2\r\n\xEF\xBB\xBF;c\r\n",
         "\xEF\xBB\xBF[A]\r\nk=1\r\n\r\n[B]\r\nj=2\r\n;c\r\n\r\n"},
    };
    for (const auto& k : cases) {
        Loaded l(k.in);
        ASSERT_NE(l.f, nullptr) << k.name;
        EXPECT_EQ(ini_text(l.f), k.out) << k.name;
        l.f->flags |= INI_DIRTY;
        EXPECT_TRUE(ini_write(l.f));
        EXPECT_EQ(kvetest::read_file(l.c.native("t.ini")), k.out) << k.name;
    }
}

// Loaded with its layout kept, a file is written back with every line where
// it stood, byte for byte with its own line end: a line keeps the number an
// editor shows unless a set added a line above it. Lines added take the
// first line's line end.
TEST(IniWrite, LayoutKeptText) {
    struct Case {
        const char* name;
        std::string in;
        const char* section;  // a set of key=v in it; nullptr: a write-back alone
        const char* key;
        std::string out;
    } cases[] = {
        {"empty lines, junk, comments and blanks at the ends stay", "\n  [Main]  \nKey=Value\n\njunk\n;note\n\n",
         nullptr, nullptr, "\n  [Main]  \nKey=Value\n\njunk\n;note\n\n"},
        {"a form feed first, indentation and blanks at the ends", "\f[A] ; group a \n  x=1 \t\n\t;note \n\v\n", "A",
         "k", "\f[A] ; group a \n  x=1 \t\n\t;note \nk=v\n\v\n\n"},
        {"mixed line ends: each line keeps its own, added lines take the first's",
         "[A]\r\nx=1\ny=2\rz=3\r\n[B]\nw=4\r", "A", "k", "[A]\r\nx=1\ny=2\rz=3\r\nk=v\r\n[B]\nw=4\r\r\n"},
        {"a value replaced keeps the line's indentation, key as written, blanks after and line end",
         "[A]\r\n\tKey=1 \f\n[B]\r\n", "a", "key", "[A]\r\n\tKey=v \f\n[B]\r\n\r\n"},
        {"a last line without a line end gets the first line's once a line follows", "[A]\r\nx=1", "A", "x",
         "[A]\r\nx=v\r\n\r\n"},
        // A LF after a lone CR would make one line end of the two: a line
        // would be gone at the next load.
        {"an empty line added after a lone CR ends in CR LF", "[A]\nx=1\r", nullptr, nullptr, "[A]\nx=1\r\r\n"},
        {"a line added before an empty LF line ends in CR LF", "[A]\rx=1\n\n[B]\r", "A", "k",
         "[A]\rx=1\nk=v\r\n\n[B]\r\r"},
        {"a UTF-8 mark at a later line's start stays", "\xEF\xBB\xBF[A]\r\nx=1\r\n \xEF\xBB\xBF[B]\r\n\r\n", "B",
         "k", "\xEF\xBB\xBF[A]\r\nx=1\r\n \xEF\xBB\xBF[B]\r\nk=v\r\n\r\n"},
        {"no empty line between sections, one at the end", "[A]\nx=1\n[B] note\n[peers\ny=2", "A", "k",
         "[A]\nx=1\nk=v\n[B] note\n[peers\ny=2\n\n"},
        {"a new item goes before the empty lines that end its section", "[A]\nx=1\n\n \n[B]\n", "a", "k",
         "[A]\nx=1\nk=v\n\n \n[B]\n\n"},
        {"a new section gets an empty line before and after", "[A]\nx=1\n", "N", "k", "[A]\nx=1\n\n[N]\nk=v\n\n"},
        {"CR LF lines", "\r\n[A]\r\n\r\nx=1\r\n", "A", "x", "\r\n[A]\r\n\r\nx=v\r\n\r\n"},
        {"lone CR lines", "[A]\r\rjunk\rx=1\r\r", "A", "x", "[A]\r\rjunk\rx=v\r\r"},
        {"a file written so reads back the same", "[A]\nx=1\n\n[N]\nk=v\n\n", "N", "k",
         "[A]\nx=1\n\n[N]\nk=v\n\n"},
    };
    for (const auto& k : cases) {
        IniFile* f = ini_parse("C:\\t.ini", k.in, nullptr, true);
        ASSERT_NE(f, nullptr) << k.name;
        if (k.section) {
            EXPECT_TRUE(ini_set(f, k.section, k.key, "v")) << k.name;
        }
        EXPECT_EQ(ini_text(f), k.out) << k.name;
        f->flags &= ~INI_DIRTY;
        ini_free(f);
    }
}

// The first header of a file that begins with a UTF-8 mark is a header; a
// UTF-16 text is not read at all (its bytes are no lines), and so never
// written back.
TEST(IniLoad, ByteOrderMarks) {
    using namespace std::string_literals;
    Loaded l("\xEF\xBB\xBF[S]\nk=1\n");
    EXPECT_EQ(l.get("S", "k"), "1");
    for (const std::string& text : {"\xFF\xFE[\0S\0]\0\r\0\n\0"s, "\xFE\xFF\0[\0S\0]\0\r\0\n"s}) {
        TempDrive c('C');
        kvetest::write_file(c.native("u.ini"), text);
        plat::set_last_error(0);
        EXPECT_EQ(ini_load("C:\\u.ini", 0), nullptr);
        EXPECT_EQ(plat::last_error(), plat::ERR_INVALID_DATA);
        EXPECT_EQ(ini_parse("C:\\u.ini", text), nullptr);
        EXPECT_EQ(kvetest::read_file(c.native("u.ini")), text);
    }
}

TEST(IniLoad, WholeLinesOfAnyLength) {
    std::string longv(100000, 'v');
    std::string name(300, 'n');
    Loaded l("[S]\n" + name + "=" + longv + "\n");
    EXPECT_EQ(l.get("S", name), longv);
    EXPECT_EQ(ini_text(l.f), "[S]\n" + name + "=" + longv + "\n\n");
}

TEST(IniLookup, NamesAndSections) {
    Loaded l("[S]\na = b\nx=first\n[s]\ny=second\nx=shadowed\n[Other]\n;c=comment\n");
    EXPECT_EQ(l.get("S", "a"), "<none>");
    EXPECT_EQ(l.get("s", "A "), " b");
    EXPECT_EQ(l.get("S", "X"), "first");
    EXPECT_EQ(l.get("S", "y"), "second");  // the next section of that name
    EXPECT_EQ(l.get("Other", "c"), "<none>");
    EXPECT_EQ(l.get("Missing", "x"), "<none>");

    int32_t n = 7;
    EXPECT_EQ(ini_get_int(l.f, "S", "x", n), 1);  // no digits
    EXPECT_EQ(n, 0);
}

TEST(IniLookup, Integers) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {{"  -12abc", true, -12}, {"+7", true, 7},          {"x1", true, 0},
                 {"2147483647", true, 2147483647}, {"-2147483648", true, INT32_MIN},
                 {"2147483648", false, 0},         {"99999999999999999999", false, 0}, {"", true, 0}};
    for (const auto& k : cases) {
        int32_t v = 123;
        EXPECT_EQ(ini_parse_int(k.text, v), k.ok) << k.text;
        EXPECT_EQ(v, k.ok ? k.value : 123) << k.text;
    }
    // Beyond the range: found, and at the nearer end of the range.
    Loaded l("[S]\nbig=4294967296\nsmall= -99999999999999999999x\nedge=2147483648\n");
    const std::pair<const char*, int32_t> clamped[] = {
        {"big", INT32_MAX}, {"small", INT32_MIN}, {"edge", INT32_MAX}};
    for (const auto& [name, want] : clamped) {
        int32_t v = 5;
        EXPECT_EQ(ini_get_int(l.f, "S", name, v), 1) << name;
        EXPECT_EQ(v, want) << name;
    }
    int32_t v = 5;
    EXPECT_EQ(ini_get_int(l.f, "S", "missing", v), 0);
    EXPECT_EQ(v, 5);
}

TEST(IniWrite, WriteItemsWritesOneListAsTheWriteBackDoes) {
    Loaded l("top=1\r\n[S]\r\n;note\r\na = b\r\n");
    std::string out = "keep:";
    ini_write_items(l.f, l.f->sections.front().items, out);
    EXPECT_EQ(out, "keep:;note\r\na = b\r\n");
    out.clear();
    ini_write_items(l.f, l.f->top_items, out);
    EXPECT_EQ(out, "top=1\r\n");
    EXPECT_EQ(ini_text(l.f), "top=1\r\n[S]\r\n;note\r\na = b\r\n\r\n");
}

TEST(IniFind, FindMarksDirtyDeleteDoesNot) {
    Loaded l("[A]\nx=1\ny=2\n[B]\nz=3\n");
    EXPECT_EQ(ini_find_section(l.f, "nope"), nullptr);
    EXPECT_EQ(ini_find_item(l.f, "A", "nope"), nullptr);
    // The section was found, so even a failed item lookup leaves the file dirty.
    EXPECT_TRUE(l.f->flags & INI_DIRTY);
    l.f->flags = 0;

    IniSection* b = ini_find_section(l.f, "b");
    ASSERT_NE(b, nullptr);
    l.f->flags = 0;
    IniItem* x = ini_find_item(l.f, "a", "X");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->value, "1");
    l.f->flags = 0;

    ini_delete_item(&*l.f->sections.begin(), x);
    ini_delete_section(l.f, b);
    EXPECT_EQ(l.f->flags & INI_DIRTY, 0);
    l.f->flags |= INI_DIRTY;
    EXPECT_TRUE(ini_write(l.f));
    EXPECT_EQ(kvetest::read_file(l.c.native("t.ini")), "[A]\ny=2\n\n");
}

TEST(IniIterate, SectionsAndItems) {
    Loaded l("[A]\n;c\nx=1\n;d\ny=2\n[B]\n[A]\nz=3\n");
    std::string name;
    std::vector<std::string> seen;
    for (int ok = ini_first_section(l.f, name); ok; ok = ini_next_section(l.f, name)) seen.push_back(name);
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_EQ(ini_next_section(l.f, name), 0);

    seen.clear();
    for (int ok = ini_first_item(l.f, "a", name); ok; ok = ini_next_item(l.f, "a", name)) seen.push_back(name);
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));  // comments skipped, first section only
    EXPECT_EQ(ini_next_item(l.f, "a", name), 0);
    EXPECT_EQ(ini_next_item(l.f, "a", name), 0);
    EXPECT_EQ(ini_first_item(l.f, "B", name), 0);
    EXPECT_EQ(ini_first_item(l.f, "none", name), 0);

    // Deleting the item the cursor stands on: the iteration goes on with the next.
    ASSERT_EQ(ini_first_item(l.f, "A", name), 1);
    IniSection& a = l.f->sections.front();
    ini_delete_item(&a, &*a.item_cursor);
    ASSERT_EQ(ini_next_item(l.f, "A", name), 1);
    EXPECT_EQ(name, "y");

    // Deleting the next one too before stepping on: the cursor follows again.
    ASSERT_EQ(ini_first_section(l.f, name), 1);
    ini_delete_section(l.f, &l.f->sections.front());
    ini_delete_section(l.f, &l.f->sections.front());
    ASSERT_EQ(ini_next_section(l.f, name), 1);
    EXPECT_EQ(name, "A");
    Loaded l2("[A]\nx=1\ny=2\nz=3\n");
    IniSection& a2 = l2.f->sections.front();
    ASSERT_EQ(ini_first_item(l2.f, "A", name), 1);
    ini_delete_item(&a2, &a2.items.front());
    ini_delete_item(&a2, &a2.items.front());
    ASSERT_EQ(ini_next_item(l2.f, "A", name), 1);
    EXPECT_EQ(name, "z");
}

TEST(IniSet, Cases) {
    const std::string base = "[A]\nx=1\n;c\n[B]\ny=2\n[A]\nx=3\nw=4\n";
    struct Case {
        const char* name;
        const char* section;
        std::optional<std::string_view> item, value;
        bool dirty;
        std::string out;
    } cases[] = {
        {"replace first", "a", "X", "9", true, "[A]\nx=9\n;c\n\n[B]\ny=2\n\n[A]\nx=3\nw=4\n\n"},
        {"new item goes to the first section", "A", "n", "5", true,
         "[A]\nx=1\n;c\nn=5\n\n[B]\ny=2\n\n[A]\nx=3\nw=4\n\n"},
        {"missing section appended", "C", "k", "v", true,
         "[A]\nx=1\n;c\n\n[B]\ny=2\n\n[A]\nx=3\nw=4\n\n[C]\nk=v\n\n"},
        {"delete item found in a later section", "A", "w", std::nullopt, true,
         "[A]\nx=1\n;c\n\n[B]\ny=2\n\n[A]\nx=3\n\n"},
        {"delete missing item leaves the file unmarked", "A", "none", std::nullopt, false, ""},
        {"delete missing section's item leaves it unmarked", "Z", "x", std::nullopt, false, ""},
        {"no name deletes the first section", "a", std::nullopt, std::nullopt, true,
         "[B]\ny=2\n\n[A]\nx=3\nw=4\n\n"},
        {"no name on a missing section only marks", "Z", std::nullopt, "v", true,
         "[A]\nx=1\n;c\n\n[B]\ny=2\n\n[A]\nx=3\nw=4\n\n"},
        {"comments are not items", "A", ">>comment<<", std::nullopt, false, ""},
        {"the value the key reads already: nothing, not even a write-back", "a", "X", "1", false, ""},
        {"also where a later section holds it", "A", "w", "4", false, ""},
    };
    for (const auto& k : cases) {
        Loaded l(base);
        ini_set(l.f, k.section, k.item, k.value);
        EXPECT_EQ((l.f->flags & INI_DIRTY) != 0, k.dirty) << k.name;
        if (k.dirty) {
            EXPECT_EQ(ini_text(l.f), k.out) << k.name;
        }
    }
}

// What the next load would read otherwise is refused by name; what it reads
// back, once written and reloaded, is accepted.
TEST(IniUnwritable, RefusesWhatReadsBackOtherwise) {
    using V = std::optional<std::string_view>;
    const struct {
        const char* section;
        V name, value;
    } refused[] = {
        {"A\nB", "k", "v"}, {"A\rB", std::nullopt, std::nullopt}, {"A]B", "k", "v"}, {"A]", std::nullopt, "v"},
        {"A", " Key", "v"}, {"A", "\tKey", "v"}, {"A", "\fK", "v"}, {"A", "k\nx", "v"}, {"A", "k\r", "v"},
        {"A", ";K", "v"}, {"A", " ;K", "v"}, {"A", "[K", "v"}, {"A", "k=x", "v"}, {"A", "=", "v"},
        {"A", ">>comment<<", "v"}, {"A", ">>COMMENT<<", std::nullopt}, {"A", "\xEF\xBB\xBFK", "v"},
        {"A", "k", "a\nb"}, {"A", "k", "a\r"}, {"A", "k", "\r\n"},
    };
    for (const auto& k : refused) {
        EXPECT_NE(ini_unwritable(k.section, k.name, k.value), nullptr)
            << k.section << "|" << k.name.value_or("-") << "|" << k.value.value_or("-");
        // The set refuses it and changes nothing, not even the mark.
        Loaded l("[A]\nk=1\n[A]]\n");
        l.f->flags = 0;
        const std::string before = ini_text(l.f);
        plat::set_last_error(0);
        EXPECT_FALSE(ini_set(l.f, k.section, k.name, k.value)) << k.section << "|" << k.name.value_or("-");
        EXPECT_EQ(plat::last_error(), plat::ERR_INVALID_PARAMETER);
        EXPECT_EQ(l.f->flags, 0);
        EXPECT_EQ(ini_text(l.f), before);
    }
    const struct {
        const char* section;
        const char* name;
        const char* value;
        const char* reads;  // the value after a write and a reload
    } accepted[] = {
        {"A", "k", "v", "v"}, {" A ", "k ", " v", " v"}, {"[A", "k;x", "a=b;c", "a=b;c"}, {"", "", "", ""},
        {"A", "k", "v \t", "v"}, {"A", "k[x]", "\xEF\xBB\xBF", "\xEF\xBB\xBF"}, {"A", ">>comment", "v", "v"},
    };
    for (const auto& k : accepted) {
        EXPECT_EQ(ini_unwritable(k.section, k.name, k.value), nullptr) << k.section << "|" << k.name;
        Loaded l("[Z]\nz=1\n");
        EXPECT_TRUE(ini_set(l.f, k.section, std::string_view(k.name), std::string_view(k.value)));
        IniFile* again = ini_parse("C:\\t.ini", ini_text(l.f));
        ASSERT_NE(again, nullptr);
        const IniItem* read = ini_read_item(again, k.section, k.name);
        ASSERT_NE(read, nullptr) << k.section << "|" << k.name;
        EXPECT_EQ(read->value, k.reads) << k.section << "|" << k.name;
        ini_free(again);
    }
}

// A set that must read back exactly: taken, it reads back after a write and
// a reload and the same set again changes nothing; refused, nothing is ever
// written, a value found already there as written included.
TEST(IniSetExact, TakesOnlyWhatReadsBackAsGiven) {
    const struct {
        const char* file;
        const char* value;
        bool taken;
    } cases[] = {
        {"[A]\n", "v", true},          {"[A]\n", " v", true},          {"[A]\n", "a}", true},
        {"[A]\nk=old\n", "", true},    {"[A]\n", "v ", false},         {"[A]\n", "v\t", false},
        {"[A]\n", "v\v", false},       {"[A]\n", "v\f", false},       {"[A]\n", "{x}", false},
        {"[A]\nk={x}\n", "{x}", false}, {"[A]\n", "a\nb", false},      {"[A]\nx=1\n", "{x", false},
    };
    for (const auto& k : cases) {
        Loaded l(k.file);
        l.f->flags = 0;
        std::string why;
        plat::set_last_error(0);
        EXPECT_EQ(ini_set_exact(l.f, "A", "k", k.value, &why), k.taken) << k.file << "|" << k.value;
        if (!k.taken) {
            EXPECT_EQ(plat::last_error(), plat::ERR_INVALID_PARAMETER);
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(l.f->flags & INI_DIRTY, 0);
            // A value the set took into the file in memory: that file is
            // never written back, even when marked again.
            if (!ini_unwritable("A", "k", k.value)) {
                l.f->flags |= INI_DIRTY;
                EXPECT_FALSE(ini_write(l.f)) << k.value;
                l.f->flags &= ~INI_DIRTY;
            }
            EXPECT_TRUE(ini_free(l.f));
            l.f = nullptr;
            EXPECT_EQ(kvetest::read_file(l.c.native("t.ini")), k.file);
            continue;
        }
        EXPECT_TRUE(ini_write(l.f));
        IniFile* again = ini_load("C:\\t.ini", 0);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(ini_get_string(again, "A", "k", why), 1);
        EXPECT_EQ(why, k.value);
        const std::string written = kvetest::read_file(l.c.native("t.ini"));
        EXPECT_TRUE(ini_set_exact(again, "A", "k", k.value));
        EXPECT_EQ(again->flags & INI_DIRTY, 0);
        EXPECT_TRUE(ini_free(again));
        EXPECT_EQ(kvetest::read_file(l.c.native("t.ini")), written);
    }
}

// Every set takes effect: the key reads the value set, also after a reload.
// In a file loaded with a keep rule, an item whose line is the file's only
// kept line, kept for its value (an entry glued into it by a lost line end),
// stays as it stood when the new value would not be kept: the new item goes
// right before it, and later sets replace that one, so no run of loads and
// sets makes the file grow. Where another line is kept, the new value is
// kept too, or there is no rule, the value is replaced in place. The same
// set again leaves the file byte for byte.
TEST(IniSet, EverySetTakesEffect) {
    const struct {
        const char* name;
        const char* text;
        IniKeepLine keep;
        const char* key;
        std::vector<std::string> values;
        const char* out;
    } cases[] = {
        {"the only kept line stays, once", "[A]\nK=xAllowedPeer00=1\nw=1", ini_line_speaks_of_peers, "K",
         {"v0", "v1", "v1", "v2"}, "[A]\nK=v2\nK=xAllowedPeer00=1\nw=1\n\n"},
        {"kept values replace each other in place", "[A]\nUrl=http://a/get?peer=1\n", ini_line_speaks_of_peers, "Url",
         {"http://b/get?peer=2", "http://c/get", "http://c/get", "http://d/get"},
         "[A]\nUrl=http://d/get\nUrl=http://b/get?peer=2\n\n"},
        {"another kept line: in place", "[A]\nK=xAllowedPeer00=1\nAllowedPeer00=old\n", ini_line_speaks_of_peers,
         "K", {"v0", "v1"}, "[A]\nK=v1\nAllowedPeer00=old\n\n"},
        {"a kept header elsewhere: in place", "[P] AllowedPeer00=1\n[A]\nK=xAllowedPeer00=1\n",
         ini_line_speaks_of_peers, "K", {"v"}, "[P] AllowedPeer00=1\n\n[A]\nK=v\n\n"},
        {"an entry's own key: in place", "[A]\nAllowedPeer00=1\n", ini_line_speaks_of_peers, "AllowedPeer00", {"", "2"},
         "[A]\nAllowedPeer00=2\n\n"},
        {"no rule: in place", "[A]\nK=xAllowedPeer00=1\n", nullptr, "K", {"v"}, "[A]\nK=v\n\n"},
    };
    for (const auto& k : cases) {
        TempDrive c{'C'};
        kvetest::write_file(c.native("g.ini"), k.text);
        for (const std::string& value : k.values) {
            const std::string before = kvetest::read_file(c.native("g.ini"));
            IniFile* f = ini_load("C:\\g.ini", 0, k.keep);
            ASSERT_NE(f, nullptr);
            std::string got;
            const bool same = ini_get_string(f, "A", k.key, got) == 1 && got == value;
            ini_set(f, "a", k.key, value);
            ASSERT_TRUE(ini_free(f));
            if (same) {
                EXPECT_EQ(kvetest::read_file(c.native("g.ini")), before) << k.name << " " << value;
            }
            f = ini_load("C:\\g.ini", 0, k.keep);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(ini_get_string(f, "A", k.key, got), 1);
            EXPECT_EQ(got, value) << k.name;
            ini_free(f);
        }
        EXPECT_EQ(kvetest::read_file(c.native("g.ini")), k.out) << k.name;
    }
}

// No delete leaves a file that had a line the keep rule keeps with none:
// neither a tool's delete (ini_remove: the first item of the name in the
// first section of its name, or that whole section) nor one of ini_set.
// Refused, it changes nothing, not even the mark, and names the line. Where
// another kept line stays, the delete goes ahead.
TEST(IniRemove, NeverTakesTheLastKeptLine) {
    using V = std::optional<std::string_view>;
    const struct {
        const char* name;
        const char* text;
        const char* section;
        V item;
        IniRemoveResult result;
        const char* taken_or_out;  // the line named, or the text afterwards
    } cases[] = {
        {"an empty entry", "[T]\nAllowedPeer00=\nK=1\n", "T", "AllowedPeer00", INI_REFUSED, "AllowedPeer00="},
        {"a misspelt key", "[T]\nAllowedPeer_00=10.0.0.1\n", "T", "allowedpeer_00", INI_REFUSED, "AllowedPeer_00=10.0.0.1"},
        {"a blank before '='", "[T]\nAllowedPeer00 =10.0.0.1\n", "T", "AllowedPeer00 ", INI_REFUSED,
         "AllowedPeer00 =10.0.0.1"},
        {"a misspelt section", "[TCPIPAGNET]\nAllowedPeer00=10.0.0.1\n", "TCPIPAGNET", "AllowedPeer00", INI_REFUSED,
         "AllowedPeer00=10.0.0.1"},
        {"another section's key", "[APP]\nPeerList=\n", "APP", "PeerList", INI_REFUSED, "PeerList="},
        {"an entry that expands to nothing", "[T]\nAllowedPeer00={None}\n", "T", "AllowedPeer00", INI_REFUSED,
         "AllowedPeer00={None}"},
        {"the group of the only lines", "x=1\n[T]\nAllowedPeer00=1\nAllowedPeer01=2\n[U]\ny=2\n", "t", std::nullopt,
         INI_REFUSED, "AllowedPeer00=1"},
        {"a group whose header is the only line", "[peers]\nk=1\n[U]\n", "PEERS", std::nullopt, INI_REFUSED, "[peers]"},
        {"one of two entries", "[T]\nAllowedPeer00=1\nAllowedPeer01=2\n", "T", "AllowedPeer00", INI_REMOVED,
         "[T]\nAllowedPeer01=2\n\n"},
        {"a line kept elsewhere", "[T]\nAllowedPeer00=1\n[U]\nPeer 2\n", "T", std::nullopt, INI_REMOVED, "[U]\nPeer 2\n\n"},
        {"another group", "[T]\nAllowedPeer00=1\n[U]\ny=2\n", "U", std::nullopt, INI_REMOVED, "[T]\nAllowedPeer00=1\n\n"},
        {"another key", "[T]\nAllowedPeer00=1\ny=2\n", "T", "y", INI_REMOVED, "[T]\nAllowedPeer00=1\n\n"},
        {"a file without kept lines", "[T]\nk=1\n", "T", std::nullopt, INI_REMOVED, ""},
        // The first section of a name, and only it.
        {"only the first group is searched", "[A]\nx=1\n[A]\nUrl=u\n", "a", "URL", INI_REMOVED,
         "[A]\nx=1\n\n[A]\nUrl=u\n\n"},
        {"the first of two items", "[A]\nk=1\nk=2\n[A]\nk=3\n", "A", "k", INI_REMOVED, "[A]\nk=2\n\n[A]\nk=3\n\n"},
        {"the first of two groups", "[A]\nk=1\n[B]\n[A]\nk=3\n", "A", std::nullopt, INI_REMOVED, "[B]\n\n[A]\nk=3\n\n"},
        {"no such group", "[A]\nk=1\n", "B", "k", INI_NO_SECTION, ""},
        // Names no file holds: a comment's is refused, not taken for one.
        {"the comment items' name", "[A]\n;c\nk=1\n", "A", ">>comment<<", INI_REFUSED, ""},
        {"a name a load strips", "[A]\nk=1\n", "A", " k", INI_REFUSED, ""},
    };
    for (const auto& k : cases) {
        TempDrive c{'C'};
        IniFile* f = ini_parse("C:\\t.ini", k.text, ini_line_speaks_of_peers);
        ASSERT_NE(f, nullptr);
        const std::string before = ini_text(f);
        std::string taken = "<none>";
        plat::set_last_error(0);
        EXPECT_EQ(ini_remove(f, k.section, k.item, &taken), k.result) << k.name;
        if (k.result == INI_REMOVED) {
            EXPECT_TRUE(f->flags & INI_DIRTY) << k.name;
            EXPECT_EQ(ini_text(f), k.taken_or_out) << k.name;
        } else {
            EXPECT_EQ(f->flags, 0) << k.name;
            EXPECT_EQ(ini_text(f), before) << k.name;
        }
        if (k.result == INI_REFUSED) {
            const bool by_rule = !*k.taken_or_out;
            EXPECT_EQ(plat::last_error(), by_rule ? plat::ERR_INVALID_PARAMETER : plat::ERR_ACCESS_DENIED) << k.name;
            EXPECT_EQ(taken, by_rule ? "<none>" : k.taken_or_out) << k.name;
        }
        ini_free(f);
    }

    // ini_set's deletes: refused alike, while another kept line lets them go.
    IniFile* f = ini_parse("C:\\t.ini", "[T]\nAllowedPeer00=1\n[U]\nx=1\n", ini_line_speaks_of_peers);
    ASSERT_NE(f, nullptr);
    const std::string before = ini_text(f);
    for (const V item : {V("AllowedPeer00"), V()}) {
        plat::set_last_error(0);
        EXPECT_FALSE(ini_set(f, "T", item, std::nullopt));
        EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
        EXPECT_EQ(f->flags, 0);
        EXPECT_EQ(ini_text(f), before);
    }
    EXPECT_TRUE(ini_set(f, "U", "Peer", "1"));
    EXPECT_TRUE(ini_set(f, "T", std::nullopt, std::nullopt));
    EXPECT_EQ(ini_text(f), "[U]\nx=1\nPeer=1\n\n");
    f->flags = 0;
    ini_free(f);
}

TEST(IniExpand, References) {
    ScopedEnv home("KVE_INI_HOME", "/home/kve");
    ScopedEnv unset("KVE_INI_UNSET", nullptr);
    Loaded l(
        "[S]\n"
        "own=mine\n"
        "other={Other:Key}\n"
        "env=<{KVE_INI_HOME}>\n"
        "noenv=<{KVE_INI_UNSET}>\n"
        "open=x{own\n"
        "nested={Other:Ref}\n"
        "self=a{self}b\n"
        "loop={loop2}\n"
        "loop2=[{loop}]\n"
        "[Other]\n"
        "Key=theirs\n"
        "Ref=({own})\n"
        "own=other-own\n");
    EXPECT_EQ(l.get("S", "other"), "theirs");
    EXPECT_EQ(l.get("S", "env"), "</home/kve>");
    EXPECT_EQ(l.get("S", "noenv"), "<>");
    EXPECT_EQ(l.get("S", "open"), "xmine");
    // A reference without a section resolves where the referring item was found.
    EXPECT_EQ(l.get("S", "nested"), "(other-own)");
    // Cycles end by expanding to nothing.
    EXPECT_EQ(l.get("S", "self"), "ab");
    EXPECT_EQ(l.get("S", "loop"), "[]");
    EXPECT_EQ(ini_expand(l.f, "S", "{own}-{Other:Key}"), "mine-theirs");
}

TEST(IniExpand, DepthLimitSixteen) {
    // i0 -> i1 -> ... -> iN: N references deep.
    auto chain = [](int n) {
        std::string t = "[S]\n";
        for (int i = 0; i < n; ++i) t += "i" + std::to_string(i) + "={i" + std::to_string(i + 1) + "}\n";
        return t + "i" + std::to_string(n) + "=end\n";
    };
    {
        Loaded l(chain(16));
        EXPECT_EQ(l.get("S", "i0"), "end");
        EXPECT_EQ(ini_expand(l.f, "S", "{i0}"), "");  // one more level from a raw text
        EXPECT_EQ(ini_expand(l.f, "S", "{i1}"), "end");
    }
    {
        ScopedEnv env("i17", "from-env");  // a reference cut by depth does not fall back
        Loaded l(chain(17));
        EXPECT_EQ(l.get("S", "i0"), "");
        EXPECT_EQ(l.get("S", "i1"), "end");
    }
}

TEST(IniExpand, FanOutIsBounded) {
    // 16 levels of 16 references each would be 16^16 copies unbounded.
    std::string t = "[S]\n";
    for (int i = 0; i < 16; ++i) {
        t += "l" + std::to_string(i) + "=";
        for (int j = 0; j < 16; ++j) t += "{l" + std::to_string(i + 1) + "}";
        t += "\n";
    }
    t += "l16=" + std::string(1000, 'x') + "\n";
    Loaded l(t);
    std::string v = l.get("S", "l0");
    EXPECT_GT(v.size(), 1000u);
    EXPECT_LE(v.size(), (1u << 20) + 1000u);
}

TEST(IniMerge, ExpandedValuesIntoDestination) {
    TempDrive c('C');
    kvetest::write_file(c.native("src.ini"),
                        "top=no\n[S]\n;comment\na={b}!\nb=bee\n[T]\nt={S:b}\n[S]\nlater=yes\na=shadowed\n");
    kvetest::write_file(c.native("dst.ini"), "[S]\na=old\n;mine\n[U]\nu=1\n");
    EXPECT_EQ(ini_merge("C:\\dst.ini", "C:\\src.ini"), 1);
    EXPECT_EQ(kvetest::read_file(c.native("dst.ini")),
              "[S]\na=bee!\n;mine\nb=bee\nlater=yes\n\n[U]\nu=1\n\n[T]\nt=bee\n\n");
    // The source is never rewritten.
    EXPECT_EQ(kvetest::read_file(c.native("src.ini")),
              "top=no\n[S]\n;comment\na={b}!\nb=bee\n[T]\nt={S:b}\n[S]\nlater=yes\na=shadowed\n");

    EXPECT_EQ(ini_merge("C:\\dst.ini", "C:\\missing.ini"), 0);
    EXPECT_EQ(ini_merge("C:\\missing.ini", "C:\\src.ini"), 0);
    EXPECT_FALSE(plat::path_exists("C:\\missing.ini"));

    // A value whose expansion holds a line end, or a name that reads as a
    // comment's, cannot be held by the destination: nothing is written, and
    // the refusal names the item and why.
    ScopedEnv lines("KVE_INI_LINES", "a\nAllowedPeer00=10.0.0.9");
    const std::string dst = kvetest::read_file(c.native("dst.ini"));
    for (const auto& [text, name] : {std::pair{"[S]\nok=1\n[T]\nsplit=x{KVE_INI_LINES}\n", "split"},
                                     std::pair{"[S]\nok=1\n[T]\n>>comment<<=x\n", ">>comment<<"}}) {
        kvetest::write_file(c.native("bad.ini"), text);
        IniMergeRefusal refused;
        EXPECT_EQ(ini_merge("C:\\dst.ini", "C:\\bad.ini", &refused), 0) << name;
        EXPECT_EQ(refused.section, "T");
        EXPECT_EQ(refused.name, name);
        EXPECT_NE(refused.why, nullptr);
        EXPECT_EQ(kvetest::read_file(c.native("dst.ini")), dst);
    }
}

TEST(IniTrim, InPlace) {
    std::string s = " \t\v\f a b \r\n";
    EXPECT_EQ(&ini_trim(s), &s);
    EXPECT_EQ(s, "a b");
    s = " \t ";
    EXPECT_EQ(ini_trim(s), "");
}

TEST(IniWriteBack, KeepsModeAndFollowsLinks) {
    TempDrive c('C');
    kvetest::write_file(c.native("real.ini"), "[S]\nk=1\n");
    chmod(c.native("real.ini").c_str(), 0640);
    ASSERT_EQ(symlink("real.ini", c.native("link.ini").c_str()), 0);
    IniFile* f = ini_load("C:\\link.ini", 0);
    ASSERT_NE(f, nullptr);
    ini_set(f, "S", "k", "2");
    EXPECT_TRUE(ini_free(f));
    struct stat st {};
    ASSERT_EQ(lstat(c.native("link.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(c.native("real.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(kvetest::read_file(c.native("real.ini")), "[S]\nk=2\n\n");
    EXPECT_EQ(dir_entries(c.root()).size(), 2u);  // no temporary file left
}

TEST(IniWriteBack, FailureLeavesTheOldFileAndIsReported) {
    TempDrive c('C');
    const std::string old = "[S]\nk=1\n;keep me\n";
    kvetest::write_file(c.native("t.ini"), old);

    // A read-only file is refused, as NT refuses to open it for writing.
    chmod(c.native("t.ini").c_str(), 0444);
    IniFile* f = ini_load("C:\\t.ini", 0);
    ASSERT_NE(f, nullptr);
    ini_set(f, "S", "k", "2");
    EXPECT_FALSE(ini_write(f));
    EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
    EXPECT_EQ(kvetest::read_file(c.native("t.ini")), old);
    chmod(c.native("t.ini").c_str(), 0644);

    // A disk that fills up part way through the write.
    ini_set(f, "S", "big", std::string(200000, 'x'));
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok = ini_free(f);
    uint32_t err = plat::last_error();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(ok);
    EXPECT_NE(err, 0u);
    EXPECT_EQ(kvetest::read_file(c.native("t.ini")), old);
    EXPECT_EQ(dir_entries(c.root()), std::vector<std::string>{"t.ini"});

    // A folder that does not exist.
    f = ini_load("C:\\gone\\t.ini", 1);
    ASSERT_NE(f, nullptr);
    ini_set(f, "S", "k", "v");
    EXPECT_FALSE(ini_free(f));
    EXPECT_EQ(plat::last_error(), plat::ERR_PATH_NOT_FOUND);
}

}  // namespace

// A loader may keep lines the format drops: they stand where they stood,
// are written back byte for byte, and no look-up, iteration or change sees
// them. Every item and header knows its line.
TEST(IniLoad, KeptLinesStandAsTheyWereAndAreSeenByNothing) {
    TempDrive c{'C'};
    kvetest::write_file(c.native("k.ini"), "keep me first\r\n[S]\r\n  keep me\tinside  \r\na=1\r\n[keep half\r\n"
                                           "drop me\r\n\r\n[T]\r\nb=2\r\n");
    IniFile* f = ini_load("C:\\k.ini", 0, [](std::string_view line) { return line.find("keep") != line.npos; });
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->top_items.size(), 1u);
    EXPECT_EQ(f->top_items.front().type, INI_VERBATIM);
    EXPECT_EQ(f->top_items.front().line, 1);
    ASSERT_EQ(f->sections.size(), 2u);
    EXPECT_EQ(f->sections.front().line, 2);
    EXPECT_EQ(f->sections.back().line, 8);
    EXPECT_EQ(f->sections.back().items.front().line, 9);

    std::string name, value;
    ASSERT_EQ(ini_first_item(f, "S", name), 1);
    EXPECT_EQ(name, "a");
    EXPECT_EQ(ini_next_item(f, "S", name), 0);
    EXPECT_EQ(ini_get_string(f, "S", "", value), 0);
    EXPECT_EQ(ini_find_item(f, "S", ""), nullptr);
    ini_set(f, "S", "", "x");  // a new item of that (empty) name, not the kept line
    ini_set(f, "S", "a", std::nullopt);
    f->flags |= INI_DIRTY;
    ASSERT_TRUE(ini_free(f));
    EXPECT_EQ(kvetest::read_file(c.native("k.ini")),
              "keep me first\r\n[S]\r\n  keep me\tinside  \r\n[keep half\r\n=x\r\n\r\n[T]\r\nb=2\r\n\r\n");

    // Without a keeper the format drops them, as ever.
    kvetest::write_file(c.native("d.ini"), "keep me\n[S]\na=1\n");
    IniFile* plain = ini_load("C:\\d.ini", 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->top_items.empty());
    plain->flags |= INI_DIRTY;
    ASSERT_TRUE(ini_free(plain));
    EXPECT_EQ(kvetest::read_file(c.native("d.ini")), "[S]\na=1\n\n");
}

// Text after a header's ']' is ignored by the format; a loader that keeps it
// has the header written back whole, while the section keeps its name.
TEST(IniLoad, AKeptHeaderKeepsTheTextAfterItsBracket) {
    TempDrive c{'C'};
    kvetest::write_file(c.native("h.ini"), "[S] keep=1\r[T]drop\ra=1\r  [U]keep  \r");
    IniFile* f = ini_load("C:\\h.ini", 0, [](std::string_view line) { return line.find("keep") != line.npos; });
    ASSERT_NE(f, nullptr);
    std::string name;
    ASSERT_EQ(ini_first_section(f, name), 1);
    EXPECT_EQ(name, "S");
    std::string value;
    EXPECT_EQ(ini_get_string(f, "S", "keep", value), 0);
    ini_set(f, "T", "b", "2");
    ASSERT_TRUE(ini_free(f));
    EXPECT_EQ(kvetest::read_file(c.native("h.ini")), "[S] keep=1\r\r[T]\ra=1\rb=2\r\r  [U]keep  \r\r");
}
