// Folders whose names are too many or too long to keep whole: their names
// are summarised, and a new name is still answered without reading the
// folder again, however it is made (a batch of an install, or a plain path).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/file.h"
#include "platform/file_replace.h"
#include "platform/folder_batch.h"
#include "platform/path.h"
#include "platform/posix/folder_names.h"
#include "test_env.h"

namespace fs = std::filesystem;
using kvetest::TempDrive;

namespace {

// A name set bound far below the folder's names: the fixture stays small.
class SmallSetBound {
public:
    explicit SmallSetBound(std::size_t bytes) {
        plat::detail::folder_names_forget();
        plat::detail::folder_set_bound(bytes);
    }
    ~SmallSetBound() {
        plat::detail::folder_set_bound(0);
        plat::detail::folder_names_forget();
    }
};

constexpr std::size_t kBound = 16 << 10;

// A crowd of names another program made, beyond kBound as a name set, and
// names that differ from later ones only in case. Long names make a folder
// whose size (on most file systems) already tells it is too big; many short
// ones make a small folder whose set is found too big only while read.
void make_crowd(const std::string& folder, bool long_names) {
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < (long_names ? 1500 : 560); ++i) {
        const std::string name = long_names ? "Crowd" + std::to_string(i) + std::string(50, 'x') + ".txt"
                                            : std::string{'c', digits[i / 36], digits[i % 36]};
        kvetest::write_file(folder + "/" + name, "");
    }
    kvetest::write_file(folder + "/Existing.TXT", "old");
    kvetest::write_file(folder + "/tWIN.txt", "");
    kvetest::write_file(folder + "/Twin.txt", "");
}

std::size_t files_in(const std::string& folder) {
    return std::size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Makes (or replaces) a file by its name in one folder, and ends whatever
// the way of making it holds open for the folder.
struct Maker {
    std::function<void(const std::string& name, const std::string& text, bool existed)> make;
    std::function<void()> end;
};

Maker batch_maker(const std::string& native) {
    auto held = std::make_shared<plat::HeldFolder>();
    held->fd.reset(::open(native.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto batch = std::make_shared<plat::FolderBatch>();
    return {[held, batch](const std::string& name, const std::string& text, bool existed) {
                SCOPED_TRACE(name);
                batch->next();
                auto u = plat::FileUpdate::replace_in(held, name, name, *batch);
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(u->target_existed(), existed);
                ASSERT_EQ(u->write(text.data(), text.size()), 0);
                ASSERT_EQ(u->commit(), 0);
            },
            [batch] { batch->end(); }};
}

Maker path_maker(const std::string& folder_text) {
    return {[folder_text](const std::string& name, const std::string& text, bool existed) {
                SCOPED_TRACE(name);
                const std::string path = folder_text + "\\" + name;
                EXPECT_EQ(plat::resolve_path(path, plat::RESOLVE_CREATING).value().exists, existed);
                const int fd = plat::file_open(path, plat::OPEN_WRITE | plat::OPEN_CREATE | plat::OPEN_TRUNCATE);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(plat::file_write_all(fd, text.data(), text.size()), 0);
                plat::file_close(fd);
            },
            [] {}};
}

}  // namespace

// An install into a crowded folder reuses an existing spelling of a name
// (never making a second file beside it) and makes its new names without
// reading the folder once per entry; its new names answer afterwards under
// any spelling, and a name another program made is still seen.
TEST(CrowdedFolder, NamesAreFoundAndMadeWithoutReadingTheFolderPerEntry) {
    SmallSetBound bound(kBound);
    TempDrive c('C');
    struct Way {
        const char* folder;
        const char* text;  // the folder as the maker names it
        bool batch;        // made in a batch, as an install makes files; else by path
        bool long_names;
    };
    const Way ways[] = {
        {"batch", "C:\\batch", true, true},
        {"path", "C:\\PATH", false, true},
        {"short", "C:\\Short", false, false},
    };
    constexpr int kNew = 300;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.folder);
        const std::string folder = c.native(way.folder);
        make_crowd(folder, way.long_names);
        const std::size_t before = files_in(folder);
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        if (!way.long_names) {
            ASSERT_LE(std::size_t(st.st_size), kBound);
        }
        Maker m = way.batch ? batch_maker(folder) : path_maker(way.text);
        // The folder's own name is looked up first (in C:\'s names).
        ASSERT_EQ(plat::native_path(way.text), folder);

        // The first entry reads the folder, and summarises it: a folder
        // whose size is no more than the bound is read as a set first.
        const uint64_t first = plat::detail::folder_reads();
        m.make("EXISTING.txt", "new", true);
        const uint64_t reads = plat::detail::folder_reads();
        if (std::size_t(st.st_size) <= kBound) {
            EXPECT_EQ(reads - first, 2u);
        }
        m.make("TWIN.TXT", "twin", true);
        for (int i = 0; i < kNew; ++i) m.make("New" + std::to_string(i) + ".Bin", std::to_string(i), false);
        m.end();
        EXPECT_EQ(plat::detail::folder_reads(), reads);
        EXPECT_EQ(files_in(folder), before + kNew);
        EXPECT_EQ(kvetest::read_file(folder + "/Existing.TXT"), "new");
        EXPECT_EQ(kvetest::read_file(folder + "/Twin.txt"), "twin");  // the smaller spelling
        EXPECT_EQ(kvetest::read_file(folder + "/tWIN.txt"), "");

        // This process's names under another spelling, still without a read.
        for (int i = 0; i < kNew; i += 37) {
            const std::string n = std::to_string(i);
            EXPECT_EQ(plat::native_path(std::string(way.text) + "\\nEW" + n + ".BIN"), folder + "/New" + n + ".Bin");
        }
        for (int i = 0; i < kNew; i += 37) m.make("NEW" + std::to_string(i) + ".bin", "again", true);
        m.end();
        EXPECT_EQ(plat::detail::folder_reads(), reads);
        EXPECT_EQ(files_in(folder), before + kNew);

        // Another program's names: the folder's changed status, or a watch
        // that saw them, has its names read again.
        kvetest::write_file(folder + "/Theirs.txt", "theirs");
        struct timespec old[2] = {{1000, 0}, {1000, 0}};  // a change whatever the clock's grain
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
        m.make("THEIRS.TXT", "ours", true);
        EXPECT_EQ(kvetest::read_file(folder + "/Theirs.txt"), "ours");
        EXPECT_EQ(files_in(folder), before + kNew + 1);
        // A batch's watch sees names made while it trusts the folder's.
        if (!way.batch) continue;
        m.make("Unseen.txt", "", false);
        kvetest::write_file(folder + "/Late.txt", "late");
        m.end();
        m.make("LATE.TXT", "ours", true);
        m.end();
        EXPECT_EQ(kvetest::read_file(folder + "/Late.txt"), "ours");
        EXPECT_EQ(files_in(folder), before + kNew + 3);
    }
}
