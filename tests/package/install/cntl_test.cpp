// The control directory: its names, the writer, and the reader that turns it
// back into keywords and registered script files.
#include <sys/stat.h>

#include <filesystem>

#include "package/install/cntl.h"
#include "package/codec/fpblock.h"
#include "package/pack/pack.h"
#include "package/context/script.h"
#include "package/install/unpack.h"
#include "package_builder.h"
#include "platform/path.h"
#include "package_fixture.h"

using namespace pkgtest;
using kvetest::build_package;
using kvetest::PackageOptions;

namespace {

// A package definition has a version line, keyword lines, '%', file lines, '%', and a final '%'.
std::string definition(const std::string& keywords, const std::string& files = "") {
    return "#*QXK-v2.02\n" + keywords + "%\n" + files + "%\n%\n";
}

// Only the permission bits are returned, so the type bits of st_mode do not disturb comparisons
// such as 0700.
mode_t mode_of(const std::string& native) {
    struct stat st {};
    EXPECT_EQ(::stat(native.c_str(), &st), 0) << native;
    return st.st_mode & 07777;
}

// A context reading a built package as an install would, its block header
// already read.
struct Reader {
    // The memory channel reads straight from this string, so it must outlive ctx. It is declared
    // first so that it is filled before the constructor body uses it.
    std::string bytes;
    fp_ctx_ptr ctx{fp_new()};
    entry_header hdr;
    std::string name;
    explicit Reader(std::string package, int op = FPOP_INSTALL, uint32_t flags = 0) : bytes(std::move(package)) {
        fp_set_input(ctx.get(), ioch_mem_init(bytes.data(), bytes.size()));
        ctx->op_code = op;
        ctx->op_flags = flags;
        // The block header is consumed here, so cntl_read_dir starts at the first archive entry.
        EXPECT_EQ(fpblock_read_header(ctx.get()), 0);
    }
    // cntl_read_dir's result, or 100 + the abandon value.
    int read() {
        int result = 0;
        // fp_protect returns the abandon value when the operation is abandoned, and 0 otherwise.
        // Adding 100 keeps those apart from cntl_read_dir's own 0 and -1. For example, 101 and 102
        // are abandon values 1 and 2.
        int abandoned = fp_protect(ctx.get(), [&] { result = cntl_read_dir(ctx.get(), &hdr, &name); });
        return abandoned ? 100 + abandoned : result;
    }
    // Slot n of the script table lists each registered file as its path and sequence number. The
    // result is empty if no table was made.
    std::vector<std::pair<std::string, int>> slot(int n) const {
        std::vector<std::pair<std::string, int>> out;
        if (ctx->script_table)
            for (const auto& node : ctx->script_table->slots[std::size_t(n)]) out.emplace_back(node.path, node.sequence);
        return out;
    }
};

}  // namespace

TEST(ControlNames, TableKeywordsAndSlots) {
    const auto& t = control_names();
    // Index 0 stands for ordinary entries and index 1 for the keyword file. Every later name is a
    // script with a list keyword and a flag keyword.
    EXPECT_EQ(t[0].name, "");
    EXPECT_EQ(t[1].name, "cntl");
    EXPECT_EQ(t[2].name, "unix_before");
    EXPECT_EQ(t[13].name, "unix_on_error_in");
    EXPECT_EQ(t[52].name, "nt_after");
    EXPECT_EQ(t[59].name, "nt_after_removal_in");
    EXPECT_EQ(t[73].name, "os2_on_error_in");
    EXPECT_EQ(t[74].name, "nw_login");
    EXPECT_EQ(t[75].name, "win95_before");
    EXPECT_EQ(t[86].name, "win95_on_error_in");
    for (int i = 2; i < CNTL_NAMES; ++i) {
        EXPECT_GE(t[std::size_t(i)].list_keyword, 0) << t[std::size_t(i)].name;
        EXPECT_GE(t[std::size_t(i)].flag_keyword, 0) << t[std::size_t(i)].name;
        // Only names in the NT range have a script-table slot; all others have a negative slot.
        EXPECT_EQ(t[std::size_t(i)].slot >= 0, i >= CNTL_NT_FIRST && i <= CNTL_NT_LAST) << i;
    }
    EXPECT_EQ(t[74].flag_keyword, KW_nw_login_get_from_src);
    EXPECT_EQ(t[53].list_keyword, KW_nt_after_input_path);
    EXPECT_EQ(t[53].flag_keyword, KW_nt_after_input_from_src);
    // Slots count the events before, after, removal, commit, after_removal,
    // on_error; the names come in another order.
    const int slots[] = {0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11};
    // Each event takes two slots, its programs and then its input. The names list commit third, so
    // the fifth and sixth NT names get slots 6 and 7, as the commit program and input show in the
    // read-back test.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(t[std::size_t(CNTL_NT_FIRST + i)].slot, slots[i]) << i;
}

TEST(ControlNames, Classify) {
    fp_ctx_ptr ctx(fp_new());
    struct Case {
        const char* name;
        int index;
        int n;
    } cases[] = {
        {"QvarnoCntlDir/pkg/nt_before3", 50, 3},
        {"QvarnoCntlDir/pkg/cntl", 1, 0},
        {"QvarnoCntlDir/-/win95_on_error_in12", 86, 12},
        {"QvarnoCntlDir/p/nw_login", 74, 0},
        {"QvarnoCntlDir/nt_before", -1, 0},
        {"QvarnoCntlDir/pkg/nt_bogus", -1, 0},
        {"data/file", 0, 0},
        {"QvarnoCntlDirX/p/cntl", -1, 0},
        {"QvarnoCntlDir/../nt_before", -1, 0},
        {"QvarnoCntlDir//nt_before", -1, 0},
        {"QvarnoCntlDir/a\\b/nt_before", -1, 0},
        {"QvarnoCntlDir/p/nt_before1234567", -1, 0},
        {"QvarnoCntlDir/a/../p/cntl", -1, 0},
    };
    // The result is the name's table index and its trailing number, 0 for an ordinary entry. It is
    // -1 for a malformed control name: a missing or empty package part, "..", a backslash, an
    // unknown name, a seven-digit number, or a near-miss prefix. The number is reset to 0 even on
    // refusal.
    for (const Case& c : cases) {
        int32_t n = -5;
        EXPECT_EQ(cntl_classify(ctx.get(), c.name, &n), c.index) << c.name;
        EXPECT_EQ(n, c.n) << c.name;
    }
    // With a control prefix set, only names under that prefix are control files, and the default
    // prefix becomes an ordinary name.
    ctx->control_prefix = "/tmp/QvarnoCntlDir";  // after a legacy block header
    int32_t n = 0;
    EXPECT_EQ(cntl_classify(ctx.get(), "/tmp/QvarnoCntlDir/p/cntl", &n), 1);
    EXPECT_EQ(cntl_classify(ctx.get(), "QvarnoCntlDir/p/cntl", &n), 0);
}

TEST(ControlNames, ExtensionsOfTheLastComponentOnly) {
    // Only the last component's suffix counts, after '/' or '\\'. Upper case is kept, and the
    // longer suffix "script" counts as no extension.
    EXPECT_EQ(cntl_file_ext("a.cmd"), "cmd");
    EXPECT_EQ(cntl_file_ext("x.BAT"), "BAT");
    EXPECT_EQ(cntl_file_ext("setup.script"), "");
    EXPECT_EQ(cntl_file_ext("dir.x/run"), "");
    EXPECT_EQ(cntl_file_ext("c:\\dir.x\\run"), "");
    EXPECT_EQ(cntl_file_ext("noext"), "");

    fp_ctx_ptr ctx(fp_new());
    std::optional<std::string> list = "a.cmd,,c.bat,setup.script";
    // cntl_pick_program takes item n of the list and puts that item's extension on the base name.
    // An empty item or one with no recognised extension leaves the base unchanged. An existing
    // extension of the last component is replaced, while a dot in a folder name stays.
    EXPECT_EQ(cntl_pick_program(ctx.get(), "T/nt_after", list, 0), "T/nt_after.cmd");
    EXPECT_EQ(cntl_pick_program(ctx.get(), "T/nt_after", list, 1), "T/nt_after");
    EXPECT_EQ(cntl_pick_program(ctx.get(), "T/nt_after", list, 2), "T/nt_after.bat");
    EXPECT_EQ(cntl_pick_program(ctx.get(), "T/nt_after", list, 3), "T/nt_after");
    EXPECT_EQ(cntl_pick_program(ctx.get(), "t.d/nt_after", list, 0), "t.d/nt_after.cmd");
    EXPECT_EQ(cntl_pick_program(ctx.get(), "t.d\\x.old", list, 2), "t.d\\x.bat");
    // The list has four items, so index 4 abandons the operation with abandon value 1 and logs the
    // list it searched.
    EXPECT_EQ(fp_protect(ctx.get(), [&] { cntl_pick_program(ctx.get(), "p", list, 4); }), 1);
    EXPECT_NE(ctx->log.find("couldn't find script 4 in a.cmd,,c.bat,setup.script"), std::string::npos);
}

TEST(ControlNames, ProgEnvExpansion) {
    fp_ctx_ptr ctx(fp_new());
    ctx->config.text[KW_prog_env] = "A=$$x B=$fpname C=$do_checksum D=plain";
    // In each word, $$ becomes a single $, $fpname becomes the package name or "-" while none is
    // set, and $keyword becomes that keyword's value text (booleans as n or y).
    cntl_expand_prog_env(ctx.get());
    EXPECT_EQ(ctx->prog_env, (std::vector<std::string>{"A=$x", "B=-", "C=n", "D=plain"}));
    ctx->fpname = "pkg";
    cntl_expand_prog_env(ctx.get());
    EXPECT_EQ(ctx->prog_env[1], "B=pkg");

    // An unknown keyword after $, or a word with no '=', abandons the expansion and logs the
    // reason.
    for (auto [text, message] : {std::pair{"D=$nothing", "Cannot expand keyword: \"$nothing\""},
                                 std::pair{"A=1 noeq", "Expected '=' assignment."}}) {
        fp_ctx_ptr bad(fp_new());
        bad->config.text[KW_prog_env] = text;
        EXPECT_EQ(fp_protect(bad.get(), [&] { cntl_expand_prog_env(bad.get()); }), 1);
        EXPECT_NE(bad->log.find(message), std::string::npos) << bad->log;
    }
}

class ControlDir : public ::testing::Test {
protected:
    kvetest::TempDrive drive_{'C'};
    // TEMP points at the test drive. SetUp makes that folder so the reader has somewhere to create
    // its private script folder.
    kvetest::ScopedEnv temp_{"TEMP", "C:\\TEMP"};
    std::string put(const std::string& rel, const std::string& data) {
        kvetest::write_file(drive_.native(rel), data);
        return drive_.native(rel);
    }
    void SetUp() override { std::filesystem::create_directories(drive_.native("TEMP")); }
};

TEST_F(ControlDir, WriterRefusesWhatItCannotShip) {
    put("s/pre.cmd", "x");
    PackageOptions named;
    named.fpname = "a/b";
    // A package name containing '/' cannot be shipped, so the build fails with status 1.
    auto bad_name = build_package(definition(""), named);
    EXPECT_EQ(bad_name.status, 1);
    EXPECT_NE(bad_name.log.find("a/b: illegal filename"), std::string::npos);

    // Every program shipped from the source is stat'ed while building, so one missing file in the
    // list fails the whole build.
    auto missing = build_package(definition("nt_before_prog_path=/s/pre.cmd,/s/gone.cmd\nnt_before_prog_from_src=y\n"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.log.find("stat: /s/gone.cmd: No such file or directory"), std::string::npos) << missing.log;
}

TEST_F(ControlDir, ReadBackIntoPrivateTemporaryScripts) {
    put("s/pre.cmd", "echo pre");
    put("s/two.bat", "echo two");
    put("s/in.txt", "input data");
    put("w/a", "A");
    // Shipped (from_src) lists are copied into the package; the others are only referenced by
    // their local paths. The input list's first item is empty, so only its second file ships.
    std::string def = definition(
        "nt_before_prog_path=/s/pre.cmd,/s/two.bat\nnt_before_prog_from_src=y\n"
        "nt_before_input_path=,/s/in.txt\nnt_before_input_from_src=y\n"
        "nt_after_prog_path=/local/after.cmd\n"
        "nt_commit_prog_path=/local/commit.cmd,/local/commit2.cmd\nnt_commit_input_path=/local/in\n"
        "unix_before_prog_path=/s/pre.cmd\nunix_before_prog_from_src=y\n",
        "/w/a\n");
    auto p = build_package(def);
    ASSERT_EQ(p.status, 0) << p.log;

    Reader r(p.bytes);
    ASSERT_EQ(r.read(), 0) << r.ctx->log;
    EXPECT_EQ(r.name, "a");  // the first ordinary entry is in the caller's buffers
    EXPECT_EQ(r.ctx->bits & 3u, 3u);
    const std::string dir = r.ctx->temp_script_dir;
    ASSERT_EQ(dir.substr(0, 11), "C:\\TEMP\\fps");
    auto before = r.slot(0);
    ASSERT_EQ(before.size(), 2u);
    // The first shipped item takes the bare script name and later items append their sequence
    // number, each keeping its own extension. This gives nt_before.cmd at 0 and nt_before1.bat at
    // 1.
    EXPECT_EQ(before[0], std::make_pair(dir + "\\nt_before.cmd", 0));
    EXPECT_EQ(before[1], std::make_pair(dir + "\\nt_before1.bat", 1));
    EXPECT_EQ(r.slot(1), (std::vector<std::pair<std::string, int>>{{dir + "\\nt_before_in1", 1}}));
    // Lists not shipped are registered by their local paths in list order, with no file written to
    // the temporary folder.
    EXPECT_EQ(r.slot(2), (std::vector<std::pair<std::string, int>>{{"/local/after.cmd", 0}}));
    EXPECT_EQ(r.slot(6), (std::vector<std::pair<std::string, int>>{{"/local/commit.cmd", 0}, {"/local/commit2.cmd", 1}}));
    EXPECT_EQ(r.slot(7), (std::vector<std::pair<std::string, int>>{{"/local/in", 0}}));
    EXPECT_FALSE(r.ctx->config.text[KW_nt_before_input_path]);  // only the shipped input counts
    EXPECT_NE(r.ctx->log.find("temp script: nt_before: " + dir + "\\nt_before.cmd\n"), std::string::npos);

    auto native_dir = plat::native_path(dir);
    ASSERT_TRUE(native_dir);
    // The folder and the extracted scripts are created with mode 0700.
    EXPECT_EQ(mode_of(*native_dir), 0700u);
    EXPECT_EQ(mode_of(*native_dir + "/nt_before.cmd"), 0700u);
    EXPECT_EQ(kvetest::read_file(*native_dir + "/nt_before1.bat"), "echo two");
    EXPECT_EQ(kvetest::read_file(*native_dir + "/nt_before_in1"), "input data");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*native_dir), {}), 3);  // no unix script

    ::chmod((*native_dir + "/nt_before.cmd").c_str(), 0400);  // read-only: deleted all the same
    // script_delete_temps removes every temporary script and then the folder, and empties the
    // record of them.
    script_delete_temps(r.ctx.get());
    EXPECT_FALSE(std::filesystem::exists(*native_dir));
    EXPECT_TRUE(r.ctx->temp_scripts.empty());
}

TEST_F(ControlDir, OverrideModesAndEarlyEnds) {
    put("s/pre.cmd", "echo pre");
    std::string def = definition("nt_before_prog_path=/s/pre.cmd\nnt_before_prog_from_src=y\n");
    PackageOptions hdrs;
    hdrs.op = FPOP_FPBLOCK_HDRS;
    auto p = build_package(def, hdrs);
    ASSERT_EQ(p.status, 0) << p.log;

    // The override is laid over the package's keywords; a headers-only
    // package stays one whatever the override says.
    Reader r(p.bytes);
    // The override string is parsed like keyword lines and applied after the package's own
    // keywords, so its file_cksums=y wins.
    fp_set_override(r.ctx.get(), "file_cksums=y modifiers=0");
    ASSERT_EQ(r.read(), 0) << r.ctx->log;
    EXPECT_EQ(r.ctx->config.value[KW_file_cksums], 1);
    EXPECT_TRUE(r.ctx->op_flags & FP_OPF_HDRS);

    Reader only(p.bytes, FPOP_CNTL_ONLY);
    // A control-only run abandons with value 2 once the keywords are read, before any script is
    // registered.
    EXPECT_EQ(only.read(), 102);  // ends the operation right after the keywords
    EXPECT_FALSE(only.ctx->script_table);

    Reader copy(p.bytes, FPOP_COPY_HDRS);
    EXPECT_EQ(copy.read(), 0);
    // Copying headers stops at the script entry and returns its name to the caller, leaving it
    // unread.
    EXPECT_EQ(copy.name, "QvarnoCntlDir/-/nt_before");  // the next entry, not read as a script
    EXPECT_TRUE(copy.ctx->temp_scripts.empty());

    Reader dry(p.bytes, FPOP_INSTALL, FP_OPF_NO_ACTION);
    // With no action, the reader passes over the script entries without writing them and stops at
    // the archive trailer. The scripts-complete bit stays clear.
    EXPECT_EQ(dry.read(), 0);
    EXPECT_EQ(dry.name, "TRAILER!!!");
    EXPECT_TRUE(dry.ctx->temp_scripts.empty());
    EXPECT_EQ(dry.ctx->bits & FP_BIT_SCRIPTS_COMPLETE, 0u);
}

TEST_F(ControlDir, ReaderRefusals) {
    // Builds a bare archive of the given entries and puts a block header in front of it. The
    // header's six-digit length field counts its own six characters plus the text line.
    auto archive = [](std::initializer_list<std::pair<std::string, std::string>> entries) {
        fp_ctx_ptr w(fp_new());
        fp_set_output(w.get(), ioch_mem_init(nullptr, 0));
        for (const auto& [name, body] : entries) {
            cpio_write_header(w.get(), name.c_str(), nullptr, int64_t(body.size()));
            pack_write(w.get(), body.data(), body.size());
        }
        cpio_write_trailer(w.get());
        pack_flush(w.get());
        std::string line = " QXKB-v2.02 Qvarno Rurozudo Block. \n";
        char len[8];
        std::snprintf(len, sizeof len, "%6zu", line.size() + 6);
        return len + line + bytes_of(w->out_stream.get());
    };
    struct Case {
        std::string package;
        int result;
        const char* message;
    } cases[] = {
        {archive({{"data/file", "x"}}), 101, "no control files found."},
        {archive({{"QvarnoCntlDir/../cntl", "x"}}), -1, "QvarnoCntlDir/../cntl: illegal filename"},
        {archive({{"QvarnoCntlDir/-/cntl", ""}}), -1, "QvarnoCntlDir/-/cntl: bad keyword entry (0 bytes)"},
        {archive({{"QvarnoCntlDir/-/cntl", std::string(CNTL_KEYWORDS_MAX + 1, ' ')}}), -1, "bad keyword entry"},
        {archive({{"QvarnoCntlDir/-/cntl", "stop_on_error=n\n"}, {"QvarnoCntlDir/-/nt_before5", "x"}}), 101,
         "couldn't find script 5 in "},
    };
    for (const Case& c : cases) {
        Reader r(c.package);
        r.ctx->config.value[KW_stop_on_error] = 0;
        EXPECT_EQ(r.read(), c.result) << c.message;
        EXPECT_NE(r.ctx->log.find(c.message), std::string::npos) << r.ctx->log;
    }
    // A short keyword entry: the stream ends inside it.
    std::string cut = archive({{"QvarnoCntlDir/-/cntl", "stop_on_error=n\n"}});
    // The stream is cut four bytes into the keyword body, so the read ends inside that entry and
    // fails as a short body.
    Reader r(cut.substr(0, cut.find("stop_on") + 4));
    r.ctx->config.value[KW_stop_on_error] = 0;
    EXPECT_EQ(r.read(), -1);
    EXPECT_NE(r.ctx->log.find("short body"), std::string::npos) << r.ctx->log;
}
