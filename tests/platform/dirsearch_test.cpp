/*
 * Checks the layer's NT-style wildcard matching and its directory search, where first fills a
 * FindData with the first match and returns a search object that next advances. The end of a
 * listing leaves ERR_NO_MORE_FILES as the last error, and names come sorted without regard to
 * case. A failed search tells a pattern with no match from a folder that cannot be reached. Each
 * test works on a temporary drive D.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dirsearch.h"
#include "platform/error.h"
#include "test_env.h"

using kvetest::TempDrive;
using Names = std::vector<std::string>;

namespace {

// NT rules as these cases show: "*.*" also matches names with no dot, and "*." matches only names
// without an extension. A "?" may match nothing at the end of a name or before a dot ("ab?"
// matches "ab", "file?.*" matches "file.txt"), but not in the middle ("a?c" does not match "ac" or
// "a.c").
TEST(Wildcard, NtRules) {
    struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*", "anything.txt", true},     {"*.*", "noext", true},        {"*.*", ".", true},
        {"*.txt", "A.TXT", true},        {"*.txt", "a.txt.bak", false}, {"*.txt", "a.b.txt", true},
        {"a?c", "abc", true},            {"a?c", "ac", false},          {"a?c", "a.c", false},
        {"ab?", "ab", true},             {"file?.*", "file.txt", true}, {"file.*", "file", true},
        {"*.", "noext", true},           {"*.", "a.txt", false},        {"*.t*", "a.txt", true},
        {"README", "readme", true},      {"read", "readme", false},     {"*me", "ReadMe", true},
        {"?????", "abc", true},          {"x*y*z", "xAyBz", true},      {"x*y*z", "xAyBzq", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(plat::wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

// Collects the names in the order the search gives them; a failed first gives an empty list. A
// finished listing must leave ERR_NO_MORE_FILES as the last error.
Names list(const std::string& pattern) {
    Names names;
    plat::FindData fd;
    auto s = plat::DirSearch::first(pattern, fd);
    if (!s) return names;
    do names.push_back(fd.name);
    while (s->next(fd));
    EXPECT_EQ(plat::last_error(), plat::ERR_NO_MORE_FILES);
    return names;
}

// The order shows names compared after folding to lower case: '_' (0x5F) comes before 'a' (0x61),
// and "." and ".." come first.
TEST(DirSearch, ListsSortedWithoutCase) {
    TempDrive d('D');
    for (const char* f : {"Dir/b.TXT", "Dir/a.txt", "Dir/C.txt", "Dir/noext", "Dir/_x.dat"})
        kvetest::write_file(d.native(f), "12345");
    std::filesystem::create_directories(d.native("Dir/Sub"));

    EXPECT_EQ(list("d:\\dir\\*.TXT"), (Names{"a.txt", "b.TXT", "C.txt"}));
    const Names all{".", "..", "_x.dat", "a.txt", "b.TXT", "C.txt", "noext", "Sub"};
    EXPECT_EQ(list("D:/DIR/*.*"), all);
    EXPECT_EQ(list("d:\\dir\\*"), all);
    // Folders and the dot entries have no extension, so "*." lists them beside noext.
    EXPECT_EQ(list("d:\\dir\\*."), (Names{".", "..", "noext", "Sub"}));
    // A drive's root has no "." and "..".
    EXPECT_EQ(list("d:\\*"), (Names{"Dir"}));

    plat::FindData fd;
    // A pattern without wildcards finds the one entry and reports its stored spelling and
    // attributes.
    auto s = plat::DirSearch::first("d:\\dir\\SUB", fd);
    ASSERT_TRUE(s);
    EXPECT_EQ(fd.name, "Sub");
    EXPECT_EQ(fd.attrib & plat::FA_SUBDIR, plat::FA_SUBDIR);
    s = plat::DirSearch::first("d:\\dir\\A.TXT", fd);
    ASSERT_TRUE(s);
    EXPECT_EQ(fd.size, 5u);
    EXPECT_EQ(fd.attrib & plat::FA_SUBDIR, 0u);
    EXPECT_GT(fd.time_write, 0u);
}

// No match in an existing folder gives file-not-found. A missing folder, a file used as a folder,
// or an unmapped drive letter gives path-not-found.
TEST(DirSearch, Failures) {
    TempDrive d('D');
    kvetest::write_file(d.native("dir/a.txt"), "");
    plat::FindData fd;
    EXPECT_FALSE(plat::DirSearch::first("d:\\dir\\*.doc", fd));
    EXPECT_EQ(plat::last_error(), plat::ERR_FILE_NOT_FOUND);
    EXPECT_FALSE(plat::DirSearch::first("d:\\nowhere\\*.*", fd));
    EXPECT_EQ(plat::last_error(), plat::ERR_PATH_NOT_FOUND);
    EXPECT_FALSE(plat::DirSearch::first("d:\\dir\\a.txt\\*", fd));
    EXPECT_EQ(plat::last_error(), plat::ERR_PATH_NOT_FOUND);
    EXPECT_FALSE(plat::DirSearch::first("q:\\*", fd));  // unmapped drive
    EXPECT_EQ(plat::last_error(), plat::ERR_PATH_NOT_FOUND);
}

}  // namespace
