// The script table and the script runs: slots, inputs, stop rules, quoting,
// and real runs through the agent's program runner with the error-code file.
#include <sys/stat.h>

#include <filesystem>

#include "agent/machine/program_run.h"
#include "package/install/cleanup.h"
#include "package/install/cntl.h"
#include "package/codec/fpblock.h"
#include "package/context/hooks.h"
#include "package/context/script.h"
#include "package_builder.h"
#include "package_fixture.h"
#include "platform/path.h"
#include "platform/process.h"

using namespace pkgtest;

namespace {

struct Call {
    std::string program;
    std::string extra;  // "<none>" when none
    std::vector<std::string> argv;
    int async;
};
std::vector<Call> g_calls;
std::map<std::string, int> g_results;

int record_run(const char* program, const char* extra, const char* const* argv, int async) {
    Call c{program, extra ? extra : "<none>", {}, async};
    // argv[0] is skipped and only the later words are recorded; the guards keep a null or empty
    // argv from being read.
    for (int i = 1; argv && argv[0] && argv[i]; ++i) c.argv.push_back(argv[i]);
    g_calls.push_back(c);
    auto r = g_results.find(program);
    // A program with no preset result in g_results reports 0.
    return r == g_results.end() ? 0 : r->second;
}

// Installs a runner for the test's lifetime; the default comes back after.
struct Runner {
    explicit Runner(int (*run)(const char*, const char*, const char* const*, int)) {
        fp_agent_hooks h;
        h.mp_run_program = run;
        fp_set_agent_hooks(h);
        g_calls.clear();
        g_results.clear();
    }
    ~Runner() { fp_set_agent_hooks(fp_agent_hooks{}); }
};

class ScriptTable : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so ctx_ is freed while the recording runner is still
    // installed.
    Runner runner_{record_run};
    fp_ctx_ptr ctx_{fp_new()};
};

std::string definition(const std::string& keywords, const std::string& files = "") {
    // The definition has a version line, the keyword section and the file section, each section
    // closed by "%".
    return "#*QXK-v2.02\n" + keywords + "%\n" + files + "%\n%\n";
}

}  // namespace

TEST_F(ScriptTable, ProgramsRunInOrderWithTheInputOfTheirSequence) {
    // Programs and inputs are matched by sequence number. p2 gets in2 as its extra argument, p0
    // has no input 0 and so gets none, and in1 is never used because there is no program 1.
    script_table_add(ctx_.get(), SCRIPT_AFTER, "p0", 0);
    script_table_add(ctx_.get(), SCRIPT_AFTER, "p2", 2);
    script_table_add(ctx_.get(), SCRIPT_AFTER + 1, "in1", 1);
    script_table_add(ctx_.get(), SCRIPT_AFTER + 1, "in2", 2);
    EXPECT_EQ(run_after(ctx_.get()), 0);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].program, "p0");
    EXPECT_EQ(g_calls[0].extra, "<none>");
    EXPECT_EQ(g_calls[0].argv, (std::vector<std::string>{"after"}));
    EXPECT_EQ(g_calls[0].async, 0);
    EXPECT_EQ(g_calls[1].program, "p2");
    EXPECT_EQ(g_calls[1].extra, "in2");
    EXPECT_EQ(ctx_->log,
              "starting script: p0\n'p0' script complete: status=0\n"
              "starting script: p2\n'p2' script complete: status=0\n");

    // Each event has its slots and its word.
    struct Event {
        int (*run)(fp_ctx*);
        int slot;
        const char* word;
    } events[] = {{run_before, 0, "before"},   {run_after, 2, "after"},
                  {run_removal, 4, "removal"}, {run_commit, 6, "commit"},
                  {run_after_removal, 8, "after_removal"}};
    for (const Event& e : events) {
        fp_ctx_ptr ctx(fp_new());
        script_table_add(ctx.get(), e.slot, "prog", 0);
        script_table_add(ctx.get(), e.slot + 1, "input", 0);
        g_calls.clear();
        EXPECT_EQ(e.run(ctx.get()), 0);
        ASSERT_EQ(g_calls.size(), 1u) << e.word;
        EXPECT_EQ(g_calls[0].argv, (std::vector<std::string>{e.word}));
        EXPECT_EQ(g_calls[0].extra, "input");
    }
    fp_ctx_ptr empty(fp_new());
    EXPECT_EQ(run_after(empty.get()), 0);  // no table: nothing to run
}

TEST_F(ScriptTable, StopRules) {
    for (const char* p : {"a", "b", "c"}) script_table_add(ctx_.get(), SCRIPT_BEFORE, p, 0);
    for (const char* p : {"a", "b", "c"}) script_table_add(ctx_.get(), SCRIPT_COMMIT, p, 0);
    g_results["b"] = 3;
    // A failing before script does not stop the later ones, and the run still returns 0 by
    // default.
    EXPECT_EQ(run_before(ctx_.get()), 0);  // before scripts all run unless told to stop
    EXPECT_EQ(g_calls.size(), 3u);
    EXPECT_NE(ctx_->log.find("'b' script complete: status=3\n"), std::string::npos);
    g_calls.clear();
    ctx_->config.value[KW_nt_before_skip_non_zero] = 1;
    // With nt_before_skip_non_zero set, the run stops after b fails: two calls, result -1.
    EXPECT_EQ(run_before(ctx_.get()), -1);
    EXPECT_EQ(g_calls.size(), 2u);
    g_calls.clear();
    EXPECT_EQ(run_commit(ctx_.get()), -1);  // every other event stops at the first failure
    EXPECT_EQ(g_calls.size(), 2u);
    g_results["b"] = -1;  // nothing started
    g_calls.clear();
    EXPECT_EQ(run_commit(ctx_.get()), -1);
    // A result of -1 means the program never started; it is logged as a 32-bit hex value.
    EXPECT_NE(ctx_->log.find("'b' script complete: status=ffffffff\n"), std::string::npos);
}

TEST_F(ScriptTable, NoActionRunsNothingAndSaysNothing) {
    script_table_add(ctx_.get(), SCRIPT_AFTER, "p", 0);
    // FP_OPF_NO_ACTION skips running and also leaves the log empty.
    ctx_->op_flags = FP_OPF_NO_ACTION;
    EXPECT_EQ(run_after(ctx_.get()), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(ctx_->log, "");
}

TEST_F(ScriptTable, OnErrorOnlyForValidInstallsAndUninstalls) {
    script_table_add(ctx_.get(), SCRIPT_ON_ERROR, "oops", 0);
    ctx_->op_code = FPOP_INSTALL;
    ctx_->op_flags = FP_OPF_RUN_SCRIPTS;
    EXPECT_EQ(run_on_error(ctx_.get()), 0);
    EXPECT_TRUE(g_calls.empty());
    // Without FP_BIT_CNTL_READ and FP_BIT_SCRIPTS_COMPLETE the script is not run, and the refusal
    // is only logged.
    EXPECT_EQ(ctx_->log, "Unable to check for on_error script, configuration not yet valid.\n");
    ctx_->bits = FP_BIT_CNTL_READ | FP_BIT_SCRIPTS_COMPLETE;
    EXPECT_EQ(run_on_error(ctx_.get()), 0);
    ctx_->op_code = FPOP_UNINSTALL;
    EXPECT_EQ(run_on_error(ctx_.get()), 0);
    ctx_->op_code = FPOP_LIST;
    EXPECT_EQ(run_on_error(ctx_.get()), 0);
    ctx_->op_code = FPOP_INSTALL;
    ctx_->op_flags = 0;
    EXPECT_EQ(run_on_error(ctx_.get()), 0);
    // Of the four later calls, only the install and the uninstall with FP_OPF_RUN_SCRIPTS run the
    // script; the list operation and the install without the flag run nothing.
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].argv, (std::vector<std::string>{"on_error_install"}));
    EXPECT_EQ(g_calls[1].argv, (std::vector<std::string>{"on_error_uninstall"}));
}

TEST(ScriptQuote, WordsSurviveTheRunnersSplit) {
    for (std::string w : {"plain", "with blank", "C:\\my temp\\x", "ends\\", "ends with\\", "q\"uote", "\\\"", "",
                          "@file", "tab\there"}) {
        auto q = script_quote_word(w, false);
        ASSERT_TRUE(q);
        // Each quoted word must come back as exactly one word when the runner's command-line split
        // is applied, with the words around it untouched.
        auto words = plat::split_command_line("prog " + *q + " next");
        ASSERT_EQ(words.size(), 3u) << *q;
        EXPECT_EQ(words[1], w) << *q;
        EXPECT_NE((*q)[0], '@');  // never taken for a vector replacement
    }
    for (std::string w : {"C:\\my temp\\x.cmd", "C:\\plain\\x.cmd", "C:\\dir\\"}) {
        auto q = script_quote_word(w, true);
        ASSERT_TRUE(q);
        EXPECT_EQ(plat::split_command_line(*q + " before")[0], w);
    }
    // In program mode a path that contains a quote cannot be quoted, and the function returns
    // nothing.
    EXPECT_FALSE(script_quote_word("a\"b", true));
}

class ScriptRuns : public ::testing::Test {
protected:
    kvetest::TempDrive drive_{'C'};
    // TEMP contains a blank, so every temporary script and input path has to be quoted to arrive
    // as one argument.
    kvetest::ScopedEnv temp_{"TEMP", "C:\\my temp"};
    Runner runner_{mp_run_program};
    void SetUp() override { std::filesystem::create_directories(drive_.native("my temp")); }
    std::string put(const std::string& rel, const std::string& data) {
        kvetest::write_file(drive_.native(rel), data);
        return drive_.native(rel);
    }
    std::string marker() { return drive_.native("marker"); }
    // A script line appending its arguments to the marker file.
    std::string record() { return "printf '%s|' \"$@\" >> '" + marker() + "'; echo >> '" + marker() + "'\n"; }
    // A context that has read a package's control directory as the operation
    // would, with scripts enabled. The package's bytes must outlive it.
    static fp_ctx_ptr read_control(const std::string& package, int op) {
        fp_ctx_ptr ctx(fp_new());
        fp_set_input(ctx.get(), ioch_mem_init(package.data(), package.size()));
        ctx->op_code = op;
        ctx->op_flags = FP_OPF_RUN_SCRIPTS;
        entry_header hdr;
        std::string name;
        fp_protect(ctx.get(), [&] {
            // The control directory is read only when the header read succeeds; callers check
            // FP_BIT_SCRIPTS_COMPLETE to learn whether both steps worked.
            if (fpblock_read_header(ctx.get()) == 0) cntl_read_dir(ctx.get(), &hdr, &name);
        });
        return ctx;
    }
};

TEST_F(ScriptRuns, ShippedScriptsRunWithTheirInputsAndResults) {
    // The before script keeps a copy of its input file (its second argument).
    const std::string input("input\r\n\0\xff bytes\n", 16);
    put("s/pre.cmd", record() + "cp \"$2\" '" + drive_.native("copy.in") + "'\n");
    put("s/pre.in", input);
    // The after script writes "ErrorCode 3" into the error-code file in TEMP, and that code, not
    // the shell's exit status, becomes the script's result.
    put("s/after.cmd", record() + "printf 'ErrorCode 3\\n' > '" + drive_.native("my temp/error.qva") + "'\n");
    auto p = kvetest::build_package(definition(
        "nt_before_prog_path=/s/pre.cmd\nnt_before_prog_from_src=y\n"
        "nt_before_input_path=/s/pre.in\nnt_before_input_from_src=y\n"
        "nt_after_prog_path=/s/after.cmd\nnt_after_prog_from_src=y\n"));
    ASSERT_EQ(p.status, 0) << p.log;
    fp_ctx_ptr ctx = read_control(p.bytes, FPOP_INSTALL);
    ASSERT_TRUE(ctx->bits & FP_BIT_SCRIPTS_COMPLETE) << ctx->log;
    const std::string dir = ctx->temp_script_dir;
    EXPECT_EQ(run_before(ctx.get()), 0) << ctx->log;
    EXPECT_EQ(run_after(ctx.get()), -1);  // the tool's code in the error-code file is the result
    EXPECT_NE(ctx->log.find("nt_after.cmd' script complete: status=3\n"), std::string::npos) << ctx->log;
    // The input path, blank and all, arrives as one argument, as the path
    // the script can open on this machine; it holds what was shipped.
    const auto native_input = plat::native_path(dir + "\\nt_before_in");
    ASSERT_TRUE(native_input);
    EXPECT_NE(native_input->find(' '), std::string::npos);
    EXPECT_EQ(kvetest::read_file(marker()), "before|" + *native_input + "|\nafter|\n");
    EXPECT_EQ(kvetest::read_file(drive_.native("copy.in")), input);
    script_delete_temps(ctx.get());
}

TEST_F(ScriptRuns, TheFatalPathRunsOnErrorAndRemovesTheScripts) {
    put("s/oops.cmd", record());
    auto p = kvetest::build_package(definition("nt_on_error_prog_path=/s/oops.cmd\nnt_on_error_prog_from_src=y\n"));
    ASSERT_EQ(p.status, 0) << p.log;
    fp_ctx_ptr ctx = read_control(p.bytes, FPOP_UNINSTALL);
    ASSERT_TRUE(ctx->bits & FP_BIT_SCRIPTS_COMPLETE) << ctx->log;
    auto dir = plat::native_path(ctx->temp_script_dir);
    ASSERT_TRUE(dir && std::filesystem::exists(*dir));
    // With stop_on_error on, the error is fatal during an uninstall, so the fatal path runs
    // on_error_uninstall and then removes the script directory and the table.
    EXPECT_EQ(fp_protect(ctx.get(), [&] { fp_log(ctx.get(), LOG_MSG_ERROR, "disk full"); }), 1);
    EXPECT_EQ(kvetest::read_file(marker()), "on_error_uninstall|\n");
    EXPECT_FALSE(std::filesystem::exists(*dir));
    EXPECT_FALSE(ctx->script_table);
}

TEST_F(ScriptRuns, SourceSideBeforeScript) {
    put("s/prep.sh", record());
    put("s/fail.sh", record() + "exit 4\n");
    put("w/a", "A");
    struct Case {
        std::string keywords;
        int subop;
        int status;
        const char* marker;
    } cases[] = {
        {"src_before_prog_path=/s/prep.sh\n", 2, 0, "before|fpblock|\n"},
        {"src_before_prog_path=/s/prep.sh\n", 0, 0, "before|\n"},
        {"src_before_prog_path=/s/prep.sh\n", 3, 0, ""},  // never for an uninstall
        {"src_before_prog_path=/s/fail.sh\nsrc_before_skip_non_zero=y\n", 6, 1, "before|size|\n"},
        {"src_before_prog_path=/s/fail.sh\n", 6, 0, "before|size|\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(marker());
        std::string def = definition(c.keywords, "/w/a\n");
        fp_ctx_ptr ctx(fp_new());
        fp_set_input(ctx.get(), ioch_mem_init(def.data(), def.size()));
        fp_set_output(ctx.get(), ioch_mem_init(nullptr, 0));
        fp_set_subop(ctx.get(), c.subop);
        // The sub-operation decides what extra word the source-side before script gets: 2 passes
        // "fpblock", 0 passes nothing, 6 passes "size", and 3 does not run the script at all.
        EXPECT_EQ(fp_run_op(ctx.get(), FPOP_FPBLOCK, FP_OPF_RUN_SCRIPTS), c.status) << ctx->log;
        EXPECT_EQ(kvetest::read_file(marker()), c.marker) << c.keywords << c.subop;
        // Only with src_before_skip_non_zero does a non-zero exit fail the operation; without it,
        // exit 4 is ignored and the status is 0.
        if (c.status == 1) {
            EXPECT_NE(ctx->log.find("src_before: failure\n"), std::string::npos);
        }
        // The script table is always released when the operation ends, whether it succeeded or
        // failed.
        EXPECT_FALSE(ctx->script_table);
    }
}
