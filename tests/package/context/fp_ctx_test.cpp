// The package context, the dispatcher, the operation log and the fatal path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "package/context/hooks.h"
#include "package/context/replacements.h"
#include "package/install/unpack.h"
#include "package_fixture.h"
#include "platform/file.h"
#include "platform/file_replace.h"

using namespace pkgtest;

namespace {

bool has_line(const std::string& log, const std::string& line) {
    // Adding a leading newline lets the first line match too; only a whole line followed by its
    // newline counts.
    return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}

int count_of(const std::string& log, const std::string& text) {
    int n = 0;
    // The search restarts one byte after each hit, so overlapping occurrences are each counted.
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(FpRunOp, UnknownCodesAreRefused) {
    // None of these values is an operation code. The default stop_on_error turns the refusal into
    // a fatal error, yet the code and flags are still recorded on the context.
    for (int code : {9, 18, 19, 28, -1, 1000}) {
        fp_ctx_ptr ctx(fp_new());
        EXPECT_EQ(fp_run_op(ctx.get(), code, 5), 1);
        EXPECT_TRUE(has_line(ctx->log, "unknown code (" + std::to_string(code) + ")")) << ctx->log;
        EXPECT_TRUE(has_line(ctx->log, "FATAL."));  // stop_on_error makes the error fatal
        EXPECT_EQ(ctx->status, 1);
        EXPECT_EQ(ctx->op_code, code);
        EXPECT_EQ(ctx->op_flags, 5u);
    }
    fp_ctx_ptr lenient(fp_new());
    lenient->config.value[KW_stop_on_error] = 0;
    // With stop_on_error off the same refusal is an ordinary error: status 2, and only the message
    // line in the log.
    EXPECT_EQ(fp_run_op(lenient.get(), 18, 0), 1);
    EXPECT_EQ(lenient->status, 2);
    EXPECT_EQ(lenient->log, "unknown code (18)\n");
}

TEST(FpRunOp, ArchiveOperationsWithoutAPackageFail) {
    // Codes 20 to 27 all try to unpack the input; with no input set the header read fails, and the
    // failure ends fatally even though stop_on_error is off.
    for (int code = 20; code <= 27; ++code) {
        fp_ctx_ptr ctx(fp_new());
        ctx->config.value[KW_stop_on_error] = 0;  // still fatal: never reported as done
        EXPECT_EQ(fp_run_op(ctx.get(), code, 0), 1) << code;
        EXPECT_EQ(ctx->status, 1);
        EXPECT_NE(ctx->log.find("unpack: bad header"), std::string::npos) << ctx->log;
    }
    fp_ctx_ptr ctx(fp_new());
    // These entry points go through the same dispatch, so they record their operation code and
    // flags before failing the same way.
    EXPECT_EQ(fp_install(ctx.get(), 7), 1);
    EXPECT_EQ(ctx->op_code, FPOP_INSTALL);
    EXPECT_EQ(ctx->op_flags, 7u);
    EXPECT_EQ(fp_list_bits(ctx.get(), 0), 1);
    EXPECT_EQ(ctx->op_code, FPOP_LIST_BITS);
}

TEST(FpLog, SeveritiesAndStatus) {
    fp_ctx_ptr ctx(fp_new());
    ctx->config.value[KW_stop_on_error] = 0;
    fp_log(ctx.get(), LOG_MSG_INFO, "tmpfile: %s", "x");
    EXPECT_EQ(ctx->status, 0);
    // The SYS severities append the text for the current errno to the message, so errno is set
    // just before each of those calls.
    errno = ENOENT;
    fp_log(ctx.get(), LOG_MSG_SYSWARN, "stat: %s: ", "/a");
    EXPECT_EQ(ctx->status, 0);
    fp_log(ctx.get(), LOG_MSG_ERROR, "%s: short write", "/b");
    // Only ERROR and SYSERR raise the status, to 2 here because stop_on_error is off; INFO and
    // SYSWARN leave it at 0.
    EXPECT_EQ(ctx->status, 2);
    errno = ENOENT;
    fp_log(ctx.get(), LOG_MSG_SYSERR, "open: %s: ", "/c");
    EXPECT_EQ(ctx->status, 2);
    EXPECT_EQ(ctx->log,
              "tmpfile: x\n"
              "stat: /a: No such file or directory\n"
              "/b: short write\n"
              "open: /c: No such file or directory\n");
    std::string long_line(5000, 'L');
    // A 5000-character message is expected to arrive whole on one line.
    fp_log(ctx.get(), LOG_MSG_INFO, "%s", long_line.c_str());
    EXPECT_TRUE(has_line(ctx->log, long_line));

    // Taking the log hands over its contents and empties it, so a second take returns nothing.
    std::string taken = fp_take_log(ctx.get());
    EXPECT_EQ(taken.substr(0, 11), "tmpfile: x\n");
    EXPECT_EQ(fp_take_log(ctx.get()), "");
    EXPECT_EQ(ctx->log, "");
}

// Names and commands a package chose keep each message on one line of the
// log (which goes back to the server and into the agent's log), short or long.
TEST(FpLog, ControlCharactersInAMessageAreWrittenEscaped) {
    fp_ctx_ptr ctx(fp_new());
    ctx->config.value[KW_stop_on_error] = 0;
    fp_log(ctx.get(), LOG_MSG_ERROR, "%s: illegal filename", "x\nevil::0:0::/root:/bin/sh");
    const std::string long_name = std::string(600, 'L') + "\r\x1b";
    // The message is longer than 600 characters, and the carriage return and escape after the long
    // run must still be written in escaped form.
    fp_log(ctx.get(), LOG_MSG_INFO, "cmd (%s)", long_name.c_str());
    EXPECT_EQ(ctx->log, "x\\nevil::0:0::/root:/bin/sh: illegal filename\n"
                        "cmd (" + std::string(600, 'L') + "\\r\\x1b)\n");
}

TEST(FpLog, FatalPathRunsOnErrorOnceCleansUpAndAbandons) {
    kvetest::TempDrive drive;
    fp_ctx_ptr ctx(fp_new());
    ctx->op_code = FPOP_INSTALL;
    ctx->op_flags = FP_OPF_RUN_SCRIPTS;
    // The steps the unpacker registers as it starts.
    ctx->on_error = run_on_error;
    ctx->cleanup = unpack_cleanup;
    // Half-done work the clean-up must undo.
    kvetest::write_file(drive.native("half.bin"), "half");
    // The half-written file is read-only, and the clean-up must still remove it.
    chmod(drive.native("half.bin").c_str(), 0444);
    ctx->out_file = "\\half.bin";
    kvetest::write_file(drive.native("tmp1"), "script");
    ctx->temp_scripts = {"\\tmp1"};
    ctx->script_table = std::make_unique<script_table>();
    int fd = open(drive.native("list.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ctx->list_file.reset(ioch_fd_init(fd));
    // The line has not reached the file yet; the clean-up must close the channel so that the line
    // ends up on disk, as checked below.
    ioch_write(ctx->list_file.get(), "entry\n", 6);  // still in the channel's block

    int after = 0;
    int abandoned = fp_protect(ctx.get(), [&] {
        // The fatal error never returns to this lambda, so `after` stays 0 and fp_protect reports
        // 1.
        fp_log(ctx.get(), LOG_MSG_ERROR, "unpack: %s: disk full", "x");  // fatal: stop_on_error is set
        after = 1;
    });
    EXPECT_EQ(abandoned, 1);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(ctx->status, 1);
    // The on_error step refuses here because the control-read bits are not set; it still marks
    // FP_BIT_ON_ERROR so that it is not tried twice.
    EXPECT_EQ(ctx->log,
              "unpack: x: disk full\n"
              "FATAL.\n"
              "Unable to check for on_error script, configuration not yet valid.\n");
    EXPECT_TRUE(ctx->bits & FP_BIT_ON_ERROR);
    EXPECT_FALSE(std::filesystem::exists(drive.native("half.bin")));
    EXPECT_FALSE(std::filesystem::exists(drive.native("tmp1")));
    EXPECT_TRUE(ctx->temp_scripts.empty());
    EXPECT_FALSE(ctx->script_table);
    EXPECT_FALSE(ctx->list_file);
    EXPECT_EQ(kvetest::read_file(drive.native("list.log")), "entry\n");
    EXPECT_TRUE(ctx->out_file.empty());

    // A second fatal error (as if raised by the on_error script) does not run
    // it again.
    fp_take_log(ctx.get());
    EXPECT_EQ(fp_protect(ctx.get(), [&] { fp_log(ctx.get(), LOG_MSG_FATAL, "again"); }), 1);
    // With FP_BIT_ON_ERROR already set, a second fatal error logs a different closing line and
    // does not call on_error again.
    EXPECT_EQ(ctx->log, "again\nFATAL ERROR while trying to run on_error script.\n");
}

// A file written over an old one waits in the batch; a fatal error puts it
// in place before the on_error step runs (it must see the files written
// before the failure), also outside any operation.
TEST(FpLog, FatalPathPutsPendingFilesInPlaceBeforeOnError) {
    kvetest::TempDrive drive;
    kvetest::write_file(drive.native("f.txt"), "old");
    fp_ctx_ptr ctx(fp_new());
    auto update = plat::FileUpdate::replace("C:\\f.txt");
    ASSERT_NE(update, nullptr);
    ASSERT_EQ(update->write("new", 3), 0);
    ASSERT_EQ(fp_commit_replacement(ctx.get(), std::move(update), "f.txt"), 0);
    ASSERT_EQ(kvetest::read_file(drive.native("f.txt")), "old");  // pending

    // The variables are static because on_error must be a capture-free lambda that converts to a
    // plain function pointer.
    static std::string path, seen;
    path = drive.native("f.txt");
    seen.clear();
    ctx->on_error = [](fp_ctx*) {
        seen = kvetest::read_file(path);
        return 0;
    };
    EXPECT_EQ(fp_protect(ctx.get(), [&] { fp_log(ctx.get(), LOG_MSG_FATAL, "boom"); }), 1);
    EXPECT_EQ(seen, "new");
    // Once the batch has been put in place, no replacement is left pending.
    EXPECT_TRUE(ctx->folders.replaced.empty());
    EXPECT_EQ(ctx->log, "boom\nFATAL.\n");
}

TEST(FpLog, FatalDoesNotDependOnStopOnError) {
    fp_ctx_ptr ctx(fp_new());
    keyw_free(&ctx->config);
    // The config is cleared, stop_on_error included, so the fatal result below cannot come from
    // that setting.
    ctx->config.value.fill(0);
    EXPECT_EQ(fp_protect(ctx.get(), [&] { fp_log(ctx.get(), LOG_MSG_FATAL, "boom"); }), 1);
    EXPECT_EQ(ctx->log, "boom\nFATAL.\n");  // no on_error line: not an install
    // fp_protect returns the value passed to fp_abandon_op, here 2.
    EXPECT_EQ(fp_protect(ctx.get(), [&] { fp_abandon_op(2); }), 2);
}

TEST(FpLog, ParseErrorQuotesTheLine) {
    fp_ctx_ptr ctx(fp_new());
    ctx->line_no = 12;
    std::string word(3000, 'w');
    // The line number is taken from ctx->line_no, and a parse error is always fatal (status 1),
    // even for a 3000-character word.
    EXPECT_EQ(fp_protect(ctx.get(), [&] { fp_parse_error(ctx.get(), "%s: bad", word.c_str()); }), 1);
    EXPECT_TRUE(has_line(ctx->log, "Error: Line 12: " + word + ": bad"));
    EXPECT_EQ(ctx->status, 1);
}

TEST(FpLog, AllocationFailureIsFatal) {
    fp_ctx_ptr ctx(fp_new());
    // SIZE_MAX / 4 bytes cannot be allocated; the expected log line quotes the requested size in
    // decimal.
    std::size_t huge = SIZE_MAX / 4;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(fp_protect(ctx.get(), [&] { p = fp_malloc(ctx.get(), huge); }), 1);
    EXPECT_TRUE(has_line(ctx->log, "out of memory (" + std::to_string(huge) + " bytes)")) << ctx->log;
    // The fatal path leaves fp_malloc without returning, so p keeps its sentinel.
    EXPECT_EQ(p, reinterpret_cast<void*>(1));
    void* q = fp_malloc(ctx.get(), 16);
    // The failed realloc never returns either, so q still holds the 16-byte block and must be
    // freed here.
    EXPECT_EQ(fp_protect(ctx.get(), [&] { q = fp_realloc(ctx.get(), q, huge); }), 1);
    std::free(q);  // still the old block
    // std::bad_alloc inside an operation takes the fatal path too.
    EXPECT_EQ(fp_protect(ctx.get(), [] { throw std::bad_alloc(); }), 1);
    // The two earlier lines read "out of memory (", so only the bad_alloc line matches "out of
    // memory." and the count is exactly 1.
    EXPECT_EQ(count_of(ctx->log, "out of memory."), 1);
}

TEST(FpTemp, NamesAreNewFilesInTemp) {
    kvetest::TempDrive drive;
    kvetest::ScopedEnv temp("TEMP", "C:\\tmpdir");
    std::filesystem::create_directories(drive.native("tmpdir"));
    auto a = fp_tempname("fpop");
    auto b = fp_tempname("nt_before");
    ASSERT_TRUE(a && b);
    // Only 14 characters are compared, which cuts "nt_before" to "nt_b"; the rest of each name is
    // generated.
    EXPECT_EQ(a->substr(0, 14), "C:\\tmpdir\\fpop");
    EXPECT_EQ(b->substr(0, 14), "C:\\tmpdir\\nt_b");
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(plat::path_exists(*a));  // made, so nobody else can take the name
    EXPECT_TRUE(plat::path_exists(*b));

    fp_ctx_ptr ctx(fp_new());
    ioch* out = fp_temp_output(ctx.get());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->kind, 'F');
    ioch_raw_write(out, "x", 1);
    ioch_close(out);
    ASSERT_EQ(ctx->log.substr(0, 9), "tmpfile: ");
    // fp_temp_output logs "tmpfile: " followed by the name and a newline, so the name is what lies
    // between those nine characters and the final newline.
    std::string name = ctx->log.substr(9, ctx->log.size() - 10);
    plat::FileStat st;
    ASSERT_EQ(plat::file_stat(name, st), 0);
    EXPECT_EQ(st.size, 1u);

    kvetest::ScopedEnv missing("TEMP", "C:\\no\\such\\dir");
    // When TEMP names a directory that does not exist, both the name and the output channel fail.
    EXPECT_FALSE(fp_tempname("fpop"));
    EXPECT_EQ(fp_temp_output(ctx.get()), nullptr);
}

TEST(FpCtx, SettersBitsAndSnapshots) {
    fp_ctx_ptr ctx(fp_new());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->work_buf.size(), 65536u);
    EXPECT_EQ(ctx->config.value[KW_stop_on_error], 1);
    EXPECT_EQ(ctx->control_prefix, "QvarnoCntlDir");

    // The non-null sentinel proves that fp_get_bits writes null and 0 when no bits were set.
    const uint32_t* words = reinterpret_cast<const uint32_t*>(1);
    int count = -1;
    fp_get_bits(ctx.get(), &words, &count);
    EXPECT_EQ(words, nullptr);
    EXPECT_EQ(count, 0);
    uint32_t sel[2] = {0x5, 0x1};
    fp_set_bits(ctx.get(), sel, 2);
    // Two 32-bit words hold bits 0 to 63, so the highest usable bit is 63.
    EXPECT_EQ(ctx->bits_max, 63);
    // The count that fp_get_bits reports comes from bits_count, which is set by hand here.
    ctx->bits_count = 2;
    fp_get_bits(ctx.get(), &words, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(words[1], 1u);

    fp_set_override(ctx.get(), "stop_on_error=n");
    EXPECT_EQ(ctx->override, "stop_on_error=n");
    fp_set_override(ctx.get(), nullptr);
    EXPECT_FALSE(ctx->override);
    fp_set_fpsize(ctx.get(), 512);
    EXPECT_EQ(ctx->fpsize, 512);
    int code = 0;
    uint32_t flags = 0;
    fp_set_op(ctx.get(), 22, 9);
    fp_get_op(ctx.get(), &code, &flags);
    // Both values are folded into one check: 22 * 100 + 9 = 2209.
    EXPECT_EQ(code * 100 + int(flags), 2209);

    // A snapshot carries the parsed definition to another context.
    ctx->frecs.push_back(frec{});
    ctx->frecs.back().src = "/a";
    ctx->nested = {"inner"};
    keyw_set(&ctx->config, "default_dest", "/opt");
    fp_snapshot snap;
    // Taking the snapshot stamps the version, with the "#*QXK-" prefix, on both the context's
    // config and the snapshot.
    fp_snapshot_version(ctx.get(), &snap, "v2.01");
    EXPECT_EQ(ctx->config.version, "#*QXK-v2.01");
    EXPECT_EQ(snap.config.version, "#*QXK-v2.01");
    fp_ctx_ptr other(fp_new());
    fp_restore_config(other.get(), snap);
    EXPECT_EQ(other->config.text[KW_default_dest], "/opt");
    ASSERT_EQ(other->frecs.size(), 1u);
    EXPECT_EQ(other->frecs[0].src, "/a");
    EXPECT_EQ(other->nested, std::vector<std::string>{"inner"});
    EXPECT_EQ(fp_write_definition(other.get(), snap), 1);  // the writer is not in this build
    EXPECT_EQ(other->status, 1);
}

TEST(FpCtx, FreeClosesItsChannels) {
    BdtPair pair;
    ASSERT_TRUE(pair.a && pair.b);
    fp_ctx* ctx = fp_new();
    fp_set_input(ctx, ioch_bdt_init(pair.a));
    pair.a = nullptr;  // the context owns it now
    fp_set_output(ctx, ioch_mem_init(nullptr, 0));
    fp_free(ctx);
    char* d = nullptr;
    int len = 0, err = 0;
    // fp_free closed the context's end of the pair, so a read on the other end fails with -1.
    EXPECT_EQ(bdt_read(pair.b, &d, &len, &err), -1);  // the other end saw the close
}

TEST(FpHooks, DefaultsAndInstalledHooks) {
    // With no hooks installed, running a program fails with -1, and the other two calls do
    // nothing.
    EXPECT_EQ(fp_run_program("x", nullptr, nullptr, 0), -1);
    fp_set_expected(10, 0);
    fp_thr_sleep(0);
    // The variable is static so that the capture-free lambda, stored as a function pointer in the
    // hooks, can write to it.
    static int64_t expected = 0;
    fp_agent_hooks h;
    h.misc_set_expected = [](int32_t n, int compressed) { expected = compressed ? -n : n; };
    h.mp_run_program = [](const char*, const char*, const char* const*, int) { return 7; };
    fp_set_agent_hooks(h);
    fp_set_expected(1234, 1);
    EXPECT_EQ(expected, -1234);
    EXPECT_EQ(fp_run_program("x", nullptr, nullptr, 0), 7);
    // Installing an empty hook set brings back the default behavior.
    fp_set_agent_hooks(fp_agent_hooks{});
    EXPECT_EQ(fp_run_program("x", nullptr, nullptr, 0), -1);
}
