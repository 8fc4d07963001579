/*
 * Exercises the toollib helpers with gtest: the error-code file, the temp folder and its modes,
 * control-character escaping, folder making, lock files, line filtering, Progman command texts and
 * the counted allocator. File tests map a drive letter with TempDrive and set TEMP with ScopedEnv,
 * so paths such as C:\TEMP land in a native folder that c.native names. The filter helper runs
 * tool_filter_lines and then tool_copy_rest on one input stream, so each case sees what was
 * written and also where the input was left. Counted tests compare counted_total against a base
 * read at their start rather than against zero.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "platform/error.h"
#include "platform/file.h"
#include "test_env.h"
#include "toollib/toollib.h"

using kvetest::ScopedEnv;
using kvetest::TempDrive;

namespace {

// Runs the filter over text and returns {result, output, copy}.
struct FilterRun {
    // Value returned by tool_filter_lines; the cases below expect 1 when some line matched and 0
    // otherwise.
    int result;
    // out is what reached the output stream, copy is what the filter stored through its string
    // pointer, and rest is what tool_copy_rest still found in the input afterwards.
    std::string out, copy, rest;
};
FilterRun filter(const std::string& text, const std::string& pattern, int flags) {
    // fmemopen takes a non-const buffer, hence the const_cast; the stream is read-only and is
    // closed before text goes out of scope.
    std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    char* out_buf = nullptr;
    char* rest_buf = nullptr;
    size_t out_len = 0, rest_len = 0;
    // open_memstream sets the buffer pointer and length only on fflush or fclose, so they are read
    // after the fclose calls below.
    std::FILE* out = open_memstream(&out_buf, &out_len);
    std::FILE* rest = open_memstream(&rest_buf, &rest_len);
    FilterRun r;
    r.result = tool_filter_lines(in, out, pattern, &r.copy, flags);
    // Reads the same stream the filter used, which shows exactly where filtering stopped.
    tool_copy_rest(in, rest);
    std::fclose(out);
    std::fclose(rest);
    std::fclose(in);
    r.out.assign(out_buf, out_len);
    r.rest.assign(rest_buf, rest_len);
    // open_memstream buffers come from malloc and belong to the caller.
    std::free(out_buf);
    std::free(rest_buf);
    return r;
}

// A path ending in a backslash or '/' is joined directly; otherwise '/' is put between, never a
// backslash.
TEST(ErrorCode, PathJoinRule) {
    EXPECT_EQ(tool_error_code_path("C:\\TEMP\\"), "C:\\TEMP\\error.qva");
    EXPECT_EQ(tool_error_code_path("C:\\TEMP"), "C:\\TEMP/error.qva");
    EXPECT_EQ(tool_error_code_path("C:\\TEMP/"), "C:\\TEMP/error.qva");
}

TEST(ErrorCode, WritesExactlyOneLineAndTruncates) {
    TempDrive c('C');
    ScopedEnv temp("TEMP", "C:\\Work\\Tmp");
    // The code is always handed back; the second write must replace the longer first line rather
    // than leave its tail behind.
    EXPECT_EQ(tool_write_error_code(1234567), 1234567);
    EXPECT_EQ(tool_write_error_code(2), 2);
    EXPECT_EQ(kvetest::read_file(c.native("Work/Tmp/error.qva")), "ErrorCode 2\n");
    EXPECT_EQ(tool_write_error_code(-1), -1);
    EXPECT_EQ(kvetest::read_file(c.native("Work/Tmp/error.qva")), "ErrorCode -1\n");
}

TEST(ErrorCode, FailedWriteStillReturnsCode) {
    TempDrive c('C');
    // A plain file stands where the TEMP folder would be, so the error-code file cannot be made.
    kvetest::write_file(c.native("blocked"), "a file, not a folder");
    ScopedEnv temp("TEMP", "C:\\blocked");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tool_write_error_code(7), 7);
    // The failure is only reported on stderr; the return value is still the code.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error-code file"), std::string::npos);
}

TEST(TempDir, DefaultIsCreatedWithParents) {
    TempDrive c('C');
    // With TEMP unset the default C:\TEMP is used and made.
    ScopedEnv temp("TEMP", nullptr);
    EXPECT_EQ(tool_temp_dir(), "C:\\TEMP");
    EXPECT_TRUE(plat::is_directory("C:\\TEMP"));
    // Every missing level of a nested TEMP is made.
    ScopedEnv deep("TEMP", "C:\\a\\b\\c");
    EXPECT_EQ(tool_temp_dir(), "C:\\a\\b\\c");
    struct stat st;
    EXPECT_EQ(stat(c.native("a/b/c").c_str(), &st), 0);
    kvetest::write_file(c.native("file"), "");
    // When TEMP names a file, no folder is returned at all.
    ScopedEnv taken("TEMP", "C:\\file");
    EXPECT_FALSE(tool_temp_dir().has_value());
}

// TEMP steers the agent (lock files, the error-code file that can ask for a
// restart): with the most open umask, others still may not make names in it
// nor in the folders made on its way, nor write to the error-code file.
TEST(TempDir, OthersMayNotWriteWhateverTheUmask) {
    // umask(0) lets only the modes the code asks for show; the destructor restores the old mask
    // even when an expectation fails.
    struct Umask {
        mode_t old = ::umask(0);
        ~Umask() { ::umask(old); }
    } open_to_all;
    TempDrive c('C');
    auto mode_of = [&](const char* rel) {
        struct stat st{};
        EXPECT_EQ(::stat(c.native(rel).c_str(), &st), 0) << rel;
        // Masks to the permission, setuid, setgid and sticky bits so the file type bits are
        // ignored.
        return st.st_mode & 07777;
    };
    ScopedEnv temp("TEMP", nullptr);
    EXPECT_EQ(tool_temp_dir(), "C:\\TEMP");
    EXPECT_EQ(tool_write_error_code(3), 3);
    // 0755 and 0644 give others no write bit even with umask 0, so the code must set these modes
    // itself.
    EXPECT_EQ(mode_of("TEMP"), 0755u);
    EXPECT_EQ(mode_of("TEMP/error.qva"), 0644u);
    ScopedEnv deep("TEMP", "C:\\a\\b\\c");
    EXPECT_EQ(tool_temp_dir(), "C:\\a\\b\\c");
    for (const char* rel : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(rel), 0755u) << rel;
}

TEST(EscapeControls, EveryControlCharacterIsWrittenEscaped) {
    // The NUL byte is added as a char so it is not cut off as the end of a C string.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"C:\\TEMP\\a b.txt", "C:\\TEMP\\a b.txt"},  // backslashes and blanks stay
        {"x\nevil::0:0::/root:/bin/sh", "x\\nevil::0:0::/root:/bin/sh"},
        {"a\r\tb", "a\\r\\tb"},
        {std::string("\x07\x1b[2J\x7f", 6) + '\0' + "\x1f", "\\x07\\x1b[2J\\x7f\\x00\\x1f"},
        {"\xc3\xa9t\xc3\xa9 \x80\xff", "\xc3\xa9t\xc3\xa9 \x80\xff"},  // bytes above 0x7F stay
    };
    // Escaping the expected text again must change nothing, so the backslashes that escaping
    // writes are never escaped in turn.
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(tool_escape_controls(text), want) << want;
        EXPECT_EQ(tool_escape_controls(want), want) << want;  // nothing left to escape
    }
}

TEST(Mkdir, ParentsAndExistingNames) {
    TempDrive c('C');
    EXPECT_EQ(tool_mkdir_p("C:\\x\\y\\z"), 0);
    EXPECT_TRUE(plat::is_directory("C:\\x\\y\\z"));
    EXPECT_EQ(tool_mkdir_p("C:\\x\\y"), 0);
    kvetest::write_file(c.native("f"), "");
    // A name that already exists, even as a file, is reported as success.
    EXPECT_EQ(tool_mkdir_p("C:\\f"), 0);  // an existing file counts as made
    TempDrive d('D');
    // Only C and D are mapped here, so a path on Q cannot be made and gives -1.
    EXPECT_EQ(tool_mkdir_p("Q:\\unmapped"), -1);
}

TEST(Lock, Names) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"AGENT.FLG", "AGENT.QVA"},
        {"D:\\work\\x", "D:\\work\\x.QVA"},
        {"D:\\a.b\\file", "D:\\a.b\\file.QVA"},
        {"C:\\TEMP/CONNECT.FLG", "C:\\TEMP/CONNECT.QVA"},
        {"a.b.c", "a.b.QVA"},
        {"dir.d/x", "dir.d/x.QVA"},
    };
    // Only the last dot of the last path part is replaced by .QVA; dots in folder names are
    // ignored, and a name with no dot gets .QVA added.
    for (auto c : cases) EXPECT_EQ(tool_lock_name(c.in), c.out) << c.in;
}

TEST(Lock, TakeTestRelease) {
    TempDrive c('C');
    EXPECT_EQ(tool_is_locked("C:\\AGENT.FLG"), 0);
    EXPECT_EQ(tool_lock("C:\\AGENT.FLG", 1), 0);
    // The lock is found under a lower-case spelling too, so names are matched without regard to
    // case.
    EXPECT_EQ(tool_is_locked("C:\\agent.flg"), 1);
    struct stat st;
    ASSERT_EQ(stat(c.native("AGENT.QVA").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // The lock file is empty and readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(plat::path_exists("C:\\AGENT.FLG"));  // only the lock file is ever made
    // A second argument of 0 releases the lock by removing the lock file.
    EXPECT_EQ(tool_lock("C:\\AGENT.FLG", 0), 0);
    EXPECT_EQ(tool_is_locked("C:\\AGENT.FLG"), 0);
}

TEST(Lock, WaitsUntilReleased) {
    TempDrive c('C');
    ASSERT_EQ(tool_lock("C:\\X.FLG", 1), 0);
    std::atomic<bool> taken{false};
    // This thread blocks inside tool_lock until the main thread releases the lock.
    std::thread t([&] {
        tool_lock("C:\\X.FLG", 1);
        taken = true;
    });
    // Gives the waiting thread a chance to run; taken still false shows it is waiting and has not
    // taken the lock.
    tool_yield();
    EXPECT_FALSE(taken.load());
    tool_lock("C:\\X.FLG", 0);
    t.join();
    EXPECT_TRUE(taken.load());
    // After the join the thread holds the lock it waited for.
    EXPECT_EQ(tool_is_locked("C:\\X.FLG"), 1);
    // A bounded wait gives up; a lock that can never be made is reported.
    EXPECT_EQ(tool_lock("C:\\X.FLG", 1, 50), -1);
    EXPECT_EQ(plat::last_error(), 258u);
    // The folder of the lock does not exist, so the lock can never be made and the call fails at
    // once instead of waiting.
    EXPECT_EQ(tool_lock("C:\\no\\such\\X.FLG", 1), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_PATH_NOT_FOUND);
}

TEST(Filter, ContainsNoCase) {
    EXPECT_TRUE(tool_contains_nocase("Hello World", "WORLD"));
    // An empty pattern matches any text, even empty text.
    EXPECT_TRUE(tool_contains_nocase("abc", ""));
    EXPECT_TRUE(tool_contains_nocase("", ""));
    EXPECT_FALSE(tool_contains_nocase("ab", "abc"));
    EXPECT_FALSE(tool_contains_nocase("\xC4x", "\xE4X"));  // only ASCII letters fold
}

TEST(Filter, FlagCombinations) {
    // Matching is case-blind, so "match" finds "MATCH here", the third line.
    const std::string text = "one\r\ntwo\nMATCH here\nfour\n";
    struct {
        int flags;
        int result;
        const char* out;
        const char* copy;
    } cases[] = {
        {0, 1, "MATCH here\n", ""},
        {TOOL_COPY_BEFORE, 1, "one\r\ntwo\nMATCH here\n", ""},
        {TOOL_COPY_BEFORE | TOOL_SKIP_MATCH, 1, "one\r\ntwo\n", ""},
        {TOOL_COPY_BEFORE | TOOL_KEEP_MATCH, 1, "one\r\ntwo\n", "MATCH here\n"},
        {TOOL_SKIP_MATCH, 1, "", ""},
    };
    for (auto c : cases) {
        FilterRun r = filter(text, "match", c.flags);
        EXPECT_EQ(r.result, c.result) << c.flags;
        EXPECT_EQ(r.out, c.out) << c.flags;
        EXPECT_EQ(r.copy, c.copy) << c.flags;
        // Whatever the flags, reading stops right after the matched line.
        EXPECT_EQ(r.rest, "four\n") << "input stays just after the match, flags " << c.flags;
    }
}

TEST(Filter, NoMatchAndEmptyPattern) {
    FilterRun r = filter("a\nb\nlast", "zzz", TOOL_COPY_BEFORE | TOOL_KEEP_MATCH);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "a\nb\nlast");
    // With no match, copy holds the last line read, here one without a line end.
    EXPECT_EQ(r.copy, "last");  // the last line read
    r = filter("", "zzz", TOOL_KEEP_MATCH);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.copy, "");
    // An empty pattern matches the first line, so only that line is read.
    r = filter("first\nsecond\n", "", TOOL_KEEP_MATCH);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.copy, "first\n");
    EXPECT_EQ(r.rest, "second\n");
}

TEST(Filter, LinesEndAtLfCrLfOrALoneCr) {
    // Each line keeps its own end; a CR ends a line unless a LF follows it.
    const std::string text = "a\rb\r\nc\nd\r\re\rf";
    struct {
        const char* pattern;
        const char* out;
        const char* copy;
        const char* rest;
    } cases[] = {
        {"a", "", "a\r", "b\r\nc\nd\r\re\rf"},
        {"b", "a\r", "b\r\n", "c\nd\r\re\rf"},
        {"d", "a\rb\r\nc\n", "d\r", "\re\rf"},
        {"e", "a\rb\r\nc\nd\r\r", "e\r", "f"},
        {"f", "a\rb\r\nc\nd\r\re\r", "f", ""},
    };
    for (const auto& c : cases) {
        FilterRun r = filter(text, c.pattern, TOOL_COPY_BEFORE | TOOL_KEEP_MATCH);
        EXPECT_EQ(r.result, 1) << c.pattern;
        EXPECT_EQ(r.out, c.out) << c.pattern;
        EXPECT_EQ(r.copy, c.copy) << c.pattern;
        EXPECT_EQ(r.rest, c.rest) << c.pattern;
    }
    // A CR that ends the input ends its last line.
    FilterRun r = filter("x\ry\r", "zz", TOOL_COPY_BEFORE | TOOL_KEEP_MATCH);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "x\ry\r");
    EXPECT_EQ(r.copy, "y\r");
}

TEST(Filter, LongLinesStayWhole) {
    // A pattern straddling where a 1022-byte buffer would have cut the line
    // is still found, and the line is copied whole.
    std::string longline = std::string(1020, 'x') + "NEEDLE" + std::string(1974, 'y') + "\n";
    FilterRun r = filter("short\n" + longline + "tail\n", "needle", TOOL_COPY_BEFORE | TOOL_KEEP_MATCH);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "short\n");
    EXPECT_EQ(r.copy, longline);
    // Without a match both long lines are written out unchanged.
    r = filter(longline + longline, "absent", TOOL_COPY_BEFORE);
    EXPECT_EQ(r.out, longline + longline);
}

TEST(Progman, CommandTexts) {
    using O = std::optional<std::string_view>;
    // Adding without a title uses the command as its title.
    EXPECT_EQ(tool_progman_command("grp", {}, {}, "cmd", 0), "[creategroup(grp)][additem(cmd,cmd)]");
    EXPECT_EQ(tool_progman_command("grp", "ico", "ttl", "cmd", 0), "[creategroup(grp)][additem(cmd,ttl,ico)]");
    EXPECT_EQ(tool_progman_command("grp", {}, {}, {}, 1), "[deletegroup(grp)]");
    // When deleting, the title names the item if given, otherwise the command does.
    EXPECT_EQ(tool_progman_command("grp", {}, "ttl", {}, 1), "[creategroup(grp)][deleteitem(ttl)]");
    EXPECT_EQ(tool_progman_command("grp", {}, {}, "cmd", 1), "[creategroup(grp)][deleteitem(cmd)]");
    // In delete mode an icon with neither title nor command gives an empty string, whereas no icon
    // at all deletes the whole group.
    EXPECT_EQ(tool_progman_command("grp", "ico", O{}, O{}, 1), "");
    // A ',' inside a field would shift the fields after it: that field is quoted.
    EXPECT_EQ(tool_progman_command("grp", "a,b.ico", "ttl", "run.exe a,b", 0),
              "[creategroup(grp)][additem(\"run.exe a,b\",ttl,\"a,b.ico\")]");
    EXPECT_EQ(tool_progman_command("grp", {}, {}, "run.exe a,b", 1), "[creategroup(grp)][deleteitem(\"run.exe a,b\")]");
}

TEST(Counted, CounterFollowsSizes) {
    int32_t base = counted_total();
    void* p = counted_alloc(100, 1);
    ASSERT_NE(p, nullptr);
    // The block from a call with second argument 1 reads back zero at its last byte.
    EXPECT_EQ(static_cast<unsigned char*>(p)[99], 0);
    EXPECT_EQ(counted_total(), base + 100);
    // Resizing moves the counter from the old size to the new one.
    p = counted_realloc(p, 100, 150);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(counted_total(), base + 150);
    counted_free(p, 150);
    EXPECT_EQ(counted_total(), base);
    // Freeing null leaves the counter unchanged whatever size is passed.
    counted_free(nullptr, 99);
    EXPECT_EQ(counted_total(), base);
    char* s = counted_strdup("abc");
    EXPECT_STREQ(s, "abc");
    // The copy is counted as its length plus the terminating NUL, 3 + 1 = 4.
    EXPECT_EQ(counted_total(), base + 4);
    counted_free(s, 4);
    EXPECT_EQ(counted_strdup(nullptr), nullptr);
}

TEST(Counted, FailedResizeKeepsCounterAndBlock) {
    int32_t base = counted_total();
    void* p = counted_alloc(16, 0);
    // The huge size cannot be granted; the call returns null and leaves p in place.
    void* q = counted_realloc(p, 16, std::size_t(-1) / 2);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(counted_total(), base + 16);
    // The old block stays valid after the failed resize and is freed with its old size.
    counted_free(p, 16);
    EXPECT_EQ(counted_total(), base);
}

TEST(Counted, AgentRulesUseTheirOwnCounter) {
    std::atomic<int32_t> agent{0};
    // From here allocations are counted in agent, and counted_total reads that counter.
    counted_use_counter(&agent, true);
    plat::set_last_error(77);
    EXPECT_EQ(counted_alloc(0, 0), nullptr);
    EXPECT_EQ(plat::last_error(), 77u);  // size 0 leaves the last error alone
    EXPECT_EQ(counted_alloc(std::size_t(-1) / 2, 0), nullptr);
    // A failed nonzero allocation sets the last error to not enough memory.
    EXPECT_EQ(plat::last_error(), plat::ERR_NOT_ENOUGH_MEMORY);
    void* p = counted_alloc(10, 0);
    EXPECT_EQ(agent.load(), 10);
    EXPECT_EQ(counted_total(), 10);
    counted_free(p, 10);
    // Passing nullptr and false stops counting into agent before it goes out of scope.
    counted_use_counter(nullptr, false);
    EXPECT_EQ(agent.load(), 0);
}

}  // namespace
