// Replacing and appending: the old file stays byte for byte until commit,
// and nothing is ever left under another name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <filesystem>
#include <set>

#include "platform/error.h"
#include "platform/file_replace.h"
#include "platform/folder_batch.h"
#include "platform/held_folders.h"
#include "platform/path.h"
#include "test_env.h"

namespace fs = std::filesystem;
using kvetest::TempDrive;

namespace {

mode_t mode_of(const std::string& native) {
    struct stat st {};
    lstat(native.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(FileUpdate, ReplaceKeepsTheOldFileUntilCommit) {
    TempDrive c('C');
    kvetest::write_file(c.native("d/f.txt"), "old content");
    chmod(c.native("d/f.txt").c_str(), 0640);

    auto u = plat::FileUpdate::replace("C:\\D\\F.TXT");
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(u->target_existed());
    ASSERT_EQ(u->write("new", 3), 0);
    EXPECT_EQ(kvetest::read_file(c.native("d/f.txt")), "old content");
    EXPECT_EQ(kvetest::names_in(c.native("d")), std::set<std::string>{"f.txt"});
    u->discard();
    EXPECT_EQ(kvetest::read_file(c.native("d/f.txt")), "old content");
    EXPECT_EQ(kvetest::names_in(c.native("d")), std::set<std::string>{"f.txt"});

    u = plat::FileUpdate::replace("C:\\d\\f.txt");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->write("new content", 11), 0);
    ASSERT_EQ(u->set_times(100, 200), 0);
    ASSERT_EQ(u->commit(), 0);
    EXPECT_EQ(kvetest::read_file(c.native("d/f.txt")), "new content");
    EXPECT_EQ(mode_of(c.native("d/f.txt")), 0640u);  // the old file's mode
    struct stat st {};
    stat(c.native("d/f.txt").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 200);
    EXPECT_EQ(kvetest::names_in(c.native("d")), std::set<std::string>{"f.txt"});
    EXPECT_EQ(u->commit(), -1);  // once only
}

TEST(FileUpdate, DroppedUpdateOfAMissingFileLeavesNoFile) {
    TempDrive c('C');
    fs::create_directories(c.native("d"));
    {
        auto u = plat::FileUpdate::replace("C:\\d\\new.bin");
        ASSERT_NE(u, nullptr);
        EXPECT_FALSE(u->target_existed());
        ASSERT_EQ(u->write("partial", 7), 0);
    }  // never committed
    EXPECT_TRUE(kvetest::names_in(c.native("d")).empty());
    auto u = plat::FileUpdate::replace("C:\\d\\new.bin");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->set_writable(false), 0);
    ASSERT_EQ(u->commit(), 0);
    EXPECT_EQ(kvetest::read_file(c.native("d/new.bin")), "");
    EXPECT_EQ(mode_of(c.native("d/new.bin")) & 0222, 0u);
    EXPECT_EQ(plat::FileUpdate::replace("C:\\nowhere\\x"), nullptr);
    EXPECT_EQ(plat::last_error(), plat::ERR_PATH_NOT_FOUND);
}

TEST(FileUpdate, OnlyRegularFilesAreTargets) {
    TempDrive c('C');
    fs::create_directories(c.native("dir"));
    ASSERT_EQ(mkfifo(c.native("fifo").c_str(), 0600), 0);
    kvetest::write_file(c.native("ro.txt"), "read-only");
    chmod(c.native("ro.txt").c_str(), 0444);
    kvetest::write_file(c.native("real.txt"), "real");
    ASSERT_EQ(symlink("real.txt", c.native("link").c_str()), 0);

    for (const char* p : {"C:\\dir", "C:\\fifo"}) {
        EXPECT_EQ(plat::FileUpdate::replace(p), nullptr) << p;
        EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
        EXPECT_EQ(plat::FileUpdate::append(p), nullptr) << p;
    }
    EXPECT_EQ(plat::FileUpdate::replace("C:\\ro.txt", plat::UPDATE_REFUSE_READONLY), nullptr);
    EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
    EXPECT_EQ(plat::file_replace("C:\\ro.txt", "x"), -1);
    EXPECT_EQ(kvetest::read_file(c.native("ro.txt")), "read-only");
    // As NT replaces a read-only file after making it writable.
    auto u = plat::FileUpdate::replace("C:\\ro.txt");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->set_writable(true), 0);
    ASSERT_EQ(u->commit(), 0);
    EXPECT_EQ(mode_of(c.native("ro.txt")) & 0200, 0200u);

    // A link inside the root: its target is replaced, the link stays.
    ASSERT_EQ(plat::file_replace("C:\\link", "through"), 0);
    EXPECT_EQ(kvetest::read_file(c.native("real.txt")), "through");
    EXPECT_TRUE(fs::is_symlink(c.native("link")));
    EXPECT_EQ(plat::FileUpdate::replace("C:\\link", plat::UPDATE_NOFOLLOW), nullptr);
}

TEST(FileUpdate, AppendIsCutBackWhenDropped) {
    TempDrive c('C');
    kvetest::write_file(c.native("log.txt"), "line 1\n");
    chmod(c.native("log.txt").c_str(), 0600);
    struct stat before {};
    stat(c.native("log.txt").c_str(), &before);

    auto u = plat::FileUpdate::append("C:\\log.txt");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->write("line 2\n", 7), 0);
    ASSERT_EQ(u->set_writable(false), 0);
    u->discard();
    struct stat after {};
    stat(c.native("log.txt").c_str(), &after);
    EXPECT_EQ(kvetest::read_file(c.native("log.txt")), "line 1\n");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    u = plat::FileUpdate::append("C:\\log.txt");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->write("line 2\n", 7), 0);
    ASSERT_EQ(u->commit(), 0);
    EXPECT_EQ(kvetest::read_file(c.native("log.txt")), "line 1\nline 2\n");

    // Appending to a file that is not there makes it only on commit.
    u = plat::FileUpdate::append("C:\\fresh.txt");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->write("x", 1), 0);
    u.reset();
    EXPECT_FALSE(fs::exists(c.native("fresh.txt")));
}

}  // namespace

namespace {

std::shared_ptr<plat::HeldFolder> hold(const std::string& native) {
    auto f = std::make_shared<plat::HeldFolder>();
    f->fd.reset(::open(native.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return f;
}

void make_in(const std::shared_ptr<plat::HeldFolder>& f, plat::FolderBatch& b, const char* name, const char* text,
             bool existed) {
    SCOPED_TRACE(name);
    b.next();
    auto u = plat::FileUpdate::replace_in(f, name, name, b);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->target_existed(), existed);
    ASSERT_EQ(u->write(text, std::strlen(text)), 0);
    ASSERT_EQ(u->commit(), 0);
}

}  // namespace

// In a batch a held folder's names are trusted after one check: the files
// this process makes answer at once under any spelling, and a name someone
// else made after the batch ended is found by the next one.
TEST(FolderBatch, NamesOfABatchAndOfOthersAreFoundUnderAnySpelling) {
    TempDrive c('C');
    fs::create_directories(c.native("d"));
    auto d = hold(c.native("d"));
    ASSERT_TRUE(d->fd);
    plat::FolderBatch b;
    make_in(d, b, "Readme.TXT", "1", false);
    make_in(d, b, "README.txt", "2", true);
    make_in(d, b, "other.bin", "o", false);
    EXPECT_EQ(kvetest::names_in(c.native("d")), (std::set<std::string>{"Readme.TXT", "other.bin"}));
    EXPECT_EQ(kvetest::read_file(c.native("d/Readme.TXT")), "2");

    b.end();
    kvetest::write_file(c.native("d/Theirs.txt"), "theirs");
    make_in(d, b, "THEIRS.TXT", "ours", true);
    EXPECT_EQ(kvetest::read_file(c.native("d/Theirs.txt")), "ours");
    // A path look-up outside the batch sees every name too.
    auto r = plat::resolve_path("C:\\d\\OTHER.BIN", plat::RESOLVE_CREATING);
    ASSERT_TRUE(r && r->exists);
    EXPECT_EQ(r->name, "other.bin");
    EXPECT_EQ(kvetest::names_in(c.native("d")), (std::set<std::string>{"Readme.TXT", "Theirs.txt", "other.bin"}));
}

// Names another program makes or removes in a held folder while a batch
// writes there are not taken for the batch's own: the next batch finds them
// as they are, under any spelling.
TEST(FolderBatch, NamesOthersChangeDuringABatchAreSeenByTheNext) {
    TempDrive c('C');
    fs::create_directories(c.native("d"));
    kvetest::write_file(c.native("d/gone.txt"), "gone");
    auto d = hold(c.native("d"));
    ASSERT_TRUE(d->fd);
    plat::FolderBatch b;
    make_in(d, b, "ours.txt", "1", false);
    kvetest::write_file(c.native("d/Theirs.txt"), "theirs");
    fs::remove(c.native("d/gone.txt"));
    make_in(d, b, "more.txt", "2", false);
    make_in(d, b, "OURS.TXT", "3", true);
    b.end();
    make_in(d, b, "THEIRS.TXT", "ours", true);
    make_in(d, b, "GONE.TXT", "back", false);
    EXPECT_EQ(kvetest::names_in(c.native("d")),
              (std::set<std::string>{"GONE.TXT", "Theirs.txt", "more.txt", "ours.txt"}));
    EXPECT_EQ(kvetest::read_file(c.native("d/Theirs.txt")), "ours");
    EXPECT_EQ(kvetest::read_file(c.native("d/ours.txt")), "3");
}

// A held folder must still be where its text leads: checked once per batch.
TEST(FolderBatch, AHeldFolderIsFoundInPlaceOnlyWhileItIsThere) {
    TempDrive c('C');
    const std::string outside = kvetest::make_temp_dir("outside");
    fs::create_directories(c.native("d"));
    auto d = hold(c.native("d"));
    plat::FolderBatch b;
    EXPECT_TRUE(plat::held_folder_at(*d, "C:\\D", b));
    // Once placed in a batch, the folder is not looked up again in it.
    fs::rename(c.native("d"), outside + "/d");
    EXPECT_TRUE(plat::held_folder_at(*d, "C:\\D", b));
    b.end();
    EXPECT_FALSE(plat::held_folder_at(*d, "C:\\D", b));
    // Another folder of the name is not the one held.
    fs::create_directories(c.native("d"));
    EXPECT_FALSE(plat::held_folder_at(*d, "C:\\d", b));
    fs::remove(c.native("d"));
    fs::rename(outside + "/d", c.native("d"));
    EXPECT_TRUE(plat::held_folder_at(*d, "C:\\d", b));
    EXPECT_FALSE(plat::held_folder_at(*hold(c.native("d")), "C:\\e", b));
    fs::remove_all(outside);
}

namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

// Held folders are bounded: at most kMaxHeld in a set and a quarter of the
// process's descriptor limit among all of them, the least recently used let
// go first (its caller opens it again by its path when it comes back).
TEST(HeldFolders, AtMostTheirBoundAreHeldTheLeastRecentlyUsedLetGoFirst) {
    TempDrive c('C');
    constexpr std::size_t kFolders = plat::HeldFolders::kMaxHeld + 10;
    for (std::size_t i = 0; i < kFolders; ++i) fs::create_directories(c.native("d" + std::to_string(i)));
    auto open_dir = [&](std::size_t i) {
        return plat::UniqueFd(::open(c.native("d" + std::to_string(i)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    };
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct Case {
        rlim_t limit;
        std::size_t held;
    };
    const rlim_t soft = old.rlim_cur == RLIM_INFINITY ? rlim_t(1) << 20 : old.rlim_cur;
    for (const Case& k : {Case{soft, std::min<std::size_t>(plat::HeldFolders::kMaxHeld, soft / 4)}, Case{256, 64}}) {
        SCOPED_TRACE(k.limit);
        const rlimit lower{k.limit, old.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
        const std::size_t before = open_descriptors();
        {
            plat::FolderBatch b;
            plat::HeldFolders held(b);
            for (std::size_t i = 0; i < kFolders; ++i) {
                ASSERT_NE(held.hold("d" + std::to_string(i), open_dir(i)), nullptr);
                // The first stays in use.
                ASSERT_NE(held.find("d0"), nullptr) << i;
            }
            EXPECT_EQ(held.size(), k.held);
            EXPECT_LE(open_descriptors(), before + k.held + 1);  // and the batch's watches
            EXPECT_EQ(held.find("d1"), nullptr);
            EXPECT_NE(held.find("d" + std::to_string(kFolders - 1)), nullptr);
            held.forget("d0");
            EXPECT_EQ(held.find("d0"), nullptr);
        }
        EXPECT_EQ(open_descriptors(), before);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    }
}

namespace {

// Folders d0 .. d<n-1> on the drive, and a way to open each as a set is given it.
struct FolderTree {
    explicit FolderTree(const TempDrive& c, std::size_t n) : drive(c) {
        for (std::size_t i = 0; i < n; ++i) fs::create_directories(c.native(name(i)));
    }
    static std::string name(std::size_t i) { return "d" + std::to_string(i); }
    plat::UniqueFd open(std::size_t i) const {
        return plat::UniqueFd(::open(drive.native(name(i)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    const TempDrive& drive;
};

// Sets alive at once, each in a FolderBatch of its own.
struct Sets {
    explicit Sets(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) add();
    }
    plat::HeldFolders& add() {
        batches.push_back(std::make_unique<plat::FolderBatch>());
        held.push_back(std::make_unique<plat::HeldFolders>(*batches.back()));
        return *held.back();
    }
    std::vector<std::unique_ptr<plat::FolderBatch>> batches;
    std::vector<std::unique_ptr<plat::HeldFolders>> held;
};

}  // namespace

// Many sets at once (hundreds of installs, here as many as a low limit
// shows) share one room that leaves each set's owner its fixed descriptors:
// every owner keeps kFixedPerOwner - 1 descriptors of its own open (the
// folder it was last given is the last), the sets take turns cycling through
// more folders than they may hold, and no descriptor ever fails to open.
TEST(HeldFolders, ManySetsLeaveEachOwnersFixedDescriptorsTheirRoom) {
    TempDrive c('C');
    constexpr std::size_t kSets = 28, kFolders = 40;
    const FolderTree tree(c, kFolders);
    const kvetest::DescriptorLimit lower(320);
    Sets sets(kSets);
    std::vector<plat::UniqueFd> owners_own;
    for (std::size_t i = 0; i < kSets * (plat::HeldFolders::kFixedPerOwner - 1); ++i) {
        owners_own.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(owners_own.back()) << i << ": " << std::strerror(errno);
    }
    for (int round = 0; round < 3; ++round)
        for (std::size_t f = 0; f < kFolders; ++f)
            for (auto& set : sets.held) {
                plat::UniqueFd fd = tree.open(f);
                ASSERT_TRUE(fd) << round << "/" << f << ": " << std::strerror(errno);
                ASSERT_NE(set->hold(FolderTree::name(f), std::move(fd)), nullptr);
                EXPECT_GE(set->size(), 1u);
            }
}

// A set made while others hold the whole room gets its share of it as they
// hold more: each gives back what it holds beyond its share.
TEST(HeldFolders, ASetMadeLateGetsItsShareAsTheOthersHoldMore) {
    TempDrive c('C');
    constexpr std::size_t kFolders = 200;
    const FolderTree tree(c, kFolders);
    const kvetest::DescriptorLimit lower(512);  // a room of 128
    Sets sets(1);
    plat::HeldFolders& first = *sets.held[0];
    for (std::size_t f = 0; f < kFolders; ++f) ASSERT_NE(first.hold(FolderTree::name(f), tree.open(f)), nullptr);
    EXPECT_EQ(first.size(), 128u);
    // Three more: a quarter each.
    for (int i = 0; i < 3; ++i) sets.add();
    for (std::size_t f = 0; f < kFolders; ++f)
        for (auto& set : sets.held) ASSERT_NE(set->hold(FolderTree::name(f), tree.open(f)), nullptr);
    for (auto& set : sets.held) EXPECT_EQ(set->size(), 32u);
    // Alone again, a set grows back to the whole room.
    sets.held.resize(1);
    for (std::size_t f = 0; f < kFolders; ++f) ASSERT_NE(first.hold(FolderTree::name(f), tree.open(f)), nullptr);
    EXPECT_EQ(first.size(), 128u);
}

// Descriptors nobody counts (idle connections, say) may take the limit up:
// a set given a folder whose descriptor shows the table nearly full keeps
// that folder alone, and holds more again once descriptors come back.
TEST(HeldFolders, NearTheLimitASetKeepsOnlyTheFolderItWasJustGiven) {
    TempDrive c('C');
    constexpr std::size_t kFolders = 40;
    const FolderTree tree(c, kFolders);
    const kvetest::DescriptorLimit lower(256);  // a room of 64
    Sets sets(1);
    plat::HeldFolders& set = *sets.held[0];
    for (std::size_t f = 0; f < 20; ++f) ASSERT_NE(set.hold(FolderTree::name(f), tree.open(f)), nullptr);
    EXPECT_EQ(set.size(), 20u);
    // Others fill the table up to a few descriptors below the limit.
    std::vector<plat::UniqueFd> others;
    for (plat::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); fd.get() < 250;
         fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC))) {
        ASSERT_TRUE(fd);
        others.push_back(std::move(fd));
    }
    ASSERT_NE(set.hold(FolderTree::name(20), tree.open(20)), nullptr);
    EXPECT_EQ(set.size(), 1u);
    EXPECT_NE(set.find(FolderTree::name(20)), nullptr);
    others.clear();
    for (std::size_t f = 21; f < kFolders; ++f) ASSERT_NE(set.hold(FolderTree::name(f), tree.open(f)), nullptr);
    EXPECT_EQ(set.size(), kFolders - 20);
}
