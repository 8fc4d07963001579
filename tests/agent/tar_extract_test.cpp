#include "agent/transfer/tar_extract.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <utime.h>

#include "agent/transfer/iovec.h"
#include "platform/folder_batch.h"
#include "platform/unique_fd.h"
#include "test_env.h"

namespace fs = std::filesystem;

namespace {

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

void put(const std::string& root, const std::string& rel, const std::string& data, mode_t mode, time_t mtime) {
    kvetest::write_file(root + "/" + rel, data);
    ::chmod((root + "/" + rel).c_str(), mode);
    struct utimbuf t{mtime, mtime};
    ::utime((root + "/" + rel).c_str(), &t);
}

// What a tree holds, as the agent sees it: links read as the files they
// name, each file with its content, write bit and modification time.
struct entry {
    bool dir;
    std::string data;
    bool writable;
    int64_t mtime;
    bool operator==(const entry&) const = default;
};
void PrintTo(const entry& e, std::ostream* os) {
    *os << (e.dir ? "dir" : "file of " + std::to_string(e.data.size()) + " bytes") << (e.writable ? " rw" : " ro")
        << " mtime " << e.mtime;
}
std::map<std::string, entry> snapshot(const std::string& root) {
    std::map<std::string, entry> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        struct stat st;
        EXPECT_EQ(::stat(it->path().c_str(), &st), 0) << rel;
        if (S_ISDIR(st.st_mode)) out[rel] = {true, "", true, 0};
        else out[rel] = {false, kvetest::read_file(it->path()), (st.st_mode & 0200) != 0, int64_t(st.st_mtime)};
    }
    return out;
}

// Feeds a stream in pieces of a fixed size; the flush's result is returned.
int feed(tar_state& ts, const std::string& dir, const std::string& stream, std::size_t piece, int* first_error = nullptr) {
    for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
        const int n = static_cast<int>(std::min(piece, stream.size() - pos));
        if (tar_extract(ts, dir, stream.data() + pos, n) != 0) {
            if (first_error) *first_error = static_cast<int>(pos);
            tar_extract(ts, dir, nullptr, 0);
            return -1;
        }
    }
    return tar_extract(ts, dir, nullptr, 0);
}

class TarExtract : public ::testing::Test {
protected:
    kvetest::TempDrive drive{'C'};
    tar_state ts;
};

// GNU tar writes the archives; its own extraction is the reference.
TEST_F(TarExtract, MatchesGnuTarInEveryFormatAndPieceSize) {
    const std::string src = drive.native("src");
    const std::string name100 = std::string(96, 'n') + ".txt";  // fills the name field: no NUL
    const std::string long_dir = "long/" + std::string(60, 'd') + "/" + std::string(70, 'e');
    const std::string long_name = long_dir + "/" + std::string(90, 'f');
    fs::create_directories(src + "/d/sub");
    fs::create_directories(src + "/" + long_dir);
    put(src, "d/a.txt", "alpha\n", 0644, 1000000000);
    put(src, "ro.txt", "read only\n", 0444, 1100000000);
    put(src, "empty", "", 0644, 1200000000);
    put(src, "big.bin", random_text(100000 + 123, 1), 0755, 1300000000);
    put(src, "block.bin", random_text(10240, 2), 0600, 1300000001);
    put(src, name100, "hundred", 0644, 1300000002);
    put(src, long_name, "long", 0644, 1300000003);
    ASSERT_EQ(::link((src + "/big.bin").c_str(), (src + "/hard").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", (src + "/d/sym").c_str()), 0);       // relative to its own directory
    ASSERT_EQ(::symlink("d/a.txt", (src + "/topsym").c_str()), 0);

    const std::string common = "d d/a.txt d/sub ro.txt empty big.bin block.bin " + name100 + " hard d/sym topsym";
    const std::string with_long = common + " long long/" + std::string(60, 'd') + " " + long_dir + " " + long_name;
    for (const char* format : {"v7", "ustar", "gnu", "posix"}) {
        const bool v7 = std::strcmp(format, "v7") == 0;
        const std::string archive = drive.native(std::string(format) + ".tar");
        run(std::string("tar --format=") + format + " --no-recursion -cf '" + archive + "' -C '" + src + "' " +
            (v7 ? common : with_long));
        const std::string ref = drive.native(std::string("ref-") + format);
        fs::create_directories(ref);
        run("tar -xf '" + archive + "' -C '" + ref + "'");
        // Links become copies, made when the link arrives.
        auto expected = snapshot(ref);
        for (const char* link : {"hard", "d/sym", "topsym"}) expected.at(link).mtime = 0;
        ASSERT_EQ(expected.count(name100), 1u);
        ASSERT_EQ(expected.count(long_name), v7 ? 0u : 1u);

        // Data after the end blocks is ignored.
        const std::string stream = kvetest::read_file(archive) + random_text(3000, 3);
        for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(511), std::size_t(512),
                                  std::size_t(513), std::size_t(4076), std::size_t(10240), stream.size()}) {
            SCOPED_TRACE(std::string(format) + " pieces of " + std::to_string(piece));
            const std::string out = std::string("C:\\out-") + format + "-" + std::to_string(piece);
            uint64_t written = 0;
            int rc = 0;
            for (std::size_t pos = 0; pos < stream.size() && rc == 0; pos += piece) {
                rc = tar_extract(ts, out, stream.data() + pos, int(std::min(piece, stream.size() - pos)), &written);
            }
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(tar_extract(ts, out, nullptr, 0), 0);
            // Links are copies: a file's bytes are written once per name.
            EXPECT_EQ(written, 6 + 10 + 100123 + 10240 + 7 + (v7 ? 0 : 4));
            auto got = snapshot(drive.native(out.substr(3)));
            for (const char* link : {"hard", "d/sym", "topsym"})
                if (got.count(link)) got.at(link).mtime = 0;
            EXPECT_EQ(got, expected);
        }
    }
}

// A raw tar header, for archives GNU tar would not write.
std::string header(const std::string& name, std::size_t size, char type = '0', const std::string& link = "",
                   const char* size_field = nullptr) {
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(&h[100], 8, "%07o", 0644);
    if (size_field) std::memcpy(&h[124], size_field, std::strlen(size_field));
    else std::snprintf(&h[124], 12, "%011zo", size);
    std::snprintf(&h[136], 12, "%011o", 1234567890);
    h[156] = type;
    std::memcpy(&h[157], link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(&h[257], "ustar\0" "00", 8);
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    return h;
}
std::string member(const std::string& name, const std::string& data, char type = '0', const std::string& link = "") {
    std::string m = header(name, data.size(), type, link) + data;
    m.resize((m.size() + 511) / 512 * 512, '\0');
    return m;
}
const std::string end_blocks(1024, '\0');

TEST_F(TarExtract, HostileNamesStayInsideTheRoot) {
    fs::create_directories(drive.native("box/outside"));
    kvetest::write_file(drive.native("box/outside/keep.txt"), "keep");
    fs::create_directories(drive.native("box/root"));
    const std::string stream =
        member("../evil1", "x") + member("a/../../evil2", "x") + member("C:..\\evil3", "x") +
        member("/abs.txt", "abs") + member("C:\\drive\\d.txt", "drive") + member("\\\\back.txt", "back") +
        member("inside.txt", "inside") + member("sl1", "", '2', "../outside/keep.txt") +
        member("sub/sl2", "", '2', "/inside.txt") + member("sub/sl3", "", '2', "../../box/outside/keep.txt") +
        member("hl1", "", '1', "../outside/keep.txt") + member("hl2", "", '1', "C:/inside.txt") +
        member("dir\\", "") + member("ok.txt", "still going") + end_blocks;
    for (std::size_t piece : {std::size_t(3), std::size_t(512), stream.size()}) {
        fs::remove_all(drive.native("box/root"));
        fs::create_directories(drive.native("box/root"));
        // The links that lead outside are not made: the stream fails at its
        // end, every other member written.
        EXPECT_EQ(feed(ts, "C:\\box\\root", stream, piece), -1);
        const auto got = snapshot(drive.native("box/root"));
        std::map<std::string, std::string> files;
        for (const auto& [name, e] : got)
            if (!e.dir) files[name] = e.data;
        const std::map<std::string, std::string> want = {
            {"abs.txt", "abs"}, {"drive/d.txt", "drive"}, {"back.txt", "back"}, {"inside.txt", "inside"},
            {"sub/sl2", "inside"}, {"hl2", "inside"}, {"ok.txt", "still going"}};
        EXPECT_EQ(files, want);
        EXPECT_TRUE(got.at("dir").dir);
        // Nothing beside the root or in the folder outside it.
        EXPECT_EQ(snapshot(drive.native("box")).size(), got.size() + 3);
        EXPECT_EQ(kvetest::read_file(drive.native("box/outside/keep.txt")), "keep");
    }
}

// A link member is made as a file member is: a symbolic link at its name
// is refused, never written through, even when it leads to the member's
// own target.
TEST_F(TarExtract, NeverWritesThroughALinkInTheRoot) {
    const std::string z = member("z", "zed");
    struct Case {
        const char* what;
        std::string stream;
        const char* trap_to;  // what the link at "trap" leads to
    } cases[] = {
        {"file", member("trap", "overwritten"), "target.txt"},
        {"hard link", z + member("trap", "", '1', "z"), "target.txt"},
        {"symbolic link", z + member("trap", "", '2', "z"), "target.txt"},
        {"hard link first", member("trap", "", '1', "z") + z, "target.txt"},
        {"link to its own target", z + member("trap", "", '1', "z"), "root/z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(drive.native("root"));
        fs::create_directories(drive.native("root"));
        kvetest::write_file(drive.native("target.txt"), "keep");
        ASSERT_EQ(::symlink(drive.native(c.trap_to).c_str(), drive.native("root/trap").c_str()), 0);
        EXPECT_EQ(feed(ts, "C:\\root", c.stream + end_blocks, 512), -1);
        EXPECT_EQ(kvetest::read_file(drive.native("target.txt")), "keep");
        EXPECT_TRUE(fs::is_symlink(drive.native("root/trap")));
        if (c.stream.find("zed") != std::string::npos) {
            EXPECT_EQ(kvetest::read_file(drive.native("root/z")), "zed");
        }
    }
}

// A link naming its own file (NT names ignore case) must not empty it by
// copying the file onto itself.
TEST_F(TarExtract, ALinkToItselfKeepsTheFile) {
    const std::string stream = member("keep.txt", "precious") + member("KEEP.TXT", "", '1', "keep.txt") +
                               member("Keep.txt", "", '2', "./keep.txt") + end_blocks;
    EXPECT_EQ(feed(ts, "C:\\self", stream, 512), 0);
    EXPECT_EQ(kvetest::read_file(drive.native("self/keep.txt")), "precious");
}

// A link to a folder outside, already in the root, is not a way out either:
// nothing is written, made or read through it, and the stream goes on.
TEST_F(TarExtract, NeverGoesThroughALinkedFolderInTheRoot) {
    fs::create_directories(drive.native("outside"));
    fs::create_directories(drive.native("root"));
    kvetest::write_file(drive.native("outside/secret.txt"), "secret");
    ASSERT_EQ(::symlink(drive.native("outside").c_str(), drive.native("root/out").c_str()), 0);
    ASSERT_EQ(::symlink(drive.native("outside/secret.txt").c_str(), drive.native("root/s").c_str()), 0);
    const std::string stream = member("ok.txt", "ok") + member("out/x", "escaped") + member("OUT/made/", "", '5') +
                               member("out/y", "", '1', "ok.txt") + member("copy", "", '1', "out/secret.txt") +
                               member("sub/copy", "", '2', "../s") + member("copy2", "", '2', "s") + end_blocks;
    // Links refused are links not made: the stream fails at its end.
    EXPECT_EQ(feed(ts, "C:\\root", stream, 512), -1);
    EXPECT_EQ(snapshot(drive.native("outside")).size(), 1u);
    for (const char* name : {"root/copy", "root/sub/copy", "root/copy2"}) EXPECT_FALSE(fs::exists(drive.native(name)));
    EXPECT_EQ(kvetest::read_file(drive.native("root/ok.txt")), "ok");
}

// GNU tar writes members in name order, so links often come before their
// targets: every link is copied at the end of the stream, and the stream
// succeeds exactly when every link could be made.
TEST_F(TarExtract, LinksAreMadeAtTheEndAndFailTheStreamWhenTheyCannotBe) {
    const std::string src = drive.native("src");
    fs::create_directories(src + "/sub");
    fs::create_directories(drive.native("outside"));
    put(src, "z_target.txt", "target\n", 0644, 1000000000);
    put(src, "sub/file.txt", "in sub\n", 0644, 1000000000);
    put(src, "m_data.bin", random_text(70000, 9), 0644, 1000000000);
    kvetest::write_file(drive.native("outside/o.txt"), "outside");
    ASSERT_EQ(::symlink("z_target.txt", (src + "/a_link").c_str()), 0);     // before its target
    ASSERT_EQ(::symlink("a_link", (src + "/b_chain").c_str()), 0);          // a link to a link before it
    ASSERT_EQ(::symlink("../m_data.bin", (src + "/sub/up").c_str()), 0);    // after its target, relative
    ASSERT_EQ(::link((src + "/z_target.txt").c_str(), (src + "/zz_hard").c_str()), 0);  // hard, after
    // Links that cannot be copied, each in a stream of its own.
    struct Bad {
        const char* name;
        std::string target;
    } bads[] = {{"c_dir", "sub"},
                {"c_dangling", "nowhere.txt"},
                {"c_absolute", drive.native("outside/o.txt")},
                {"c_out", "../outside/o.txt"}};
    const std::string good = "a_link b_chain m_data.bin sub sub/file.txt sub/up z_target.txt zz_hard";
    auto check_good = [&](const std::string& root) {
        EXPECT_EQ(kvetest::read_file(root + "/a_link"), "target\n");
        EXPECT_EQ(kvetest::read_file(root + "/b_chain"), "target\n");
        EXPECT_EQ(kvetest::read_file(root + "/zz_hard"), "target\n");
        EXPECT_TRUE(kvetest::read_file(root + "/sub/up") == random_text(70000, 9));
        EXPECT_EQ(kvetest::read_file(root + "/sub/file.txt"), "in sub\n");
        for (const char* copy : {"a_link", "b_chain", "sub/up"}) EXPECT_FALSE(fs::is_symlink(root + "/" + copy));
    };
    for (int i = -1; i < int(std::size(bads)); ++i) {
        std::string names = good;
        if (i >= 0) {
            ASSERT_EQ(::symlink(bads[i].target.c_str(), (src + "/" + bads[i].name).c_str()), 0);
            names += std::string(" ") + bads[i].name;
        }
        SCOPED_TRACE(i < 0 ? "all links good" : bads[i].name);
        const std::string archive = drive.native("l.tar");
        run("tar --format=gnu --sort=name --no-recursion -cf '" + archive + "' -C '" + src + "' " + names);
        const std::string stream = kvetest::read_file(archive);
        for (std::size_t piece : {std::size_t(512), stream.size()}) {
            fs::remove_all(drive.native("out"));
            EXPECT_EQ(feed(ts, "C:\\out", stream, piece), i < 0 ? 0 : -1) << piece;
            check_good(drive.native("out"));
            if (i >= 0) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(drive.native("out/") + bads[i].name)));
            }
        }
        EXPECT_EQ(kvetest::read_file(drive.native("outside/o.txt")), "outside");
        if (i >= 0) fs::remove(src + "/" + bads[i].name);
    }
}

// The same with streams GNU tar does not write: a hard link before its
// target, a member that replaces a link of its name, and a loop of links.
TEST_F(TarExtract, LinkOrderAndReplacement) {
    struct Case {
        const char* what;
        std::string stream;
        int rc;
        std::map<std::string, std::string> files;
    } cases[] = {
        {"hard link first", member("a", "", '1', "z.txt") + member("z.txt", "zed"), 0, {{"a", "zed"}, {"z.txt", "zed"}}},
        {"member replaces link", member("x", "", '2', "z.txt") + member("z.txt", "zed") + member("x", "own"), 0,
         {{"x", "own"}, {"z.txt", "zed"}}},
        {"link replaces member", member("x", "own") + member("z.txt", "zed") + member("x", "", '1', "z.txt"), 0,
         {{"x", "zed"}, {"z.txt", "zed"}}},
        {"loop", member("p", "", '2', "q") + member("q", "", '2', "p") + member("f", "file"), -1, {{"f", "file"}}},
    };
    for (const Case& c : cases) {
        fs::remove_all(drive.native("o"));
        EXPECT_EQ(feed(ts, "C:\\o", c.stream + end_blocks, 512), c.rc) << c.what;
        std::map<std::string, std::string> files;
        for (const auto& [name, e] : snapshot(drive.native("o"))) files[name] = e.data;
        EXPECT_EQ(files, c.files) << c.what;
    }
}

// A read-only file at a link's name is replaced by the copy, as a regular
// member replaces one, under the spelling already there.
TEST_F(TarExtract, ALinkReplacesAReadOnlyFileAtItsName) {
    fs::create_directories(drive.native("ro/d"));
    for (const char* name : {"Hard.txt", "sym.txt"}) put(drive.native("ro/d"), name, "old", 0444, 1000);
    const std::string stream = member("d/z", "zed") + member("d/hard.TXT", "", '1', "d/z") +
                               member("D/SYM.txt", "", '2', "z") + end_blocks;
    EXPECT_EQ(feed(ts, "C:\\ro", stream, 512), 0);
    EXPECT_EQ(kvetest::names_in(drive.native("ro/d")), (std::set<std::string>{"Hard.txt", "sym.txt", "z"}));
    for (const char* name : {"Hard.txt", "sym.txt"}) EXPECT_EQ(kvetest::read_file(drive.native("ro/d/") + name), "zed");
}

// Reads of a folder's names, as the kernel reports them to a watch on the
// folder: each read of its entries (getdents) is an access event of the
// folder itself. Names made there are watched too, so that reads apart
// (one per member) are never merged into one event.
class FolderReads {
public:
    explicit FolderReads(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_) watch_ = ::inotify_add_watch(fd_.get(), folder.c_str(), IN_ACCESS | IN_CREATE | IN_ONLYDIR);
    }
    bool watching() const { return watch_ >= 0; }
    // The reads since the last call; -1 when events were lost.
    int take() {
        int reads = 0;
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) return reads;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) return -1;
                if ((e->mask & IN_ACCESS) && e->len == 0) ++reads;
            }
        }
    }

private:
    plat::UniqueFd fd_;
    int watch_ = -1;
};

// Link members are made as regular members are, in the folder held for the
// stream: a thousand hard and a thousand symbolic links in one folder read
// it no more often than a thousand regular members do, never once per link
// (each link's name looked up afresh from the root read the folder, which
// the last link had changed, again: a cost that grew with the square of
// the links).
TEST_F(TarExtract, LinkMembersReadTheirFolderNoMoreThanRegularMembers) {
    constexpr int kMembers = 1000;
    std::string regular, links = member("d/target.dat", "target");
    for (int i = 0; i < kMembers; ++i) {
        const std::string n = std::to_string(10000 + i);
        regular += member("d/f" + n, "file " + n);
        links += member("d/h" + n, "", '1', "d/target.dat") + member("d/s" + n, "", '2', "target.dat");
    }
    auto reads_of = [&](const std::string& root, const std::string& stream) {
        fs::create_directories(drive.native(root + "/d"));
        FolderReads reads(drive.native(root + "/d"));
        EXPECT_TRUE(reads.watching());
        // A read of the folder is seen at all.
        kvetest::names_in(drive.native(root + "/d"));
        EXPECT_GE(reads.take(), 1);
        EXPECT_EQ(feed(ts, "C:\\" + root, stream + end_blocks, 4096), 0);
        return reads.take();
    };
    const int regular_reads = reads_of("regular", regular);
    const int link_reads = reads_of("links", links);
    ASSERT_GE(regular_reads, 0);
    ASSERT_GE(link_reads, 0) << "events lost";
    EXPECT_LE(link_reads, regular_reads + 2) << "regular members read their folder " << regular_reads << " times";
    EXPECT_EQ(kvetest::names_in(drive.native("links/d")).size(), 2u * kMembers + 1);
    for (const char* kind : {"h", "s"}) {
        for (int i : {0, kMembers / 2, kMembers - 1}) {
            const std::string name = drive.native("links/d/" + std::string(kind) + std::to_string(10000 + i));
            EXPECT_EQ(kvetest::read_file(name), "target") << name;
            EXPECT_FALSE(fs::is_symlink(name)) << name;
        }
    }
}

// Folders are held open while a stream runs: one removed, or replaced by a
// link to a folder outside, between two members is never written through.
TEST_F(TarExtract, AFolderReplacedByALinkMidStreamIsNotWrittenThrough) {
    fs::create_directories(drive.native("outside"));
    kvetest::write_file(drive.native("outside/keep.txt"), "keep");
    const std::string first = member("d/a.txt", "a") + member("d/e/x.txt", "x");
    const std::string rest = member("d/b.txt", "b") + member("d/e/c.txt", "c") + member("D/f/g.txt", "g") +
                             member("ok.txt", "ok") + end_blocks;
    // How the folder goes away: removed, or moved aside inside the root.
    for (bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "removed" : "moved aside");
        fs::remove_all(drive.native("root"));
        ASSERT_EQ(tar_extract(ts, "C:\\root", first.data(), int(first.size())), 0);
        ASSERT_EQ(kvetest::read_file(drive.native("root/d/a.txt")), "a");
        if (removed) fs::remove_all(drive.native("root/d"));
        else fs::rename(drive.native("root/d"), drive.native("root/aside"));
        ASSERT_EQ(::symlink(drive.native("outside").c_str(), drive.native("root/d").c_str()), 0);
        EXPECT_EQ(tar_extract(ts, "C:\\root", rest.data(), int(rest.size())), 0);
        EXPECT_EQ(tar_extract(ts, "C:\\root", nullptr, 0), 0);
        EXPECT_EQ(snapshot(drive.native("outside")).size(), 1u);
        EXPECT_EQ(kvetest::read_file(drive.native("root/ok.txt")), "ok");
        struct stat st;
        ASSERT_EQ(::lstat(drive.native("root/d").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

// A folder the stream keeps open and someone moves out of the drive takes
// at most one batch of members more; the rest are made where the archive
// names them, each member in exactly one of the two places.
TEST_F(TarExtract, AFolderMovedOutOfTheDriveMidStreamTakesAtMostOneBatch) {
    const std::string outside = kvetest::make_temp_dir("outside");
    constexpr int kMembers = 300;
    auto name_of = [](int i) { return "m" + std::to_string(1000 + i); };
    // A member is complete once the header after it has come.
    const std::string first = member("d/" + name_of(0), "0") + member("d/" + name_of(1), "1");
    std::string rest;
    for (int i = 2; i < kMembers; ++i) rest += member("d/" + name_of(i), std::to_string(i));
    rest += member("ok.txt", "ok") + end_blocks;
    ASSERT_EQ(tar_extract(ts, "C:\\root", first.data(), int(first.size())), 0);
    ASSERT_EQ(kvetest::read_file(drive.native("root/d/" + name_of(0))), "0");
    fs::rename(drive.native("root/d"), outside + "/d");
    EXPECT_EQ(tar_extract(ts, "C:\\root", rest.data(), int(rest.size())), 0);
    EXPECT_EQ(tar_extract(ts, "C:\\root", nullptr, 0), 0);
    const auto moved = snapshot(outside + "/d");
    const auto in_place = snapshot(drive.native("root/d"));
    EXPECT_LE(moved.size(), 2u + plat::FolderBatch::kBatchEntries);
    for (int i = 0; i < kMembers; ++i) {
        const bool there = moved.count(name_of(i)) != 0, here = in_place.count(name_of(i)) != 0;
        EXPECT_NE(there, here) << name_of(i);
        if (there || here) {
            EXPECT_EQ((there ? moved : in_place).at(name_of(i)).data, std::to_string(i));
        }
    }
    EXPECT_EQ(kvetest::read_file(drive.native("root/ok.txt")), "ok");
    fs::remove_all(outside);
}

// Members cycling through more folders than a stream kept open at once
// before (16): part way, one folder is removed and another moved out of the
// drive with a link to it left in its place. Every other member lands where
// the archive names it, the removed folder is made again for the members
// after it, and of the moved folder's later members at most one batch of its
// own lands at its new place outside the drive; none goes through the link.
// Once with every folder held, once with fewer descriptors than that allows.
TEST_F(TarExtract, MembersCyclingThroughManyFoldersWhileOneGoesAndOneIsLinkedOut) {
    constexpr int kFolders = 40, kRounds = 100, kChangedAt = 10, kRemoved = 5, kLinked = 17;
    auto folder_of = [](int f) { return "d" + std::to_string(10 + f); };
    auto file_of = [](int r) { return "m" + std::to_string(1000 + r); };
    auto data_of = [](int f, int r) { return std::to_string(f) + "." + std::to_string(r); };
    std::string first, rest;
    for (int r = 0; r < kRounds; ++r)
        for (int f = 0; f < kFolders; ++f)
            (r < kChangedAt ? first : rest) += member(folder_of(f) + "/" + file_of(r), data_of(f, r));
    rest += member("ok.txt", "ok") + end_blocks;
    for (unsigned long limit : {0ul, 128ul}) {
        SCOPED_TRACE(limit ? "descriptors for 32 held folders" : "every folder held");
        std::optional<kvetest::DescriptorLimit> lower;
        if (limit) lower.emplace(limit);
        fs::remove_all(drive.native("root"));
        const std::string outside = kvetest::make_temp_dir("outside");
        const std::string linked = outside + "/" + folder_of(kLinked);
        ASSERT_EQ(tar_extract(ts, "C:\\root", first.data(), int(first.size())), 0);
        ASSERT_EQ(kvetest::read_file(drive.native("root/" + folder_of(kLinked) + "/" + file_of(0))),
                  data_of(kLinked, 0));
        fs::remove_all(drive.native("root/" + folder_of(kRemoved)));
        fs::rename(drive.native("root/" + folder_of(kLinked)), linked);
        fs::create_directory_symlink(linked, drive.native("root/" + folder_of(kLinked)));
        EXPECT_EQ(feed(ts, "C:\\root", rest, 1000), 0);
        EXPECT_EQ(kvetest::read_file(drive.native("root/ok.txt")), "ok");
        for (int f = 0; f < kFolders; ++f) {
            if (f == kLinked) continue;
            // The removed folder's first files went with it; the later ones are in it again.
            std::set<std::string> want;
            for (int r = f == kRemoved ? kChangedAt : 0; r < kRounds; ++r) {
                want.insert(file_of(r));
                EXPECT_EQ(kvetest::read_file(drive.native("root/" + folder_of(f) + "/" + file_of(r))), data_of(f, r))
                    << folder_of(f) << "/" << file_of(r);
            }
            EXPECT_EQ(kvetest::names_in(drive.native("root/" + folder_of(f))), want) << folder_of(f);
        }
        // The linked folder: at most one batch of its later members reached
        // it outside through the held descriptor, the rest were refused.
        EXPECT_TRUE(fs::is_symlink(drive.native("root/" + folder_of(kLinked))));
        const auto there = snapshot(linked);
        int late = 0;
        for (int r = 0; r < kRounds; ++r) {
            const auto it = there.find(file_of(r));
            if (it == there.end()) {
                EXPECT_GE(r, kChangedAt) << file_of(r);
                continue;
            }
            EXPECT_EQ(it->second.data, data_of(kLinked, r)) << file_of(r);
            if (r >= kChangedAt) ++late;
        }
        EXPECT_LE(late, int(plat::FolderBatch::kBatchEntries));
        EXPECT_LT(there.size(), std::size_t(kRounds));
        EXPECT_EQ(kvetest::names_in(outside), (std::set<std::string>{folder_of(kLinked)}));
        fs::remove_all(outside);
    }
}

// Folders are made only when a member needs them (the target directory
// included), and names are matched as NT matches them, against what was
// there before and what the stream itself made.
TEST_F(TarExtract, FoldersAreMadeOnDemandAndNamesIgnoreCase) {
    fs::create_directories(drive.native("pre/Old"));
    put(drive.native("pre"), "Old/ro.txt", "old ro", 0444, 1000);
    put(drive.native("pre"), "Old/rw.txt", "old rw", 0644, 1000);
    auto with_mode = [](std::string m, mode_t mode) {
        std::snprintf(&m[100], 8, "%07o", unsigned(mode));
        std::memset(&m[148], ' ', 8);
        unsigned sum = 0;
        for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(m[i]);
        std::snprintf(&m[148], 8, "%06o", sum);
        return m;
    };
    const std::string stream = member("deep/er/est.txt", "deep") + member("Sub/", "", '5') +
                               member("SUB/one.txt", "1") + member("sub/ONE.TXT", "2") + member("sub/Two", "t") +
                               member("old/RO.TXT", "new ro") + with_mode(member("OLD/rw.txt", "new rw"), 0444) +
                               end_blocks;
    // The target directory itself is missing and made too.
    EXPECT_EQ(feed(ts, "C:\\pre\\new\\dest", stream, 512), 0);
    EXPECT_EQ(feed(ts, "C:\\pre", stream, 512), 0);
    std::map<std::string, std::pair<std::string, bool>> want_new = {
        {"deep/er/est.txt", {"deep", true}}, {"Sub/one.txt", {"2", true}}, {"Sub/Two", {"t", true}},
        {"old/RO.TXT", {"new ro", true}}, {"old/rw.txt", {"new rw", false}}};
    std::map<std::string, std::pair<std::string, bool>> got_new, got_pre;
    for (const auto& [name, e] : snapshot(drive.native("pre/new/dest")))
        if (!e.dir) got_new[name] = {e.data, e.writable};
    EXPECT_EQ(got_new, want_new);
    // In the folder that was there, the existing spellings are kept and the
    // read-only file is replaced, its mode now the member's.
    for (const auto& [name, e] : snapshot(drive.native("pre")))
        if (!e.dir && name.rfind("new/", 0) != 0) got_pre[name] = {e.data, e.writable};
    const std::map<std::string, std::pair<std::string, bool>> want_pre = {
        {"deep/er/est.txt", {"deep", true}}, {"Sub/one.txt", {"2", true}}, {"Sub/Two", {"t", true}},
        {"Old/ro.txt", {"new ro", true}}, {"Old/rw.txt", {"new rw", false}}};
    EXPECT_EQ(got_pre, want_pre);
    EXPECT_EQ(snapshot(drive.native("pre/Old/")).at("rw.txt").mtime, 1234567890);
}

// No file name holds a NUL: a pax name with one is refused, not cut short
// into another name, and the stream goes on.
TEST_F(TarExtract, APaxNameWithANulIsRefused) {
    const std::string record("12 path=a\0b\n", 12);
    const std::string stream = member("pax", record, 'x') + member("ignored", "data") + member("ok.txt", "ok") +
                               end_blocks;
    EXPECT_EQ(feed(ts, "C:\\nul", stream, 512), 0);
    const auto got = snapshot(drive.native("nul"));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(kvetest::read_file(drive.native("nul/ok.txt")), "ok");
}

TEST_F(TarExtract, BrokenStreamsFail) {
    // Ends inside a member: the stream fails and the member's file stays as
    // it was (absent, or its old content).
    const std::string data = random_text(3000, 4);
    std::string cut = member("part.bin", data).substr(0, 512 + 2000);
    EXPECT_EQ(feed(ts, "C:\\t1", cut, 700), -1);
    EXPECT_FALSE(fs::exists(drive.native("t1/part.bin")));
    kvetest::write_file(drive.native("t1/part.bin"), "old");
    EXPECT_EQ(feed(ts, "C:\\t1", cut, 700), -1);
    EXPECT_EQ(kvetest::read_file(drive.native("t1/part.bin")), "old");
    EXPECT_EQ(snapshot(drive.native("t1")).size(), 1u);
    // Ends inside a header.
    EXPECT_EQ(feed(ts, "C:\\t2", member("a", "a").substr(0, 1024) + std::string(100, 'x'), 512), -1);
    // A size that is not a number: nothing after it is read.
    const std::string bad = header("bad", 0, '0', "", "00000001x00") + std::string(512, 'y') + member("after", "z");
    EXPECT_EQ(feed(ts, "C:\\t3", bad + end_blocks, 512), -1);
    EXPECT_FALSE(fs::exists(drive.native("t3/after")));
    // The state is clean for the next stream.
    EXPECT_EQ(feed(ts, "C:\\t4", member("next", "n") + end_blocks, 100), 0);
    EXPECT_EQ(kvetest::read_file(drive.native("t4/next")), "n");
}

// A header whose checksum or magic does not hold is garbage: the stream ends
// there, and nothing in it (or after it) becomes a file.
TEST_F(TarExtract, DamagedHeadersEndTheStream) {
    std::string bad_sum = member("a.txt", "a");
    bad_sum[10] ^= 1;  // a name byte changed after the checksum was made
    std::string bad_magic = header("b.txt", 1);
    std::memcpy(&bad_magic[257], "ustaX", 5);
    std::string garbage(512, '\x55');
    for (const std::string& first : {bad_sum, bad_magic + std::string(512, 'b'), garbage}) {
        fs::remove_all(drive.native("g"));
        EXPECT_EQ(feed(ts, "C:\\g", member("ok.txt", "ok") + first + member("after.txt", "z") + end_blocks, 512), -1);
        EXPECT_EQ(kvetest::read_file(drive.native("g/ok.txt")), "ok");
        EXPECT_EQ(snapshot(drive.native("g")).size(), 1u);
    }
    // An old-style header without magic, and GNU's magic, are taken.
    std::string v7 = header("v7.txt", 2);
    std::memset(&v7[257], 0, 8);
    std::memset(&v7[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char ch : v7) sum += ch;
    std::snprintf(&v7[148], 8, "%06o", sum);
    EXPECT_EQ(feed(ts, "C:\\v", v7 + std::string("v7") + std::string(510, '\0') + end_blocks, 512), 0);
    EXPECT_EQ(kvetest::read_file(drive.native("v/v7.txt")), "v7");
}

int failing_write(const char*, int, vec_stream*) {
    errno = ENOSPC;
    return -1;
}

TEST_F(TarExtract, AFailedWriteEndsTheStream) {
    ASSERT_EQ(vec_set(VEC_WRITE, reinterpret_cast<vec_routine>(&failing_write)), 0);
    const int rc = feed(ts, "C:\\w", member("f", random_text(20000, 5)) + end_blocks, 4096);
    ASSERT_EQ(vec_set(VEC_WRITE, nullptr), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(feed(ts, "C:\\w2", member("g", "ok") + end_blocks, 4096), 0);
    EXPECT_EQ(kvetest::read_file(drive.native("w2/g")), "ok");
}

TEST(TarOctal, Fields) {
    struct octal_case {
        const char* field;
        int width;
        int64_t value;
    };
    const octal_case cases[] = {
        {"0000644\0", 8, 420},     {"    644 ", 8, 420},  {"        ", 8, -1},
        {"00000001x00", 12, -1},  {"77777777777", 12, 8589934591LL},
        {"12345670123456", 12, 0123456701234LL},  // width bounds the digits read
        {"\0\0\0\0\0\0\0", 8, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(tar_octal(c.width, c.field), c.value) << c.field;
}

}  // namespace
