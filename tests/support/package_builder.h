// Real packages for tests and benchmarks: a definition text in, a package out,
// built by the engine itself through fp_run_op; and an independent reader of
// the "070702" archives the engine writes, to check their bytes.
//
//   kvetest::PackageBuild p = kvetest::build_package(
//       "#*QXK-v2.02\nfile_cksums=y\n%\n/src m=644\n%\n%\n");
//   ASSERT_EQ(p.status, 0) << p.log;
//   auto archive = kvetest::parse_package(p.bytes);
//
// Paths in the definition are the engine's (drive-mapped) paths: point the
// test's C: drive at a temporary folder first (kvetest::TempDrive).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvetest {

struct PackageOptions {
    int op = 10;                    // FPOP_FPBLOCK; 16 for headers only (any source-side code runs)
    uint32_t flags = 1;             // operation flags; they become the package's keyword modifiers
    std::optional<std::string> fpname;    // package name (block header and control directory)
    std::optional<std::string> override;  // keyword override text laid over the definition's
    int32_t since = 0;              // only files modified after this time
    bool counted = false;           // counted records on the output channel
    int64_t fpsize = 0;             // the size the block header announces (0: none)
};

struct PackageBuild {
    int status = -1;    // the operation's status: 0 ok, 2 errors logged, 1 fatal
    std::string bytes;  // what the operation wrote (build_package only)
    std::string log;    // the operation's log
    int64_t total = 0;  // the context's total (size operations)
};

// Runs the operation on a fresh context with the definition as input and a
// memory sink as output.
PackageBuild build_package(std::string_view definition, const PackageOptions& options = {});
// The same with a native file (created or truncated) as output; bytes stays
// empty. Bounded memory whatever the package's size.
PackageBuild build_package_file(std::string_view definition, const std::string& native_path,
                                const PackageOptions& options = {});

// One entry of an archive as written: the header's thirteen fields, the name
// and the body (empty when the archive carries headers only).
struct ArchiveEntry {
    uint32_t inode = 0, mode = 0, uid = 0, gid = 0, nlink = 0, mtime = 0, size = 0;
    uint32_t dev_major = 0, dev_minor = 0, rdev_major = 0, rdev_minor = 0, name_size = 0, check = 0;
    std::string name;
    std::string body;
    std::size_t offset = 0;  // where its header starts in the archive bytes
};
struct ParsedArchive {
    std::string header_line;            // the block header line, "" when none
    std::vector<ArchiveEntry> entries;  // the trailer included, last
    std::size_t archive_bytes = 0;      // bytes after the header line up to the end of the trailer's padding
    std::size_t padding = 0;            // zero bytes after the trailer entry
    std::string error;                  // why parsing stopped early, "" when it did not
};
// Parses a plain (uncounted, unchecksummed, uncompressed) package: the block
// header line when present, then entries up to "TRAILER!!!" and its padding.
// hdrs: bodies of regular files other than control entries are absent.
ParsedArchive parse_package(std::string_view bytes, bool hdrs = false);

}  // namespace kvetest
