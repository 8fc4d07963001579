/*
 * Checks the platform layer's error, environment and file calls, with paths given in Windows form
 * on temporary drives. The last error is kept per thread. Errno values map to Win32 and CRT
 * numbers and Win32 codes map back, with a fallback for codes without a match. Environment names
 * are matched without case while keeping their spelling. File calls resolve names without case,
 * enforce a read-only flag for every user, give a further name to a file without moving it, report
 * an NT-style stat, and open regular files only, relative to a folder held open.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/file.h"
#include "test_env.h"

using kvetest::ScopedEnv;
using kvetest::TempDrive;

namespace {

// The new thread starts at 0, and its write of 12 does not reach the main thread's value of 5.
TEST(LastError, IsPerThread) {
    plat::set_last_error(5);
    std::thread t([] {
        EXPECT_EQ(plat::last_error(), 0u);
        plat::set_last_error(12);
    });
    t.join();
    EXPECT_EQ(plat::last_error(), 5u);
}

TEST(LastError, ErrnoTables) {
    struct {
        int e;
        uint32_t win;
    } cases[] = {{ENOENT, 2},      {ENOTDIR, 3},       {EACCES, 5},        {ENOMEM, 12},
                 {EBUSY, 32},      {EEXIST, 80},       {ENOSPC, 112},      {EWOULDBLOCK, 10035},
                 {EINPROGRESS, 10036}, {EADDRINUSE, 10048}, {ECONNRESET, 10054}, {ENOTCONN, 10057},
                 {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}};
    // Socket errors map into the 100xx range and file errors into small codes.
    for (auto c : cases) EXPECT_EQ(plat::win32_from_errno(c.e), c.win) << c.e;

    // CRT numbers 1 to 34 pass through unchanged; the five errnos after them map to 38 to 42.
    for (int e = 1; e <= 34; ++e) EXPECT_EQ(plat::crt_errno(e), e);
    EXPECT_EQ(plat::crt_errno(ENAMETOOLONG), 38);
    EXPECT_EQ(plat::crt_errno(ENOLCK), 39);
    EXPECT_EQ(plat::crt_errno(ENOSYS), 40);
    EXPECT_EQ(plat::crt_errno(ENOTEMPTY), 41);
    EXPECT_EQ(plat::crt_errno(EILSEQ), 42);

    // And back, for failures a layer call reported only as a Win32 number.
    const std::pair<uint32_t, int> back[] = {
        {plat::ERR_FILE_NOT_FOUND, ENOENT},      {plat::ERR_PATH_NOT_FOUND, ENOENT},
        {plat::ERR_ACCESS_DENIED, EACCES},       {plat::ERR_SHARING_VIOLATION, EACCES},
        {plat::ERR_NOT_ENOUGH_MEMORY, ENOMEM},   {plat::ERR_DISK_FULL, ENOSPC},
        {plat::ERR_DIR_NOT_EMPTY, ENOTEMPTY},    {plat::ERR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
        {plat::ERR_ALREADY_EXISTS, EEXIST},      {plat::ERR_MORE_DATA, -7},
    };
    // -7 is the fallback for a code with no errno, as ERR_MORE_DATA shows; several Win32 codes
    // fold onto one errno.
    for (auto [code, e] : back) EXPECT_EQ(plat::errno_from_win32(code, -7), e) << code;
}

// Lookup ignores case, but when two spellings are set the exact one wins. env_set keeps its
// spelling, so getenv finds it by that exact name, and unset by another case still removes it.
TEST(Env, LookupIgnoresCaseSetKeepsName) {
    ScopedEnv a("NLSPath", "/cats");
    EXPECT_EQ(plat::env_get("NLSPATH"), "/cats");
    EXPECT_EQ(plat::env_get("nlspath"), "/cats");
    ScopedEnv b("NLSPATH", "/exact");
    EXPECT_EQ(plat::env_get("NLSPATH"), "/exact");  // the exact name wins
    ASSERT_TRUE(plat::env_set("KveTestVar", "v"));
    EXPECT_STREQ(getenv("KveTestVar"), "v");
    plat::env_unset("KVETESTVAR");
    EXPECT_FALSE(plat::env_get("KveTestVar").has_value());
    EXPECT_FALSE(plat::env_get("").has_value());
}

// The second make_dir differs only in case and fails with already-exists, so both names resolve to
// the same folder "Work".
TEST(Files, CreateReadRemoveWithWindowsPaths) {
    TempDrive c('C');
    ASSERT_EQ(plat::make_dir("C:\\Work"), 0);
    EXPECT_EQ(plat::make_dir("c:\\work"), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_ALREADY_EXISTS);
    EXPECT_TRUE(plat::is_directory("C:/WORK"));

    int fd = plat::file_open("C:\\work\\a.txt", plat::OPEN_WRITE | plat::OPEN_CREATE | plat::OPEN_TRUNCATE);
    ASSERT_GE(fd, 0);
    // Bytes are written as given: "\r\n" reaches the file untranslated.
    ASSERT_EQ(plat::file_write_all(fd, "a\r\nb", 4), 0);
    plat::file_close(fd);
    EXPECT_EQ(kvetest::read_file(c.native("Work/a.txt")), "a\r\nb");
    EXPECT_TRUE(plat::path_exists("C:\\WORK\\A.TXT"));

    // A missing file in an existing folder gives file-not-found; a missing folder gives
    // path-not-found.
    EXPECT_EQ(plat::file_open("C:\\work\\missing", plat::OPEN_READ), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::file_open("C:\\nodir\\missing", plat::OPEN_READ), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_PATH_NOT_FOUND);

    EXPECT_EQ(plat::remove_file("C:\\work\\a.txt"), 0);
    EXPECT_FALSE(plat::path_exists("C:\\work\\a.txt"));
    EXPECT_EQ(plat::remove_dir("C:\\work"), 0);
}

// Clearing writability removes all three write bits (0222). Writes, removal and renaming over the
// file then fail with access-denied even for a user who could bypass file modes, while reading
// still works.
TEST(Files, ReadOnlyRuleHoldsEvenForRoot) {
    TempDrive c('C');
    kvetest::write_file(c.native("ro.txt"), "keep");
    ASSERT_EQ(plat::set_writable("C:\\ro.txt", false), 0);
    struct stat st;
    ASSERT_EQ(stat(c.native("ro.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_FALSE(plat::is_writable("C:\\ro.txt"));

    EXPECT_EQ(plat::file_open("C:\\ro.txt", plat::OPEN_WRITE | plat::OPEN_TRUNCATE), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
    EXPECT_EQ(plat::remove_file("C:\\ro.txt"), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
    kvetest::write_file(c.native("other.txt"), "x");
    EXPECT_EQ(plat::rename_file("C:\\other.txt", "C:\\ro.txt"), -1);
    EXPECT_EQ(kvetest::read_file(c.native("ro.txt")), "keep");
    int fd = plat::file_open("C:\\ro.txt", plat::OPEN_READ);
    EXPECT_GE(fd, 0);
    plat::file_close(fd);

    ASSERT_EQ(plat::set_writable("C:\\ro.txt", true), 0);
    EXPECT_EQ(plat::remove_file("C:\\ro.txt"), 0);
}

// link_file gives an existing file another name, leaving both names in place with the same
// content.
TEST(Files, ALinkGivesAFileAFurtherNameAndLeavesItInPlace) {
    TempDrive c('C');
    kvetest::write_file(c.native("dir/a.txt"), "content");
    kvetest::write_file(c.native("dir/taken"), "taken");
    // A free name: both names lead to the content; the file stays.
    EXPECT_EQ(plat::link_file("C:\\dir\\A.TXT", "C:\\dir\\copy", false), 0);
    EXPECT_EQ(kvetest::read_file(c.native("dir/copy")), "content");
    EXPECT_EQ(kvetest::read_file(c.native("dir/a.txt")), "content");
    // A taken name is kept unless replacing is asked for.
    EXPECT_EQ(plat::link_file("C:\\dir\\a.txt", "C:\\dir\\taken", false), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_ALREADY_EXISTS);
    EXPECT_EQ(kvetest::read_file(c.native("dir/taken")), "taken");
    EXPECT_EQ(plat::link_file("C:\\dir\\a.txt", "C:\\dir\\taken", true), 0);
    EXPECT_EQ(kvetest::read_file(c.native("dir/taken")), "content");
    // A name that already leads to the file (itself, or a link of it) is left
    // as it is, and nothing is made beside it.
    EXPECT_EQ(plat::link_file("C:\\dir\\a.txt", "C:\\dir\\A.TXT", true), 0);
    EXPECT_EQ(plat::link_file("C:\\dir\\a.txt", "C:\\dir\\copy", true), 0);
    // A read-only name is not replaced, nor a folder; a folder is not linked.
    std::filesystem::create_directories(c.native("dir/sub"));
    ASSERT_EQ(plat::set_writable("C:\\dir\\taken", false), 0);
    // Each of the three cases (read-only target, folder target, folder source) fails with
    // access-denied even with replace set.
    for (auto [from, to] : {std::pair{"C:\\dir\\a.txt", "C:\\dir\\taken"}, std::pair{"C:\\dir\\a.txt", "C:\\dir\\sub"},
                            std::pair{"C:\\dir\\sub", "C:\\dir\\new"}}) {
        EXPECT_EQ(plat::link_file(from, to, true), -1) << from << " " << to;
        EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED) << from << " " << to;
    }
    EXPECT_FALSE(plat::path_exists("C:\\dir\\new"));
    // Missing ends.
    EXPECT_EQ(plat::link_file("C:\\dir\\none", "C:\\dir\\x", false), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::link_file("C:\\dir\\a.txt", "C:\\nodir\\x", false), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_PATH_NOT_FOUND);
    // Nothing is left under a temporary name: a.txt, copy, taken and sub.
    const std::filesystem::directory_iterator listing(c.native("dir"));
    // Only a.txt, copy, taken and sub remain, so no temporary name was left behind.
    EXPECT_EQ(std::distance(begin(listing), end(listing)), 4);
}

// The stat is an NT view: set-id and exec bits vanish, and a writable file shows 0777 while 0400
// shows 0444. The drive's root is a folder with 0777.
TEST(Files, StatGivesNtView) {
    TempDrive c('C');
    kvetest::write_file(c.native("Setup.EXE"), "12345");
    chmod(c.native("Setup.EXE").c_str(), 04751);  // set-id and exec bits never show through
    plat::FileStat st;
    ASSERT_EQ(plat::file_stat("C:\\setup.exe", st), 0);
    EXPECT_EQ(st.mode, uint32_t(S_IFREG | 0777));
    EXPECT_EQ(st.size, 5u);
    kvetest::write_file(c.native("plain.txt"), "");
    chmod(c.native("plain.txt").c_str(), 0400);
    ASSERT_EQ(plat::file_stat("C:\\plain.txt", st), 0);
    EXPECT_EQ(st.mode, uint32_t(S_IFREG | 0444));
    ASSERT_EQ(plat::file_stat("C:\\", st), 0);
    EXPECT_EQ(st.mode, uint32_t(S_IFDIR | 0777));
    // 32-bit values saturate: a negative time becomes 0, and 2^40 or a size of 2^33 becomes
    // 0xFFFFFFFF.
    EXPECT_EQ(plat::saturate_time32(-5), 0u);
    EXPECT_EQ(plat::saturate_time32(int64_t(1) << 40), 0xFFFFFFFFu);
    st.size = uint64_t(1) << 33;
    EXPECT_EQ(st.size32(), 0xFFFFFFFFu);
}

// NOFOLLOW refuses a link and leaves its target unchanged. EXCLUSIVE on an existing name gives
// ERR_FILE_EXISTS, not ERR_ALREADY_EXISTS.
TEST(Files, NoFollowAndExclusive) {
    TempDrive c('C');
    kvetest::write_file(c.native("target"), "secret");
    ASSERT_EQ(symlink(c.native("target").c_str(), c.native("link").c_str()), 0);
    EXPECT_EQ(plat::file_open("C:\\link", plat::OPEN_WRITE | plat::OPEN_TRUNCATE | plat::OPEN_NOFOLLOW), -1);
    EXPECT_EQ(kvetest::read_file(c.native("target")), "secret");
    EXPECT_EQ(plat::file_open("C:\\target", plat::OPEN_WRITE | plat::OPEN_CREATE | plat::OPEN_EXCLUSIVE), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_FILE_EXISTS);
}

// Reading an entry of a folder held open: only a regular file of that very
// folder is opened, without waiting on a FIFO and never through a link.
TEST(Files, OpenRegularInAFolderHeldOpen) {
    TempDrive c('C');
    std::filesystem::create_directories(c.native("d/sub"));
    kvetest::write_file(c.native("d/file"), "content");
    kvetest::write_file(c.native("outside"), "secret");
    ASSERT_EQ(symlink(c.native("outside").c_str(), c.native("d/link").c_str()), 0);
    ASSERT_EQ(mkfifo(c.native("d/fifo").c_str(), 0600), 0);
    // An O_PATH descriptor of the folder; file_open_regular_in resolves names relative to it.
    const int dir = ::open(c.native("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    const int fd = plat::file_open_regular_in(dir, "file");
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(plat::file_read(fd, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "content");
    plat::file_close(fd);
    // A link, a FIFO and a subfolder give access-denied and a missing name gives file-not-found. A
    // name with a separator, "..", or an empty name gives path-not-found.
    struct Refused {
        const char* name;
        uint32_t error;
    } refused[] = {{"link", plat::ERR_ACCESS_DENIED}, {"fifo", plat::ERR_ACCESS_DENIED},
                   {"sub", plat::ERR_ACCESS_DENIED},  {"missing", plat::ERR_FILE_NOT_FOUND},
                   {"sub/x", plat::ERR_PATH_NOT_FOUND}, {"..", plat::ERR_PATH_NOT_FOUND},
                   {"", plat::ERR_PATH_NOT_FOUND}};
    for (const Refused& r : refused) {
        EXPECT_EQ(plat::file_open_regular_in(dir, r.name), -1) << r.name;
        EXPECT_EQ(plat::last_error(), r.error) << r.name;
    }
    ::close(dir);
}

}  // namespace
