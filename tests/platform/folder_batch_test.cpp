// Batches of entries in held folders as extractions and installs make them
// side by side: every batch of the process shares one inotify instance and
// leaves no watch behind, one batch's changes are never taken for another's
// (nor another's for its own), and a name another program makes in a folder
// the moment it appears is never hidden.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/file_replace.h"
#include "platform/folder_batch.h"
#include "platform/held_folders.h"
#include "platform/path.h"
#include "platform/unique_fd.h"
#include "test_env.h"

namespace fs = std::filesystem;
using kvetest::TempDrive;

namespace {

plat::UniqueFd open_folder(const std::string& native) {
    return plat::UniqueFd(::open(native.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Makes name in the held folder with text as its content; whether the name
// existed under some spelling.
bool make_in(const std::shared_ptr<plat::HeldFolder>& f, plat::FolderBatch& b, const std::string& name,
             const std::string& text, bool* existed = nullptr) {
    b.next();
    auto u = plat::FileUpdate::replace_in(f, name, name, b);
    if (!u) return false;
    if (existed) *existed = u->target_existed();
    return u->write(text.data(), text.size()) == 0 && u->commit() == 0;
}

// The process's inotify instances, and the watches they hold.
struct Instances {
    std::size_t count = 0;
    std::size_t watches = 0;
};
Instances inotify_instances() {
    Instances out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
        ++out.count;
        std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("inotify wd:")) ++out.watches;
    }
    return out;
}

// Counts the reads of folders' names by this process. Each read opens the
// folder and reads it with a getdents call or more, each of which reports an
// access to the folder itself: the accesses between two opens are one read.
// Each folder has an instance of its own, so that another folder's events,
// read by another thread at the same moment, never split one read in two.
class ReadCounter {
public:
    // The folder's number for reads(), or -1.
    int watch(const std::string& native) {
        plat::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!fd || ::inotify_add_watch(fd.get(), native.c_str(), IN_ACCESS | IN_OPEN | IN_ONLYDIR) < 0) return -1;
        watched_.push_back(std::move(fd));
        return int(watched_.size()) - 1;
    }
    // Reads of each watched folder since the last call.
    std::map<int, int> reads() {
        std::map<int, int> out;
        alignas(inotify_event) char buf[65536];
        for (std::size_t i = 0; i < watched_.size(); ++i) {
            bool reading = false;
            for (ssize_t n; (n = ::read(watched_[i].get(), buf, sizeof buf)) > 0;)
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                    at += ssize_t(sizeof(inotify_event) + e->len);
                    if (e->len != 0) continue;  // a name inside the folder
                    if (e->mask & IN_OPEN) reading = false;
                    if ((e->mask & IN_ACCESS) && !reading) {
                        reading = true;
                        ++out[int(i)];
                    }
                }
        }
        return out;
    }

private:
    std::vector<plat::UniqueFd> watched_;
};

// Another program: watches a folder and, the moment a folder appears in
// it, makes "G.TXT" there. It spins between events, as a program with a
// processor of its own answers at once.
class Racer {
public:
    explicit Racer(const std::string& native) : dir_(open_folder(native)), changes_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        ok_ = dir_ && changes_ && ::inotify_add_watch(changes_.get(), native.c_str(), IN_CREATE | IN_ONLYDIR) >= 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~Racer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    // Waits (bounded) until it has made n names.
    bool wait_made(int n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (made_.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return made_.load() >= n;
    }

private:
    void run() {
        alignas(inotify_event) char buf[65536];
        while (!stop_) {
            const ssize_t n = ::read(changes_.get(), buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                if (!(e->mask & IN_ISDIR) || e->len == 0) continue;
                const std::string twin = std::string(e->name) + "/G.TXT";
                const int fd = ::openat(dir_.get(), twin.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    ::close(fd);
                    ++made_;
                }
            }
        }
    }
    plat::UniqueFd dir_, changes_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> made_{0};
    std::thread thread_;
};

// Drive C: in a fresh folder in memory where the machine has one (thousands
// of folders made and removed there take a fraction of a second), else in
// the test's scratch folder.
class FastDrive {
public:
    FastDrive() {
        std::string templ = "/dev/shm/kvetest-race-XXXXXX";
        if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(templ.data())) {
            own_ = templ;
            root_ = templ;
        } else {
            root_ = kvetest::make_temp_dir("race");
        }
        env_ = std::make_unique<kvetest::ScopedEnv>("KVE_DRIVE_C", root_.c_str());
    }
    ~FastDrive() {
        env_.reset();
        std::error_code ec;
        if (!own_.empty()) fs::remove_all(own_, ec);
    }
    std::string native(const std::string& rel) const { return root_ + "/" + rel; }

private:
    std::string root_, own_;
    std::unique_ptr<kvetest::ScopedEnv> env_;
};

}  // namespace

// Folders made one after another, each given one file, while another
// program makes "G.TXT" in each the moment it appears (as installs and
// extractions make folders); a later batch writing "g.txt" in each finds
// that name and never makes a second one beside it. (Before a new folder's
// names were read at its first look-up, about one folder in 250 was caught
// here.)
TEST(FolderBatch, ANameMadeTheMomentAFolderAppearsIsNeverHidden) {
    FastDrive c;
    constexpr int kFolders = 1000;
    enum class How { make_dir, folder_below };
    int run = 0;
    for (How how : {How::make_dir, How::folder_below, How::make_dir, How::folder_below, How::make_dir, How::folder_below}) {
        const std::string race = "race" + std::to_string(run++);
        SCOPED_TRACE(race);
        fs::create_directories(c.native(race));
        Racer racer(c.native(race));
        ASSERT_TRUE(racer.ok());
        const plat::UniqueFd top = open_folder(c.native(race));
        auto folder = [&](int i, bool make) {
            const std::string name = "d" + std::to_string(i);
            if (how == How::folder_below) return plat::open_folder_below(top.get(), {name}, make).fd;
            if (make && plat::make_dir("C:\\" + race + "\\" + name) != 0) return plat::UniqueFd();
            return open_folder(c.native(race + "/" + name));
        };
        {
            plat::FolderBatch b;
            plat::HeldFolders held(b);
            for (int i = 0; i < kFolders; ++i) {
                auto f = held.hold(std::to_string(i), folder(i, true));
                ASSERT_TRUE(f && f->fd) << i;
                ASSERT_TRUE(make_in(f, b, "f.txt", "first")) << i;
            }
        }
        ASSERT_TRUE(racer.wait_made(kFolders));
        plat::FolderBatch b;
        plat::HeldFolders held(b);
        std::vector<int> doubled;
        for (int i = 0; i < kFolders; ++i) {
            auto f = held.hold(std::to_string(i), folder(i, false));
            ASSERT_TRUE(f && f->fd) << i;
            ASSERT_TRUE(make_in(f, b, "g.txt", "second")) << i;
            if (kvetest::names_in(c.native(race + "/d" + std::to_string(i))) != std::set<std::string>{"G.TXT", "f.txt"})
                doubled.push_back(i);
        }
        EXPECT_EQ(doubled, std::vector<int>{});
    }
}

// Batches in several threads at once share the process's one instance, and
// each leaves no watch behind when it ends; the instance stays for the next.
TEST(FolderBatch, BatchesOfEveryThreadShareOneInstanceAndLeaveNoWatch) {
    TempDrive c('C');
    constexpr int kThreads = 6, kFolders = 8;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kFolders; ++i) fs::create_directories(c.native("t" + std::to_string(t) + "/d" + std::to_string(i)));
    fs::create_directories(c.native("common"));
    // Batches that ran before in this process left their instance, but no watch.
    ASSERT_LE(inotify_instances().count, 1u);
    ASSERT_EQ(inotify_instances().watches, 0u);
    std::barrier all_watching(kThreads + 1), counted(kThreads + 1);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            {
                plat::FolderBatch b;
                plat::HeldFolders held(b);
                auto in = [&](const std::string& rel) { return held.hold(rel, open_folder(c.native(rel))); };
                // Each watches folders of its own and one they all watch.
                for (int i = 0; i < kFolders; ++i)
                    if (!make_in(in("t" + std::to_string(t) + "/d" + std::to_string(i)), b, "f.txt", "x")) ++failed;
                if (!make_in(in("common"), b, "f" + std::to_string(t), "x")) ++failed;
                all_watching.arrive_and_wait();
                counted.arrive_and_wait();
            }
        });
    all_watching.arrive_and_wait();
    const Instances during = inotify_instances();
    EXPECT_EQ(during.count, 1u);
    EXPECT_EQ(during.watches, std::size_t(kThreads * kFolders + 1));
    EXPECT_EQ(plat::FolderBatch::process_watches(), during.watches);
    counted.arrive_and_wait();
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    const Instances after = inotify_instances();
    EXPECT_EQ(after.count, 1u);
    EXPECT_EQ(after.watches, 0u);
    EXPECT_EQ(plat::FolderBatch::process_watches(), 0u);
    // Another program of the user (here: this one) still gets an instance of its own.
    plat::UniqueFd other(::inotify_init1(IN_CLOEXEC));
    EXPECT_TRUE(other);
}

// Two batches in two threads, each making names in a folder of its own and
// in one they share: whichever reads the changes, neither takes its own for
// another's (each folder of its own is read once, at its first look-up)
// and both see the other's, so that the names the other made there are
// found under any spelling afterwards.
TEST(FolderBatch, TwoBatchesInTwoThreadsTellTheirOwnChangesFromTheOthers) {
    TempDrive c('C');
    for (const char* d : {"a", "b", "shared"}) fs::create_directories(c.native(d));
    ReadCounter reads;
    const int wd_a = reads.watch(c.native("a")), wd_b = reads.watch(c.native("b"));
    ASSERT_GE(wd_a, 0);
    ASSERT_GE(wd_b, 0);
    constexpr int kFiles = 300;
    std::barrier start(2);
    auto writer = [&](const std::string& own, std::atomic<int>& failed) {
        plat::FolderBatch b;
        plat::HeldFolders held(b);
        auto mine = held.hold(own, open_folder(c.native(own)));
        auto shared = held.hold("shared", open_folder(c.native("shared")));
        start.arrive_and_wait();
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = own + std::to_string(i);
            if (!make_in(mine, b, name, name) || !make_in(shared, b, name, name)) ++failed;
            // Each reads the changes often, the other's among them.
            b.end();
        }
    };
    std::atomic<int> failed_a{0}, failed_b{0};
    std::thread ta(writer, "a", std::ref(failed_a)), tb(writer, "b", std::ref(failed_b));
    ta.join();
    tb.join();
    EXPECT_EQ(failed_a.load() + failed_b.load(), 0);
    const auto counted = reads.reads();
    EXPECT_EQ(counted.count(wd_a) ? counted.at(wd_a) : 0, 1);
    EXPECT_EQ(counted.count(wd_b) ? counted.at(wd_b) : 0, 1);

    plat::FolderBatch b;
    plat::HeldFolders held(b);
    auto shared = held.hold("shared", open_folder(c.native("shared")));
    for (int i = 0; i < kFiles; ++i)
        for (const char* who : {"A", "B"}) {
            bool existed = false;
            ASSERT_TRUE(make_in(shared, b, who + std::to_string(i), "again", &existed));
            EXPECT_TRUE(existed) << who << i;
        }
    EXPECT_EQ(kvetest::names_in(c.native("shared")).size(), std::size_t(2 * kFiles));
}

// A change another program makes in a folder one batch trusts, read from
// the instance by another batch (of another thread, watching other
// folders), is still that batch's to see: its names there are read again.
TEST(FolderBatch, AChangeReadByAnotherBatchReachesTheBatchThatWatchesTheFolder) {
    TempDrive c('C');
    for (const char* d : {"mine", "theirs"}) fs::create_directories(c.native(d));
    plat::FolderBatch b;
    plat::HeldFolders held(b);
    auto mine = held.hold("mine", open_folder(c.native("mine")));
    ASSERT_TRUE(make_in(mine, b, "first.txt", "1"));
    kvetest::write_file(c.native("mine/Other.TXT"), "another program's");
    std::thread([&] {
        plat::FolderBatch other;
        plat::HeldFolders other_held(other);
        auto theirs = other_held.hold("theirs", open_folder(c.native("theirs")));
        EXPECT_TRUE(make_in(theirs, other, "x.txt", "x"));
        other.end();  // reads every change queued so far
    }).join();
    b.end();
    bool existed = false;
    ASSERT_TRUE(make_in(mine, b, "other.txt", "ours", &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(kvetest::names_in(c.native("mine")), (std::set<std::string>{"Other.TXT", "first.txt"}));
    EXPECT_EQ(kvetest::read_file(c.native("mine/Other.TXT")), "ours");
}

// One batch watches at most kMaxWatches folders, the one used longest ago
// unwatched to make room; a name another program makes in a folder no
// longer watched is still found (its names read again), as in one watched.
TEST(FolderBatch, PastItsRoomABatchUnwatchesTheFolderUsedLongestAgoAndStillSeesItsChanges) {
    constexpr int kFolders = int(plat::FolderBatch::kMaxWatches) + 76;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < rlim_t(kFolders + 256))
        GTEST_SKIP() << "the descriptor limit is below " << kFolders + 256;
    rlimit more = old;
    more.rlim_cur = old.rlim_max == RLIM_INFINITY ? rlim_t(kFolders + 256) : old.rlim_max;
    if (more.rlim_cur > old.rlim_cur) {
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &more), 0);
    }
    FastDrive c;
    {
        std::vector<std::shared_ptr<plat::HeldFolder>> folders;
        plat::FolderBatch b;
        for (int i = 0; i < kFolders; ++i) {
            fs::create_directories(c.native("d" + std::to_string(i)));
            folders.push_back(std::make_shared<plat::HeldFolder>());
            folders.back()->fd = open_folder(c.native("d" + std::to_string(i)));
            ASSERT_TRUE(make_in(folders.back(), b, "f.txt", "x"));
        }
        EXPECT_EQ(plat::FolderBatch::process_watches(), plat::FolderBatch::kMaxWatches);
        // The first folder is no longer watched, the last one is.
        kvetest::write_file(c.native("d0/X.TXT"), "theirs");
        kvetest::write_file(c.native("d" + std::to_string(kFolders - 1) + "/Y.TXT"), "theirs");
        b.end();
        bool existed = false;
        ASSERT_TRUE(make_in(folders.front(), b, "x.txt", "ours", &existed));
        EXPECT_TRUE(existed);
        ASSERT_TRUE(make_in(folders.back(), b, "y.txt", "ours", &existed));
        EXPECT_TRUE(existed);
        for (int i = 0; i < kFolders; ++i) {
            ASSERT_TRUE(make_in(folders[std::size_t(i)], b, "F.TXT", "again", &existed));
            EXPECT_TRUE(existed) << i;
        }
        EXPECT_EQ(kvetest::names_in(c.native("d0")), (std::set<std::string>{"X.TXT", "f.txt"}));
    }
    EXPECT_EQ(plat::FolderBatch::process_watches(), 0u);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
}
