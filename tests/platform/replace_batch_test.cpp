// Replacing many files with one sync: until the flush every target shows its
// old content and nothing else is named in its folder; after it, each is
// new (content, mode, times) but for the ones whose sync or rename failed,
// which are old, never empty, and reported in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/file_replace.h"
#include "platform/folder_batch.h"
#include "platform/replace_batch.h"
#include "test_env.h"

namespace fs = std::filesystem;
using kvetest::TempDrive;

namespace {

// Counts the syncs the layer makes and fails those fail() names.
struct SyncWatch {
    int file_syncs = 0, batch_syncs = 0;
    std::function<uint32_t(plat::FaultPoint, std::string_view)> fail;
    SyncWatch() {
        plat::set_fault_hook([this](plat::FaultPoint p, std::string_view path) -> uint32_t {
            if (p == plat::FaultPoint::sync) ++file_syncs;
            if (p == plat::FaultPoint::sync_batch) ++batch_syncs;
            return fail ? fail(p, path) : 0;
        });
    }
    ~SyncWatch() { plat::set_fault_hook(nullptr); }
    int syncs() const { return file_syncs + batch_syncs; }
};

struct stat status_of(const std::string& native) {
    struct stat st {};
    ::stat(native.c_str(), &st);
    return st;
}

std::string name_of(int i) { return "f" + std::to_string(i) + ".txt"; }
std::string old_of(int i) { return "old " + std::to_string(i); }
std::string new_of(int i) { return "new content of " + std::to_string(i); }

// A folder d of n files, each with its old content, a mode of its own and
// an old time.
void make_old_files(const TempDrive& c, int n) {
    for (int i = 0; i < n; ++i) {
        const std::string p = c.native("d/" + name_of(i));
        kvetest::write_file(p, old_of(i));
        ::chmod(p.c_str(), i % 3 == 0 ? 0444 : 0640);
        const struct timespec ts[2] = {{1000, 0}, {1000, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    }
}

std::shared_ptr<plat::HeldFolder> hold(const std::string& native) {
    auto f = std::make_shared<plat::HeldFolder>();
    f->fd.reset(::open(native.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return f;
}

// The new content of file i, in the held folder for even i and by its path
// for odd ones, committed into the batch.
void replace_into(plat::ReplaceBatch& rb, plat::FolderBatch& fb, const std::shared_ptr<plat::HeldFolder>& d, int i) {
    SCOPED_TRACE(i);
    fb.next();
    auto u = i % 2 ? plat::FileUpdate::replace("C:\\D\\" + name_of(i))
                   : plat::FileUpdate::replace_in(d, name_of(i), "d/" + name_of(i), fb);
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(u->target_existed());
    ASSERT_EQ(u->write(new_of(i).data(), new_of(i).size()), 0);
    ASSERT_EQ(u->set_times(2000 + i, 3000 + i), 0);
    ASSERT_EQ(rb.commit(std::move(u), name_of(i)), 0);
}

}  // namespace

TEST(ReplaceBatch, ReplacedFilesGoInPlaceTogetherAfterOneSync) {
    TempDrive c('C');
    constexpr int kFiles = 40;
    make_old_files(c, kFiles);
    const std::set<std::string> names = kvetest::names_in(c.native("d"));
    auto d = hold(c.native("d"));
    SyncWatch watch;
    plat::FolderBatch fb;
    {
        plat::ReplaceBatch rb;
        for (int i = 0; i < kFiles; ++i) replace_into(rb, fb, d, i);
        EXPECT_EQ(rb.size(), std::size_t(kFiles));
        EXPECT_TRUE(rb.holds(status_of(c.native("d/" + name_of(7)))));

        // A new file has nothing to lose: it is in place at once, unsynced.
        auto fresh = plat::FileUpdate::replace("C:\\d\\fresh.txt");
        ASSERT_NE(fresh, nullptr);
        ASSERT_EQ(fresh->write("fresh", 5), 0);
        ASSERT_EQ(rb.commit(std::move(fresh), "fresh.txt"), 0);
        EXPECT_EQ(kvetest::read_file(c.native("d/fresh.txt")), "fresh");
        EXPECT_FALSE(rb.holds(status_of(c.native("d/fresh.txt"))));

        // Until the flush: the old files, under their names only, no sync.
        for (int i = 0; i < kFiles; ++i) EXPECT_EQ(kvetest::read_file(c.native("d/" + name_of(i))), old_of(i));
        std::set<std::string> with_fresh = names;
        with_fresh.insert("fresh.txt");
        EXPECT_EQ(kvetest::names_in(c.native("d")), with_fresh);
        EXPECT_EQ(watch.syncs(), 0);

        EXPECT_TRUE(rb.flush().empty());
        EXPECT_EQ(watch.batch_syncs, 1);
        EXPECT_EQ(watch.file_syncs, 0);
        EXPECT_TRUE(rb.empty());
        EXPECT_FALSE(rb.holds(status_of(c.native("d/" + name_of(7)))));
        EXPECT_EQ(kvetest::names_in(c.native("d")), with_fresh);
        for (int i = 0; i < kFiles; ++i) {
            SCOPED_TRACE(i);
            const struct stat st = status_of(c.native("d/" + name_of(i)));
            EXPECT_EQ(kvetest::read_file(c.native("d/" + name_of(i))), new_of(i));
            EXPECT_EQ(st.st_mode & 07777, i % 3 == 0 ? 0444u : 0640u);  // each file's own
            EXPECT_EQ(st.st_mtime, 3000 + i);
            EXPECT_EQ(st.st_atime, 2000 + i);
        }

        // One file alone costs a sync of its own, as its commit would.
        replace_into(rb, fb, d, 1);
        EXPECT_EQ(kvetest::read_file(c.native("d/" + name_of(1))), new_of(1));  // the same again
        EXPECT_TRUE(rb.flush().empty());
        EXPECT_EQ(watch.batch_syncs, 1);
        EXPECT_EQ(watch.file_syncs, 1);

        // One left pending goes in place when the batch ends.
        kvetest::write_file(c.native("d/last.txt"), "old last");
        auto last = plat::FileUpdate::replace("C:\\d\\last.txt");
        ASSERT_NE(last, nullptr);
        ASSERT_EQ(last->write("new last", 8), 0);
        ASSERT_EQ(rb.commit(std::move(last), "last.txt"), 0);
        EXPECT_EQ(kvetest::read_file(c.native("d/last.txt")), "old last");
    }
    EXPECT_EQ(kvetest::read_file(c.native("d/last.txt")), "new last");

    // A file that must be on the disk when its commit returns never waits.
    plat::ReplaceBatch rb;
    const int before = watch.syncs();
    auto durable = plat::FileUpdate::replace("C:\\d\\" + name_of(2), plat::UPDATE_DURABLE);
    ASSERT_NE(durable, nullptr);
    ASSERT_EQ(durable->write("durable", 7), 0);
    ASSERT_EQ(rb.commit(std::move(durable), name_of(2)), 0);
    EXPECT_TRUE(rb.empty());
    EXPECT_EQ(kvetest::read_file(c.native("d/" + name_of(2))), "durable");
    EXPECT_EQ(watch.syncs(), before + 2);  // its content, then its folder
}

TEST(ReplaceBatch, AFailedSyncOrRenameKeepsOnlyTheFilesItConcernsOld) {
    constexpr int kFiles = 12, kBad = 5;
    const std::string bad = name_of(kBad);
    auto ends_with_bad = [&](std::string_view path) {
        return path.size() >= bad.size() && path.substr(path.size() - bad.size()) == bad;
    };
    struct Case {
        const char* what;
        std::function<uint32_t(plat::FaultPoint, std::string_view)> fail;
        std::vector<int> failed;  // the files left old, in order
        uint32_t code;
        int file_syncs;  // each file's own syncs after the batch's
    };
    std::vector<int> every;
    for (int i = 0; i < kFiles; ++i) every.push_back(i);
    const std::vector<Case> cases = {
        {"a rename refused",
         [&](plat::FaultPoint p, std::string_view path) -> uint32_t {
             return p == plat::FaultPoint::rename && ends_with_bad(path) ? plat::ERR_ACCESS_DENIED : 0;
         },
         {kBad}, plat::ERR_ACCESS_DENIED, 0},
        {"the batch's sync fails, then one file's own",
         [&](plat::FaultPoint p, std::string_view path) -> uint32_t {
             if (p == plat::FaultPoint::sync_batch) return plat::ERR_IO_DEVICE;
             return p == plat::FaultPoint::sync && ends_with_bad(path) ? plat::ERR_DISK_FULL : 0;
         },
         {kBad}, plat::ERR_DISK_FULL, kFiles},
        {"the batch's sync fails, each file's own succeeds",
         [](plat::FaultPoint p, std::string_view) -> uint32_t {
             return p == plat::FaultPoint::sync_batch ? plat::ERR_IO_DEVICE : 0;
         },
         {}, 0, kFiles},
        {"every sync fails",
         [](plat::FaultPoint p, std::string_view) -> uint32_t {
             return p == plat::FaultPoint::sync_batch || p == plat::FaultPoint::sync ? plat::ERR_IO_DEVICE : 0;
         },
         every, plat::ERR_IO_DEVICE, kFiles},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TempDrive c('C');
        make_old_files(c, kFiles);
        const std::set<std::string> names = kvetest::names_in(c.native("d"));
        auto d = hold(c.native("d"));
        plat::FolderBatch fb;
        plat::ReplaceBatch rb;
        for (int i = 0; i < kFiles; ++i) replace_into(rb, fb, d, i);
        SyncWatch watch;
        watch.fail = k.fail;
        const auto failures = rb.flush();
        ASSERT_EQ(failures.size(), k.failed.size());
        for (std::size_t j = 0; j < failures.size(); ++j) {
            EXPECT_EQ(failures[j].label, name_of(k.failed[j]));
            EXPECT_EQ(failures[j].error, k.code);
        }
        EXPECT_EQ(watch.batch_syncs, 1);
        EXPECT_EQ(watch.file_syncs, k.file_syncs);
        for (int i = 0; i < kFiles; ++i) {
            const bool kept = std::find(k.failed.begin(), k.failed.end(), i) != k.failed.end();
            EXPECT_EQ(kvetest::read_file(c.native("d/" + name_of(i))), kept ? old_of(i) : new_of(i)) << i;
        }
        EXPECT_EQ(kvetest::names_in(c.native("d")), names);  // nothing left under another name
        EXPECT_TRUE(rb.empty());
    }
}

// Each pending file holds its descriptor (and, looked up by its path, its
// folder's): at most an eighth of the process's limit of them wait at once.
TEST(ReplaceBatch, PendingFilesAreBoundedByTheDescriptorLimit) {
    auto open_descriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    TempDrive c('C');
    make_old_files(c, 20);
    EXPECT_LE(plat::ReplaceBatch::max_pending(), 1024u);
    kvetest::DescriptorLimit lower(80);
    EXPECT_EQ(plat::ReplaceBatch::max_pending(), 10u);
    plat::FolderBatch fb;
    plat::ReplaceBatch rb;
    auto d = hold(c.native("d"));
    const std::size_t before = open_descriptors();
    int i = 0;
    while (!rb.full()) replace_into(rb, fb, d, i++);
    EXPECT_EQ(i, 10);
    // Each file, its folder when looked up by its path, and the folder
    // batch's watch.
    EXPECT_LE(open_descriptors(), before + 2 * 10 + 1);
    EXPECT_TRUE(rb.flush().empty());
    EXPECT_LE(open_descriptors(), before + 1);
    for (int j = 0; j < 20; ++j)
        EXPECT_EQ(kvetest::read_file(c.native("d/" + name_of(j))), j < 10 ? new_of(j) : old_of(j)) << j;

    // Batches side by side (hundreds of installs at once) share that room:
    // once it is taken, each that holds any is full, and a flush frees it.
    plat::ReplaceBatch a, b;
    for (i = 0; i < 6; ++i) replace_into(a, fb, d, i);
    EXPECT_FALSE(a.full());
    for (; i < 10; ++i) replace_into(b, fb, d, i);
    EXPECT_TRUE(a.full());
    EXPECT_TRUE(b.full());
    EXPECT_TRUE(a.flush().empty());
    EXPECT_FALSE(b.full());
    EXPECT_TRUE(b.flush().empty());
}

// Without a batch each commit syncs what it must itself, as it always did:
// a replaced file's content before its rename (and with UPDATE_DURABLE, any
// file's content and then its folder); a failed sync keeps the old file.
TEST(FileUpdate, ACommitAloneSyncsWhatItMustBeforeItReturns) {
    TempDrive c('C');
    make_old_files(c, 2);
    struct Case {
        const char* what;
        std::function<std::unique_ptr<plat::FileUpdate>()> begin;
        int syncs;
    };
    const std::vector<Case> cases = {
        {"a replacement", [] { return plat::FileUpdate::replace("C:\\d\\f0.txt"); }, 1},
        {"a new file", [] { return plat::FileUpdate::replace("C:\\d\\new.txt"); }, 0},
        {"an append", [] { return plat::FileUpdate::append("C:\\d\\f1.txt"); }, 0},
        {"a durable replacement", [] { return plat::FileUpdate::replace("C:\\d\\f0.txt", plat::UPDATE_DURABLE); }, 2},
        {"a durable new file", [] { return plat::FileUpdate::replace("C:\\d\\new2.txt", plat::UPDATE_DURABLE); }, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SyncWatch watch;
        auto u = k.begin();
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(u->write("x", 1), 0);
        ASSERT_EQ(u->commit(), 0);
        EXPECT_EQ(watch.file_syncs, k.syncs);
        EXPECT_EQ(watch.batch_syncs, 0);
    }
    const auto names = kvetest::names_in(c.native("d"));
    SyncWatch watch;
    watch.fail = [](plat::FaultPoint p, std::string_view) -> uint32_t {
        return p == plat::FaultPoint::sync ? plat::ERR_DISK_FULL : 0;
    };
    auto u = plat::FileUpdate::replace("C:\\d\\f0.txt");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->write("lost", 4), 0);
    EXPECT_EQ(u->commit(), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_DISK_FULL);
    EXPECT_EQ(kvetest::read_file(c.native("d/f0.txt")), "x");
    EXPECT_EQ(kvetest::names_in(c.native("d")), names);
    EXPECT_EQ(plat::file_replace("C:\\d\\f1.txt", "config"), -1);
    EXPECT_EQ(kvetest::read_file(c.native("d/f1.txt")), old_of(1) + "x");
}
