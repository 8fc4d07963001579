// Installs over existing files: every file ends as the package says, the
// replaced ones reach the disk with one sync per batch instead of one each,
// a failed sync or rename leaves its files old and is reported, and nothing
// that looks at a file (a later entry's checks, a backup, a script) sees it
// before it is in place.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "package/context/hooks.h"
#include "package_builder.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/path.h"
#include "platform/replace_batch.h"
#include "unpack_fixture.h"

using namespace pkgtest;

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Counts the file syncs of an install (each file's own, and one for a batch).
struct SyncCount {
    int file = 0, batch = 0;
    std::function<uint32_t(plat::FaultPoint, std::string_view)> fail;
    FaultHook hook{[this](plat::FaultPoint p, std::string_view path) -> uint32_t {
        if (p == plat::FaultPoint::sync) ++file;
        if (p == plat::FaultPoint::sync_batch) ++batch;
        return fail ? fail(p, path) : 0;
    }};
};

class Reinstall : public ::testing::Test {
protected:
    InstallDrive drive_;
    std::string get(const std::string& rel) { return kvetest::read_file(drive_.native(rel)); }
    bool has(const std::string& rel) { return fs::exists(fs::symlink_status(drive_.native(rel))); }
};

// Files of a package in kFolders folders and at the top: version v of each.
constexpr int kFolders = 4, kPerFolder = 25, kTop = 3;
std::vector<std::string> file_names() {
    std::vector<std::string> out;
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kPerFolder; ++f) out.push_back("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt");
    for (int t = 0; t < kTop; ++t) out.push_back("top" + std::to_string(t) + ".txt");
    return out;
}
std::string content(const std::string& name, int v) {
    return "version " + std::to_string(v) + " of " + name + std::string(std::size_t(v) * 100, 'x');
}
unsigned mode_of(std::size_t i, int v) { return v == 2 && i % 3 == 0 ? 0444 : 0644; }
int64_t mtime_of(std::size_t i, int v) { return 1100000000 + v * 1000000 + int64_t(i); }

std::string version(const std::string& keywords, int v) {
    OdcTree t(keywords);
    for (int d = 0; d < kFolders; ++d) t.dir("d" + std::to_string(d));
    const auto names = file_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        t.file(names[i], content(names[i], v), mode_of(i, v), mtime_of(i, v));
    return t.archive();
}

}  // namespace

// A package installed over its older version, with and without backups:
// every file new (content, read-only state, time), each backup old, and the
// syncs one for each batch of replaced files, not one for each file.
TEST_F(Reinstall, ManyFilesOverThemselvesLandWholeWithOneSyncPerBatch) {
    kvetest::DescriptorLimit lower(256);  // batches of 32
    const std::size_t batch = plat::ReplaceBatch::max_pending();
    ASSERT_EQ(batch, 32u);
    const auto names = file_names();
    for (const char* keywords : {"stop_on_error=y\n", "backup_fmt=%f.bak\n"}) {
        SCOPED_TRACE(keywords);
        const bool backups = std::string_view(keywords).find("backup") != std::string_view::npos;
        drive_.clear();
        {
            SyncCount syncs;
            UnpackRun fresh(version(keywords, 1), FPOP_INSTALL, 0);
            ASSERT_EQ(fresh.status, 0) << fresh.log();
            EXPECT_EQ(syncs.file + syncs.batch, 0);  // nothing to lose: nothing synced
        }
        SyncCount syncs;
        UnpackRun again(version(keywords, 2), FPOP_INSTALL, 0);
        ASSERT_EQ(again.status, 0) << again.log();
        EXPECT_EQ(syncs.batch, int((names.size() + batch - 1) / batch));
        EXPECT_EQ(syncs.file, 0);
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_EQ(get(names[i]), content(names[i], 2));
            struct stat st {};
            ASSERT_EQ(::stat(drive_.native(names[i]).c_str(), &st), 0);
            EXPECT_EQ((st.st_mode & S_IWUSR) != 0, (mode_of(i, 2) & 0200) != 0);
            EXPECT_EQ(st.st_mtime, mtime_of(i, 2));
            if (backups) {
                EXPECT_EQ(get(names[i] + ".bak"), content(names[i], 1));
            } else {
                EXPECT_FALSE(has(names[i] + ".bak"));
            }
        }
        // Nothing but the files (and their backups) in the folders.
        for (const auto& [rel, e] : snapshot(drive_.root()))
            EXPECT_TRUE(e.kind == "dir" || std::find(names.begin(), names.end(), rel) != names.end() ||
                        (ends_with(rel, ".bak") && backups))
                << rel;
    }
}

// A sync or a rename that fails in the middle of a batch: the files it
// concerns keep their old content, each is reported as its own commit's
// failure was, and every other file is new; under stop_on_error the install
// then ends as fatal.
TEST_F(Reinstall, AFailureInTheMiddleOfABatchLeavesItsFilesOldAndIsReported) {
    const auto names = file_names();
    const std::string bad = "d1/f7.txt";
    auto is_bad = [&](std::string_view path) { return ends_with(path, bad); };
    struct Case {
        const char* what;
        const char* keywords;
        std::function<uint32_t(plat::FaultPoint, std::string_view)> fail;
        bool all_old;  // every replaced file kept old, else only the bad one
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a rename refused", "stop_on_error=n\n",
         [&](plat::FaultPoint p, std::string_view path) -> uint32_t {
             return p == plat::FaultPoint::rename && is_bad(path) ? plat::ERR_ACCESS_DENIED : 0;
         },
         false, 2, "rename: d1/f7.txt: Permission denied"},
        {"the batch's sync and then one file's own fail", "stop_on_error=n\n",
         [&](plat::FaultPoint p, std::string_view path) -> uint32_t {
             if (p == plat::FaultPoint::sync_batch) return plat::ERR_IO_DEVICE;
             return p == plat::FaultPoint::sync && is_bad(path) ? plat::ERR_DISK_FULL : 0;
         },
         false, 2, "rename: d1/f7.txt: No space left on device"},
        {"every sync fails, stop on error", "stop_on_error=y\n",
         [](plat::FaultPoint p, std::string_view) -> uint32_t {
             return p == plat::FaultPoint::sync_batch || p == plat::FaultPoint::sync ? plat::ERR_DISK_FULL : 0;
         },
         true, 1, "rename: d1/f7.txt: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drive_.clear();
        UnpackRun fresh(version(c.keywords, 1), FPOP_INSTALL, 0);
        ASSERT_EQ(fresh.status, 0) << fresh.log();
        OdcTree after;
        after.file("after.txt", "a new file");
        SyncCount syncs;
        syncs.fail = c.fail;
        // A second archive after the one that fails.
        UnpackRun again(version(c.keywords, 2) + after.archive(), FPOP_INSTALL, 0);
        EXPECT_EQ(again.status, c.status) << again.log();
        EXPECT_NE(again.log().find(c.message), std::string::npos) << again.log();
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            const bool old = c.all_old || name == bad;
            EXPECT_EQ(get(name), content(name, old ? 1 : 2));
            // Each one kept is told.
            EXPECT_EQ(again.log().find("rename: " + name + ": ") != std::string::npos, old) << again.log();
        }
        EXPECT_EQ(has("after.txt"), c.status == 2) << again.log();
        for (const auto& [rel, e] : snapshot(drive_.root()))
            EXPECT_TRUE(e.kind == "dir" || std::find(names.begin(), names.end(), rel) != names.end() ||
                        rel == "after.txt")
                << rel;
    }
}

// What looks at a file written over earlier in the same install sees it in
// place: a later entry of the same name is checked against it and backs it
// up, and a fatal error later leaves it installed, as when each file went in
// place on its own.
TEST_F(Reinstall, LaterEntriesAndTheFatalPathSeeTheFilesWrittenBefore) {
    // In a folder kept open, and at the top (looked up by its path).
    for (const std::string a : {"d/a.txt", "a.txt"}) {
        SCOPED_TRACE(a);
        drive_.clear();
        kvetest::write_file(drive_.native(a), "on the disk");
        kvetest::write_file(drive_.native("b.txt"), "old b");
        std::string archive = odc_entry(KEYWORD_ENTRY, "stop_on_error=n\nbackup_fmt=%f.bak\n") +
                              odc_entry(a, "first") + odc_entry("b.txt", "new b") + odc_entry(a, "second") +
                              odc_entry("TRAILER!!!", "");
        UnpackRun run(archive, FPOP_INSTALL, 0);
        ASSERT_EQ(run.status, 0) << run.log();
        EXPECT_EQ(get(a), "second");
        EXPECT_EQ(get(a + ".bak"), "first");  // the second entry's backup: the first's file
        EXPECT_EQ(get("b.txt"), "new b");
    }
    // Without the checks too, a later entry of the name starts from the file
    // the earlier one wrote: made read-only there, writable again here, the
    // group's write bit stays off.
    drive_.clear();
    kvetest::write_file(drive_.native("d/m.txt"), "old");
    ::chmod(drive_.native("d/m.txt").c_str(), 0664);
    {
        UnpackRun run(odc_entry(KEYWORD_ENTRY, "stop_on_error=y\n") + odc_entry("d/m.txt", "ro", 0100444) +
                          odc_entry("d/m.txt", "rw", 0100644) + odc_entry("TRAILER!!!", ""),
                      FPOP_INSTALL, FP_OPF_NO_CHECKS);
        ASSERT_EQ(run.status, 0) << run.log();
        EXPECT_EQ(get("d/m.txt"), "rw");
        struct stat st {};
        ASSERT_EQ(::stat(drive_.native("d/m.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    // Replaced files, then a damaged block: fatal, and those before it new.
    kvetest::write_file(drive_.native("a.txt"), "on the disk");
    kvetest::write_file(drive_.native("b.txt"), "old b");
    kvetest::write_file(drive_.native("c.bin"), "old c");
    OdcTree t;
    t.file("a.txt", "third").file("b.txt", "newer b").file("c.bin", random_bytes(50000, 4));
    std::string bytes = framed(t.archive(), false, true);
    bytes[bytes.size() - 20000] ^= 0x20;  // inside c.bin's body
    UnpackRun damaged(bytes, FPOP_INSTALL, 0);
    EXPECT_EQ(damaged.status, 1) << damaged.log();
    EXPECT_EQ(get("a.txt"), "third");
    EXPECT_EQ(get("b.txt"), "newer b");
    EXPECT_EQ(get("c.bin"), "old c");
}

namespace {

// What each script run found: its event, its script file, and a file the
// package installs.
struct Seen {
    std::string event, script, file;
    bool operator==(const Seen&) const = default;
};
std::vector<Seen> g_seen;
std::string g_file;
int read_script(const char* program, const char*, const char* const* argv, int) {
    std::string path = program;
    if (path.size() >= 2 && path.front() == '"') path = path.substr(1, path.size() - 2);
    auto native = plat::native_target(path);
    g_seen.push_back({argv && argv[1] ? argv[1] : "?", native ? kvetest::read_file(*native) : "?",
                      kvetest::read_file(g_file)});
    return 0;
}

}  // namespace

// Scripts kept on the disk (install_progs) and replaced by a newer package
// run as the newer package ships them, and each sees every file written
// before it runs: the on_error script of an install that fails part way
// sees the files written before the failure.
TEST_F(Reinstall, ScriptsSeeEveryFileWrittenBeforeThem) {
    fp_agent_hooks hooks;
    hooks.mp_run_program = read_script;
    fp_set_agent_hooks(hooks);
    struct Restore {
        ~Restore() { fp_set_agent_hooks(fp_agent_hooks{}); }
    } restore;
    g_file = drive_.native("dst/a.txt");
    kvetest::PackageOptions options;
    options.flags = FP_OPF_RUN_SCRIPTS;
    options.fpname = "demo";
    auto package = [&](const std::string& v) {
        kvetest::write_file(drive_.native("scripts/pre.cmd"), "rem " + v + "\n");
        kvetest::write_file(drive_.native("src/a.txt"), "a " + v);
        kvetest::write_file(drive_.native("src/b.txt"), "b " + v);
        kvetest::PackageBuild p = kvetest::build_package(
            "#*QXK-v2.02\ninstall_progs=y\n"
            "nt_before_prog_path=/scripts/pre.cmd\nnt_before_prog_from_src=y\n"
            "nt_after_prog_path=/scripts/pre.cmd\nnt_after_prog_from_src=y\n"
            "nt_on_error_prog_path=/scripts/pre.cmd\nnt_on_error_prog_from_src=y\n"
            "%\n/src/a.txt d=/dst\n/src/b.txt d=/dst\n%\n%\n",
            options);
        EXPECT_EQ(p.status, 0) << p.log;
        return p.bytes;
    };
    const std::string one = package("1"), two = package("2");
    g_seen.clear();
    UnpackRun first(one, FPOP_INSTALL, 0);
    ASSERT_EQ(first.status, 0) << first.log();
    EXPECT_EQ(g_seen, (std::vector<Seen>{{"before", "rem 1\n", ""}, {"after", "rem 1\n", "a 1"}})) << first.log();

    // b.txt's write fails: a.txt is new when the on_error script runs.
    int writes = 0;
    FaultHook hook([&](plat::FaultPoint p, std::string_view path) -> uint32_t {
        const std::string dst = drive_.native("dst");
        return p == plat::FaultPoint::write && path.substr(0, dst.size()) == dst && ++writes == 2
                   ? plat::ERR_IO_DEVICE
                   : 0;
    });
    g_seen.clear();
    UnpackRun second(two, FPOP_INSTALL, 0);
    EXPECT_EQ(second.status, 1) << second.log();
    EXPECT_EQ(g_seen, (std::vector<Seen>{{"before", "rem 2\n", "a 1"}, {"on_error_install", "rem 2\n", "a 2"}}))
        << second.log();
    EXPECT_EQ(get("dst/a.txt"), "a 2");
    EXPECT_EQ(get("dst/b.txt"), "b 1");
}
