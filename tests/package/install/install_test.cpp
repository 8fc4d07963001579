// Install and uninstall: what reaches the disk, backups, busy targets, the
// pre-install checks, and the failures that must never lose the old file.
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>

#include "package/context/hooks.h"
#include "package_builder.h"
#include "platform/error.h"
#include "platform/folder_batch.h"
#include "platform/fault.h"
#include "unpack_fixture.h"

using namespace pkgtest;

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

int64_t mtime_of(const std::string& native) {
    struct stat st;
    return ::stat(native.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}

bool writable(const std::string& native) {
    struct stat st;
    return ::stat(native.c_str(), &st) == 0 && (st.st_mode & S_IWUSR);
}

// Files left of an unfinished write (a named temporary file of a
// replacement, where the file system has no unnamed ones).
std::vector<std::string> leftovers(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".kvetmp") != std::string::npos) out.push_back(e.path().string());
    return out;
}

class Install : public ::testing::Test {
protected:
    InstallDrive drive_;
    void put(const std::string& rel, const std::string& data, int64_t mtime = 1000000000) {
        kvetest::write_file(drive_.native(rel), data);
        struct timespec ts[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
        ::utimensat(AT_FDCWD, drive_.native(rel).c_str(), ts, 0);
    }
    std::string get(const std::string& rel) { return kvetest::read_file(drive_.native(rel)); }
    bool has(const std::string& rel) { return fs::exists(fs::symlink_status(drive_.native(rel))); }
};

}  // namespace

TEST_F(Install, ReplacesAReadOnlyFileWithTheEntrysStateAndTime) {
    put("ro.txt", "old");
    ::chmod(drive_.native("ro.txt").c_str(), 0444);
    put("keep.txt", "old");
    OdcTree t;
    t.file("ro.txt", "new", 0644, 1234567890).file("keep.txt", "new ro", 0444, 1234500000);
    UnpackRun run(t.archive(), FPOP_INSTALL, 0);
    ASSERT_EQ(run.status, 0) << run.log();
    EXPECT_EQ(get("ro.txt"), "new");
    EXPECT_TRUE(writable(drive_.native("ro.txt")));
    EXPECT_EQ(mtime_of(drive_.native("ro.txt")), 1234567890);
    EXPECT_EQ(get("keep.txt"), "new ro");
    EXPECT_FALSE(writable(drive_.native("keep.txt")));
    EXPECT_EQ(mtime_of(drive_.native("keep.txt")), 1234500000);
    EXPECT_TRUE(leftovers(drive_.root()).empty());
}

TEST_F(Install, BackupsFollowTheirPatterns) {
    struct Case {
        const char* keywords;
        std::vector<std::string> before;  // existing files (content "old:<name>")
        std::string target;               // where the old a.txt went ("" none)
        const char* message;              // expected in the log ("" none)
        bool installed;                   // dir/a.txt holds the new content
    };
    const std::vector<Case> cases = {
        {"backup_fmt=%f.bak\n", {"dir/a.txt"}, "dir/a.txt.bak", "", true},
        {"backup_fmt=old/%f.%n\n", {"dir/a.txt"}, "dir/old/a.txt.1", "", true},
        {"backup_fmt=old/%f.%n\n", {"dir/a.txt", "dir/old/a.txt.1"}, "dir/old/a.txt.2", "", true},
        {"backup_fmt=%%%f%q\n", {"dir/a.txt"}, "dir/%a.txt", "", true},
        {"backup_fmt=%f.%n.%n\n", {"dir/a.txt"}, "", "dir/a.txt: multiple %n", false},
        {"no_overwrite=y\n", {"dir/a.txt"}, "", "dir/a.txt: skipped. no overwrite", false},
        {"no_overwrite=y\nbackup_fmt=%f.bak\n", {"dir/a.txt"}, "dir/a.txt.bak", "", true},
        {"no_overwrite=y\nbackup_fmt=%f.bak\n",
         {"dir/a.txt", "dir/a.txt.bak"},
         "",
         "dir/a.txt: can't backup. no overwrite",
         false},
        {"backup_fmt=old/%f.%n\ncreate_dirs=n\n", {"dir/a.txt"}, "", "create dir disallowed: dir/old", false},
        // A name on a drive stands as it is, as one from the root does.
        {"backup_fmt=C:/bk/%f\n", {"dir/a.txt"}, "bk/a.txt", "", true},
        {"backup_fmt=/bk/%f\n", {"dir/a.txt"}, "bk/a.txt", "", true},
    };
    for (const auto& c : cases) {
        drive_.clear();
        for (const auto& b : c.before) put(b, "old:" + b);
        OdcTree t(std::string("stop_on_error=n\n") + c.keywords);
        t.dir("dir").file("dir/a.txt", "new");
        UnpackRun run(t.archive(), FPOP_INSTALL, 0);
        EXPECT_EQ(get("dir/a.txt"), c.installed ? "new" : "old:dir/a.txt") << c.keywords << run.log();
        if (!c.target.empty()) {
            EXPECT_EQ(get(c.target), "old:dir/a.txt") << c.keywords;
        }
        if (*c.message) {
            EXPECT_NE(run.log().find(c.message), std::string::npos) << c.keywords << run.log();
            EXPECT_EQ(run.status, 2);
        } else {
            EXPECT_EQ(run.status, 0) << c.keywords << run.log();
        }
    }
    // An entry named on its drive, and its backup on the drive too.
    drive_.clear();
    put("app/a.txt", "old");
    OdcTree t("backup_fmt=C:/bk/%f\n");
    t.file("C:/app/a.txt", "new");
    UnpackRun run(t.archive(), FPOP_INSTALL, 0);
    EXPECT_EQ(run.status, 0) << run.log();
    EXPECT_EQ(get("app/a.txt"), "new");
    EXPECT_EQ(get("bk/a.txt"), "old");
}

// A backup name that leads to the file itself is no backup: nothing is made
// beside the file, install after install.
TEST_F(Install, ABackupNamedAsTheFileItselfLeavesNothingBeside) {
    for (const char* pattern : {"%f", "./%f", "%z%f", "%p%f", "C:/app/A.TXT"}) {
        SCOPED_TRACE(pattern);
        drive_.clear();
        put("app/a.txt", "old");
        OdcTree t(std::string("backup_fmt=") + pattern + "\n");
        t.file("C:/app/a.txt", "new");
        const std::string archive = t.archive();
        for (int round = 0; round < 3; ++round) {
            UnpackRun run(archive, FPOP_INSTALL, 0);
            EXPECT_EQ(run.status, 0) << run.log();
        }
        EXPECT_EQ(kvetest::names_in(drive_.native("app")), std::set<std::string>{"a.txt"});
        EXPECT_EQ(get("app/a.txt"), "new");
    }
}

TEST_F(Install, ABackupThatCanNeitherMoveNorCopySkipsTheEntry) {
    put("a.txt", "old");
    OdcTree t("stop_on_error=n\nbackup_fmt=%f.bak\n");
    t.file("a.txt", "new");
    const std::string archive = t.archive();
    {
        // The move is refused (the copy's own rename is not): the file is
        // copied aside instead.
        int refusals = 1;
        FaultHook hook([&](plat::FaultPoint p, std::string_view path) -> uint32_t {
            return p == plat::FaultPoint::rename && ends_with(path, "a.txt.bak") && refusals-- > 0
                       ? plat::ERR_ACCESS_DENIED
                       : 0;
        });
        UnpackRun run(framed(archive, false, false, "demo"), FPOP_INSTALL, 0, "list_path=C:/lists\n");
        EXPECT_EQ(run.status, 0) << run.log();
        EXPECT_EQ(get("a.txt.bak"), "old");
        EXPECT_EQ(get("a.txt"), "new");
        // The copy is no entry of the package: one list line.
        const std::string list = get("lists/demo.log");
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
    }
    put("a.txt", "old");
    fs::remove(drive_.native("a.txt.bak"));
    {
        // Nor can it be copied: the entry is not installed.
        FaultHook hook([](plat::FaultPoint p, std::string_view path) -> uint32_t {
            if (p == plat::FaultPoint::rename && ends_with(path, "a.txt.bak")) return plat::ERR_ACCESS_DENIED;
            if (p == plat::FaultPoint::open_write && ends_with(path, "a.txt.bak")) return plat::ERR_ACCESS_DENIED;
            return 0;
        });
        UnpackRun run(archive, FPOP_INSTALL, 0);
        EXPECT_EQ(run.status, 2) << run.log();
        EXPECT_EQ(get("a.txt"), "old");
        EXPECT_FALSE(has("a.txt.bak"));
    }
    EXPECT_TRUE(leftovers(drive_.root()).empty());
}

TEST_F(Install, ABusyTargetIsMovedAsideAndReplaced) {
    put("bin/tool.exe", "running");
    put("bin/.#tool.exe.1", "older one");
    int busy = 1;
    FaultHook hook([&](plat::FaultPoint p, std::string_view path) -> uint32_t {
        return p == plat::FaultPoint::open_write && ends_with(path, "bin/tool.exe") && busy-- > 0
                   ? plat::ERR_SHARING_VIOLATION
                   : 0;
    });
    OdcTree t;
    t.dir("bin").file("bin/tool.exe", "new tool");
    UnpackRun run(t.archive(), FPOP_INSTALL, 0);
    ASSERT_EQ(run.status, 0) << run.log();
    EXPECT_NE(run.log().find("open: bin/tool.exe: text busy -- moving"), std::string::npos) << run.log();
    EXPECT_EQ(get("bin/tool.exe"), "new tool");
    EXPECT_EQ(get("bin/.#tool.exe.2"), "running");
    EXPECT_EQ(get("bin/.#tool.exe.1"), "older one");
}

TEST_F(Install, FailuresLeaveTheOldFileAndReportTheError) {
    OdcTree t;
    t.file("f.bin", random_bytes(50000, 1)).file("after.txt", "after");
    const std::string archive = t.archive();
    struct Case {
        const char* what;
        plat::FaultPoint point;
        uint32_t code;
        const char* message;
        int status;
    };
    const std::vector<Case> cases = {
        {"failed write", plat::FaultPoint::write, plat::ERR_IO_DEVICE, "bad file write.", 1},
        {"full disk", plat::FaultPoint::write, plat::ERR_DISK_FULL, "No space left on device", 1},
        {"failed rename", plat::FaultPoint::rename, plat::ERR_ACCESS_DENIED, "rename: f.bin: Permission denied", 2},
        {"refused open", plat::FaultPoint::open_write, plat::ERR_ACCESS_DENIED, "open: f.bin: Permission denied", 2},
    };
    for (const auto& c : cases) {
        drive_.clear();
        put("f.bin", "the old file");
        // A write is known by its folder (the file being written has no
        // name yet); an open or a rename by the target's name.
        FaultHook hook([&](plat::FaultPoint p, std::string_view path) -> uint32_t {
            if (p != c.point) return 0;
            if (p == plat::FaultPoint::write) return path.substr(0, drive_.root().size()) == drive_.root() ? c.code : 0;
            return ends_with(path, "f.bin") ? c.code : 0;
        });
        UnpackRun run(archive, FPOP_INSTALL, 0, "stop_on_error=n\n");
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.log();
        EXPECT_NE(run.log().find(c.message), std::string::npos) << c.what << "\n" << run.log();
        EXPECT_EQ(get("f.bin"), "the old file") << c.what;
        EXPECT_TRUE(leftovers(drive_.root()).empty()) << c.what;
        // Only a write error is fatal; otherwise the next entry still comes.
        EXPECT_EQ(has("after.txt"), c.status == 2) << c.what;
    }
}

TEST_F(Install, AStreamCutInABodyLeavesTheOldFile) {
    put("f.bin", "the old file");
    OdcTree t;
    t.file("f.bin", random_bytes(50000, 2));
    const std::string archive = t.archive();
    const std::size_t cut = archive.find("f.bin") + 20000;
    for (bool framed_stream : {false, true}) {
        std::string bytes = archive.substr(0, cut);
        if (framed_stream) bytes = framed(bytes, true, true);
        UnpackRun run(bytes, FPOP_INSTALL, 0, "stop_on_error=n\n");
        EXPECT_EQ(run.status, 2) << run.log();
        EXPECT_NE(run.log().find("f.bin: short body"), std::string::npos) << run.log();
        EXPECT_EQ(get("f.bin"), "the old file");
        EXPECT_TRUE(leftovers(drive_.root()).empty());
    }
}

TEST_F(Install, ADamagedBlockIsFatalAndLeavesTheOldFile) {
    put("f.bin", "the old file");
    OdcTree t;
    t.file("f.bin", random_bytes(50000, 3));
    std::string bytes = framed(t.archive(), false, true);
    bytes[bytes.size() / 2] ^= 0x20;  // inside the body, in the second block
    UnpackRun run(bytes, FPOP_INSTALL, 0, "stop_on_error=n\n");
    EXPECT_EQ(run.status, 1) << run.log();
    EXPECT_NE(run.log().find("unpack: input error (err=54, blkno="), std::string::npos) << run.log();
    EXPECT_EQ(get("f.bin"), "the old file");
    EXPECT_TRUE(leftovers(drive_.root()).empty());
}

TEST_F(Install, OlderSourcesAndSameFilesAreSkipped) {
    put("older.txt", "newer on disk", 1500000000);
    put("same.txt", "disk", 1300000000);
    OdcTree t("skip_older_src=y\n");
    t.file("older.txt", "older in package", 0644, 1400000000).file("same.txt", "pack", 0644, 1300000000);
    const std::string archive = t.archive();
    {
        // 0x10: the same permissions, size and time with no check value
        // count as the same file.
        UnpackRun run(archive, FPOP_INSTALL, 0x10);
        EXPECT_EQ(run.status, 0) << run.log();
        EXPECT_NE(run.log().find("older.txt: skipped. older source"), std::string::npos);
        EXPECT_EQ(get("older.txt"), "newer on disk");
        EXPECT_EQ(get("same.txt"), "disk");
    }
    {
        UnpackRun run(archive, FPOP_INSTALL, 0x14);  // never skip the same file
        EXPECT_EQ(run.status, 0) << run.log();
        EXPECT_EQ(get("same.txt"), "pack");
    }
}

TEST_F(Install, NamesStayBelowTheirDrive) {
    kvetest::TempDrive d_drive('D');
    const std::string outside = kvetest::make_temp_dir("outside");
    kvetest::write_file(outside + "/victim.txt", "victim");
    ::chmod((outside + "/victim.txt").c_str(), 0444);
    fs::create_symlink(outside + "/victim.txt", drive_.native("planted.txt"));
    // The archive is made by hand: the engine's own writer refuses such
    // names, and cpio rewrites some of them.
    const std::string hostile = odc_archive("stop_on_error=n\n", {"../up.txt", "a/../../up2.txt", "a\\..\\..\\up3.txt",
                                                                  "/abs.txt", "C:/drive.txt", "D:/other.txt",
                                                                  "planted.txt", "plain.txt"});
    UnpackRun run(hostile, FPOP_INSTALL, 0);
    EXPECT_EQ(run.status, 2) << run.log();
    for (const char* refused : {"../up.txt: illegal filename", "a/../../up2.txt: illegal filename",
                                "a\\..\\..\\up3.txt: illegal filename"})
        EXPECT_NE(run.log().find(refused), std::string::npos) << refused << "\n" << run.log();
    // Absolute and drive names are the package's to use.
    EXPECT_EQ(get("abs.txt"), "data of /abs.txt");
    EXPECT_EQ(get("drive.txt"), "data of C:/drive.txt");
    EXPECT_EQ(kvetest::read_file(d_drive.native("other.txt")), "data of D:/other.txt");
    EXPECT_EQ(get("plain.txt"), "data of plain.txt");
    // A link planted at a name is refused, never written through.
    EXPECT_NE(run.log().find("open: planted.txt: "), std::string::npos) << run.log();
    EXPECT_EQ(kvetest::read_file(outside + "/victim.txt"), "victim");
    EXPECT_FALSE(writable(outside + "/victim.txt"));
    EXPECT_TRUE(fs::is_symlink(drive_.native("planted.txt")));
    // Nothing above the drive or through a link out of it.
    EXPECT_FALSE(fs::exists(drive_.root() + "/../up.txt"));
    EXPECT_FALSE(fs::exists(drive_.root() + "/../up2.txt"));
}

TEST_F(Install, ALinkPlantedInTheTreeLeadsNowhereOutside) {
    const std::string outside = kvetest::make_temp_dir("outside");
    fs::create_directory_symlink(outside, drive_.native("linkdir"));
    OdcTree t("stop_on_error=n\n");
    t.file("linkdir/escape.txt", "escape").file("after.txt", "after");
    UnpackRun run(t.archive(), FPOP_INSTALL, 0);
    EXPECT_EQ(run.status, 2) << run.log();
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(get("after.txt"), "after");
}

TEST_F(Install, AFolderTakenAwayDuringTheInstallIsLookedUpAgainAndStaysBelowTheDrive) {
    // The install keeps "a" open after its first file; before the second is
    // made there, the folder is taken away. The write must then go by the
    // path again: into whatever "a" is now, or fail with its error, never
    // into the removed folder or through a link out of the drive.
    const std::string outside = kvetest::make_temp_dir("outside");
    OdcTree t("stop_on_error=n\n");
    t.file("a/one.txt", "one").file("a/two.txt", "two").file("a/three.txt", "three").file("after.txt", "after");
    const std::string archive = t.archive();
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> take_away;
        int status;
        bool two_in_place;
    };
    const std::vector<Case> cases = {
        {"removed", [](const std::string& f) { fs::remove_all(f); }, 2, false},
        {"removed and made again",
         [](const std::string& f) {
             fs::remove_all(f);
             fs::create_directory(f);
         },
         0, true},
        {"removed, a link out of the drive in its place",
         [&](const std::string& f) {
             fs::remove_all(f);
             fs::create_directory_symlink(outside, f);
         },
         2, false},
    };
    for (const auto& c : cases) {
        drive_.clear();
        bool done = false;
        FaultHook hook([&](plat::FaultPoint p, std::string_view path) -> uint32_t {
            if (p == plat::FaultPoint::open_write && ends_with(path, "two.txt") && !done) {
                done = true;
                c.take_away(drive_.native("a"));
            }
            return 0;
        });
        UnpackRun run(archive, FPOP_INSTALL, 0, "stop_on_error=n\n");
        EXPECT_TRUE(done) << c.what;
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.log();
        if (c.two_in_place) {
            EXPECT_EQ(get("a/two.txt"), "two") << c.what;
            EXPECT_EQ(get("a/three.txt"), "three") << c.what;
        } else {
            EXPECT_NE(run.log().find("open: a/two.txt: "), std::string::npos) << c.what << "\n" << run.log();
        }
        EXPECT_EQ(get("after.txt"), "after") << c.what;
        EXPECT_TRUE(fs::is_empty(outside)) << c.what;
        EXPECT_TRUE(leftovers(drive_.root()).empty()) << c.what;
    }
}

// A kept folder moved out of the drive mid-install takes at most one batch
// of files more; then its text is looked up again, the folder made anew
// there, and the rest land in it: each file in exactly one of the two.
TEST_F(Install, AFolderMovedOutOfTheDriveTakesAtMostOneBatch) {
    const std::string outside = kvetest::make_temp_dir("outside");
    constexpr int kFiles = 200, kMovedAt = 10;
    auto name_of = [](int i) { return "f" + std::to_string(1000 + i); };
    OdcTree t("stop_on_error=n\n");
    t.dir("a");
    for (int i = 0; i < kFiles; ++i) t.file("a/" + name_of(i), std::to_string(i));
    t.file("after.txt", "after");
    bool moved = false;
    FaultHook hook([&](plat::FaultPoint p, std::string_view path) -> uint32_t {
        if (p == plat::FaultPoint::open_write && ends_with(path, name_of(kMovedAt)) && !moved) {
            moved = true;
            fs::rename(drive_.native("a"), outside + "/a");
        }
        return 0;
    });
    UnpackRun run(t.archive(), FPOP_INSTALL, 0, "stop_on_error=n\n");
    ASSERT_TRUE(moved);
    EXPECT_EQ(run.status, 0) << run.log();
    EXPECT_NE(run.log().find("a: folder moved during the install, looked up again"), std::string::npos) << run.log();
    const auto there = kvetest::names_in(outside + "/a");
    const auto here = kvetest::names_in(drive_.native("a"));
    EXPECT_GE(there.size(), std::size_t(kMovedAt + 1));
    EXPECT_LE(there.size(), std::size_t(kMovedAt) + plat::FolderBatch::kBatchEntries);
    for (int i = 0; i < kFiles; ++i) {
        const bool moved_away = there.count(name_of(i)) != 0;
        EXPECT_NE(moved_away, here.count(name_of(i)) != 0) << name_of(i);
        EXPECT_EQ(kvetest::read_file((moved_away ? outside + "/a/" : drive_.native("a/")) + name_of(i)),
                  std::to_string(i));
    }
    EXPECT_EQ(get("after.txt"), "after");
    EXPECT_TRUE(leftovers(drive_.root()).empty());
    fs::remove_all(outside);
}

// Entries cycling through more folders than an install kept open at once
// before (8): part way, one folder is removed and another moved out of the
// drive with a link to it left in its place. Every other entry lands where
// the archive names it; the removed folder is made again for the entries
// after it (the first may fail on the removed one); of the moved folder's
// later entries at most one batch of its own lands at its new place outside
// the drive, and none goes through the link. Once with every folder held,
// once with fewer descriptors than that allows (each folder let go before
// its next entry).
TEST_F(Install, EntriesCyclingThroughManyFoldersWhileOneGoesAndOneIsLinkedOut) {
    constexpr int kFolders = 40, kRounds = 100, kChangedAt = 10, kRemoved = 5, kLinked = 17;
    auto folder_of = [](int f) { return "d" + std::to_string(10 + f); };
    auto file_of = [](int r) { return "f" + std::to_string(1000 + r); };
    auto data_of = [](int f, int r) { return std::to_string(f) + "." + std::to_string(r); };
    OdcTree t("stop_on_error=n\n");
    for (int r = 0; r < kRounds; ++r)
        for (int f = 0; f < kFolders; ++f) t.file(folder_of(f) + "/" + file_of(r), data_of(f, r));
    const std::string archive = t.archive();
    for (unsigned long limit : {0ul, 128ul}) {
        SCOPED_TRACE(limit ? "descriptors for 32 held folders" : "every folder held");
        std::optional<kvetest::DescriptorLimit> lower;
        if (limit) lower.emplace(limit);
        drive_.clear();
        const std::string outside = kvetest::make_temp_dir("outside");
        const std::string linked = outside + "/" + folder_of(kLinked);
        bool changed = false;
        FaultHook hook([&](plat::FaultPoint p, std::string_view path) -> uint32_t {
            if (p == plat::FaultPoint::open_write && !changed && path == folder_of(0) + "/" + file_of(kChangedAt)) {
                changed = true;
                fs::remove_all(drive_.native(folder_of(kRemoved)));
                fs::rename(drive_.native(folder_of(kLinked)), linked);
                fs::create_directory_symlink(linked, drive_.native(folder_of(kLinked)));
            }
            return 0;
        });
        UnpackRun run(archive, FPOP_INSTALL, 0, "stop_on_error=n\n");
        ASSERT_TRUE(changed);
        EXPECT_EQ(run.status, 2) << run.log();
        auto failed = [&](int f, int r) {
            return run.log().find("open: " + folder_of(f) + "/" + file_of(r) + ": ") != std::string::npos;
        };
        for (int f = 0; f < kFolders; ++f) {
            if (f == kRemoved || f == kLinked) continue;
            std::set<std::string> want;
            for (int r = 0; r < kRounds; ++r) {
                want.insert(file_of(r));
                EXPECT_EQ(get(folder_of(f) + "/" + file_of(r)), data_of(f, r)) << folder_of(f) << "/" << file_of(r);
            }
            EXPECT_EQ(kvetest::names_in(drive_.native(folder_of(f))), want) << folder_of(f);
        }
        // The removed folder: its files went with it; the later ones are in
        // it again, but for at most one that failed on the removed folder.
        const auto remade = kvetest::names_in(drive_.native(folder_of(kRemoved)));
        int lost = 0;
        for (int r = 0; r < kRounds; ++r) {
            const std::string name = file_of(r);
            if (r < kChangedAt) {
                EXPECT_EQ(remade.count(name), 0u) << name;
            } else if (remade.count(name)) {
                EXPECT_EQ(get(folder_of(kRemoved) + "/" + name), data_of(kRemoved, r)) << name;
            } else {
                ++lost;
                EXPECT_TRUE(failed(kRemoved, r)) << name;
            }
        }
        EXPECT_LE(lost, 1);
        // The linked folder: at most one batch of its later files reached it
        // outside through the held descriptor, the rest were refused.
        EXPECT_TRUE(fs::is_symlink(drive_.native(folder_of(kLinked))));
        const auto there = kvetest::names_in(linked);
        int late = 0;
        for (int r = 0; r < kRounds; ++r) {
            const std::string name = file_of(r);
            if (there.count(name)) {
                EXPECT_EQ(kvetest::read_file(linked + "/" + name), data_of(kLinked, r)) << name;
                if (r >= kChangedAt) ++late;
            } else {
                EXPECT_GE(r, kChangedAt) << name;
                EXPECT_TRUE(failed(kLinked, r)) << name;
            }
        }
        EXPECT_LE(late, int(plat::FolderBatch::kBatchEntries));
        EXPECT_EQ(kvetest::names_in(outside), (std::set<std::string>{folder_of(kLinked)}));
        EXPECT_TRUE(leftovers(drive_.root()).empty());
        fs::remove_all(outside);
    }
}

TEST_F(Install, UninstallRemovesFilesAndEmptiedDirectories) {
    OdcTree t;
    t.dir("d").file("d/f", "f").file("d/g", "g").dir("d/e").file("d/e/h", "h").dir("keep").file("keep/k", "k");
    const std::string archive = t.archive();
    UnpackRun install(archive, FPOP_INSTALL, 0);
    ASSERT_EQ(install.status, 0) << install.log();
    fs::remove(drive_.native("d/g"));               // already gone
    put("keep/stranger.txt", "not the package's");  // keeps its directory
    UnpackRun uninstall(archive, FPOP_UNINSTALL, 0);
    EXPECT_EQ(uninstall.status, 0) << uninstall.log();
    EXPECT_NE(uninstall.log().find("uninstall: d/g: Not found"), std::string::npos) << uninstall.log();
    EXPECT_NE(uninstall.log().find("uninstall: not removing directory keep: "), std::string::npos);
    EXPECT_FALSE(has("d"));
    EXPECT_TRUE(has("keep/stranger.txt"));
    EXPECT_FALSE(has("keep/k"));
}

TEST_F(Install, UninstallRemovesEmptiedParentsUpToThePackagesRoot) {
    const std::string archive = odc_archive("rm_empty_dirs=y\n", {"/apps/x/y/f", "/apps/x/g"});
    for (const char* dest : {"", "/apps"}) {
        drive_.clear();
        put("apps/other/keep.txt", "stays");
        UnpackRun install(archive, FPOP_INSTALL, 0);
        ASSERT_EQ(install.status, 0) << install.log();
        UnpackRun uninstall(archive, FPOP_UNINSTALL, 0, (std::string("default_dest=") + dest + "\n").c_str());
        EXPECT_EQ(uninstall.status, 0) << uninstall.log();
        EXPECT_FALSE(has("apps/x")) << dest;
        EXPECT_TRUE(has("apps/other/keep.txt"));
    }
    // Nothing of the root itself goes, even when it became empty.
    drive_.clear();
    UnpackRun install(archive, FPOP_INSTALL, 0);
    UnpackRun uninstall(archive, FPOP_UNINSTALL, 0, "default_dest=/apps\n");
    EXPECT_FALSE(has("apps/x"));
    EXPECT_TRUE(has("apps"));
    UnpackRun again(archive, FPOP_INSTALL, 0);
    UnpackRun whole(archive, FPOP_UNINSTALL, 0);
    EXPECT_FALSE(has("apps"));
}

TEST_F(Install, TheListFileHasALineForEveryEntry) {
    OdcTree t;
    t.dir("app").file("app/a.txt", "a");
    std::string archive = framed(t.archive(), false, false, "demo");
    UnpackRun run(archive, FPOP_INSTALL, 0, "list_path=C:/logs/fp\n");
    ASSERT_EQ(run.status, 0) << run.log();
    std::string list = get("logs/fp/demo.log");
    EXPECT_NE(list.find("  app\n"), std::string::npos) << list;
    EXPECT_NE(list.find("  app/a.txt\n"), std::string::npos) << list;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2);
    EXPECT_EQ(list.substr(0, 7), "040755 ") << list;
}

TEST_F(Install, AnUninstallRemovesOnlyThePackagesFiles) {
    // Whatever the keywords say of sweeping, backups and folders, an
    // uninstall takes away the package's files and nothing else.
    for (const char* keywords : {"rm_extraneous=y\nbackup_fmt=%f.bak\n", "rm_extraneous=y\nbackup_fmt=old/%f.%n\n",
                                 "rm_extraneous=y\nno_overwrite=y\nbackup_fmt=%f.bak\ncreate_dirs=y\n"}) {
        SCOPED_TRACE(keywords);
        drive_.clear();
        OdcTree t(keywords);
        t.dir("app").file("app/mine.txt", "mine").dir("app/sub").file("app/sub/two.txt", "two");
        const std::string archive = t.archive();
        UnpackRun install(archive, FPOP_INSTALL, 0);
        ASSERT_EQ(install.status, 0) << install.log();
        put("app/foreign.txt", "foreign");
        put("app/notes.doc", "notes");
        put("app/sub/other.txt", "other");
        put("beside.txt", "beside");
        Tree expected = snapshot(drive_.root());
        expected.erase("app/mine.txt");
        expected.erase("app/sub/two.txt");

        UnpackRun uninstall(archive, FPOP_UNINSTALL, 0);
        EXPECT_EQ(uninstall.status, 0) << uninstall.log();
        EXPECT_EQ(uninstall.log().find("Not found"), std::string::npos) << uninstall.log();
        // No backup, no folder made, nothing swept: the foreign files keep
        // the folders they are in.
        EXPECT_EQ(snapshot(drive_.root()), expected) << uninstall.log();

        // Nor is anything made for a package whose folders are gone.
        drive_.clear();
        UnpackRun absent(archive, FPOP_UNINSTALL, 0);
        EXPECT_NE(absent.status, 1) << absent.log();
        EXPECT_TRUE(fs::is_empty(drive_.root())) << absent.log();
    }
}

TEST_F(Install, ACutStreamLeavesEveryTargetOldOrNew) {
    struct Target {
        std::string name, old_data, new_data;
    };
    const std::vector<Target> targets = {
        {"d/a.txt", "old a", "new a"},
        {"d/big.bin", random_bytes(30000, 7), random_bytes(50000, 8)},
        {"d/c.txt", "old c", std::string(9000, 'c')},
    };
    OdcTree t("stop_on_error=n\n");
    t.dir("d");
    for (const Target& x : targets) t.file(x.name, x.new_data);
    const std::string archive = t.archive();
    for (const char* backup : {"", "backup_fmt=%f.bak\n", "backup_fmt=old/%f.%n\n"}) {
        SCOPED_TRACE(backup);
        // Cuts everywhere: in headers, names and bodies, and none at all.
        for (std::size_t cut = 100; cut <= archive.size() + 1000; cut += 997) {
            SCOPED_TRACE(cut);
            drive_.clear();
            for (const Target& x : targets) put(x.name, x.old_data);
            UnpackRun run(archive.substr(0, cut), FPOP_INSTALL, 0, backup);
            if (cut >= archive.size()) {
                EXPECT_EQ(run.status, 0) << run.log();
            }
            // Each target old or new; anything else is a backup of a target
            // that holds its old content.
            for (const auto& [rel, e] : snapshot(drive_.root())) {
                if (e.kind != "file") continue;
                bool known = false;
                for (const Target& x : targets) {
                    const std::string base = x.name.substr(x.name.rfind('/') + 1);
                    if (rel == x.name) {
                        known = true;
                        EXPECT_TRUE(e.data == x.old_data || e.data == x.new_data) << rel;
                        if (cut >= archive.size()) {
                            EXPECT_EQ(e.data, x.new_data) << rel;
                        }
                    } else if (rel.find(base) != std::string::npos) {
                        known = true;
                        EXPECT_NE(*backup, '\0') << rel << " without backups";
                        EXPECT_TRUE(e.data == x.old_data) << rel << " is no copy of the old " << x.name;
                    }
                }
                EXPECT_TRUE(known) << rel;
            }
            for (const Target& x : targets) EXPECT_TRUE(has(x.name)) << x.name << " is gone\n" << run.log();
        }
    }
}
