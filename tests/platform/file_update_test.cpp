// Replacing and appending: the old file stays byte for byte until commit,
// and nothing is ever left under another name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/error.h"
#include "platform/file_replace.h"
#include "test_env.h"

namespace fs = std::filesystem;
using kvetest::TempDrive;

namespace {

mode_t mode_of(const std::string& native) {
    struct stat st {};
    lstat(native.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(FileUpdate, ReplaceKeepsTheOldFileUntilCommit) {
    TempDrive c('C');
    kvetest::write_file(c.native("d/f.txt"), "old content");
    chmod(c.native("d/f.txt").c_str(), 0640);

    auto u = plat::FileUpdate::replace("C:\\D\\F.TXT");
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(u->target_existed());
    ASSERT_EQ(u->write("new", 3), 0);
    EXPECT_EQ(kvetest::read_file(c.native("d/f.txt")), "old content");
    EXPECT_EQ(kvetest::names_in(c.native("d")), std::set<std::string>{"f.txt"});
    u->discard();
    EXPECT_EQ(kvetest::read_file(c.native("d/f.txt")), "old content");
    EXPECT_EQ(kvetest::names_in(c.native("d")), std::set<std::string>{"f.txt"});

    u = plat::FileUpdate::replace("C:\\d\\f.txt");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->write("new content", 11), 0);
    ASSERT_EQ(u->set_times(100, 200), 0);
    ASSERT_EQ(u->commit(), 0);
    EXPECT_EQ(kvetest::read_file(c.native("d/f.txt")), "new content");
    EXPECT_EQ(mode_of(c.native("d/f.txt")), 0640u);  // the old file's mode
    struct stat st {};
    stat(c.native("d/f.txt").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 200);
    EXPECT_EQ(kvetest::names_in(c.native("d")), std::set<std::string>{"f.txt"});
    EXPECT_EQ(u->commit(), -1);  // once only
}

TEST(FileUpdate, DroppedUpdateOfAMissingFileLeavesNoFile) {
    TempDrive c('C');
    fs::create_directories(c.native("d"));
    {
        auto u = plat::FileUpdate::replace("C:\\d\\new.bin");
        ASSERT_NE(u, nullptr);
        EXPECT_FALSE(u->target_existed());
        ASSERT_EQ(u->write("partial", 7), 0);
    }  // never committed
    EXPECT_TRUE(kvetest::names_in(c.native("d")).empty());
    auto u = plat::FileUpdate::replace("C:\\d\\new.bin");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->set_writable(false), 0);
    ASSERT_EQ(u->commit(), 0);
    EXPECT_EQ(kvetest::read_file(c.native("d/new.bin")), "");
    EXPECT_EQ(mode_of(c.native("d/new.bin")) & 0222, 0u);
    EXPECT_EQ(plat::FileUpdate::replace("C:\\nowhere\\x"), nullptr);
    EXPECT_EQ(plat::last_error(), plat::ERR_PATH_NOT_FOUND);
}

TEST(FileUpdate, OnlyRegularFilesAreTargets) {
    TempDrive c('C');
    fs::create_directories(c.native("dir"));
    ASSERT_EQ(mkfifo(c.native("fifo").c_str(), 0600), 0);
    kvetest::write_file(c.native("ro.txt"), "read-only");
    chmod(c.native("ro.txt").c_str(), 0444);
    kvetest::write_file(c.native("real.txt"), "real");
    ASSERT_EQ(symlink("real.txt", c.native("link").c_str()), 0);

    for (const char* p : {"C:\\dir", "C:\\fifo"}) {
        EXPECT_EQ(plat::FileUpdate::replace(p), nullptr) << p;
        EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
        EXPECT_EQ(plat::FileUpdate::append(p), nullptr) << p;
    }
    EXPECT_EQ(plat::FileUpdate::replace("C:\\ro.txt", plat::UPDATE_REFUSE_READONLY), nullptr);
    EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
    EXPECT_EQ(plat::file_replace("C:\\ro.txt", "x"), -1);
    EXPECT_EQ(kvetest::read_file(c.native("ro.txt")), "read-only");
    // As NT replaces a read-only file after making it writable.
    auto u = plat::FileUpdate::replace("C:\\ro.txt");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->set_writable(true), 0);
    ASSERT_EQ(u->commit(), 0);
    EXPECT_EQ(mode_of(c.native("ro.txt")) & 0200, 0200u);

    // A link inside the root: its target is replaced, the link stays.
    ASSERT_EQ(plat::file_replace("C:\\link", "through"), 0);
    EXPECT_EQ(kvetest::read_file(c.native("real.txt")), "through");
    EXPECT_TRUE(fs::is_symlink(c.native("link")));
    EXPECT_EQ(plat::FileUpdate::replace("C:\\link", plat::UPDATE_NOFOLLOW), nullptr);
}

TEST(FileUpdate, AppendIsCutBackWhenDropped) {
    TempDrive c('C');
    kvetest::write_file(c.native("log.txt"), "line 1\n");
    chmod(c.native("log.txt").c_str(), 0600);
    struct stat before {};
    stat(c.native("log.txt").c_str(), &before);

    auto u = plat::FileUpdate::append("C:\\log.txt");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->write("line 2\n", 7), 0);
    ASSERT_EQ(u->set_writable(false), 0);
    u->discard();
    struct stat after {};
    stat(c.native("log.txt").c_str(), &after);
    EXPECT_EQ(kvetest::read_file(c.native("log.txt")), "line 1\n");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    u = plat::FileUpdate::append("C:\\log.txt");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->write("line 2\n", 7), 0);
    ASSERT_EQ(u->commit(), 0);
    EXPECT_EQ(kvetest::read_file(c.native("log.txt")), "line 1\nline 2\n");

    // Appending to a file that is not there makes it only on commit.
    u = plat::FileUpdate::append("C:\\fresh.txt");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->write("x", 1), 0);
    u.reset();
    EXPECT_FALSE(fs::exists(c.native("fresh.txt")));
}

}  // namespace
