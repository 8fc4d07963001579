// Storing a package stream in a file, and the POSIX layer.
#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "package/ops/fp_dump.h"
#include "package/posix/posix.h"
#include "package_fixture.h"
#include "platform/error.h"

using namespace pkgtest;

namespace {

// A counted stream of the given records, as a peer sends it.
std::string counted_stream(const std::vector<std::string>& records) {
    // Starts an empty memory channel for the test to write into; the bytes written are read back
    // with bytes_of at the end.
    ioch_ptr out(ioch_mem_init(nullptr, 0));
    // Turns on the first of the three channel modes and leaves the other two off, so each write
    // below becomes one counted record rather than raw bytes.
    ioch_set_modes(out.get(), 1, 0, 0);
    for (const auto& r : records) ioch_write(out.get(), r.data(), r.size());
    // A zero-length write with no data flushes the channel's partial block, as SinkCtx::bytes also
    // does. Without it, the tail of the last record could stay buffered and be missing from the
    // returned string.
    ioch_write(out.get(), nullptr, 0);
    return bytes_of(out.get());
}

// Returns the plain file names directly inside dir, without recursing. std::filesystem throws if
// dir does not exist.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    // directory_iterator gives no fixed order, so the names are sorted next; this lets tests
    // compare against a literal vector.
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(FpDump, StreamAndSideFile) {
    kvetest::TempDrive drive;
    // A 100000-byte record lies between two short ones. The check below expects the dumped file to
    // hold the records' bytes joined with no framing left in them.
    std::string big = random_bytes(100000, 1);
    MemCtx m(counted_stream({"first ", big, "last"}), true);
    m->config.value[KW_create_dirs] = 0;  // a dump makes its folders anyway
    // The drive-letter path maps below the TempDrive root as keep/new/demo.pkg. The side text goes
    // to a file with the same stem and the .ovr extension.
    EXPECT_EQ(fp_dump(m.get(), "C:\\keep\\new\\demo.pkg", "stop_on_error=n\n"), 0) << m->log;
    EXPECT_EQ(kvetest::read_file(drive.native("keep/new/demo.pkg")), "first " + big + "last");
    EXPECT_EQ(kvetest::read_file(drive.native("keep/new/demo.ovr")), "stop_on_error=n\n");
    // Exactly the two named files are expected, so no temporary file may be left in the folder
    // after a successful dump.
    EXPECT_EQ(names_in(drive.native("keep/new")), (std::vector<std::string>{"demo.ovr", "demo.pkg"}));
    EXPECT_EQ(m->status, 0);
    // The log names the created folder in forward-slash form, even though the request used
    // backslashes.
    EXPECT_NE(m->log.find("keep/new: creating path"), std::string::npos) << m->log;
}

TEST(FpDump, WithoutSideTextAndFromAnEmptyStream) {
    kvetest::TempDrive drive;
    MemCtx m("", true);
    // Both the empty stream and the null side text are accepted. A path with no drive letter
    // resolves against the mapped drive's root.
    EXPECT_EQ(fp_dump(m.get(), "\\empty.pkg", nullptr), 0);
    EXPECT_TRUE(std::filesystem::exists(drive.native("empty.pkg")));
    EXPECT_EQ(kvetest::read_file(drive.native("empty.pkg")), "");
    // With a null side text, no .ovr file is created at all, not even an empty one.
    EXPECT_EQ(names_in(drive.root()), std::vector<std::string>{"empty.pkg"});
}

TEST(FpDump, AFailedCopyKeepsTheOldFileAndIsAnError) {
    kvetest::TempDrive drive;
    std::string good = counted_stream({"record one", "record two"});
    // Dropping the last 3 bytes leaves the stream ending inside the second record, so the receive
    // must fail.
    std::string cut = good.substr(0, good.size() - 3);  // ends inside the last record
    // Runs first with stop_on_error on and then off. The old files are rewritten at the top of
    // each pass, so each pass starts from the same state.
    for (int stop : {1, 0}) {
        kvetest::write_file(drive.native("old.pkg"), "the old package");
        kvetest::write_file(drive.native("old.ovr"), "old side");
        MemCtx m(cut, true);
        m->config.value[KW_stop_on_error] = stop;
        EXPECT_EQ(fp_dump(m.get(), "\\old.pkg", "new side"), -1);
        // The return is -1 either way. The status is 1 when stop_on_error ends the operation and 2
        // when the error is only recorded.
        EXPECT_EQ(m->status, stop ? 1 : 2);
        EXPECT_NE(m->log.find("\\old.pkg: recv failed\n"), std::string::npos) << m->log;
        EXPECT_EQ(kvetest::read_file(drive.native("old.pkg")), "the old package");
        EXPECT_EQ(kvetest::read_file(drive.native("old.ovr")), "old side");
        // Both old files must keep their old contents, and no partial or temporary file may
        // remain, for either value of stop_on_error.
        EXPECT_EQ(names_in(drive.root()), (std::vector<std::string>{"old.ovr", "old.pkg"}));  // no leftovers
    }
}

TEST(FpDump, AFailedSideFileWriteNamesTheSideFile) {
    kvetest::TempDrive drive;
    bool failed = false;  // the side file is written first: its write fails
    // Injects ERR_DISK_FULL at the first write fault point only. The failed flag lets every later
    // write, and every other fault point, go through.
    FaultHook hook([&](plat::FaultPoint point, std::string_view) -> uint32_t {
        if (point != plat::FaultPoint::write || failed) return 0;
        failed = true;
        return plat::ERR_DISK_FULL;
    });
    MemCtx m(counted_stream({"record"}), true);
    m->config.value[KW_stop_on_error] = 0;
    EXPECT_EQ(fp_dump(m.get(), "\\new.pkg", "side"), -1);
    // The error text must name the .ovr side file, which shows the side file was the write that
    // failed.
    EXPECT_NE(m->log.find("write: \\new.ovr: "), std::string::npos) << m->log;
    // The drive is expected to be empty afterwards, so neither the side file nor the package file
    // is left behind.
    EXPECT_TRUE(names_in(drive.root()).empty());
}

TEST(FpDump, RefusesPathsItCannotName) {
    kvetest::TempDrive drive;
    // The three rejected paths are one with no leading backslash or drive, an empty one, and one
    // whose name runs to 301 characters.
    for (const std::string& path : {std::string("ab"), std::string(""), "\\" + std::string(300, 'p')}) {
        MemCtx m("", true);
        m->config.value[KW_stop_on_error] = 0;
        EXPECT_EQ(fp_dump(m.get(), path.c_str(), "side"), -1) << path;
        // With stop_on_error off, each rejection is recorded as status 2 rather than ending the
        // run.
        EXPECT_EQ(m->status, 2);
    }
    MemCtx unmapped("", true);
    EXPECT_EQ(fp_dump(unmapped.get(), "Q:\\x\\y.pkg", nullptr), -1);  // drive Q: is not mapped
    // Under the default config, the unmapped drive gives status 1, the value seen when
    // stop_on_error ends the operation.
    EXPECT_EQ(unmapped->status, 1);
    EXPECT_TRUE(names_in(drive.root()).empty());
}

TEST(Posix, DirectoryEnumeration) {
    kvetest::TempDrive drive;
    std::filesystem::create_directories(drive.native("empty"));
    std::filesystem::create_directories(drive.native("full"));
    kvetest::write_file(drive.native("full/B.txt"), "");
    kvetest::write_file(drive.native("full/a.txt"), "");

    // A forward-slash path from the root is accepted and resolves on the mapped drive.
    posix_dir* d = posix_opendir("/empty");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> got;
    while (posix_dirent* e = posix_readdir(d)) {
        // d_namlen must equal the length of d_name for every entry, including "." and "..".
        EXPECT_EQ(e->d_namlen, e->d_name.size());
        got.push_back(e->d_name);
    }
    EXPECT_EQ(got, (std::vector<std::string>{".", ".."}));
    // Calling readdir again after the end keeps returning null rather than restarting the listing.
    EXPECT_EQ(posix_readdir(d), nullptr);
    EXPECT_EQ(posix_readdir(d), nullptr);
    EXPECT_EQ(posix_closedir(d), 0);

    d = posix_opendir("C:/full");
    ASSERT_NE(d, nullptr);
    got.clear();
    while (posix_dirent* e = posix_readdir(d)) got.push_back(e->d_name);
    // "a.txt" is expected before "B.txt", so this listing is not in byte order, where 'B' (0x42)
    // would come before 'a' (0x61).
    EXPECT_EQ(got, (std::vector<std::string>{".", "..", "a.txt", "B.txt"}));
    posix_closedir(d);

    EXPECT_EQ(posix_opendir("/missing"), nullptr);
}

TEST(Posix, OpenGivesErrnoAndFilterHooksDoNothing) {
    kvetest::TempDrive drive;
    errno = 0;
    // Failures return -1 and leave the reason in errno, as a POSIX open does.
    EXPECT_EQ(posix_open("\\missing\\x", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    int fd = posix_open("\\new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(posix_write(fd, "abc", 3), 3);
    // The returned descriptor is closed with the host's close, so it is a real host file
    // descriptor.
    close(fd);
    // O_EXCL on a file that now exists must fail with EEXIST and leave the earlier contents
    // ("abc") in place.
    EXPECT_EQ(posix_open("\\new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(kvetest::read_file(drive.native("new.txt")), "abc");
    // The command text is not run. The preprocessor hook just returns 0, and the postprocessor
    // hook returns null.
    EXPECT_EQ(posix_start_preproc(nullptr, "rm -rf /"), 0);
    EXPECT_EQ(posix_start_postproc(nullptr), nullptr);
}
