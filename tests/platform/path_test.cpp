/*
 * Checks how Windows-style paths are split into a drive and components, and how native_path maps
 * them onto each TempDrive's root folder. The current drive comes from KVE_CURRENT_DRIVE, and C is
 * used when it is unset. Existing folders and files are matched without regard to case.
 */
#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/path.h"
#include "test_env.h"

using kvetest::ScopedEnv;
using kvetest::TempDrive;

namespace {

// Flattens a parse into one string to compare, such as "D|a|b|c" for "d:/a//b\\c", with '-'
// standing for a missing drive.
std::string joined(const plat::ParsedPath& p) {
    std::string s(1, p.drive ? p.drive : '-');
    for (auto& c : p.components) s += "|" + c;
    return s;
}

TEST(ParsePath, LexicalRules) {
    // Unset here so paths without a drive fall back to C, as the expected outputs assume.
    ScopedEnv cur("KVE_CURRENT_DRIVE", nullptr);
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\TEMP", "C|TEMP"},
        {"c:\\etc\\kveagent.cfg", "C|etc|kveagent.cfg"},
        {"C:\\TEMP/error.qva", "C|TEMP|error.qva"},
        {"d:/a//b\\\\c", "D|a|b|c"},
        {"\\etc\\x", "C|etc|x"},
        {"/tmp/./x/", "C|tmp|x"},
        {"C:\\..\\..\\x", "C|x"},
        {"C:\\a\\b\\..\\..\\..\\c", "C|c"},
        {"C:", "C"},
        // Without a drive: the current drive, from its root, ".." stopping there.
        {"rel\\..\\..\\x", "C|x"},
        {"a/./b", "C|a|b"},
        {"..\\..", "C"},
    };
    // The input is streamed on failure to show which case broke.
    for (const auto& c : cases) EXPECT_EQ(joined(plat::parse_path(c.in)), c.out) << c.in;
}

TEST(ParsePath, RootedPathUsesCurrentDrive) {
    ScopedEnv cur("KVE_CURRENT_DRIVE", "e");
    EXPECT_EQ(joined(plat::parse_path("\\x\\y")), "E|x|y");
}

TEST(NativePath, DriveLetterMapsToItsRoot) {
    TempDrive c('C');
    TempDrive d('D');
    EXPECT_EQ(plat::native_path("C:\\TEMP\\error.qva"), c.root() + "/TEMP/error.qva");
    EXPECT_EQ(plat::native_path("d:/x"), d.root() + "/x");
    EXPECT_EQ(plat::native_path("\\etc\\kveagent.cfg"), c.root() + "/etc/kveagent.cfg");
    // A ".." at the root stays at the root, so the mapped path never climbs above c.root().
    EXPECT_EQ(plat::native_path("C:\\..\\..\\etc"), c.root() + "/etc");
    EXPECT_EQ(plat::native_path("C:\\"), c.root());
}

TEST(NativePath, UnmappedDriveFailsAsMissingPath) {
    plat::set_last_error(0);
    EXPECT_FALSE(plat::native_path("Q:\\x").has_value());
    EXPECT_EQ(plat::last_error(), plat::ERR_PATH_NOT_FOUND);
    // An empty path yields no native path either.
    EXPECT_FALSE(plat::native_path("").has_value());
}

TEST(NativePath, ExistingComponentsMatchWithoutCase) {
    TempDrive c('C');
    kvetest::write_file(c.native("Etc/KveAgent.CFG"), "x");
    EXPECT_EQ(plat::native_path("c:\\ETC\\kveagent.cfg"), c.root() + "/Etc/KveAgent.CFG");
    // Missing components keep the case given, below an existing one matched.
    EXPECT_EQ(plat::native_path("C:\\etc\\New\\File"), c.root() + "/Etc/New/File");
    // An exact name wins over another spelling.
    kvetest::write_file(c.native("Etc/kveagent.cfg"), "y");
    // Once a file of the exact spelling exists beside the other one, the exact name wins over the
    // case-insensitive match.
    EXPECT_EQ(plat::native_path("C:\\etc\\kveagent.cfg"), c.root() + "/Etc/kveagent.cfg");
}

TEST(NativePath, RelativeIsTakenFromTheCurrentDriveRoot) {
    TempDrive c('C');
    TempDrive e('E');
    EXPECT_EQ(plat::native_path("no_such_dir_xyz\\f"), c.root() + "/no_such_dir_xyz/f");
    EXPECT_EQ(plat::native_path("."), c.root());
    ScopedEnv cur("KVE_CURRENT_DRIVE", "e");
    // Traced: ".." at the root stays, "x" then ".." cancel, the next ".." stays at the root, and
    // "y" is left under E's root.
    EXPECT_EQ(plat::native_path("..\\x/..\\..\\y"), e.root() + "/y");
}

}  // namespace
