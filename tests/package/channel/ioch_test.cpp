// Channel descriptors, constructors and modes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package_fixture.h"

using namespace pkgtest;

namespace {

// Joins the two parts into one string. A rest built with an explicit length, such as one holding a
// NUL, keeps every byte after the head.
std::string desc(std::string_view head, std::string_view rest) { return std::string(head) + std::string(rest); }

}  // namespace

// Every descriptor text here must make ioch_mdata_init return nullptr, and ioch_close is then
// called on that null result, so closing a null channel must be accepted. The cases cover broken
// shapes (empty text, unknown kind, no byte 1, no path or handle), descriptors meant for other
// uses ('M' value, 'W' write under the default use), path limits (an embedded NUL, a 301-byte
// path) and opens that fail.
TEST(IochDescriptor, RefusesWhatIsNotAnInputChannel) {
    kvetest::TempDrive drive;
    kvetest::write_file(drive.native("pkg.bin"), "x");
    // The FIFO gives a path that exists but is not a regular file, so the refusal of "Fc\fifo"
    // cannot come from the path being absent.
    ASSERT_EQ(::mkfifo(drive.native("fifo").c_str(), 0600), 0);
    // Held open for writing too, so that an open that waits for a writer
    // does not wait here.
    int fifo = ::open(drive.native("fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    // text is the descriptor under test; why is printed when its expectation fails.
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {"E", "unknown kind"},
        {"Xcabc", "unknown kind"},
        {"Mc12", "a value channel is no descriptor"},
        {"WAE644\\out.bin", "a write descriptor from a peer"},
        {"F", "no counted byte"},
        {"Fc", "no path"},
        {"Bc", "no handle"},
        {"D", "no counted byte"},
        {desc("Fc", std::string("\\pkg.bin\0x", 10)), "NUL in a path"},
        {desc("Fc", "\\" + std::string(300, 'a')), "longer than 256 bytes"},
        {"Fc\\missing.bin", "a file that is not there"},
        {"Fc\\fifo", "a pipe where a file was named"},
        {"Bcnot a handle", "a stream that cannot be opened"},
    };
    for (const auto& c : cases) {
        ioch* ch = ioch_mdata_init(c.text);
        EXPECT_EQ(ch, nullptr) << c.why;
        ioch_close(ch);
    }
    ::close(fifo);
}

// Byte 0 picks the kind, and byte 1 sets counted for 'c' and leaves it clear for 'x'. The rest,
// "\pkg.bin", names the file written into the TempDrive.
TEST(IochDescriptor, FileAndMemoryKinds) {
    kvetest::TempDrive drive;
    kvetest::write_file(drive.native("pkg.bin"), "hello");

    ioch_ptr f(ioch_mdata_init("Fc\\pkg.bin"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, 'F');
    EXPECT_TRUE(f->counted);
    char buf[8] = {};
    // Raw read returns the byte count: 5 of the 8 asked, because the file ends there.
    EXPECT_EQ(ioch_raw_read(f.get(), buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    ioch_ptr g(ioch_mdata_init("Fx\\pkg.bin"));
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->counted);

    // The payload of a 'D' descriptor is the package itself, NULs included;
    // the channel reads it in place and never frees it, also in compressed mode.
    std::string d("Dc\0\x01payload", 11);
    // d is 11 bytes: "Dc" and then the 9 payload bytes, which begin with NUL and 0x01 and are kept
    // only because of the explicit length.
    ioch_ptr m(ioch_mdata_init(d));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, 'D');
    EXPECT_TRUE(m->counted);
    EXPECT_EQ(bytes_of(m.get()), std::string("\0\x01payload", 9));
    // The middle argument 1 turns on compressed mode, as the ChannelRefusesTruncatedOrEmptyUnits
    // test also uses it.
    EXPECT_EQ(ioch_set_modes(m.get(), 0, 1, 0), 0);
    // Closing must leave d's bytes alone, because the channel reads them in place.
    m.reset();  // ASan: nothing of d was freed or touched
    EXPECT_EQ(d.size(), 11u);
}

// Points descriptor 0 at a pipe holding "abc" and opens the path "-". The channel's descriptor is
// 0 itself, so ioch_close closes standard input, and the saved duplicate is needed to restore it
// for later tests.
TEST(IochDescriptor, DashReadsStandardInputAndClosingClosesIt) {
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    // With the write end closed, the read sees end of file after 3 bytes instead of blocking.
    close(p[1]);
    ASSERT_EQ(dup2(p[0], 0), 0);
    close(p[0]);
    ioch* ch = ioch_mdata_init("Fx-");
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->descriptor, 0);
    char buf[4] = {};
    EXPECT_EQ(ioch_raw_read(ch, buf, 4), 3);
    ioch_close(ch);
    EXPECT_EQ(fcntl(0, F_GETFD), -1);  // descriptor 0 was closed
    dup2(saved, 0);
    close(saved);
}

// A 'W' descriptor is accepted only with ioch_desc_use::any. In "WAE644\x", byte 1 'A' appends and
// leaves counted off, byte 2 'E' asks for an exclusive open ('-' for none), the three octal digits
// give the mode of a created file (0644 is checked through stat), and the path follows.
TEST(IochDescriptor, WriteDescriptorForOutput) {
    kvetest::TempDrive drive;
    std::string text = "WAE644\\x";
    ioch_ptr ch(ioch_mdata_init(text, ioch_desc_use::any));
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->kind, 'F');
    EXPECT_TRUE(!ch->counted);
    // On success raw write returns 0, not a byte count as raw read does.
    ASSERT_EQ(ioch_raw_write(ch.get(), "one", 3), 0);
    ch.reset();
    struct stat st;
    ASSERT_EQ(stat(drive.native("x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // 'E': the file exists now, so a second exclusive open fails.
    EXPECT_EQ(ioch_mdata_init(text, ioch_desc_use::any), nullptr);
    // Append without 'E' adds to it; 'c' in byte 1 truncates and counts.
    ioch_ptr app(ioch_mdata_init("WA-644\\x", ioch_desc_use::any));
    ASSERT_TRUE(app);
    ioch_raw_write(app.get(), "two", 3);
    app.reset();
    EXPECT_EQ(kvetest::read_file(drive.native("x")), "onetwo");
    // The truncating open alone empties "onetwo", with nothing written after it.
    ioch_ptr trunc(ioch_mdata_init("Wc-600\\x", ioch_desc_use::any));
    ASSERT_TRUE(trunc);
    EXPECT_TRUE(trunc->counted);
    trunc.reset();
    EXPECT_EQ(kvetest::read_file(drive.native("x")), "");
    // The text ends after the mode digits, so there is no path.
    EXPECT_EQ(ioch_mdata_init("W-E644", ioch_desc_use::any), nullptr);  // no path
}

// block_data_size starts at 16384, and checksum mode reserves 8 bytes of each block for the digest
// tail, giving 16376. ioch_digest_hex gives "" while no checksum is on, and 16 hex characters once
// it is.
TEST(IochModes, ChecksumShrinksTheBlockAndHexShowsTheTail) {
    ioch_ptr ch(ioch_mem_init(nullptr, 0));
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->block_data_size, 16384);
    EXPECT_EQ(ioch_digest_hex(ch.get()), "");
    ASSERT_EQ(ioch_set_modes(ch.get(), 0, 0, 0), 0);
    EXPECT_EQ(ch->block_data_size, 16384);
    ASSERT_EQ(ioch_set_modes(ch.get(), 1, 0, 1), 0);
    EXPECT_EQ(ch->block_data_size, 16376);
    EXPECT_TRUE(ch->counted);
    EXPECT_FALSE(ch->compressed);
    // Before any data the digest is that of nothing.
    EXPECT_EQ(ioch_digest_hex(ch.get()), std::string("d41d8cd98f00b204e9800998ecf8427e").substr(0, 16));
}

// ioch_md5_new reports the tail length, 8, through its pointer. Peeking gives the digest of every
// byte so far without ending the context, so after another update the two peeks equal the MD5 of
// "ab" and of "abc". ioch_tail_matches with a null context reports a match whatever the bytes.
TEST(IochMd5, PeekLeavesTheContextGoingAndMatchesOpenssl) {
    int tail = 0;
    ioch_md5_ptr md = ioch_md5_new(&tail);
    ASSERT_TRUE(md);
    EXPECT_EQ(tail, 8);
    ioch_md5_update(md.get(), "ab", 2);
    ioch_digest first = ioch_md5_peek(md.get());
    ioch_md5_update(md.get(), "c", 1);
    ioch_digest second = ioch_md5_peek(md.get());
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(first.data()), 16)), openssl_md5("ab"));
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(second.data()), 16)), openssl_md5("abc"));
    EXPECT_TRUE(ioch_tail_matches(md.get(), second, second.data()));
    EXPECT_FALSE(ioch_tail_matches(md.get(), second, first.data()));
    EXPECT_TRUE(ioch_tail_matches(nullptr, second, first.data()));
}

// A value channel holds an int and has no source, so a read yields 0 bytes. A 1-byte write returns
// 1, while a null pointer with length 0 returns -1.
TEST(IochValue, ValueChannelHasNoSourceOrSink) {
    ioch_ptr ch(ioch_mvalue_init(42));
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->value, 42);
    char c;
    EXPECT_EQ(ioch_read(ch.get(), &c, 1), 0);
    EXPECT_EQ(ioch_write(ch.get(), "x", 1), 1);  // buffered in the block
    EXPECT_EQ(ioch_write(ch.get(), nullptr, 0), -1);
}
