// Paths stay inside their drive: whatever a text or a link already in the
// tree says, no file call of the layer reads, writes, lists or changes
// anything outside the drive's root folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/dirsearch.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_replace.h"
#include "platform/path.h"
#include "test_env.h"

namespace fs = std::filesystem;
using kvetest::ScopedEnv;
using kvetest::TempDrive;

namespace {

// Sets up drive C with in/file.txt ("inside") and a set of symbolic links. Some links stay below
// the drive's root: an absolute one, relative ones, a folder link, and links in in/deep that climb
// with "..". Others lead out: an absolute or relative link to the sentinel, a link that climbs
// above the root, a folder link and a self-loop. A folder outside the drive holds one sentinel
// file, which every test checks is unchanged.
class Confinement : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh folder that is not below the drive's root; sentinel.txt is its only entry, and
        // expect_outside_untouched relies on that count.
        outside = kvetest::make_temp_dir("outside-");
        kvetest::write_file(outside + "/sentinel.txt", "sentinel");
        fs::create_directories(c.native("in"));
        kvetest::write_file(c.native("in/file.txt"), "inside");
        // The target is the native absolute path of a file below the root, so following it stays
        // inside.
        link(c.native("in/file.txt"), "in_abs");
        link("in/file.txt", "in_rel");
        link("in", "in_dir");
        fs::create_directories(c.native("in/deep"));
        // Relative targets resolve against the link's own folder: from in/deep, "../file.txt" is
        // in/file.txt and "../../in/file.txt" climbs to the root and back down.
        link("../file.txt", "in/deep/up");
        link("../../in/file.txt", "in/deep/top");
        link(outside + "/sentinel.txt", "out_abs");
        // Climbs one folder above the drive's root and then names the outside folder, so it leaves
        // the drive only by a relative text.
        link("../" + fs::path(outside).filename().string() + "/sentinel.txt", "out_rel");
        // Starts inside, but the two ".." steps climb above the root; x does not exist, and the
        // test still expects access-denied rather than not-found.
        link("in/../../x", "out_climb");
        link(outside, "out_dir");
        // A link whose target is itself; reading it must end in a refusal, not a loop.
        link("loop", "loop");
        // Baseline for expect_outside_untouched, taken after setup and before any call of the
        // layer under test.
        ASSERT_EQ(stat((outside + "/sentinel.txt").c_str(), &before), 0);
    }

    // Makes a link at the drive-relative name. The target text is stored as given, so relative
    // targets are resolved by the system from the link's folder.
    void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink(target.c_str(), c.native(name).c_str()), 0) << name;
    }

    // Reads through the layer's own path mapping and returns either up to 64 bytes of content or
    // "<code>" with the layer's last error. One string then checks both the content and the error
    // number. A negative read count gives an empty string.
    std::string read(const std::string& path) {
        int fd = plat::file_open(path, plat::OPEN_READ);
        if (fd < 0) return "<" + std::to_string(plat::last_error()) + ">";
        char buf[64];
        long n = plat::file_read(fd, buf, sizeof buf);
        plat::file_close(fd);
        return std::string(buf, std::size_t(std::max(0L, n)));
    }

    // Any write, mode change, time change, creation or rename into the outside folder would change
    // the content, mode, nanosecond mtime or entry count (exactly 1).
    void expect_outside_untouched() {
        struct stat now;
        ASSERT_EQ(stat((outside + "/sentinel.txt").c_str(), &now), 0);
        EXPECT_EQ(kvetest::read_file(outside + "/sentinel.txt"), "sentinel");
        EXPECT_EQ(now.st_mode, before.st_mode);
        EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }

    // Maps drive letter C to a fresh folder for the life of each test.
    TempDrive c{'C'};
    std::string outside;
    struct stat before {};
};

// Paths mix drive-letter case, backslashes, forward slashes and letter case of names. Each read
// must yield "inside" or the access-denied code, never "sentinel".
TEST_F(Confinement, LinksInsideTheRootWorkLinksOutAreRefused) {
    const std::string denied = "<" + std::to_string(plat::ERR_ACCESS_DENIED) + ">";
    struct Case {
        const char* path;
        std::string want;
    } cases[] = {
        {"C:\\in_abs", "inside"},
        {"c:\\IN_REL", "inside"},
        {"C:\\in_dir\\FILE.txt", "inside"},
        {"in_dir/../in_rel", "inside"},  // ".." of the text is taken before the link is followed
        {"C:\\in\\deep\\up", "inside"},   // a link's ".." leaves the link's own folder
        {"C:\\in\\deep\\top", "inside"},
        {"C:\\out_abs", denied},
        {"C:\\out_rel", denied},
        {"C:\\out_climb", denied},
        {"C:\\out_dir\\sentinel.txt", denied},
        {"C:\\loop", denied},
    };
    for (const auto& k : cases) EXPECT_EQ(read(k.path), k.want) << k.path;
    expect_outside_untouched();
}

// Each lambda returns true when the call was refused. The list covers opening for write, create
// and truncate, stat, folder tests, creating, removing and renaming in both directions, changing
// attributes and times, replacing, appending and listing. st and fd are captured by reference
// because those calls fill them.
TEST_F(Confinement, NoCallReachesOutThroughALink) {
    using plat::OPEN_CREATE;
    using plat::OPEN_TRUNCATE;
    using plat::OPEN_WRITE;
    plat::FileStat st;
    plat::FindData fd;
    const std::function<bool()> calls[] = {
        [] { return plat::file_open("C:\\out_abs", OPEN_WRITE | OPEN_TRUNCATE) < 0; },
        [] { return plat::file_open("C:\\out_dir\\new.txt", OPEN_WRITE | OPEN_CREATE) < 0; },
        [] { return plat::file_open("C:\\out_rel", OPEN_WRITE | OPEN_CREATE | OPEN_TRUNCATE) < 0; },
        [&] { return plat::file_stat("C:\\out_abs", st) < 0; },
        [&] { return plat::file_stat("C:\\out_dir", st) < 0; },
        [] { return !plat::is_directory("C:\\out_dir"); },
        [] { return plat::make_dir("C:\\out_dir\\made") < 0; },
        [] { return plat::remove_file("C:\\out_dir\\sentinel.txt") < 0; },
        [] { return plat::set_writable("C:\\out_abs", false) < 0; },
        [] { return plat::set_file_times("C:\\out_abs", 1, 1) < 0; },
        [] { return plat::rename_file("C:\\out_dir\\sentinel.txt", "C:\\got.txt") < 0; },
        [] { return plat::rename_file("C:\\in\\file.txt", "C:\\out_dir\\planted.txt") < 0; },
        [] { return plat::file_replace("C:\\out_abs", "overwritten") < 0; },
        [] { return plat::FileUpdate::replace("C:\\out_dir\\new.txt") == nullptr; },
        [] { return plat::FileUpdate::append("C:\\out_rel") == nullptr; },
        [&] { return plat::DirSearch::first("C:\\out_dir\\*.*", fd) == nullptr; },
    };
    // i numbers the calls so a failure names its place in the array.
    int i = 0;
    for (const auto& call : calls) EXPECT_TRUE(call()) << "call " << i++;
    expect_outside_untouched();
    EXPECT_EQ(kvetest::read_file(c.native("in/file.txt")), "inside");

    // Removing a link removes the link, never what it names.
    EXPECT_EQ(plat::remove_file("C:\\out_abs"), 0);
    EXPECT_EQ(plat::remove_file("C:\\in_abs"), 0);
    EXPECT_EQ(kvetest::read_file(c.native("in/file.txt")), "inside");
    expect_outside_untouched();
}

// Ten ".." steps in four forms: drive and backslash, no drive, drive without backslash, and a
// leading slash. Each is clamped at the drive's root, so the outside folder's name is looked up
// below the root and reported as path-not-found rather than access-denied.
TEST_F(Confinement, TextsNeverClimbAboveTheRoot) {
    const std::string up = "..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\";
    const std::string out = fs::path(outside).filename().string() + "\\sentinel.txt";
    for (const std::string& p : {"C:\\" + up + out, up + out, "C:" + up + out, "/" + up + out})
        EXPECT_EQ(read(p), "<" + std::to_string(plat::ERR_PATH_NOT_FOUND) + ">") << p;
    // The same climbing text used for a write lands at the drive's root.
    ASSERT_EQ(plat::file_replace(up + "made.txt", "m"), 0);
    EXPECT_EQ(kvetest::read_file(c.native("made.txt")), "m");
    expect_outside_untouched();
}

// The root listing describes an in-root link by its target and an out-of-root link by the link
// itself. in_abs has size 6, the length of "inside". in_dir has the folder attribute, out_dir does
// not, and out_abs is not 8, the sentinel's length.
TEST_F(Confinement, ListingShowsLinkTargetsOnlyInsideTheRoot) {
    plat::FindData f;
    auto s = plat::DirSearch::first("C:\\*", f);
    ASSERT_NE(s, nullptr);
    std::map<std::string, plat::FindData> seen;
    do seen[f.name] = f;
    while (s->next(f));
    EXPECT_EQ(seen.at("in_abs").size, 6u);              // the file inside
    EXPECT_NE(seen.at("in_dir").attrib & plat::FA_SUBDIR, 0u);
    EXPECT_EQ(seen.at("out_dir").attrib & plat::FA_SUBDIR, 0u);  // the link itself
    EXPECT_NE(seen.at("out_abs").size, 8u);             // not the sentinel's size
}

// With C: at "/" (production) a link's absolute target is simply followed.
TEST_F(Confinement, RootFolderOfTheMachineFollowsLinksAsTheSystemDoes) {
    // With C: mapped to "/", every native path lies below the root, so the absolute link to the
    // sentinel is followed. FILE.TXT is still matched without case through the in_dir link.
    ScopedEnv root("KVE_DRIVE_C", "/");
    EXPECT_EQ(read(c.native("out_abs")), "sentinel");
    EXPECT_EQ(kvetest::read_file(plat::native_path(c.native("in_dir") + "/FILE.TXT").value_or("")), "inside");
}

// The layer matches names without case and may keep names it has seen. Each outside change is
// followed by setting the folder's mtime to a new value, so the change is visible whatever the
// file system's time grain.
TEST(FolderNames, ChangesMadeOutsideTheLayerAreSeen) {
    TempDrive c('C');
    fs::create_directories(c.native("d"));
    // Creating 50 files through the layer gives it names of this folder to keep.
    for (int i = 0; i < 50; ++i) {
        int fd = plat::file_open("C:\\d\\File" + std::to_string(i) + ".txt", plat::OPEN_WRITE | plat::OPEN_CREATE);
        ASSERT_GE(fd, 0);
        plat::file_close(fd);
    }
    EXPECT_EQ(plat::native_path("c:\\D\\FILE7.TXT"), c.native("d/File7.txt"));
    // Names the layer kept must not hide a file made by someone else since.
    kvetest::write_file(c.native("d/Extra.TXT"), "x");
    struct timespec old[2] = {{1000, 0}, {1000, 0}};  // a change whatever the clock's grain
    ASSERT_EQ(utimensat(AT_FDCWD, c.native("d").c_str(), old, 0), 0);
    EXPECT_EQ(plat::native_path("C:\\d\\extra.txt"), c.native("d/Extra.TXT"));
    // Nor keep a name that is gone.
    fs::remove(c.native("d/File3.txt"));
    // 500 differs from the 1000 set before, so the folder's time changes again after the removal.
    struct timespec older[2] = {{500, 0}, {500, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, c.native("d").c_str(), older, 0), 0);
    // File3.txt is gone, so opening with create must make a new file under the spelling given,
    // FILE3.TXT.
    int fd = plat::file_open("C:\\d\\FILE3.TXT", plat::OPEN_WRITE | plat::OPEN_CREATE);
    ASSERT_GE(fd, 0);
    plat::file_close(fd);
    EXPECT_TRUE(fs::exists(c.native("d/FILE3.TXT")));
}

// Names are matched without regard to case in any number of folders looked
// into in turn, and in a folder of many names; of two spellings of a name,
// the smaller (byte-wise) answers for a third.
TEST(FolderNames, NamesOfManyFoldersAreFoundUnderAnySpelling) {
    // 300 folders of 10 names each, plus one folder of 5000 items and two names that differ only
    // in case.
    TempDrive c('C');
    constexpr int kFolders = 300, kNames = 10, kMany = 5000;
    for (int f = 0; f < kFolders; ++f)
        for (int i = 0; i < kNames; ++i)
            kvetest::write_file(c.native("F" + std::to_string(f) + "/Name" + std::to_string(i) + ".Txt"), "");
    for (int i = 0; i < kMany; ++i) kvetest::write_file(c.native("many/Item" + std::to_string(i) + ".Dat"), "");
    kvetest::write_file(c.native("many/tWIN.txt"), "");
    kvetest::write_file(c.native("many/Twin.txt"), "");
    // Folders are visited in turn inside the name loop, three rounds over, so each folder is
    // looked into again and again between other folders.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kNames; ++i)
            for (int f = 0; f < kFolders; ++f) {
                const std::string n = std::to_string(f), m = std::to_string(i);
                ASSERT_EQ(plat::native_path("C:\\f" + n + "\\NAME" + m + ".TXT"), c.native("F" + n + "/Name" + m + ".Txt"));
            }
    for (int i = 0; i < kMany; i += 7)
        ASSERT_EQ(plat::native_path("C:\\MANY\\item" + std::to_string(i) + ".dAT"),
                  c.native("many/Item" + std::to_string(i) + ".Dat"));
    // "Twin.txt" is byte-wise smaller than "tWIN.txt" ('T' 0x54 < 't' 0x74), so it answers for
    // TWIN.TXT.
    EXPECT_EQ(plat::native_path("C:\\many\\TWIN.TXT"), c.native("many/Twin.txt"));
    // Items run from 0 to 4999, so item5000 is missing. The folder part takes its real spelling
    // "many", and the missing last name keeps the spelling given.
    EXPECT_EQ(plat::native_path("C:\\many\\item5000.dat"), c.native("many/item5000.dat"));
}

}  // namespace
