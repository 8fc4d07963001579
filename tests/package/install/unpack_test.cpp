// The unpacker: entry headers, the archive loop, the scan between archives,
// and installs of archives made by GNU cpio and by the engine's own writer,
// compared with what `cpio -idm` makes of the same archive.
#include <cstdio>

#include "package_builder.h"
#include "unpack_fixture.h"

using namespace pkgtest;

namespace {

// An "070707" header with the given fields (octal texts as cpio writes them).
std::string odc_header(const std::string& name, const std::string& size_field = "00000000000",
                       const std::string& mode = "100644") {
    char fields[80];
    std::snprintf(fields, sizeof fields, "070707000001000002%s000000000000000001000000%s%06o%s", mode.c_str(),
                  "13215351000", unsigned(name.size() + 1), size_field.c_str());
    return std::string(fields) + name + '\0';
}

std::string newc_header(const std::string& name, uint32_t size, const char* hex_case = "%08lx") {
    std::string fmt = "070702";
    for (int i = 0; i < 13; ++i) fmt += hex_case;
    char buf[120];
    std::snprintf(buf, sizeof buf, fmt.c_str(), 7ul, 0x81a4ul, 0ul, 0ul, 1ul, 0x5f5e1000ul, (unsigned long)size, 0ul,
                  0ul, 0ul, 0ul, (unsigned long)(name.size() + 1), 0xABCDEFul);
    return std::string(buf) + name + '\0';
}

struct HeaderCase {
    std::string bytes;
    int result;
    std::string message;  // expected in the log when the read fails
};

}  // namespace

TEST(UnpackReadHeader, AcceptsBothFormatsStrictly) {
    const std::vector<HeaderCase> cases = {
        {odc_header("a.txt", "00000000005") + "hello", 0, ""},
        {newc_header("b.bin", 3) + "abc", 0, ""},
        {newc_header("b.bin", 3, "%08lX") + "abc", 0, ""},  // upper-case hex digits
        {odc_header("a.txt", "0000000000x"), -1, "header: damaged"},
        {odc_header("a.txt", "00000000005", "1006 4"), -1, "header: damaged"},
        {"070702" + std::string(104, 'g'), -1, "header: damaged"},
        {"070701" + std::string(104, '0'), -1, "header: out of phase (070701)"},
        {"0707", -1, "header: short read"},
        {odc_header("a.txt").substr(0, 40), -1, "header: short read"},
        {odc_header("a.txt").substr(0, 80), -1, "header: short read"},  // the name is cut
        // A NUL inside the counted name: the name would end early.
        {odc_header(std::string("C:/ok.txt\0../../x", 17), "00000000001") + "x", -1, "header: damaged"},
        {newc_header(std::string("ok.txt\0\0", 8), 1) + "x", -1, "header: damaged"},
        {odc_header(std::string("\0ok.txt", 7), "00000000001") + "x", -1, "header: damaged"},
    };
    for (const auto& c : cases) {
        MemCtx m(c.bytes);
        m->config.value[KW_stop_on_error] = 0;
        entry_header hdr;
        std::string name;
        EXPECT_EQ(unpack_read_header(m.get(), &hdr, &name), c.result) << c.message;
        if (c.result < 0) {
            EXPECT_NE(m->log.find(c.message), std::string::npos) << m->log;
            EXPECT_EQ(m->entry_index, 0);
        } else {
            EXPECT_EQ(m->entry_index, 1);
        }
    }
    // The fields land where they belong.
    MemCtx m(newc_header("dir/b.bin", 3) + "abc");
    entry_header hdr;
    std::string name;
    ASSERT_EQ(unpack_read_header(m.get(), &hdr, &name), 0);
    EXPECT_EQ(name, "dir/b.bin");
    EXPECT_EQ(hdr.mode, 0x81a4);
    EXPECT_EQ(hdr.size, 3);
    EXPECT_EQ(hdr.check, 0xABCDEFu);
    EXPECT_EQ(uint32_t(hdr.mtime), 0x5f5e1000u);
    MemCtx o(odc_header("a.txt", "00000000005") + "hello");
    ASSERT_EQ(unpack_read_header(o.get(), &hdr, &name), 0);
    EXPECT_EQ(hdr.size, 5);
    EXPECT_EQ(hdr.mode, 0100644);
    EXPECT_EQ(uint32_t(hdr.mtime), 013215351000u);
}

TEST(UnpackReadHeader, RefusesANameLongerThanTheBuffer) {
    // A name size of 1025 is refused before any of the name is read: the
    // reader never takes more than its 1024-byte buffer.
    std::string h = odc_header(std::string(1024, 'n'));
    MemCtx m(h);
    m->config.value[KW_stop_on_error] = 0;
    entry_header hdr;
    std::string name;
    EXPECT_EQ(unpack_read_header(m.get(), &hdr, &name), -1);
    EXPECT_NE(m->log.find("header: damaged"), std::string::npos);
    MemCtx ok(odc_header(std::string(1023, 'n')));
    EXPECT_EQ(unpack_read_header(ok.get(), &hdr, &name), 0);
    EXPECT_EQ(name.size(), 1023u);
}

TEST(UnpackJoinPrefix, OneSeparatorAndABound) {
    std::string p = "a/b";
    EXPECT_EQ(unpack_join_prefix(p, "C:"), 0);
    EXPECT_EQ(p, "C:/a/b");
    p = "/a";
    EXPECT_EQ(unpack_join_prefix(p, "C:/nt"), 0);
    EXPECT_EQ(p, "C:/nt/a");
    p = std::string(1020, 'x');
    EXPECT_EQ(unpack_join_prefix(p, "ab"), 0);
    EXPECT_EQ(p.size(), 1023u);
    p = std::string(1021, 'x');
    EXPECT_EQ(unpack_join_prefix(p, "ab"), -1);
    EXPECT_EQ(p, std::string(1021, 'x'));
}

TEST(UnpackSortNames, CaseInsensitiveAndStable) {
    std::vector<std::string> names = {"b", "A/x", "a", "B", "a/b", "C"};
    unpack_sort_names(names);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "a/b", "A/x", "b", "B", "C"}));
}

class UnpackInstall : public ::testing::Test {
protected:
    InstallDrive drive_;
    OdcTree tree_;
    UnpackInstall() {
        tree_.dir("app", 1200000000)
            .file("app/readme.txt", "read me\n", 0644, 1300000000)
            .dir("app/bin")
            .file("app/bin/tool.exe", random_bytes(70000, 7), 0755, 1400000000)
            .file("app/empty", "", 0444, 1500000000)
            .file("top.ini", "[s]\nk=v\n");
    }
};

TEST_F(UnpackInstall, CpioArchivesInstallAsCpioExtractsThemInEveryFraming) {
    const std::string archive = tree_.archive();
    const Tree expected = snapshot(cpio_extract(archive));
    ASSERT_EQ(expected.size(), 6u);
    struct Framing {
        const char* what;
        std::string bytes;
    };
    const std::vector<Framing> framings = {
        {"plain archive", archive},
        {"header, plain", framed(archive, false, false)},
        {"header, checksummed", framed(archive, false, true)},
        {"header, compressed", framed(archive, true, false)},
        {"header, compressed and checksummed", framed(archive, true, true)},
    };
    for (const auto& f : framings) {
        drive_.clear();
        UnpackRun run(f.bytes, FPOP_INSTALL, 0);
        EXPECT_EQ(run.status, 0) << f.what << "\n" << run.log();
        EXPECT_EQ(snapshot(drive_.root()), expected) << f.what;
        // The keyword entry, six entries and no more.
        EXPECT_EQ(run->entry_index, 7) << f.what;
    }
    // From a file channel too.
    drive_.clear();
    fs::create_directories(drive_.root() + "/pkg");
    kvetest::write_file(drive_.native("pkg/p.fp"), framed(archive, true, true));
    fp_ctx_ptr ctx(fp_new());
    fp_set_input(ctx.get(), ioch_mdata_init("F-C:\\pkg\\p.fp"));
    ASSERT_TRUE(ctx->input);
    EXPECT_EQ(fp_install(ctx.get(), 0), 0) << ctx->log;
    Tree got = snapshot(drive_.root(), false, {"QvarnoCntlDir", "pkg"});
    EXPECT_EQ(got, expected);
}

TEST_F(UnpackInstall, WriterPackagesInstallTheirSourceTree) {
    // The engine's own writer packs a folder; installed elsewhere (the
    // writer's dest option), it is the same tree.
    kvetest::write_file(drive_.native("src/a.txt"), "alpha");
    kvetest::write_file(drive_.native("src/sub/b.bin"), random_bytes(40000, 3));
    kvetest::PackageBuild p =
        kvetest::build_package("#*QXK-v2.02\ndescend_dirs=y\nfile_cksums=y\n%\n/src d=/dst\n%\n%\n");
    ASSERT_EQ(p.status, 0) << p.log;
    UnpackRun run(p.bytes, FPOP_INSTALL, 0);
    ASSERT_EQ(run.status, 0) << run.log();
    EXPECT_EQ(kvetest::read_file(drive_.native("dst/src/a.txt")), "alpha");
    EXPECT_EQ(kvetest::read_file(drive_.native("dst/src/sub/b.bin")), random_bytes(40000, 3));
}

TEST_F(UnpackInstall, ArchivesOneAfterAnotherAreAllRead) {
    OdcTree one;
    one.dir("app").file("app/readme.txt", "read me\n");
    const std::string first = one.archive();
    OdcTree second("stop_on_error=y\n");
    second.file("second.txt", "two");
    const std::string two = second.archive();
    // The second archive's magic straddles the first block boundary of the
    // stream: the scan must give its first bytes back across blocks.
    ASSERT_LT(first.size(), 16382u);
    std::string stream = first + std::string(16382 - first.size(), '\0') + two;
    UnpackRun run(stream, FPOP_INSTALL, 0);
    EXPECT_EQ(run.status, 0) << run.log();
    EXPECT_EQ(run->archive_index, 1);
    EXPECT_TRUE(fs::exists(drive_.native("app/readme.txt")));
    EXPECT_EQ(kvetest::read_file(drive_.native("second.txt")), "two");
    EXPECT_EQ(run->entry_index, 3 + 2);
}

TEST_F(UnpackInstall, HeadersOnlyPackagesAreRefusedForInstall) {
    OdcTree t("modifiers=16777216\n");
    t.file("x.txt", "x");
    UnpackRun run(t.archive(), FPOP_INSTALL, 7);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.log().find("install of HDRS fps"), std::string::npos) << run.log();
    EXPECT_FALSE(fs::exists(drive_.native("x.txt")));
}

TEST_F(UnpackInstall, ADamagedEntryEndsTheArchiveAndTheRestIsScannedFor) {
    std::string archive = tree_.archive();
    // Damage the mode field of "app/bin" (its header follows readme's body).
    std::size_t at = archive.find("app/bin");
    ASSERT_NE(at, std::string::npos);
    std::size_t header = archive.rfind("070707", at);
    archive[header + 18] = '9';
    UnpackRun run(archive, FPOP_INSTALL, 0, "stop_on_error=n\n");
    EXPECT_NE(run.log().find("header: damaged"), std::string::npos);
    EXPECT_TRUE(fs::exists(drive_.native("app/readme.txt")));
    // The scan finds the next header, which begins no control directory:
    // nothing after the damage is installed, and that is fatal.
    EXPECT_NE(run.log().find("no control files found."), std::string::npos);
    EXPECT_EQ(run.status, 1) << run.log();
    EXPECT_FALSE(fs::exists(drive_.native("app/bin/tool.exe")));
}

TEST_F(UnpackInstall, RefusedNamesAreErrorsAndTheirBodiesAreSkipped) {
    OdcTree t("stop_on_error=n\n");
    t.file("ok1.txt", "1");
    t.names.push_back("../escape.txt");  // cpio stores the name as given
    const std::string outside = t.src + "/../escape.txt";
    kvetest::write_file(outside, "bad");
    t.file("ok2.txt", "2");
    const std::string archive = t.archive();
    fs::remove(outside);
    UnpackRun run(archive, FPOP_INSTALL, 0);
    EXPECT_EQ(run.status, 2) << run.log();
    EXPECT_NE(run.log().find("../escape.txt: illegal filename"), std::string::npos) << run.log();
    EXPECT_EQ(kvetest::read_file(drive_.native("ok2.txt")), "2");
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(drive_.native("escape.txt")));
}
