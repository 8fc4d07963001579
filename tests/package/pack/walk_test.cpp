// The source walk: order, pruning, since, links, loops, depth, destinations
// and the size, preview and file-list operations.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "package/pack/walk.h"
#include "package_builder.h"
#include "package_fixture.h"

using namespace pkgtest;
using kvetest::build_package;
using kvetest::PackageOptions;

namespace {

// The prune text goes after the last "%" separator. The section before it stays empty.
std::string definition(const std::string& keywords, const std::string& files, const std::string& prune = "") {
    return "#*QXK-v2.02\n" + keywords + "%\n" + files + "%\n%\n" + prune;
}

// Splits text on '\n'. A trailing newline adds no empty last element, but empty lines in between
// are kept: "a\n\nb" gives {"a", "", "b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        // When no newline is left, the substr above takes the rest of the text and the loop ends.
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// Flags default to FP_OPF_RUN_SCRIPTS, so callers only pass flags when testing other values.
PackageOptions op(int code, uint32_t flags = FP_OPF_RUN_SCRIPTS) {
    PackageOptions o;
    o.op = code;
    o.flags = flags;
    return o;
}

class WalkTest : public ::testing::Test {
protected:
    kvetest::TempDrive drive_{'C'};
    // Every file gets a one-byte body "x" unless the caller gives other content.
    std::string put(const std::string& rel, const std::string& data = "x") {
        kvetest::write_file(drive_.native(rel), data);
        return drive_.native(rel);
    }
    void mkdir(const std::string& rel) { std::filesystem::create_directories(drive_.native(rel)); }
    void symlink(const std::string& target, const std::string& rel) {
        ASSERT_EQ(::symlink(target.c_str(), drive_.native(rel).c_str()), 0);
    }
    void set_time(const std::string& rel, time_t t) {
        // lutimes sets both access and modification time on the path itself, so a link gets its
        // own times rather than its target's.
        struct timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::lutimes(drive_.native(rel).c_str(), tv), 0);
    }
    // The paths a file list prints.
    std::vector<std::string> listed(const std::string& def, int32_t since = 0, int* status = nullptr,
                                    std::string* log = nullptr) {
        PackageOptions o = op(FPOP_FILELIST);
        o.since = since;
        auto p = build_package(def, o);
        if (status) *status = p.status;
        else EXPECT_EQ(p.status, 0) << p.log;
        if (log) *log = p.log;
        return lines(p.bytes);
    }
};

}  // namespace

TEST(GlobMatch, Cases) {
    struct Case {
        const char* pattern;
        const char* text;
        int result;
    } cases[] = {
        {"*", "", 0},          {"?", "", 1},           {"[a-c]x", "bx", 0},   {"[^a-c]", "b", 1},
        {"[^a-c]", "d", 0},    {"[ab]cd", "acd", 0},   {"[a-", "x", -2},      {"[", "a", -2},
        {"[^", "a", -2},       {"[ab", "a", -2},       {"\\*", "*", 0},       {"\\*", "a", 1},
        {"a\\", "a\\", 0},     {"[\\]]", "]", 0},      {"[]x", "]x", 1},      {"**", "", 1},
        {"**", "x", 0},        {"a*", "a", 0},         {"a**", "a", 1},       {"*b*", "ab", 0},
        {"*.obj", "d/x.obj", 0}, {"*.obj", "x.objs", 1}, {"A", "a", 1},       {"a?c", "abc", 0},
        {"a?c", "ac", 1},      {"*x*y", "axbxcy", 0},  {"", "", 0},           {"", "a", 1},
    };
    // Results: 0 is a match, 1 no match, and -2 a malformed bracket. From the cases, "*" crosses
    // '/' and matches empty text, matching is case-sensitive, "[]x" does not treat ']' as a
    // literal, and "**" needs at least one character.
    for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.result) << c.pattern << " / " << c.text;
    // A null pattern or a null text gives -1.
    EXPECT_EQ(glob_match(nullptr, "a"), -1);
    EXPECT_EQ(glob_match("a", nullptr), -1);

    // Many stars against a long text that almost matches: no exponential
    // backtracking.
    std::string text(5000, 'a');
    auto start = std::chrono::steady_clock::now();
    // Twelve stars before a final "b" that never occurs in 5000 'a's must still return 1 in under
    // five seconds.
    EXPECT_EQ(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*b", text.c_str()), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(MapDestination, NamesModesOwnersAndTimes) {
    fp_ctx_ptr ctx(fp_new());
    entry_header file;
    file.mode = 0100644;
    file.uid = 10;
    file.gid = 20;
    file.mtime = 5000;
    entry_header dir = file;
    dir.mode = 040755;
    struct Case {
        const char* top;
        const char* dest;
        bool keep;
        const char* source;
        const char* name;
    } cases[] = {
        {"src", "/opt/app", false, "src", "/opt/app/src"},
        {"src", "/opt/app", false, "src/a/b", "/opt/app/src/a/b"},
        {"/data/src", "/opt", false, "/data/src/x", "/opt/src/x"},
        {"/data/src", "", false, "/data/src", "src"},
        {"/data/src", "", false, "/data/src/x/y", "src/x/y"},
        {"x", "", false, "x", "x"},
        {"src", "/opt", true, "src/a", "/opt/src/a"},
        {"/abs", "/opt", true, "/abs/x", "/opt/abs/x"},
        {"/abs", "", true, "/abs/x", "/abs/x"},
        {"src", "D:\\app", true, "src/a", "D:\\app/src/a"},  // a drive turns keep_paths off
    };
    for (const Case& c : cases) {
        frec rec;
        rec.src = c.top;
        rec.dest = c.dest;
        ctx->config.value[KW_keep_paths] = c.keep;
        entry_header out;
        std::string name;
        ASSERT_EQ(map_destination(ctx.get(), file, &rec, c.source, &out, &name), 0) << c.source;
        EXPECT_EQ(name, c.name) << c.top << " " << c.source;
    }
    ctx->config.value[KW_keep_paths] = 0;

    frec rec;
    rec.src = "/data/";
    entry_header out;
    std::string name;
    // The trailing slash leaves nothing to map, so the entry is refused with -1 and one log line.
    EXPECT_EQ(map_destination(ctx.get(), dir, &rec, "/data/", &out, &name), -1);
    EXPECT_EQ(ctx->log, "/data/: maps to empty string.  skipping.\n");

    rec.src = "a";
    rec.file_mode = 0600;
    rec.file_uid = 7;
    ctx->config.value[KW_default_dir_mode] = 0750;
    ctx->config.value[KW_unix_default_dir_gid] = 99;
    ctx->config.value[KW_default_mtime] = 1234;
    ASSERT_EQ(map_destination(ctx.get(), file, &rec, "a", &out, &name), 0);
    // file_mode replaces only the permission bits, giving 0100600. file_uid replaces the owner,
    // while the group stays as the file had it.
    EXPECT_EQ(out.mode, 0100600);
    EXPECT_EQ(out.uid, 7);
    EXPECT_EQ(out.gid, 20);
    // With no per-record time, default_mtime replaces the file's own 5000.
    EXPECT_EQ(out.mtime, 1234);
    ASSERT_EQ(map_destination(ctx.get(), dir, &rec, "a", &out, &name), 0);
    // Directories take default_dir_mode and the directory gid default, and keep their own uid,
    // because file_uid applies to files only.
    EXPECT_EQ(out.mode, 040750);  // the type bits always stay
    EXPECT_EQ(out.uid, 10);
    EXPECT_EQ(out.gid, 99);
    rec.mtime = 77;
    ASSERT_EQ(map_destination(ctx.get(), dir, &rec, "a", &out, &name), 0);
    // A per-record mtime overrides default_mtime.
    EXPECT_EQ(out.mtime, 77);
}

TEST_F(WalkTest, BytewiseOrderPruningAndSkippedLinks) {
    for (const char* f : {"w/B", "w/a", "w/_x", "w/CVS/f", "w/sub/x.obj", "w/sub/keep.c"}) put(f);
    symlink("sub", "w/lnk");
    symlink("a", "w/flnk");
    std::string log;
    auto paths = listed(definition("descend_dirs=y\nfollow_links=n\n", "/w\n", "CVS *.obj\n"), 0, nullptr, &log);
    // Names are in byte order: 'B' (0x42) < '_' (0x5F) < 'a' (0x61). The prune patterns drop the
    // CVS directory and x.obj.
    EXPECT_EQ(paths, (std::vector<std::string>{"/w", "/w/B", "/w/_x", "/w/a", "/w/sub", "/w/sub/keep.c"}));
    EXPECT_EQ(log,
              "skipping symbolic link: /w/flnk\n"
              "skipping symbolic link: /w/lnk\n");

    // Followed, the links are what they point at.
    paths = listed(definition("descend_dirs=y\nfollow_links=y\n", "/w\n", "CVS *.obj\n"));
    EXPECT_EQ(paths, (std::vector<std::string>{"/w", "/w/B", "/w/_x", "/w/a", "/w/flnk", "/w/lnk", "/w/lnk/keep.c",
                                               "/w/sub", "/w/sub/keep.c"}));

    // Per-record descent, and relative records below src_relpath.
    paths = listed(definition("src_relpath=/w\n", "sub o=descend\nB\nCVS o=nodescend\n"));
    EXPECT_EQ(paths, (std::vector<std::string>{"sub", "sub/keep.c", "sub/x.obj", "B", "CVS"}));
}

// Links planted in the tree that lead out of the drive are refused, however
// they are met: by the walk, by a pattern, or by a build reading bodies.
TEST_F(WalkTest, LinksAreFollowedOnlyInsideTheDrive) {
    const std::string outside = kvetest::make_temp_dir("outside-");
    kvetest::write_file(outside + "/secret.txt", "sentinel");
    put("w/a");
    symlink(outside + "/secret.txt", "w/file_out");
    symlink(outside, "w/dir_out");
    // The pattern record tries to reach files through the outside directory, besides the walk
    // meeting both links inside /w.
    const std::string def = definition("descend_dirs=y\nfollow_links=y\nstop_on_error=n\n", "/w\n/w/dir_out/*\n");
    int status = 0;
    std::string log;
    auto paths = listed(def, 0, &status, &log);
    EXPECT_EQ(status, 2);
    // Only the real file is listed. Both links fail with a stat error naming the link path, and
    // status 2 records it.
    EXPECT_EQ(paths, (std::vector<std::string>{"/w", "/w/a"}));
    // The log must not contain the outside file's name.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_NE(log.find("stat: /w/dir_out: "), std::string::npos) << log;
    EXPECT_NE(log.find("stat: /w/file_out: "), std::string::npos) << log;

    auto p = build_package(def, op(FPOP_FPBLOCK));
    EXPECT_EQ(p.status, 2);
    // A full build is refused in the same way, so the outside file's contents never reach the
    // package bytes.
    EXPECT_EQ(p.bytes.find("sentinel"), std::string::npos);
    EXPECT_EQ(p.bytes.find("secret"), std::string::npos);
}

TEST_F(WalkTest, LinksBackIntoTheTreeAreLoops) {
    put("w/sub/f");
    symlink("..", "w/sub/up");
    int status = 0;
    std::string log;
    auto paths = listed(definition("descend_dirs=y\nstop_on_error=n\n", "/w\n"), 0, &status, &log);
    EXPECT_EQ(status, 2);
    // "up" resolves to /w, which is already being walked. It is listed but not entered, and the
    // loop is logged as an error.
    EXPECT_EQ(paths, (std::vector<std::string>{"/w", "/w/sub", "/w/sub/f", "/w/sub/up"}));
    EXPECT_EQ(log, "/w/sub/up: directory loop: \n");
}

TEST_F(WalkTest, SinceIsStrict) {
    put("w/old");
    put("w/same");
    put("w/new");
    set_time("w/old", 1000);
    set_time("w/same", 2000);
    set_time("w/new", 2001);
    set_time("w", 100);
    // Files whose mtime equals since (2000) are left out; only the later one, 2001, is listed.
    auto paths = listed(definition("descend_dirs=y\n", "/w\n"), 2000);
    EXPECT_EQ(paths, (std::vector<std::string>{"/w/new"}));  // the directory is still entered
}

TEST_F(WalkTest, DepthAndLengthLimits) {
    std::string deep = "d0";
    for (int i = 1; i <= 50; ++i) deep += "/d" + std::to_string(i);
    put(deep + "/f");
    int status = 0;
    std::string log;
    auto paths = listed(definition("descend_dirs=y\nstop_on_error=n\n", "/" + deep.substr(0, 2) + "\n"), 0, &status,
                        &log);
    EXPECT_EQ(status, 2);
    // d0 to d50 are listed, but d50 is not entered, so its file never shows up.
    EXPECT_EQ(paths.size(), 51u);  // d0 to d50; d50 itself is not entered
    EXPECT_EQ(paths.back(), "/" + deep);
    EXPECT_EQ(log, "/" + deep + ": directories nested too deep: \n");

    std::string longdir = "l";
    for (int i = 0; i < 6; ++i) longdir += "/" + std::string(200, char('a' + i));
    put(longdir + "/f");
    paths = listed(definition("descend_dirs=y\nstop_on_error=n\n", "/l\n"), 0, &status, &log);
    EXPECT_EQ(status, 2);
    // "/l" plus five 201-character levels makes 1007 characters and is listed. The sixth level
    // would make 1208.
    EXPECT_EQ(paths.size(), 6u);  // /l and five levels; the sixth name makes the path too long
    EXPECT_NE(log.find(": path too long: "), std::string::npos);
}

TEST_F(WalkTest, SizeCountsWhatABuildShips) {
    put("w/a", "12345");
    put("w/b", "1234567");
    put("w/h", "hard");
    ASSERT_EQ(::link(drive_.native("w/h").c_str(), drive_.native("other").c_str()), 0);
    put("s/pre.cmd", "abc");
    std::string def =
        definition("nt_before_prog_path=/s/pre.cmd\nnt_before_prog_from_src=y\nnt_after_prog_path=/s/pre.cmd\n",
                   "/w o=descend\n/w/h\n/w/h\n/w/h d=/elsewhere\n");
    auto size = build_package(def, op(FPOP_SIZE));
    ASSERT_EQ(size.status, 0) << size.log;
    // 3 for the shipped script (the after script stays local), a and b, and
    // the linked file once per name it is shipped under (w/h, h, /elsewhere/h).
    EXPECT_EQ(size.total, 3 + 5 + 7 + 3 * 4);
    EXPECT_EQ(build_package(def, op(FPOP_SIZE_ALT)).total, size.total);
    // With flags 0, only the shipped script's 3 bytes count, as no source file is shipped.
    EXPECT_EQ(build_package(def, op(FPOP_SIZE, 0)).total, 3);

    auto a = kvetest::parse_package(build_package(def).bytes);
    int64_t shipped = 0;
    for (const auto& e : a.entries)
        if (e.name.find("/cntl") == std::string::npos) shipped += int64_t(e.body.size());
    // Summing the non-control bodies of a real build gives the size the size operation reported.
    EXPECT_EQ(shipped, size.total);
}

TEST_F(WalkTest, OneContextPerOperation) {
    put("w/h", "hard");
    ASSERT_EQ(::link(drive_.native("w/h").c_str(), drive_.native("other").c_str()), 0);
    std::string def = definition("", "/w/h\n");
    fp_ctx_ptr ctx(fp_new());
    for (int code : {FPOP_SIZE, FPOP_FPBLOCK}) {
        // Input and output are replaced before each operation, so only the build's bytes are
        // parsed afterwards.
        fp_set_input(ctx.get(), ioch_mem_init(def.data(), def.size()));
        fp_set_output(ctx.get(), ioch_mem_init(nullptr, 0));
        ASSERT_EQ(fp_run_op(ctx.get(), code, FP_OPF_RUN_SCRIPTS), 0) << ctx->log;
    }
    // The size pass left nothing behind that would make the build leave out
    // the body of a linked file, or read the definition's files twice.
    auto a = kvetest::parse_package(bytes_of(ctx->out_stream.get()));
    ASSERT_EQ(a.entries.size(), 3u) << a.error;
    EXPECT_EQ(a.entries[1].body, "hard");
    // One record, so the size pass's records were not kept and then added to by the build.
    EXPECT_EQ(ctx->frecs.size(), 1u);
}

TEST_F(WalkTest, PreviewAndLongList) {
    put("w/a", "12345");
    std::string def = definition("default_dest=/opt\n", "/w/a m=640 u=5 t=0615120001\n");
    auto preview = build_package(def, op(FPOP_PREVIEW, FP_OPF_RUN_SCRIPTS | FP_OPF_PRINT_KEYWORDS));
    ASSERT_EQ(preview.status, 0) << preview.log;
    auto l = lines(preview.bytes);
    // The keyword list is printed first because of FP_OPF_PRINT_KEYWORDS; the entry line comes
    // last.
    ASSERT_EQ(l.size(), 273u);  // the keyword list (272 lines) and one entry
    EXPECT_EQ(l[0].substr(0, 12), "#*QXK-v2.02\t");
    // The entry line starts with the mapped mode in octal, 100640, then the link count and owner
    // 5.
    EXPECT_EQ(l.back().substr(0, 14), "100640  1   5/");
    // The name is default_dest plus the basename. t=0615120001 is shown as Jun 15 12:00:00 2001.
    EXPECT_EQ(l.back().substr(l.back().size() - 30), "  Jun 15 12:00:00 2001  /opt/a");

    int32_t t = 0;
    ASSERT_TRUE(keyw_parse_time("0615120001", &t));
    auto lng = build_package(def, op(FPOP_FILELIST_LONG));
    // The long list prints the source path with the record's options normalised: mode as four
    // octal digits, and time as the value keyw_parse_time returns.
    EXPECT_EQ(lines(lng.bytes), (std::vector<std::string>{"/w/a m=0640 u=5 t=" + std::to_string(t)}));
    EXPECT_EQ(lines(build_package(def, op(FPOP_FILELIST)).bytes), (std::vector<std::string>{"/w/a"}));
}
