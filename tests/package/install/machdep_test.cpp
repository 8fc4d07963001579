// The engine's platform routines: same-file test, platform prefix, deletion
// and the rm_extraneous sweep.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "package/install/machdep.h"
#include "package/install/sweep.h"
#include "package/install/unpack_dirs.h"
#include "package_fixture.h"

namespace fs = std::filesystem;

// Each row pairs an existing header with an incoming one. mtimes up to one second apart still
// match: 101 and 102 differ by 1 and match, while 100 and 102 differ by 2 and do not. Sizes must
// be equal. Of the modes, 0644 against 0444 differs in the owner's write bit and fails, while 0644
// against 0604 differs only in a group bit and still matches.
TEST(MdSameFile, TimesWithinASecondAndOwnerBits) {
    struct Case {
        uint16_t old_mode, new_mode;
        int64_t old_size, new_size;
        int32_t old_time, new_time;
        int same;
    } cases[] = {
        {0100644, 0100644, 5, 5, 100, 100, 1}, {0100644, 0100644, 5, 5, 100, 101, 1},
        {0100644, 0100644, 5, 5, 101, 100, 1}, {0100644, 0100644, 5, 5, 101, 102, 1},
        {0100644, 0100644, 5, 5, 100, 102, 0}, {0100644, 0100444, 5, 5, 100, 100, 0},
        {0100644, 0100604, 5, 5, 100, 100, 1},  // only the owner's read and write bits count
        {0100644, 0100644, 5, 6, 100, 100, 0},
    };
    fp_ctx_ptr ctx(fp_new());
    for (const Case& c : cases) {
        entry_header existing, entry;
        existing.mode = c.old_mode;
        existing.size = c.old_size;
        existing.mtime = c.old_time;
        entry.mode = c.new_mode;
        entry.size = c.new_size;
        entry.mtime = c.new_time;
        // On failure the two times are printed, since most rows differ only in them.
        EXPECT_EQ(md_same_file(ctx.get(), "f", &existing, &entry), c.same) << c.old_time << " " << c.new_time;
    }
}

// Until a prefix is configured, the path is left as given.
TEST(MdPlatformPath, JoinsThePrefixWithOneSlash) {
    fp_ctx_ptr ctx(fp_new());
    std::string p = "a/b";
    EXPECT_EQ(md_platform_path(ctx.get(), p), 0);
    EXPECT_EQ(p, "a/b");
    ctx->config.text[KW_nt_platform_prefix] = "C:/pre";
    EXPECT_EQ(md_platform_path(ctx.get(), p), 0);
    EXPECT_EQ(p, "C:/pre/a/b");
    // A leading slash in the path is absorbed, so the join never yields a doubled slash.
    p = "/x";
    EXPECT_EQ(md_platform_path(ctx.get(), p), 0);
    EXPECT_EQ(p, "C:/pre/x");
    // "C:/pre/" is 7 characters, so 1016 characters give exactly 1023 and are accepted. 1017 give
    // 1024, which returns -1 and leaves the string untouched.
    p = std::string(1023 - 7, 'n');
    EXPECT_EQ(md_platform_path(ctx.get(), p), 0);  // exactly 1023
    p = std::string(1023 - 6, 'n');
    EXPECT_EQ(md_platform_path(ctx.get(), p), -1);
    EXPECT_EQ(p, std::string(1023 - 6, 'n'));
}

// Maps drive C onto a temporary directory and points TEMP at C:\TEMP, so the sweep has a temp
// directory to refuse.
class Sweep : public ::testing::Test {
protected:
    kvetest::TempDrive drive_{'C'};
    kvetest::ScopedEnv temp_{"TEMP", "C:\\TEMP"};
    fp_ctx_ptr ctx_{fp_new()};
    // The sweep the unpacker hands the directory layer as it starts.
    void SetUp() override { ctx_->sweep = md_rm_extraneous; }
    // Takes a path relative to the drive and returns its native path, which the assertions then
    // inspect.
    std::string put(const std::string& rel, const std::string& data = "x") {
        kvetest::write_file(drive_.native(rel), data);
        return drive_.native(rel);
    }
};

// md_unlink takes drive paths such as "/ro". It deletes read-only files, and for a link it deletes
// only the link: the target keeps its content and its missing owner write bit. A missing path
// gives -1.
TEST_F(Sweep, UnlinkRemovesReadOnlyFilesAndLinksNotTheirTargets) {
    std::string ro = put("ro");
    ::chmod(ro.c_str(), 0444);
    EXPECT_EQ(md_unlink("/ro"), 0);
    EXPECT_FALSE(fs::exists(ro));
    std::string target = put("target");
    ::chmod(target.c_str(), 0444);
    ASSERT_EQ(::symlink(target.c_str(), drive_.native("link").c_str()), 0);
    EXPECT_EQ(md_unlink("/link"), 0);
    EXPECT_FALSE(fs::is_symlink(drive_.native("link")));
    EXPECT_EQ(kvetest::read_file(target), "x");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_EQ(md_unlink("/missing"), -1);
}

// The sweep deletes the plain files, including read-only ones, and every link, even one to a
// directory. It does not descend into or remove subdirectories, and no link target is touched.
TEST_F(Sweep, DeletesFilesAndLinksButNotDirectoriesOrTargets) {
    put("dir/a");
    ::chmod(put("dir/b").c_str(), 0444);
    put("dir/sub/keep");
    std::string outside = put("outside");
    ASSERT_EQ(::symlink(outside.c_str(), drive_.native("dir/link").c_str()), 0);
    ASSERT_EQ(::symlink(drive_.native("outdir").c_str(), drive_.native("dir/dlink").c_str()), 0);
    put("outdir/f");
    EXPECT_EQ(md_rm_extraneous(ctx_.get(), "/dir"), 0);
    EXPECT_FALSE(fs::exists(drive_.native("dir/a")));
    EXPECT_FALSE(fs::exists(drive_.native("dir/b")));
    EXPECT_FALSE(fs::is_symlink(drive_.native("dir/link")));
    EXPECT_FALSE(fs::is_symlink(drive_.native("dir/dlink")));
    EXPECT_TRUE(fs::exists(drive_.native("dir/sub/keep")));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(drive_.native("outdir/f")));
}

TEST_F(Sweep, ALinkOutOfTheDriveIsNeitherListedNorSwept) {
    const std::string outside = kvetest::make_temp_dir("outside-");
    kvetest::write_file(outside + "/secret.txt", "sentinel");
    ASSERT_EQ(::symlink(outside.c_str(), drive_.native("lnk").c_str()), 0);
    // Continuing past errors and making backups are both enabled, so any file the sweep reached
    // would leave a trace in the log or as a backup.
    ctx_->config.value[KW_stop_on_error] = 0;
    ctx_->config.text[KW_backup_fmt] = "%f.bak";
    EXPECT_EQ(md_rm_extraneous(ctx_.get(), "/lnk"), 0);
    EXPECT_EQ(ctx_->log, "");  // not even the names inside are seen
    EXPECT_EQ(kvetest::names_in(outside), std::set<std::string>{"secret.txt"});
    EXPECT_EQ(kvetest::read_file(outside + "/secret.txt"), "sentinel");
}

// Refusals still return 0 and are each logged as "not swept", in call order.
TEST_F(Sweep, NeverTheTempDirectoryOrADriveRoot) {
    put("TEMP/error.qva", "ErrorCode 0\n");
    put("rootfile");
    EXPECT_EQ(md_rm_extraneous(ctx_.get(), "C:\\TEMP"), 0);
    // Lower case and a trailing slash still name the temp directory, and it is refused all the
    // same.
    EXPECT_EQ(md_rm_extraneous(ctx_.get(), "/temp/"), 0);  // the same directory, spelt otherwise
    EXPECT_EQ(md_rm_extraneous(ctx_.get(), "C:/"), 0);
    EXPECT_EQ(md_rm_extraneous(ctx_.get(), "/"), 0);
    EXPECT_TRUE(fs::exists(drive_.native("TEMP/error.qva")));
    EXPECT_TRUE(fs::exists(drive_.native("rootfile")));
    EXPECT_EQ(ctx_->log, "C:\\TEMP: not swept\n/temp/: not swept\nC:/: not swept\n/: not swept\n");
}

// With rm_extraneous on, unpack_create_dirs runs ctx_->sweep on a directory that already exists,
// the first time that directory is reached.
TEST_F(Sweep, ADirectoryIsSweptTheFirstTimeOnly) {
    ctx_->config.value[KW_rm_extraneous] = 1;
    put("dir/old");
    std::string path = "/dir/new";
    EXPECT_EQ(unpack_create_dirs(ctx_.get(), path, 1), 0);
    EXPECT_FALSE(fs::exists(drive_.native("dir/old")));
    put("dir/new");  // the operation's own file
    path = "/dir/second";
    EXPECT_EQ(unpack_create_dirs(ctx_.get(), path, 1), 0);
    // Differing only in case, this path reaches the same directory, which is not swept again, so
    // dir/new survives.
    path = "/DIR/third";  // the same directory for this system
    EXPECT_EQ(unpack_create_dirs(ctx_.get(), path, 1), 0);
    EXPECT_TRUE(fs::exists(drive_.native("dir/new")));
    // A directory the operation made is never swept.
    path = "/made/here/f";
    EXPECT_EQ(unpack_create_dirs(ctx_.get(), path, 1), 0);
    put("made/here/g");
    // The second call finds made/here already present but leaves g alone, because this operation
    // created that directory.
    EXPECT_EQ(unpack_create_dirs(ctx_.get(), path, 1), 0);
    EXPECT_TRUE(fs::exists(drive_.native("made/here/g")));
}
