/*
 * Checks the agent's small helpers against fixed cases: integer powers and decimal parsing,
 * splitting and joining string vectors, the swappable I/O routine table with its streams on a
 * temporary C: drive, and file copying. The I/O test swaps the write routine and then puts the
 * saved one back, so later streams write through the default again. Bytes written to a stream
 * reach the file only when it is closed or committed, and a discarded stream leaves the file as it
 * was.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include "agent/base/number.h"
#include "agent/base/strvec.h"
#include "agent/transfer/copy.h"
#include "agent/transfer/iovec.h"
#include "platform/error.h"
#include "test_env.h"

namespace {

TEST(MiscNumber, PowerAndDecimalText) {
    EXPECT_EQ(misc_ipow(10, 3), 1000);
    EXPECT_EQ(misc_ipow(7, 0), 1);
    // A negative exponent gives 1, as a zero exponent does.
    EXPECT_EQ(misc_ipow(7, -2), 1);
    EXPECT_EQ(misc_ipow(2, 32), 0);  // wraps at 32 bits
    unsigned v = 99;
    misc_dec_to_uint("1234", &v);
    EXPECT_EQ(v, 1234u);
    // Empty text leaves the target as it was rather than storing zero.
    misc_dec_to_uint("", &v);
    EXPECT_EQ(v, 1234u);
    misc_dec_to_uint("1A", &v);  // 'A' counts as 65 - 48 = 17
    EXPECT_EQ(v, 10u + 17u);
    misc_dec_to_uint("-1", &v);  // '-' is 45 - 48 = -3: -30 + 1, wrapped
    EXPECT_EQ(v, static_cast<unsigned>(-29));
}

TEST(StringVector, SplitJoinRemove) {
    strvec v;
    EXPECT_EQ(strvec_count(nullptr), 0);
    // Split appends to what v already holds, and repeated or trailing separators give no empty
    // fields.
    ASSERT_EQ(strvec_split("one  two ", v, " "), 0);
    EXPECT_EQ(v, (strvec{"one", "two"}));
    ASSERT_EQ(strvec_split(std::string_view("  three\tfour\0five", 17), v, " \t"), 0);  // ends at the NUL
    EXPECT_EQ(v, (strvec{"one", "two", "three", "four"}));
    // Text made only of separators adds nothing.
    ASSERT_EQ(strvec_split("   ", v, " "), 0);
    EXPECT_EQ(strvec_count(&v), 4);
    EXPECT_EQ(strvec_join(v, ", "), "one, two, three, four");
    // Removing index 1 drops "two" and leaves three items, so index 3 is past the end and -1 is
    // negative; both of those calls leave v as it is.
    strvec_remove(v, 1);
    strvec_remove(v, 3);
    strvec_remove(v, -1);
    EXPECT_EQ(v, (strvec{"one", "three", "four"}));
    strvec_free(v);
    EXPECT_EQ(strvec_count(&v), 0);
    EXPECT_EQ(strvec_join(v, " "), "");
}

// Counts calls so the test can tell that the substituted write routine ran instead of the default.
int writes_seen = 0;
int counting_write(const char*, int n, vec_stream*) {
    ++writes_seen;
    return n;
}

TEST(IoVector, TableAndDefaults) {
    kvetest::TempDrive drive('C');
    vec_routine r = nullptr;
    // Indices beyond the table, above it or negative, are refused with -1 for both get and set.
    EXPECT_EQ(vec_get(4, &r), -1);
    EXPECT_EQ(vec_get(-1, &r), -1);
    EXPECT_EQ(vec_set(4, r), -1);
    // The default routine is saved here so it can be restored after the substitute is checked.
    ASSERT_EQ(vec_get(VEC_WRITE, &r), 0);
    ASSERT_EQ(vec_set(VEC_WRITE, reinterpret_cast<vec_routine>(&counting_write)), 0);
    vec_stream* s = vec_open("C:\\f.txt", "wb");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vec_write("abc", 3, s), 3);
    EXPECT_EQ(writes_seen, 1);
    // After the routine is restored, writes reach the file again; the counted write stored
    // nothing, so the file ends up holding only "xyz".
    ASSERT_EQ(vec_set(VEC_WRITE, r), 0);
    EXPECT_EQ(vec_write("xyz", 3, s), 3);
    EXPECT_EQ(vec_close(s), 0);
    EXPECT_EQ(kvetest::read_file(drive.native("f.txt")), "xyz");

    // Append, read back, and a missing file.
    s = vec_open("C:\\f.txt", "ab");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vec_write("!", 1, s), 1);
    vec_close(s);
    char buf[16];
    // Forward slashes name the same file as backslashes; the first read returns the 4 bytes
    // "xyz!", and the next returns 0 at the end.
    s = vec_open("C:/f.txt", "rb");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vec_read(buf, sizeof buf, s), 4);
    EXPECT_EQ(vec_read(buf, sizeof buf, s), 0);
    vec_close(s);
    EXPECT_EQ(vec_open("C:\\missing\\x", "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // What is written reaches the file only when committed; dropped, it
    // leaves the file as it was.
    s = vec_open("C:\\f.txt", "wb");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vec_write("partial", 7, s), 7);
    EXPECT_EQ(kvetest::read_file(drive.native("f.txt")), "xyz!");
    vec_discard(s);
    EXPECT_EQ(kvetest::read_file(drive.native("f.txt")), "xyz!");
    s = vec_open("C:\\f.txt", "ab");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vec_write("??", 2, s), 2);
    vec_discard(s);
    EXPECT_EQ(kvetest::read_file(drive.native("f.txt")), "xyz!");
    s = vec_open("C:\\f.txt", "wb");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vec_write("new", 3, s), 3);
    vec_attributes attrs;
    // Commit applies these attributes: writable 0 clears every write bit, and mtime sets the
    // modification time checked below.
    attrs.writable = 0;
    attrs.mtime = 1000;
    ASSERT_EQ(vec_commit(s, "C:\\f.txt", &attrs), 0);
    EXPECT_EQ(kvetest::read_file(drive.native("f.txt")), "new");
    struct stat st {};
    ASSERT_EQ(::stat(drive.native("f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_EQ(st.st_mtime, 1000);

    // Only regular files: a FIFO is refused at once, for reading and writing.
    ASSERT_EQ(::mkfifo(drive.native("fifo").c_str(), 0600), 0);
    for (const char* mode : {"rb", "wb", "ab"}) {
        EXPECT_EQ(vec_open("C:\\fifo", mode), nullptr) << mode;
        EXPECT_EQ(errno, EACCES) << mode;
    }
}

TEST(CopyFile, CopiesAppendsAndFails) {
    kvetest::TempDrive drive('C');
    const std::string big(200000, 'q');
    kvetest::write_file(drive.native("d/src"), big);
    EXPECT_EQ(cmd_copy_file("C:\\d", "src", "dst", 0), 0);
    EXPECT_EQ(kvetest::read_file(drive.native("d/dst")), big);
    // Flag 0x04 appends rather than replaces, doubling dst to 400000 bytes; a trailing backslash
    // on the folder is accepted.
    EXPECT_EQ(cmd_copy_file("C:\\d\\", "src", "dst", 0x04), 0);
    EXPECT_EQ(kvetest::read_file(drive.native("d/dst")).size(), 2 * big.size());
    // With a null folder, both names are taken as full paths.
    EXPECT_EQ(cmd_copy_file(nullptr, "C:\\d\\src", "C:\\d\\dst2", 0), 0);
    EXPECT_EQ(kvetest::read_file(drive.native("d/dst2")), big);
    // A missing source makes the copy fail with -1.
    EXPECT_EQ(cmd_copy_file("C:\\d", "nosuch", "dst3", 0), -1);
    // A read-only destination is refused as on NT.
    ::chmod(drive.native("d/dst2").c_str(), 0444);
    EXPECT_EQ(cmd_copy_file("C:\\d", "src", "dst2", 0), -1);
    EXPECT_EQ(kvetest::read_file(drive.native("d/dst2")), big);
}

}  // namespace
