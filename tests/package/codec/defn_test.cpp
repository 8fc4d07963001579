// The definition text: sections, file lines, patterns, commands and the writer.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "package/codec/defn.h"
#include "package/codec/fopt.h"
#include "package_builder.h"
#include "package_fixture.h"

using namespace pkgtest;

namespace {

// Runs a source-side operation without walking any file (flags 0) and keeps
// the context for inspection.
struct Parsed {
    // text is declared before ctx, so ctx is destroyed first and the memory channel built over
    // text's bytes never outlives them.
    std::string text;
    fp_ctx_ptr ctx{fp_new()};
    int status = -1;
    // Input is a memory channel over text and output an empty memory channel. fp_run_op gets flags
    // 0, and its result is kept: 0 on success, 1 on a parse error, 2 when errors were passed over
    // with stop_on_error=n.
    Parsed(std::string definition, int op = FPOP_PARSE) : text(std::move(definition)) {
        fp_set_input(ctx.get(), ioch_mem_init(text.data(), text.size()));
        fp_set_output(ctx.get(), ioch_mem_init(nullptr, 0));
        status = fp_run_op(ctx.get(), op, 0);
    }
    // Formats each collected record with fopt_format, the same text a definition line would hold.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        for (const frec& r : ctx->frecs) out.push_back(fopt_format(r));
        return out;
    }
};

// Prefixing a newline lets the first log line match as well, and the trailing newline in the
// search makes the match a whole line rather than a prefix.
bool has_line(const std::string& log, const std::string& line) {
    return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

// Traces the layout: a signature line, keyword lines, then '%'-separated sections for records,
// nested lines and prune patterns. A relative path is joined onto its s= directory, and a trailing
// slash on s= gives no doubled slash. An absolute path drops s=. Inside the nested section a '%'
// that is not alone on its line is kept as a word.
TEST(DefnText, SectionsRecordsAndLists) {
    Parsed p(
        "#*QXK-v2.02\n"
        "bogus_keyword=1 file_cksums=y\n"
        "default_dest=/opt\n"
        "%\n"
        "bin/tool m=755 s=/src\n"
        "bin/tool2 s=/src/\n"
        "/abs s=/src\n"
        "rel d=/x U=3 t=0101000070\n"
        "%\n"
        "nest1 % nest2\n"
        "n3\n"
        "%\n"
        "*.obj CVS\n");
    ASSERT_EQ(p.status, 0) << p.ctx->log;
    EXPECT_EQ(p.ctx->log, "");  // an unknown keyword passes without a word
    EXPECT_EQ(p.records(), (std::vector<std::string>{"/src/bin/tool m=755", "/src/bin/tool2", "/abs",
                                                     "rel d=/x U=3 t=0101000070"}));
    EXPECT_EQ(p.ctx->frecs[0].file_mode, 0755);
    EXPECT_EQ(p.ctx->nested, (std::vector<std::string>{"nest1", "%", "nest2", "n3"}));
    EXPECT_EQ(p.ctx->prune, (std::vector<std::string>{"*.obj", "CVS"}));
    // The keyword value "y" is stored as 1.
    EXPECT_EQ(p.ctx->config.value[KW_file_cksums], 1);
    EXPECT_EQ(*p.ctx->config.text[KW_default_dest], "/opt");
    EXPECT_EQ(*p.ctx->config.version, "#*QXK-v2.02");
}

// Text without the signature is read as a bare file list, skipping comment lines and using the
// default configuration. FPOP_PARSE logs a remark about this; FPOP_FILELIST logs nothing.
TEST(DefnText, WithoutSignatureTheTextIsAFileList) {
    Parsed p("# a comment first\n/a\n/b o=nodescend\n");
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.records(), (std::vector<std::string>{"/a", "/b o=nodescend"}));
    EXPECT_EQ(p.ctx->log, "filelist only.  Using default fp config\n");
    Parsed quiet("/a\n", FPOP_FILELIST);  // a file list asks for no remark
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.ctx->log, "");
}

TEST(DefnText, ParseErrorsQuoteTheirLine) {
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"#*QXK-v2.02\nfile_cksums=y noequals\n", "Error: Line 2: Expected '=' assignment."},
        {"#*QXK-v2.02\n%\n/a\nx=y\n", "Error: Line 4: Unexpected '='."},
        {"#*QXK-v2.02\n%\n/a m\n", "Error: Line 3: Expected '=' assignment."},
        {"#*QXK-v3.00\n", "Error: Line 1: bad file signature"},
        {"#*QXK-v2.02\n%\n/a q=1\n", "Error: Line 3: q: illegal option"},
        // Blank lines, comment lines and every kind of line end count.
        {"\n\n#*QXK-v2.02\n\n# c\n%\n\n/a q=1\n", "Error: Line 8: q: illegal option"},
        {"#*QXK-v2.02\r\n\r\n# c\r\n%\r\n\r\n/a q=1\r\n", "Error: Line 6: q: illegal option"},
        {"#*QXK-v2.02\r\r# c\r%\r\r/a q=1\r", "Error: Line 6: q: illegal option"},
        {"#*QXK-v2.02\r\n\r# c\n%\r\r\n/a q=1\r", "Error: Line 6: q: illegal option"},
    };
    for (const Case& c : cases) {
        Parsed p(c.text);
        EXPECT_EQ(p.status, 1) << c.text;
        EXPECT_TRUE(has_line(p.ctx->log, c.line)) << p.ctx->log;
    }
}

// Returns raw lines up to a line holding only '%', keeping empty lines, leading blanks and '#' as
// written; the '%' line and what follows are not added.
TEST(DefnText, LineListsKeepEmptyLines) {
    MemCtx m("a\n\n  b # not a comment\n%\nc\n");
    std::vector<std::string> list;
    strlist_read_lines(m.get(), &list);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "", "  b # not a comment"}));
}

// The fixture provides a TempDrive with letter 'C'; put writes a file, "x" by default, at a path
// relative to it.
class DefnFiles : public ::testing::Test {
protected:
    kvetest::TempDrive drive_{'C'};
    void put(const std::string& rel, const std::string& data = "x") { kvetest::write_file(drive_.native(rel), data); }
};

// While building a file list, each pattern is expanded by a logged "/bin/ls -d" run in its s=
// directory, or else in src_relpath. Matches come in byte order, so 'B' sorts before 'a';
// .hidden.dll is not matched; and each match carries its line's options. A path with bracket
// characters comes out quoted.
TEST_F(DefnFiles, PatternsExpandInProcessSortedWithTheLinesOptions) {
    for (const char* f : {"base/lib/b.dll", "base/lib/a.dll", "base/lib/B.dll", "base/lib/.hidden.dll",
                          "base/lib/c.txt", "we[ird]/a.dll"})
        put(f);
    Parsed p(
        "#*QXK-v2.02\nsrc_relpath=/base\n%\n"
        "lib/*.dll m=644 d=/dest U=5 G=6\n"
        "*.dll s=/base/lib u=7\n"
        "/base/lib/?.txt\n"
        "*.dll s=/we[ird]\n"
        "%\n%\n",
        FPOP_FILELIST);
    ASSERT_EQ(p.status, 0) << p.ctx->log;
    EXPECT_EQ(p.records(), (std::vector<std::string>{
                               "lib/B.dll d=/dest m=644 U=5 G=6", "lib/a.dll d=/dest m=644 U=5 G=6",
                               "lib/b.dll d=/dest m=644 U=5 G=6", "/base/lib/B.dll u=7", "/base/lib/a.dll u=7",
                               "/base/lib/b.dll u=7", "/base/lib/c.txt", "\"/we[ird]/a.dll\""}));
    EXPECT_EQ(p.ctx->log,
              "cmd (cd /base; /bin/ls -d lib/*.dll)\n"
              "cmd (cd /base/lib; /bin/ls -d *.dll)\n"
              "cmd (/bin/ls -d /base/lib/?.txt)\n"
              "cmd (cd /we[ird]; /bin/ls -d *.dll)\n");

    put("top.dll");
    Parsed bare("#*QXK-v2.02\n%\n*.dll\n", FPOP_FILELIST);  // below the current drive's root
    EXPECT_EQ(bare.records(), (std::vector<std::string>{"top.dll"})) << bare.ctx->log;

    Parsed parse_only("#*QXK-v2.02\n%\n/base/lib/*.dll\n", FPOP_PARSE);  // taken as it stands
    EXPECT_EQ(parse_only.records(), (std::vector<std::string>{"\"/base/lib/*.dll\""}));

    // With stop_on_error=n, a pattern with no match is logged and skipped, later lines are still
    // read, and status is 2.
    Parsed none("#*QXK-v2.02\nstop_on_error=n\n%\n/base/zz*\n/base/lib/a.dll\n", FPOP_FILELIST);
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(has_line(none.ctx->log, "/base/zz*: no match"));
    EXPECT_EQ(none.records(), (std::vector<std::string>{"/base/lib/a.dll"}));

    Parsed too_long("#*QXK-v2.02\n%\n*.x s=/" + std::string(1022, 'd') + "\n", FPOP_FILELIST);
    EXPECT_EQ(too_long.status, 1);
    EXPECT_NE(too_long.ctx->log.find("Error: Line 3: glob path too long"), std::string::npos);
}

// A backquoted word is run as a command, and each output line is read as a file line. The command
// line's options act as a template: where both set a letter the template wins (m=600 becomes
// m=755), and letters set only by the output line, such as d, U and G, stay.
TEST_F(DefnFiles, CommandsReadTheirOutputWithTheTemplate) {
    put("cmd.sh", "printf '/x m=600\\n/y d=/dd U=3 G=4\\n'\n");
    Parsed p("#*QXK-v2.02\n%\n`sh " + drive_.native("cmd.sh") + "` m=755 M=700 u=4 g=5 t=0101000070 o=descend\n",
             FPOP_FILELIST);
    ASSERT_EQ(p.status, 0) << p.ctx->log;
    EXPECT_EQ(p.records(), (std::vector<std::string>{"/x m=755 M=700 u=4 g=5 t=0101000070 o=descend",
                                                     "/y d=/dd m=755 M=700 U=3 u=4 G=4 g=5 t=0101000070 o=descend"}));
    EXPECT_EQ(p.ctx->log, "cmd (sh " + drive_.native("cmd.sh") + ")\n");

    // `false` exits with code 1, logged as the raw wait status 0x100. Under stop_on_error=n the
    // next line is still read and status is 2.
    Parsed failed("#*QXK-v2.02\nstop_on_error=n\n%\n`false`\n/after\n", FPOP_FILELIST);
    EXPECT_EQ(failed.status, 2);
    EXPECT_TRUE(has_line(failed.ctx->log, "pclose(false) failed (0x100)."));
    EXPECT_EQ(failed.records(), (std::vector<std::string>{"/after"}));
}

// Called with n, nest.sh prints a backquoted call of itself with n-1, and with 0 it prints /leaf.
// Argument 15 therefore needs 16 levels of command output, which is allowed, while 16 needs 17 and
// is refused with status 1.
TEST_F(DefnFiles, CommandsNestSixteenLevels) {
    // Each level prints a command for the next, the last a path.
    put("nest.sh", "if [ \"$1\" -gt 0 ]; then echo \"\\`sh $0 $(($1 - 1))\\`\"; else echo /leaf; fi\n");
    std::string script = drive_.native("nest.sh");
    Parsed deep("#*QXK-v2.02\n%\n`sh " + script + " 15`\n", FPOP_FILELIST);  // output read at levels 1 to 16
    ASSERT_EQ(deep.status, 0) << deep.ctx->log;
    EXPECT_EQ(deep.records(), (std::vector<std::string>{"/leaf"}));
    Parsed deeper("#*QXK-v2.02\n%\n`sh " + script + " 16`\n", FPOP_FILELIST);
    EXPECT_EQ(deeper.status, 1);
    EXPECT_NE(deeper.ctx->log.find("too many levels of cmd nesting"), std::string::npos);
}

// Descriptor 57 is opened without close-on-exec. The command prints /clean only when
// /proc/self/fd/57 is absent, so the expected record shows the command started without it.
TEST_F(DefnFiles, CommandsGetNoDescriptorOfOurs) {
    int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 57), 57);
    Parsed p("#*QXK-v2.02\n%\n`if [ -e /proc/self/fd/57 ]; then echo /leak; else echo /clean; fi`\n", FPOP_FILELIST);
    ::close(57);
    ::close(fd);
    EXPECT_EQ(p.records(), (std::vector<std::string>{"/clean"}));
}

// Parses into a snapshot, writes it with fp_write_definition and parses the result again; records,
// nested and prune lists and keyword listings must match. The text covers blanks, "$$" and '$' in
// keyword values, '=' and '*' in a quoted path, and '#' in a nested word.
TEST(DefnWrite, WrittenDefinitionReadsBackTheSame) {
    const std::string text =
        "#*QXK-v2.02\nfile_cksums=y prog_env=\"A=$$x B=$fpname\" default_dest=\"/with blank\"\n%\n"
        "\"/path with blank\" d=/x m=640 M=750 u=1 U=2 g=3 G=4 t=0101000070\n"
        "\"/eq=uals*\" o=nodescend\n"
        "%\nnested \"#hash\"\n%\n*.obj\n";
    MemCtx reader(text);
    std::unique_ptr<fp_snapshot> snap;
    ASSERT_EQ(fp_parse_config(reader.get(), &snap), 0) << reader->log;

    fp_ctx_ptr writer(fp_new());
    fp_set_output(writer.get(), ioch_mem_init(nullptr, 0));
    ASSERT_EQ(fp_write_definition(writer.get(), *snap), 0) << writer->log;
    std::string written = bytes_of(writer->out_stream.get());
    EXPECT_EQ(written.substr(0, 12), "#*QXK-v2.02\t");

    MemCtx again(written);
    std::unique_ptr<fp_snapshot> snap2;
    ASSERT_EQ(fp_parse_config(again.get(), &snap2), 0) << again->log << written;
    ASSERT_EQ(snap2->frecs.size(), snap->frecs.size());
    for (std::size_t i = 0; i < snap->frecs.size(); ++i)
        EXPECT_EQ(fopt_format(snap2->frecs[i]), fopt_format(snap->frecs[i]));
    EXPECT_EQ(snap2->frecs[0].src, "/path with blank");
    EXPECT_EQ(snap2->nested, snap->nested);
    EXPECT_EQ(snap2->prune, snap->prune);
    std::string k1, k2;
    prt_keywlist(&snap->config, &k1);
    prt_keywlist(&snap2->config, &k2);
    EXPECT_EQ(k1, k2);
}
