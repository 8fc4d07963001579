// The archive writer: entry headers, bodies, check fields, the trailer, and
// whole packages built from definition texts.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "package/format/name_table.h"
#include "package/pack/pack.h"
#include "package/posix/posix.h"
#include "package/pack/walk.h"
#include "package_builder.h"
#include "package_fixture.h"

using namespace pkgtest;
using kvetest::build_package;
using kvetest::PackageOptions;
using kvetest::parse_package;

namespace {

// Builds a definition text. The header line comes first, then keywords, a "%" separator and the
// file records. The default rest closes the remaining sections with two more "%" lines.
std::string definition(const std::string& keywords, const std::string& files, const std::string& rest = "%\n%\n") {
    return "#*QXK-v2.02\n" + keywords + "%\n" + files + rest;
}

// The check field an entry must carry: the first four MD5 bytes, little-endian.
uint32_t md5_check(const std::string& data) {
    std::string h = openssl_md5(data);
    uint32_t v = 0;
    // Reads hex bytes 3, 2, 1 and 0 in that order, multiplying by 256 each time, so byte 0 ends
    // lowest. For a digest starting "0a0b0c0d", the result is 0x0d0c0b0a.
    for (int i = 3; i >= 0; --i) v = v * 256 + uint32_t(std::stoul(h.substr(std::size_t(i) * 2, 2), nullptr, 16));
    return v;
}

// A context writing into memory.
struct SinkCtx {
    fp_ctx_ptr ctx{fp_new()};
    // Each SinkCtx owns a fresh context whose output is a growing memory channel, so tests can
    // inspect exactly what the packer wrote.
    SinkCtx() { fp_set_output(ctx.get(), ioch_mem_init(nullptr, 0)); }
    fp_ctx* get() { return ctx.get(); }
    fp_ctx* operator->() { return ctx.get(); }
    // Flushes the channel's partial block first.
    std::string bytes() {
        ioch_write(ctx->out_stream.get(), nullptr, 0);
        return bytes_of(ctx->out_stream.get());
    }
};

entry_header status_of(const std::string& native, bool follow = false) {
    struct stat st {};
    // lstat is the default, so a symbolic link is described as itself. With follow set, stat
    // describes the file the link points to. A failed call fails the test but still converts the
    // zeroed struct.
    EXPECT_EQ(follow ? ::stat(native.c_str(), &st) : ::lstat(native.c_str(), &st), 0) << native;
    return walk_entry_status(posix_status_of(st));
}

class PackTest : public ::testing::Test {
protected:
    // Maps the temporary directory as drive C, so source paths such as "/f" resolve into it.
    kvetest::TempDrive drive_{'C'};
    std::string put(const std::string& rel, const std::string& data) {
        kvetest::write_file(drive_.native(rel), data);
        return drive_.native(rel);
    }
};

}  // namespace

TEST_F(PackTest, EntryIsHeaderNameAndBodyWithoutPadding) {
    std::string f = put("f", "hello");
    SinkCtx s;
    entry_header st = status_of(f);
    // These fields override the real file's status, so the header below can be compared byte for
    // byte.
    st.uid = -1;
    st.gid = 7;
    st.inode = 0x1234;
    st.mtime = 0x5f000000;
    st.device = 0x0803;
    st.mode = 0x81a4;
    // The entry name "./a" is stored as "a" followed by a NUL, as the expected bytes below show.
    pack_entry(s.get(), "/f", "./a", &st, false);
    // A header with a null status and zero size gets default fields. Its mode field is checked
    // further down.
    cpio_write_header(s.get(), "b", nullptr, 0);
    std::string out = s.bytes();
    // Two 110-byte headers, each with a 2-byte name ("a\0", "b\0"), and one 5-byte body. There is
    // no alignment padding after names or bodies.
    ASSERT_EQ(out.size(), 110u + 2 + 5 + 110 + 2) << s->log;
    // The fields follow the 070702 cpio order: magic, inode, mode, uid, gid, nlink, mtime, file
    // size, device major and minor, rdev major and minor, name size, then check. Device 0x0803
    // splits into major 8 and minor 3. The check is 0 because no checksums were asked for.
    EXPECT_EQ(out.substr(0, 110 + 2 + 5),
              "070702"
              "00001234"
              "000081a4"  // the file's mode as written: regular, 0644
              "ffffffff"  // an owner of -1 stays -1
              "00000007"
              "00000001"
              "5f000000"
              "00000005"
              "00000008"
              "00000003"
              "00000000"
              "00000000"
              "00000002"
              "00000000" +
                  std::string("a\0hello", 7));
    EXPECT_EQ(out.substr(117, 6), "070702");  // the next magic follows the body at once
    // Offset 131 is 117 (110 + 2 + 5) plus 6 for the magic and 8 for the inode field, which is
    // where the second header's mode field begins.
    EXPECT_EQ(out.substr(117 + 14, 8), "00008100");  // no status: regular, owner-readable
    // bytes_out counts every byte handed to the output, headers and bodies alike.
    EXPECT_EQ(s->bytes_out, int64_t(out.size()));
}

TEST_F(PackTest, TrailerPadsToTheNextBlockNeverByZero) {
    // Each case gives a different prior length. After the 121-byte trailer (110-byte header plus
    // "TRAILER!!!\0"), the pad must reach the next multiple of 512. 1024 + 121 = 1145 needs 391
    // bytes, 0 + 121 also needs 391, and 1415 + 121 = 1536 gets a full 512 instead of 0. 391 + 121
    // = 512 gets 512 as well.
    for (int64_t before : {int64_t(1024), int64_t(1536 - 121), int64_t(0), int64_t(391)}) {
        SinkCtx s;
        // Only the counter is set, not real output, so the pad is computed from bytes_out rather
        // than from what the channel holds.
        s->bytes_out = before;
        cpio_write_trailer(s.get());
        std::string out = s.bytes();
        int64_t total = before + int64_t(out.size());
        EXPECT_EQ(total % 512, 0) << before;
        std::size_t pad = out.size() - 121;
        EXPECT_EQ(out.substr(0, 110 + 11).substr(110), std::string("TRAILER!!!\0", 11));
        EXPECT_EQ(out.substr(121), std::string(pad, '\0'));
        if (before == 1024) {
            EXPECT_EQ(pad, 391u);  // 1145 after the trailer header
        }
        if (before == 1536 - 121) {
            EXPECT_EQ(pad, 512u);
        }
    }
}

TEST_F(PackTest, CheckFieldsAreMd5PrefixesOfRegularFilesOnly) {
    std::string data = random_bytes(200000, 5);
    put("src/big.bin", data);
    put("src/empty", "");
    std::filesystem::create_directories(drive_.native("src/dir"));
    // The definition lists a 200000-byte file, an empty file and a directory, with file_cksums
    // turned on.
    auto p = build_package(definition("file_cksums=y\n", "/src/big.bin\n/src/empty\n/src/dir\n"));
    ASSERT_EQ(p.status, 0) << p.log;
    auto a = parse_package(p.bytes);
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(a.entries.size(), 5u);
    // The control entry always comes first. With no fpname given, its middle path part is "-".
    EXPECT_EQ(a.entries[0].name, "QvarnoCntlDir/-/cntl");
    EXPECT_EQ(a.entries[0].check, 0u);
    // A source given by absolute path with no destination is stored under its last path component
    // only.
    EXPECT_EQ(a.entries[1].name, "big.bin");
    EXPECT_EQ(a.entries[1].check, md5_check(data));
    EXPECT_EQ(a.entries[1].body, data);
    // Even an empty regular file gets a nonzero check field, taken from the MD5 prefix of zero
    // bytes.
    EXPECT_EQ(a.entries[2].check, 0xd98c1dd4u);  // the empty file
    EXPECT_EQ(a.entries[3].name, "dir");
    EXPECT_EQ(a.entries[3].check, 0u);
    EXPECT_EQ(a.entries[3].size, 0u);
    // Entry 4 is the trailer, which carries no check. The control entry and the directory carry
    // none either.
    EXPECT_EQ(a.entries[4].check, 0u);

    // Without file_cksums, every entry, file bodies included, has a zero check field.
    auto plain = parse_package(build_package(definition("", "/src/big.bin\n/src/empty\n")).bytes);
    for (const auto& e : plain.entries) EXPECT_EQ(e.check, 0u) << e.name;
}

TEST_F(PackTest, PackageLayoutHeaderLineModifiersAndTrailer) {
    put("src/a.txt", "alpha");
    put("src/sub/b.txt", "beta!");
    put("scripts/pre.cmd", "echo pre");
    put("scripts/post.bat", "echo post");
    // The after-script keyword lists two paths separated by ",,", and these become the nt_after
    // and nt_after2 entries. The files section maps /src to /opt/app.
    std::string def = definition(
        "descend_dirs=y\nnt_after_prog_path=/scripts/post.bat,,/scripts/pre.cmd\nnt_after_prog_from_src=y\n"
        "nt_before_prog_path=/scripts/pre.cmd\nnt_before_prog_from_src=y\nunix_before_prog_path=/scripts/pre.cmd\n"
        "unix_before_prog_from_src=y\n",
        "/src d=/opt/app\n");
    PackageOptions o;
    o.fpname = "pkg";
    auto p = build_package(def, o);
    ASSERT_EQ(p.status, 0) << p.log;
    auto a = parse_package(p.bytes);
    ASSERT_EQ(a.error, "");
    std::string line = " QXKB-v2.02 Qvarno Rurozudo Block.  fpname=\"pkg\"\n";
    char len[8];
    std::snprintf(len, sizeof len, "%6zu", line.size() + 6);  // the line's own length, "\n" included
    EXPECT_EQ(a.header_line, len + line);
    std::vector<std::string> names;
    for (const auto& e : a.entries) names.push_back(e.name);
    // The control entries come in the order unix_before, nt_before, nt_after, whatever order the
    // keywords appear in. The walk then lists the mapped directory before its contents, and the
    // trailer is the last entry.
    EXPECT_EQ(names, (std::vector<std::string>{"QvarnoCntlDir/pkg/cntl", "QvarnoCntlDir/pkg/unix_before",
                                               "QvarnoCntlDir/pkg/nt_before", "QvarnoCntlDir/pkg/nt_after",
                                               "QvarnoCntlDir/pkg/nt_after2", "/opt/app/src", "/opt/app/src/a.txt",
                                               "/opt/app/src/sub", "/opt/app/src/sub/b.txt", "TRAILER!!!"}));
    EXPECT_EQ(a.entries[3].body, "echo post");
    EXPECT_EQ(a.entries[4].body, "echo pre");
    // The keyword entry: the keyword list with the build's flags as modifiers.
    const auto& cntl = a.entries[0];
    // The control entry has a fixed status: mode 0x8100, one link and time 0. Its size field
    // matches its body.
    EXPECT_EQ(cntl.mode, 0x8100u);
    EXPECT_EQ(cntl.nlink, 1u);
    EXPECT_EQ(cntl.mtime, 0u);
    EXPECT_EQ(cntl.size, cntl.body.size());
    EXPECT_EQ(cntl.body.substr(0, 20), "#*QXK-v2.02\tQvarno R");
    // The build flags show up in the keyword list as a modifiers line; the default options give 1.
    EXPECT_NE(cntl.body.find("\nmodifiers=1\n"), std::string::npos);
    EXPECT_NE(cntl.body.find("\ndescend_dirs=y\n"), std::string::npos);
    EXPECT_EQ((a.entries[5].mode & 0xF000), 0x4000u);
    // The trailer's pad is never zero, matching the trailer test above.
    EXPECT_GE(a.padding, 1u);
    EXPECT_EQ(a.archive_bytes % 512, 0u);
    // The header line plus the archive, padded to whole 512-byte blocks, make up the whole
    // package.
    EXPECT_EQ(a.archive_bytes + a.header_line.size(), p.bytes.size());

    // Flags 0: the control directory and nothing else.
    o.flags = 0;
    // With flags 0, the six entries are the control entries and the trailer; no source file is
    // shipped.
    auto empty = parse_package(build_package(def, o).bytes);
    ASSERT_EQ(empty.entries.size(), 6u);
    EXPECT_EQ(empty.entries[4].name, "QvarnoCntlDir/pkg/nt_after2");
    EXPECT_NE(empty.entries[0].body.find("\nmodifiers=0\n"), std::string::npos);
}

TEST_F(PackTest, HeadersOnlyPackagesAnnounceSizesButKeepControlBodies) {
    put("src/a.txt", "alpha");
    put("scripts/pre.cmd", "echo pre");
    std::string def = definition("nt_before_prog_path=/scripts/pre.cmd\nnt_before_prog_from_src=y\n", "/src/a.txt\n");
    PackageOptions o;
    o.op = FPOP_FPBLOCK_HDRS;
    auto p = build_package(def, o);
    ASSERT_EQ(p.status, 0) << p.log;
    // The second argument lets the parser take entries whose headers announce sizes with no body
    // behind them.
    auto a = parse_package(p.bytes, true);
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(a.entries.size(), 4u);
    EXPECT_EQ(a.entries[1].body, "echo pre");
    EXPECT_EQ(a.entries[2].name, "a.txt");
    EXPECT_EQ(a.entries[2].size, 5u);
    EXPECT_EQ(a.entries[2].body, "");
    // The next header starts right after a.txt's 110-byte header and 6-byte name "a.txt\0", with
    // none of the 5 announced bytes between them.
    EXPECT_EQ(a.entries[3].offset, a.entries[2].offset + 110 + 6);  // no body between
    // Only the operation changed from the full build, and modifiers grows from 1 to 16777217, a
    // difference of 1 << 24.
    EXPECT_NE(a.entries[0].body.find("\nmodifiers=16777217\n"), std::string::npos);
}

TEST_F(PackTest, RepeatedLinksAreHeaderOnlyOnlyUnderTheSameName) {
    std::string f = put("x", "linked body");
    // The hard link gives the file a link count of 2. Only files with more than one link go
    // through the repeated-entry check this test covers.
    ASSERT_EQ(::link(f.c_str(), drive_.native("y").c_str()), 0);
    SinkCtx s;
    entry_header st = status_of(f);
    ASSERT_EQ(st.nlink, 2);
    pack_entry(s.get(), "/x", "n1", &st, false);
    pack_entry(s.get(), "/x", "n1", &st, false);  // the same entry again: header only
    pack_entry(s.get(), "/x", "n2", &st, false);  // a second name of one file keeps its body
    cpio_write_trailer(s.get());
    auto a = parse_package(s.bytes());
    ASSERT_EQ(a.entries.size(), 4u) << a.error;
    EXPECT_EQ(a.entries[0].body, "linked body");
    // Packing the same file under the same name again writes a header announcing size 0 and no
    // body.
    EXPECT_EQ(a.entries[1].size, 0u);
    EXPECT_EQ(a.entries[2].name, "n2");
    EXPECT_EQ(a.entries[2].body, "linked body");
}

TEST_F(PackTest, FilesThatChangeKeepTheAnnouncedSizeAndAreErrors) {
    std::string f = put("f", "12345");
    // The real file holds 5 bytes, and the announced size is set below it (3), above it (9) and to
    // zero.
    for (int64_t announced : {int64_t(3), int64_t(9), int64_t(0)}) {
        SinkCtx s;
        s->config.value[KW_stop_on_error] = 0;
        entry_header st = status_of(f);
        st.size = announced;
        pack_entry(s.get(), "/f", "f", &st, false);
        cpio_write_trailer(s.get());
        auto a = parse_package(s.bytes());
        ASSERT_EQ(a.entries.size(), 2u) << a.error;
        // The body keeps the announced length. It is cut short when the file is longer, and padded
        // with NULs when shorter: 9 gives "12345" plus four zero bytes, 3 gives "123", and 0 gives
        // nothing.
        std::string expected = std::string("12345", std::size_t(std::min<int64_t>(announced, 5)));
        expected.resize(std::size_t(announced), '\0');
        EXPECT_EQ(a.entries[0].body, expected);
        EXPECT_EQ(s->status, 2) << announced;
        EXPECT_NE(s->log.find("/f: file changed size"), std::string::npos) << s->log;
    }
    // With stop_on_error (the default) the change ends the operation.
    SinkCtx strict;
    entry_header st = status_of(f);
    st.size = 4;
    // fp_protect returns 1 when the error stops the operation inside the callback.
    EXPECT_EQ(fp_protect(strict.get(), [&] { pack_entry(strict.get(), "/f", "f", &st, false); }), 1);
}

TEST_F(PackTest, RefusedAndSkippedEntries) {
    std::string f = put("f", "x");
    ASSERT_EQ(::mkfifo(drive_.native("fifo").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = drive_.native("sock");
    // sun_path has a fixed size, so the test requires the socket path to fit before copying it
    // with strcpy.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    SinkCtx s;
    s->config.value[KW_stop_on_error] = 0;
    entry_header null_st = status_of("/dev/null"), fifo_st = status_of(drive_.native("fifo")),
                 sock_st = status_of(sock_path);
    pack_entry(s.get(), "/dev/null", "n", &null_st, false);
    pack_entry(s.get(), "/fifo", "p", &fifo_st, false);
    pack_entry(s.get(), "/sock", "s", &sock_st, false);
    ::close(sock);
    // Each of the three is skipped with one log line naming its type and source path. The status
    // stays 0, so skips are not errors.
    EXPECT_EQ(s->log,
              "skipping character special: /dev/null\n"
              "skipping pipe: /fifo\n"
              "skipping unknown file type: /sock\n");
    EXPECT_EQ(s->status, 0);

    entry_header huge = status_of(f);
    // A size equal to PACK_SIZE_LIMIT is already refused.
    huge.size = PACK_SIZE_LIMIT;
    pack_entry(s.get(), "/f", "f", &huge, false);
    entry_header ok = status_of(f);
    pack_entry(s.get(), "/f", std::string(1023, 'n').c_str(), &ok, false);
    EXPECT_EQ(s->status, 2);
    EXPECT_NE(s->log.find("/f: file too large"), std::string::npos);
    EXPECT_NE(s->log.find(std::string(1023, 'n') + ": name too long"), std::string::npos);
    // Neither refused entry wrote anything, not even a header. Calling bytes() also flushes the
    // channel.
    EXPECT_EQ(s.bytes(), "");  // nothing of either was written
    pack_entry(s.get(), "/f", std::string(1022, 'n').c_str(), &ok, false);
    // A 1022-character name plus its NUL gives a name size of 1023 and is accepted; the
    // 1023-character name, 1024 with its NUL, was refused. The 1 is the body "x".
    EXPECT_EQ(s.bytes().size(), 110u + 1023 + 1);
}

TEST_F(PackTest, OutputWriteFailureIsFatal) {
    // The descriptor is opened read-only, so every write to it fails.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    fp_ctx_ptr ctx(fp_new());
    fp_set_output(ctx.get(), ioch_fd_init(fd));
    EXPECT_EQ(fp_protect(ctx.get(), [&] {
                  pack_write(ctx.get(), "x", 1);
                  // The flush forces the buffered byte out to the descriptor, where the failed
                  // write ends the operation.
                  pack_flush(ctx.get());
              }),
              1);
    EXPECT_NE(ctx->log.find("out_stream write error (cnt="), std::string::npos) << ctx->log;
}

TEST_F(PackTest, BuildThroughFramedChannelsReadsBack) {
    // A checksummed, compressed package carries the same archive.
    put("src/a.txt", repetitive_bytes(100000, 3));
    auto plain = build_package(definition("", "/src/a.txt\n"));
    auto framed = build_package(definition("do_checksum=y\ndo_compress=y\n", "/src/a.txt\n"));
    ASSERT_EQ(framed.status, 0) << framed.log;
    std::size_t nl = framed.bytes.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The checksum and compression settings are announced on the first line; the framed data
    // starts after that newline.
    EXPECT_NE(framed.bytes.substr(0, nl).find(" cksum=md5 compress=native"), std::string::npos);
    MemCtx reader(framed.bytes.substr(nl + 1));
    // Reading modes 0, 1, 1 match the framing written by do_checksum and do_compress.
    ASSERT_EQ(ioch_set_modes(reader->input.get(), 0, 1, 1), 0);
    // The buffer is twice the plain package's size, more than enough for its archive.
    std::string archive(plain.bytes.size() * 2, '\0');
    long got = ioch_read(reader->input.get(), archive.data(), archive.size());
    ASSERT_GT(got, 0);
    archive.resize(std::size_t(got));
    auto a = parse_package(archive);
    auto b = parse_package(plain.bytes.substr(plain.bytes.find('\n') + 1));
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(a.entries.size(), b.entries.size());
    // The framed package's file body must equal the plain package's body after decoding.
    EXPECT_EQ(a.entries[1].body, b.entries[1].body);
}

TEST(PackSets, BucketsByInodeNamesByBytes) {
    fp_name_table t;
    // hset_add returns 0 when it stores a new name and 1 when that name is already in the bucket.
    EXPECT_EQ(hset_add(&t, "a", 5), 0);
    EXPECT_EQ(hset_add(&t, "a", 5), 1);
    // 28 % 23 = 5, so this lands in the same bucket as inode 5 and finds "a".
    EXPECT_EQ(hset_add(&t, "a", 28), 1);  // 28 % 23: the same bucket
    EXPECT_EQ(hset_add(&t, "a", 6), 0);   // another bucket: not seen there
    // Names compare by bytes, so "A" is new. Bucket 5 then holds "a" and "A".
    EXPECT_EQ(hset_add(&t, "A", 5), 0);
    EXPECT_EQ(t.buckets[5].size(), 2u);
    // hmap_add returns null when it stores a new entry. The next call shows it returns the stored
    // name when a later call matches it.
    EXPECT_EQ(hmap_add(&t, "m", 1, 23 + 0x10000), nullptr);
    const std::string* hit = hmap_add(&t, "m", 9, 0);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(*hit, "m");
    hmap_free(&t);
    // hmap_free leaves every bucket empty.
    for (const auto& b : t.buckets) EXPECT_TRUE(b.empty());
}
