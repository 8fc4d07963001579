// The list, bitmask, size and copy operations, and the scripts that only an
// install or uninstall runs.
#include "package/context/hooks.h"
#include "package_builder.h"
#include "unpack_fixture.h"

using namespace pkgtest;

namespace {

// Records every script the engine asks the agent to run.
std::vector<std::string> g_runs;
// The value every recorded script returns to the engine; ScriptRecorder sets it, so one test can
// make every script fail at once.
int g_result = 0;
// Runs in place of the agent's program runner and records only argv[1], which the tests below
// expect to be "before" or "after"; a null argv or a missing second argument is recorded as "?".
int record_run(const char*, const char*, const char* const* argv, int) {
    g_runs.push_back(argv && argv[1] ? argv[1] : "?");
    return g_result;
}
// While one exists, each script the engine asks for is recorded, not run. Construct it before the
// runs it should see, since it clears g_runs; its destructor puts back default-constructed hooks.
struct ScriptRecorder {
    ScriptRecorder(int result = 0) {
        g_runs.clear();
        g_result = result;
        fp_agent_hooks hooks;
        hooks.mp_run_program = record_run;
        fp_set_agent_hooks(hooks);
    }
    ~ScriptRecorder() { fp_set_agent_hooks(fp_agent_hooks{}); }
};

// Turns the selection bitmask into ascending entry numbers: bit i%32 of word i/32 marks entry i,
// so bit 3 of word 0 is entry 3 and bit 0 of word 1 is entry 32. With a count of zero the loop
// never reads words and the result is empty.
std::vector<int> set_bits(const fp_ctx* ctx) {
    const uint32_t* words = nullptr;
    int count = 0;
    fp_get_bits(ctx, &words, &count);
    std::vector<int> out;
    for (int i = 0; i < count * 32; ++i)
        if (words[i / 32] >> (i % 32) & 1) out.push_back(i);
    return out;
}

// Counts newline characters, so a last line without one is not counted.
int lines(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

// Each test gets a fresh InstallDrive; paths on it are named through drive_.native and compared
// through snapshots of drive_.root().
class Ops : public ::testing::Test {
protected:
    InstallDrive drive_;
};

}  // namespace

TEST_F(Ops, ListWritesALinePerSelectedEntry) {
    OdcTree t;
    t.file("a.txt", "aa").file("b.txt", "bbbb").file("c.txt", "c");
    const std::string archive = t.archive();
    UnpackRun all(archive, FPOP_LIST, 0);
    ASSERT_EQ(all.status, 0) << all.log();
    const std::string out = all.out();
    EXPECT_EQ(lines(out), 3) << out;
    // The listing line of b.txt, the only entry with a 4-byte body: mode, link count, owner and
    // group, then the size.
    EXPECT_NE(out.find("100644  1   0/  0       4  "), std::string::npos) << out;
    EXPECT_NE(out.find("  b.txt\n"), std::string::npos) << out;

    // Entry numbers count the keyword entry: a.txt is 2, b.txt 3.
    fp_ctx_ptr ctx(fp_new());
    // A hand-built context rather than an UnpackRun, so the bits can be set before fp_list reads
    // them; output goes to an empty memory channel.
    fp_set_input(ctx.get(), ioch_mem_init(archive.data(), archive.size()));
    fp_set_output(ctx.get(), ioch_mem_init(nullptr, 0));
    // Bit 3 of a single word selects entry 3 alone; a count of 1 means one 32-bit word, covering
    // entries 0 to 31.
    const uint32_t only_b = 1u << 3;
    fp_set_bits(ctx.get(), &only_b, 1);
    ASSERT_EQ(fp_list(ctx.get(), 0), 0) << ctx->log;
    const std::string selected = bytes_of(ctx->out_stream.get());
    EXPECT_EQ(lines(selected), 1) << selected;
    EXPECT_NE(selected.find("  b.txt\n"), std::string::npos) << selected;

    // Control events with the keyword list in front.
    UnpackRun keywords(archive, FPOP_LIST, FP_OPF_CONTROL_EVENTS | FP_OPF_PRINT_KEYWORDS);
    const std::string k = keywords.out();
    // rfind from position 0 only matches at the start, so this checks that the output begins with
    // the keyword magic.
    EXPECT_EQ(k.rfind("#*QXK-", 0), 0u) << k;
    EXPECT_NE(k.find("\nstop_on_error=y\n"), std::string::npos);
    EXPECT_NE(k.find("  QvarnoCntlDir/-/cntl\n"), std::string::npos);
}

TEST_F(Ops, BitsMarkWhatAnInstallWouldDo) {
    kvetest::write_file(drive_.native("have/b.txt"), "exists");
    OdcTree t("no_overwrite=y\nstop_on_error=n\ncreate_dirs=n\n");
    t.dir("have").file("have/a.txt", "a").file("have/b.txt", "b").dir("missing").file("missing/c.txt", "c");
    const std::string archive = t.archive();
    const Tree before = snapshot(drive_.root(), true);
    UnpackRun run(archive, FPOP_LIST_BITS, 0);
    // The refusals are logged as errors, yet with stop_on_error=n the run finishes with status 2;
    // the same archive with stop_on_error=y below ends with status 1.
    EXPECT_EQ(run.status, 2) << run.log();
    // have is 2 (exists: refused by no_overwrite), a 3, b 4 (exists),
    // missing 5 (its parent is the root), c 6 (its parent is missing and may
    // not be made: the install would refuse it too).
    EXPECT_EQ(set_bits(run.ctx.get()), (std::vector<int>{3, 5}));
    EXPECT_NE(run.log().find("have/b.txt: skipped. no overwrite"), std::string::npos) << run.log();
    EXPECT_NE(run.log().find("create dir disallowed: missing"), std::string::npos) << run.log();
    // Computing the bits must leave the drive exactly as it was.
    EXPECT_EQ(snapshot(drive_.root(), true), before);

    UnpackRun stop(archive, FPOP_LIST_BITS, 0, "stop_on_error=y\n");
    EXPECT_EQ(stop.status, 1);

    // 1 word while the highest entry number is 31, 2 from 32 on.
    for (int files : {30, 31}) {
        OdcTree many;
        for (int i = 0; i < files; ++i) many.file("f" + std::to_string(i), "x");
        UnpackRun bits(many.archive(), FPOP_LIST_BITS, 0);
        const uint32_t* words = nullptr;
        int count = 0;
        fp_get_bits(bits.ctx.get(), &words, &count);
        EXPECT_EQ(count, files == 30 ? 1 : 2);
        // Every file here can be installed, so the last set bit is the highest entry, files + 1.
        EXPECT_EQ(set_bits(bits.ctx.get()).back(), files + 1);
    }
}

TEST_F(Ops, SizeAddsOrdinaryBodies) {
    // list_path names a folder that must not appear, showing that a size query writes no list
    // file.
    OdcTree t("stop_on_error=y\nlist_path=C:/never\n");
    t.file("a", std::string(1000, 'a')).dir("d").file("d/b", std::string(70000, 'b'));
    UnpackRun run(t.archive(), FPOP_ARCHIVE_SIZE, 0);
    EXPECT_EQ(run.status, 0) << run.log();
    // Only the two file bodies are counted, 1000 + 70000; the directory and the keyword entry add
    // nothing to the total.
    EXPECT_EQ(fp_get_total(run.ctx.get()), 71000);
    EXPECT_FALSE(fs::exists(drive_.native("never")));
}

TEST_F(Ops, SelectionQueriesNeverActAndNeverRunScripts) {
    // A package that would back up, sweep, make directories, keep a list
    // file, install its scripts permanently and run them.
    kvetest::write_file(drive_.native("scripts/pre.cmd"), "rem before\n");
    kvetest::write_file(drive_.native("scripts/post.cmd"), "rem after\n");
    kvetest::write_file(drive_.native("src/new/a.txt"), "a");
    kvetest::write_file(drive_.native("src/old.txt"), "new old");
    kvetest::PackageOptions options;
    options.flags = FP_OPF_RUN_SCRIPTS | FP_OPF_COMMIT;
    options.fpname = "demo";
    kvetest::PackageBuild p = kvetest::build_package(
        "#*QXK-v2.02\ndescend_dirs=y\nbackup_fmt=%f.%n\nrm_extraneous=y\nlist_path=C:/lists\ninstall_progs=y\n"
        "nt_before_prog_path=/scripts/pre.cmd\nnt_before_prog_from_src=y\n"
        "nt_after_prog_path=/scripts/post.cmd\nnt_after_prog_from_src=y\n%\n/src d=/dst\n%\n%\n",
        options);
    ASSERT_EQ(p.status, 0) << p.log;
    // An install has something to back up here (old.txt, which backup_fmt %f.%n turns into
    // old.txt.1) and something to sweep (stranger.txt, which the package does not hold).
    kvetest::write_file(drive_.native("dst/src/old.txt"), "old");
    kvetest::write_file(drive_.native("dst/src/stranger.txt"), "swept by an install");
    // Recording starts before the queries, so any script that one of them ran would show up in
    // g_runs.
    ScriptRecorder scripts;
    const Tree before = snapshot(drive_.root(), true, {});
    for (int code : {FPOP_LIST, FPOP_LIST_BITS, FPOP_ARCHIVE_SIZE}) {
        UnpackRun run(p.bytes, code, 0);
        EXPECT_EQ(run.status, 0) << code << "\n" << run.log();
        EXPECT_EQ(snapshot(drive_.root(), true, {}), before) << code;
        EXPECT_TRUE(g_runs.empty()) << code;
    }
    // Nor do an install and an uninstall told to take no action.
    for (int code : {FPOP_INSTALL, FPOP_UNINSTALL}) {
        // FP_OPF_NO_ACTION wins over FP_OPF_RUN_SCRIPTS: neither operation runs a script or
        // changes the drive.
        UnpackRun nothing(p.bytes, code, FP_OPF_RUN_SCRIPTS | FP_OPF_NO_ACTION);
        EXPECT_EQ(nothing.status, 0) << nothing.log();
        EXPECT_EQ(snapshot(drive_.root(), true, {}), before);
        EXPECT_TRUE(g_runs.empty());
    }
    // The install itself does all of it.
    UnpackRun install(p.bytes, FPOP_INSTALL, 0);
    EXPECT_EQ(install.status, 0) << install.log();
    // The flags are 0 here, yet both scripts run, before first and after second; the recorder set
    // up above is still in place.
    EXPECT_EQ(g_runs, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(kvetest::read_file(drive_.native("dst/src/old.txt.1")), "old");
    EXPECT_FALSE(fs::exists(drive_.native("dst/src/stranger.txt")));
    EXPECT_TRUE(fs::exists(drive_.native("lists/demo.log")));
    EXPECT_EQ(kvetest::read_file(drive_.native("dst/src/new/a.txt")), "a");
}

// The folders an install kept open go back once its entries are made: the
// scripts after them (long, perhaps, beside other installs) run without them.
TEST_F(Ops, TheScriptsAfterTheEntriesRunWithoutTheFoldersKeptOpen) {
    kvetest::write_file(drive_.native("scripts/post.cmd"), "rem after\n");
    // Ten subfolders give the install folders it might hold open while it writes their entries.
    for (int i = 0; i < 10; ++i) kvetest::write_file(drive_.native("src/d" + std::to_string(i) + "/a.txt"), "a");
    kvetest::PackageOptions options;
    options.flags = FP_OPF_RUN_SCRIPTS | FP_OPF_COMMIT;
    kvetest::PackageBuild p = kvetest::build_package(
        "#*QXK-v2.02\ndescend_dirs=y\nnt_after_prog_path=/scripts/post.cmd\nnt_after_prog_from_src=y\n"
        "nt_commit_prog_path=/scripts/post.cmd\nnt_commit_prog_from_src=y\n%\n/src d=/dst\n%\n%\n",
        options);
    ASSERT_EQ(p.status, 0) << p.log;
    // Each script counts this process's descriptors on folders of the drive.
    static std::string root;
    static std::vector<int> open_there;
    root = drive_.root();
    open_there.clear();
    fp_agent_hooks hooks;
    hooks.mp_run_program = [](const char*, const char*, const char* const*, int) {
        int n = 0;
        // Each entry under /proc/self/fd is a symlink to what that descriptor has open; only
        // targets under the drive's dst folder are counted.
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(e.path(), ec);
            if (!ec && target.string().starts_with(root + "/dst")) ++n;
        }
        open_there.push_back(n);
        return 0;
    };
    fp_set_agent_hooks(hooks);
    UnpackRun install(p.bytes, FPOP_INSTALL, 0);
    // The hooks are reset right after the run, before any assertion can end the test early.
    fp_set_agent_hooks(fp_agent_hooks{});
    EXPECT_EQ(install.status, 0) << install.log();
    EXPECT_EQ(kvetest::read_file(drive_.native("dst/src/d9/a.txt")), "a");
    // Two runs, since the after and commit scripts both name post.cmd; neither may see a
    // descriptor open under dst.
    EXPECT_EQ(open_there, (std::vector<int>{0, 0}));
}

TEST_F(Ops, AFailingBeforeScriptSkipsTheArchive) {
    kvetest::write_file(drive_.native("scripts/pre.cmd"), "rem before\n");
    kvetest::write_file(drive_.native("src/a.txt"), "a");
    kvetest::PackageOptions options;
    options.flags = FP_OPF_RUN_SCRIPTS;
    kvetest::PackageBuild p = kvetest::build_package(
        "#*QXK-v2.02\nstop_on_error=n\nnt_before_skip_non_zero=y\n"
        "nt_before_prog_path=/scripts/pre.cmd\nnt_before_prog_from_src=y\n%\n/src/a.txt d=/dst\n%\n%\n",
        options);
    ASSERT_EQ(p.status, 0) << p.log;
    // Every script returns 1, so the before script fails.
    ScriptRecorder scripts(1);
    UnpackRun run(p.bytes, FPOP_INSTALL, 0);
    // With nt_before_skip_non_zero=y the failure skips the archive: the run reports status 2 and
    // dst is never made.
    EXPECT_EQ(run.status, 2) << run.log();
    EXPECT_NE(run.log().find("before script failure"), std::string::npos);
    EXPECT_EQ(g_runs, (std::vector<std::string>{"before"}));
    EXPECT_FALSE(fs::exists(drive_.native("dst")));
}

TEST_F(Ops, CopiesMakeAnEquivalentPackage) {
    OdcTree one;
    one.dir("app").file("app/a.txt", "first", 0644, 1200000000);
    OdcTree two;
    two.file("b.bin", random_bytes(40000, 5));
    // Two archives back to back in one framed stream that is both compressed and checksummed.
    const std::string stream = framed(one.archive() + two.archive(), true, true, "pair");
    UnpackRun copy(stream, FPOP_COPY, 0);
    ASSERT_EQ(copy.status, 0) << copy.log();
    const std::string copied = copy.out();
    // One block header, two archives; the copy installs as the original.
    EXPECT_EQ(copied.find("QXKB-"), copied.rfind("QXKB-"));
    UnpackRun original(stream, FPOP_INSTALL, 0);
    ASSERT_EQ(original.status, 0) << original.log();
    const Tree expected = snapshot(drive_.root());
    // The drive is emptied so the install from the copy starts from nothing, as the original did.
    drive_.clear();
    UnpackRun again(copied, FPOP_INSTALL, 0);
    ASSERT_EQ(again.status, 0) << again.log();
    // As with the original stream, both archives are read; the second has archive index 1.
    EXPECT_EQ(again->archive_index, 1);
    EXPECT_EQ(snapshot(drive_.root()), expected);

    // A body cut short in the input is an error of the copy.
    const std::string plain = two.archive();
    // The input stops 1000 bytes after the start of b.bin's name, well inside its 40000-byte body;
    // with stop_on_error=n the shortfall is reported and the status is 2.
    UnpackRun cut(plain.substr(0, plain.find("b.bin") + 1000), FPOP_COPY, 0, "stop_on_error=n\n");
    EXPECT_EQ(cut.status, 2) << cut.log();
    EXPECT_NE(cut.log().find("b.bin: short body"), std::string::npos) << cut.log();
}

TEST_F(Ops, HeaderCopiesKeepTheScriptsAndDropTheBodies) {
    kvetest::write_file(drive_.native("scripts/pre.cmd"), "rem before\n");
    kvetest::write_file(drive_.native("scripts/post.cmd"), "rem after\n");
    kvetest::write_file(drive_.native("src/a.txt"), "aaaa");
    kvetest::PackageBuild p = kvetest::build_package(
        "#*QXK-v2.02\nnt_before_prog_path=/scripts/pre.cmd\nnt_before_prog_from_src=y\n"
        "nt_after_prog_path=/scripts/post.cmd\nnt_after_prog_from_src=y\n%\n/src/a.txt\n%\n%\n");
    ASSERT_EQ(p.status, 0) << p.log;
    UnpackRun copy(p.bytes, FPOP_COPY_HDRS, 0);
    ASSERT_EQ(copy.status, 0) << copy.log();
    kvetest::ParsedArchive a = kvetest::parse_package(copy.out(), true);
    ASSERT_TRUE(a.error.empty()) << a.error;
    // Five entries: the keyword entry, the two scripts, a.txt and the trailer.
    ASSERT_EQ(a.entries.size(), 5u);
    EXPECT_EQ(a.entries[0].name, "QvarnoCntlDir/-/cntl");
    // The copy's keyword entry carries the same modifiers value as the headers-only package that
    // install refuses in the unpack tests.
    EXPECT_NE(a.entries[0].body.find("modifiers=16777216"), std::string::npos) << a.entries[0].body;
    EXPECT_EQ(a.entries[1].body, "rem before\n");
    EXPECT_EQ(a.entries[2].body, "rem after\n");
    EXPECT_EQ(a.entries[3].name, "a.txt");
    // The header still records a size of 4 while the body is empty, so install and a full copy
    // refuse this package with status 1, and a listing, which reads only headers, succeeds.
    EXPECT_EQ(a.entries[3].size, 4u);
    EXPECT_EQ(a.entries[3].body, "");
    EXPECT_EQ(a.entries[4].name, "TRAILER!!!");
    // Such a package is refused for install and for a copy with bodies.
    EXPECT_EQ(UnpackRun(copy.out(), FPOP_INSTALL, 0).status, 1);
    EXPECT_EQ(UnpackRun(copy.out(), FPOP_COPY, 0).status, 1);
    EXPECT_EQ(UnpackRun(copy.out(), FPOP_LIST, 0).status, 0);
}
