// The line and block text tools run as real programs on files of a temporary
// C: drive: output bytes, exit status and the error-code file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tool_check.h"

using kvetest::code_line;
using kvetest::read_file;
using kvetest::run_program;
using kvetest::run_tool;
using kvetest::TempDrive;
using kvetest::write_file;

namespace {

struct EditCase {
    const char* tool;
    std::vector<std::string> args;  // the input file C:\in.txt follows them
    std::string input;
    std::string output;
};

void check_cases(const std::vector<EditCase>& cases) {
    TempDrive c;
    write_file(c.native("ins.txt"), "l1\nl2");  // a text file whose last line has no line end
    write_file(c.native("ins2.txt"), "l1\nl2\n");
    write_file(c.native("insmark.txt"), "\xEF\xBB\xBFl1\nl2");  // a mark, and no final line end
    for (const auto& k : cases) {
        std::string label = std::string(k.tool);
        for (const auto& a : k.args) label += " '" + a + "'";
        write_file(c.native("in.txt"), k.input);
        auto args = k.args;
        args.push_back("C:\\in.txt");
        auto run = run_tool(c, k.tool, args);
        EXPECT_EQ(run.result.status, 0) << label << "\n" << run.result.err;
        EXPECT_EQ(run.code_file, code_line(0)) << label;
        EXPECT_EQ(run.result.out, k.output) << label << " on '" << k.input << "'";
        EXPECT_EQ(run.result.err, "") << label;
    }
}

const std::string kSpan = "x\nBEGIN\na\nb\nEND\ny\n";

}  // namespace

TEST(RowTools, ReplaceInsertDelete) {
    check_cases({
        {"rowsub", {"-s", "key", "-r", "KEY=2"}, "a\nKEY=1\nb\n", "a\nKEY=2\nb\n"},
        {"rowsub", {"-i", "-s", "key", "-r", "KEY=2"}, "a\nb\n", "a\nb\nKEY=2\n"},
        {"rowsub", {"-i", "-s", "key", "-r", "KEY=2"}, "a\nkey\n", "a\nKEY=2\n"},
        {"rowsub", {"-s", "k", "-r", "R"}, "k1\nx\nK2\n", "R\nx\nR\n"},
        {"rowsub", {"-f", "-s", "k", "-r", "R"}, "k1\nx\nK2\n", "R\nx\nK2\n"},
        {"rowsub", {"-s", "", "-r", "R"}, "a\nb\n", "R\nR\n"},  // an empty text matches every line
        {"rowsub", {"-s", "k.*", "-r", "R"}, "kx\nk.*\n", "kx\nR\n"},  // a text, not a pattern
        {"rowsub", {"-s", "zz", "-r", "R"}, "", ""},
        {"rowsub", {"-i", "-s", "zz", "-r", "R"}, "", "R\n"},
        {"rowadd", {"-s", "key", "-b", "NEW"}, "key1\nx\nKEY2\n", "NEW\nkey1\nx\nNEW\nKEY2\n"},
        {"rowadd", {"-s", "key", "-a", "NEW"}, "key1\nx\nKEY2\n", "key1\nNEW\nx\nKEY2\nNEW\n"},
        {"rowadd", {"-f", "-s", "key", "-b", "NEW"}, "key1\nx\nKEY2\n", "NEW\nkey1\nx\nKEY2\n"},
        {"rowadd", {"-f", "-s", "key", "-a", "NEW"}, "key1\nx\nKEY2\n", "key1\nNEW\nx\nKEY2\n"},
        {"rowadd", {"-i", "-s", "zz", "-a", "NEW"}, "x\n", "x\nNEW\n"},
        {"rowadd", {"-i", "-s", "x", "-a", "NEW"}, "x\n", "x\nNEW\n"},
        {"rowadd", {"-s", "k", "-a", "A", "-a", "B"}, "k\n", "k\nB\n"},  // the same one twice: the last text
        {"rowadd", {"-s", "k", "-b", "@ins.txt"}, "k\n", "@ins.txt\nk\n"},  // written as given
        {"rowdel", {"-s", "key"}, "key1\nx\nKEY2\n", "x\n"},
        {"rowdel", {"-r", "zz", "-s", "key"}, "key1\nx\nKEY2\n", "x\n"},
        {"rowdel", {"-f", "-s", "key"}, "key1\nx\nKEY2\n", "x\nKEY2\n"},
        {"rowdel", {"-s", ""}, "a\nb", ""},
    });
}

TEST(SpanTools, ReplaceDeleteInsert) {
    check_cases({
        {"spansub", {"-s", "BEGIN", "-e", "END", "-i", "new"}, kSpan, "x\nBEGIN\nnew\nEND\ny\n"},
        {"spansub", {"-r", "-s", "BEGIN", "-e", "END", "-i", "new"}, kSpan, "x\nnew\ny\n"},
        {"spansub", {"-s", "BEGIN", "-e", "END", "-i", "new"}, "x\nBEGIN\na\n", "x\nBEGIN\nnew\n"},
        {"spansub", {"-s", "BEGIN", "-e", "END", "-i", "new"}, "x\nEND\n", "x\nEND\n"},
        {"spansub", {"-s", "BEGIN", "-e", "END", "-i", "@C:\\ins.txt"}, kSpan, "x\nBEGIN\nl1\nl2\nEND\ny\n"},
        {"spansub", {"-s", "BEGIN", "-e", "END", "-i", "@C:\\ins2.txt"}, kSpan, "x\nBEGIN\nl1\nl2\nEND\ny\n"},
        {"spansub", {"-s", "begin", "-e", "begin", "-i", "n"}, "BEGIN\na\nBEGIN\nz\n", "BEGIN\nn\nBEGIN\nz\n"},
        {"spandel", {"-s", "BEGIN", "-e", "END"}, kSpan, "x\nBEGIN\nEND\ny\n"},
        {"spandel", {"-r", "-s", "BEGIN", "-e", "END"}, kSpan, "x\ny\n"},
        {"spandel", {"-s", "BEGIN", "-e", "END"}, "x\nBEGIN\na\n", "x\nBEGIN\n"},
        {"spanadd", {"-s", "BEGIN", "-a", "NEW"}, "x\nBEGIN\ny\n", "x\nBEGIN\nNEWy\n"},
        {"spanadd", {"-s", "BEGIN", "-b", "NEW"}, "x\nBEGIN\ny\n", "x\nNEWBEGIN\ny\n"},
        {"spanadd", {"-r", "-s", "BEGIN", "-a", "NEW"}, "x\nBEGIN\ny\n", "x\nNEWy\n"},
        {"spanadd", {"-r", "-s", "BEGIN", "-b", "NEW"}, "x\nBEGIN\ny\n", "x\nNEWy\n"},
        {"spanadd", {"-s", "BEGIN", "-a", "N"}, "BEGIN\nBEGIN\n", "BEGIN\nNBEGIN\n"},  // the first start line only
        {"spanadd", {"-s", "BEGIN", "-a", "N"}, "x\ny\n", "x\ny\n"},
        {"spanadd", {"-s", "BEGIN", "-a", "@C:\\ins2.txt"}, "x\nBEGIN\ny\n", "x\nBEGIN\nl1\nl2\ny\n"},
        {"spanadd", {"-s", "BEGIN", "-b", "@C:\\ins2.txt"}, "x\nBEGIN\ny\n", "x\nl1\nl2\nBEGIN\ny\n"},
        // The insertion text is no format: "%s" goes, "%%" is '%', any other '%' stays.
        {"spanadd", {"-s", "B", "-a", "a%sb"}, "B\n", "B\nab"},
        {"spanadd", {"-s", "B", "-a", "50%%"}, "B\n", "B\n50%"},
        {"spanadd", {"-s", "B", "-a", "%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%d%n%%s%"}, "B\n", "B\n%d%n%s%"},
    });
}

TEST(TextTools, LineEndsAndLongLines) {
    const std::string long_line = std::string(1500, 'x') + "NeEdLe" + std::string(1494, 'y');
    check_cases({
        // Created lines end as the input's first line did.
        {"rowsub", {"-s", "key", "-r", "K"}, "a\r\nkey\r\nb\r\n", "a\r\nK\r\nb\r\n"},
        {"rowsub", {"-i", "-s", "zz", "-r", "K"}, "a\r\nb\n", "a\r\nb\nK\r\n"},
        {"rowadd", {"-s", "b", "-a", "N"}, "a\r\nb\r\n", "a\r\nb\r\nN\r\n"},
        {"spansub", {"-s", "B", "-e", "E", "-i", "n"}, "B\r\nq\r\nE\r\n", "B\r\nn\r\nE\r\n"},
        // A final line without a line end gets one before a created line.
        {"rowsub", {"-i", "-s", "zz", "-r", "K"}, "a\nb", "a\nb\nK\n"},
        {"rowsub", {"-i", "-s", "zz", "-r", "K"}, "a\r\nb", "a\r\nb\r\nK\r\n"},
        {"rowsub", {"-i", "-s", "zz", "-r", "K"}, "b", "b\nK\n"},
        {"rowsub", {"-s", "b", "-r", "K"}, "a\nb", "a\nK\n"},
        {"rowadd", {"-s", "b", "-a", "N"}, "a\nb", "a\nb\nN\n"},
        {"rowadd", {"-s", "b", "-b", "N"}, "a\nb", "a\nN\nb"},
        {"rowadd", {"-i", "-s", "zz", "-b", "N"}, "a", "a\nN\n"},
        {"spansub", {"-s", "B", "-e", "E", "-i", "n"}, "x\nB", "x\nB\nn\n"},
        {"spansub", {"-s", "B", "-e", "E", "-i", "@C:\\ins.txt"}, "x\nB", "x\nB\nl1\nl2\n"},
        {"spanadd", {"-s", "B", "-a", "N"}, "x\nB", "x\nB\nN"},
        {"spanadd", {"-s", "B", "-a", "N"}, "x\r\nB", "x\r\nB\r\nN"},
        // Copied lines go out byte for byte, whatever their line ends.
        {"rowdel", {"-s", "k"}, "a\r\nk\nb\r\nc", "a\r\nb\r\nc"},
        // Whole lines of any length: the match in the middle of 3000 characters.
        {"rowsub", {"-s", "needle", "-r", "R"}, "a\n" + long_line + "\nb\n", "a\nR\nb\n"},
        {"rowdel", {"-s", "needle"}, long_line + "\n" + long_line + "x\nb\n", "b\n"},
        {"rowdel", {"-s", "absent"}, long_line + "\n" + long_line, long_line + "\n" + long_line},
        {"spanadd", {"-s", "needle", "-b", "N"}, long_line + "\n", "N" + long_line + "\n"},
    });
}

// A line ends at LF, CR LF or a lone CR, as an INI file's line does; copied
// lines keep their own ends, created ones end like the input's first line.
TEST(TextTools, LinesThatEndInALoneCr) {
    const std::string cr = "a=1\rb=2\rc=3\r";
    check_cases({
        {"rowdel", {"-s", "b="}, cr, "a=1\rc=3\r"},
        {"rowsub", {"-s", "b=", "-r", "b=9"}, cr, "a=1\rb=9\rc=3\r"},
        {"rowadd", {"-s", "b=", "-a", "N"}, cr, "a=1\rb=2\rN\rc=3\r"},
        {"rowadd", {"-s", "b=", "-b", "N"}, cr, "a=1\rN\rb=2\rc=3\r"},
        {"rowsub", {"-i", "-s", "zz", "-r", "K"}, "a\rb", "a\rb\rK\r"},
        {"rowadd", {"-s", "c=", "-a", "N"}, cr, cr + "N\r"},
        {"spansub", {"-s", "a=", "-e", "c=", "-i", "n"}, cr, "a=1\rn\rc=3\r"},
        {"spandel", {"-r", "-s", "a=", "-e", "b="}, cr, "c=3\r"},
        {"spanadd", {"-s", "b=", "-a", "@C:\\ins2.txt"}, cr, "a=1\rb=2\rl1\nl2\nc=3\r"},
        {"spanadd", {"-s", "c=", "-a", "@C:\\ins.txt"}, cr, cr + "l1\nl2\r"},
        // An empty line between two lone CRs is a line of its own.
        {"rowdel", {"-s", "b"}, "a\r\rb\r", "a\r\r"},
        {"rowsub", {"-s", "", "-r", "R"}, "a\r\rb\r", "R\rR\rR\r"},
        // Mixed ends: each line keeps its own, created lines follow the first.
        {"rowdel", {"-s", "k"}, "a\rk\r\nb\nc\r\n", "a\rb\nc\r\n"},
        {"rowsub", {"-s", "k", "-r", "K"}, "a\r\nk\rb\n", "a\r\nK\r\nb\n"},
    });
}

// A UTF-8 byte-order mark at the start of the input belongs to no line: it
// stays first whatever becomes of the first line. An '@' file's mark is left
// out, and its last line always gets a line end.
TEST(TextTools, ByteOrderMarks) {
    const std::string m = "\xEF\xBB\xBF";
    const std::string in = m + "KEY=1\nb\n";
    check_cases({
        {"rowsub", {"-s", "key", "-r", "KEY=2"}, in, m + "KEY=2\nb\n"},
        {"rowadd", {"-s", "key", "-b", "NEW"}, in, m + "NEW\nKEY=1\nb\n"},
        {"rowadd", {"-s", "key", "-a", "NEW"}, in, m + "KEY=1\nNEW\nb\n"},
        {"rowdel", {"-s", "key"}, in, m + "b\n"},
        {"rowdel", {"-s", ""}, in, m},
        {"spanadd", {"-s", "key", "-b", "N"}, in, m + "NKEY=1\nb\n"},
        {"spanadd", {"-r", "-s", "key", "-a", "@C:\\ins2.txt"}, in, m + "l1\nl2\nb\n"},
        {"spansub", {"-r", "-s", "key", "-e", "b", "-i", "new"}, in, m + "new\n"},
        {"spandel", {"-r", "-s", "key", "-e", "b"}, in + "c\n", m + "c\n"},
        // The first line is matched without the mark.
        {"rowsub", {"-s", "\xBF" "KEY", "-r", "R"}, in, in},
        {"rowsub", {"-i", "-s", "zz", "-r", "K"}, m, m + "K\n"},
        {"rowsub", {"-i", "-s", "zz", "-r", "K"}, m + "a\r", m + "a\rK\r"},
        // Not a whole mark, or not at the start: bytes of a line like any other.
        {"rowsub", {"-s", "zz", "-r", "R"}, "\xEF\xBBx\n", "\xEF\xBBx\n"},
        {"rowsub", {"-s", "b", "-r", "R"}, "a\n" + m + "b\n", "a\nR\n"},
        // Half a UTF-16 mark, or one after the UTF-8 mark: no UTF-16 text.
        {"rowsub", {"-s", "zz", "-r", "R"}, "\xFFx\n\xFE", "\xFFx\n\xFE"},
        {"rowdel", {"-s", "b"}, m + "\xFF\xFE" "a\nb\n", m + "\xFF\xFE" "a\n"},
        // The '@' file's mark stays out, and its last line is ended.
        {"spanadd", {"-s", "B", "-a", "@C:\\insmark.txt"}, "x\nB\ny\n", "x\nB\nl1\nl2\ny\n"},
        {"spanadd", {"-s", "B", "-b", "@C:\\insmark.txt"}, "x\nB\ny\n", "x\nl1\nl2\nB\ny\n"},
        {"spanadd", {"-s", "B", "-a", "@C:\\ins.txt"}, "x\r\nB\r\ny\r\n", "x\r\nB\r\nl1\nl2\r\ny\r\n"},
        {"spansub", {"-s", "B", "-e", "E", "-i", "@C:\\insmark.txt"}, kSpan, "x\nBEGIN\nl1\nl2\nEND\ny\n"},
    });
    // From standard input too.
    TempDrive c;
    auto run = run_tool(c, "rowdel", {"-s", "key"}, in);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, m + "b\n");
}

TEST(TextTools, StandardInputAndOutputFile) {
    TempDrive c;
    auto run = run_tool(c, "rowsub", {"-s", "k", "-r", "R"}, "a\nk\n");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, "a\nR\n");
    EXPECT_EQ(run.code_file, code_line(0));

    write_file(c.native("out.txt"), "old content that is longer\n");
    run = run_tool(c, "spandel", {"-s", "B", "-e", "E", "-o", "C:\\OUT.TXT"}, "B\nx\nE\n");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(read_file(c.native("out.txt")), "B\nE\n");  // truncated, found without regard to case
}

TEST(TextTools, OutputThatIsTheInputIsReplacedWhole) {
    TempDrive c;
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + (i % 7 ? "\n" : " key\n");
    std::string expected;
    for (int i = 0; i < 20000; ++i) expected += i % 7 ? "line " + std::to_string(i) + "\n" : "K\n";
    std::filesystem::create_directories(c.native("dir"));
    struct {
        std::vector<std::string> args;
    } spellings[] = {
        {{"-o", "C:\\dir\\in.txt", "C:\\dir\\in.txt"}},
        {{"-o", "c:/DIR/IN.TXT", "C:\\dir\\in.txt"}},
        {{"-o", "C:\\dir\\..\\dir\\.\\In.Txt", "C:\\dir\\in.txt"}},
        {{"-o", "C:\\dir\\in.txt"}},  // standard input redirected from the file itself
    };
    for (const auto& s : spellings) {
        write_file(c.native("dir/in.txt"), big);
        chmod(c.native("dir/in.txt").c_str(), 0640);
        std::vector<std::string> args{"-s", "key", "-r", "K"};
        args.insert(args.end(), s.args.begin(), s.args.end());
        kvetest::ToolRun run;
        if (s.args.size() == 2) {
            std::string sh = "exec \"$0\" \"$@\" < " + c.native("dir/in.txt");
            std::vector<std::string> shargs{"-c", sh, kvetest::program_path("rowsub")};
            shargs.insert(shargs.end(), args.begin(), args.end());
            std::remove(c.native("TEMP/error.qva").c_str());
            run.result = run_program("/bin/sh", shargs);
            run.code_file = read_file(c.native("TEMP/error.qva"));
        } else {
            run = run_tool(c, "rowsub", args);
        }
        EXPECT_EQ(run.result.status, 0) << s.args[1] << run.result.err;
        EXPECT_EQ(run.code_file, code_line(0));
        EXPECT_TRUE(read_file(c.native("dir/in.txt")) == expected) << s.args[1];
        struct stat st {};
        stat(c.native("dir/in.txt").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its mode";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(c.native("dir")), {}), 1)
            << "no temporary file is left";
    }

    // The '@' file as the output: read whole before it is replaced.
    write_file(c.native("ins.txt"), "l1\nl2\n");
    auto run = run_tool(c, "spanadd", {"-s", "l2", "-a", "@C:\\ins.txt", "-o", "C:\\INS.txt", "C:\\ins.txt"});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(read_file(c.native("ins.txt")), "l1\nl2\nl1\nl2\n");
}

// Edits of one file in place at once, through any spelling of its name or a
// link to it, each take effect: every
// run holds the file's lock from its first read to the replacement, the
// same lock as the INI tools, so none works on a copy that another replaces.
TEST(TextTools, InPlaceEditsAtOnceLoseNothing) {
    TempDrive c;
    ASSERT_EQ(symlink("f.txt", c.native("link.txt").c_str()), 0);
    auto run_at_once = [](int runs, const std::function<kvetest::ToolResult(int)>& run) {
        std::vector<kvetest::ToolResult> results(std::size_t(runs), kvetest::ToolResult{});
        std::vector<std::thread> threads;
        for (int i = 0; i < runs; ++i) threads.emplace_back([&, i] { results[std::size_t(i)] = run(i); });
        for (auto& t : threads) t.join();
        for (int i = 0; i < runs; ++i)
            EXPECT_EQ(results[std::size_t(i)].status, 0) << "run " << i << ": " << results[std::size_t(i)].err;
    };
    auto count_lines = [](const std::string& text, const std::string& line) {
        int n = 0;
        for (std::size_t at = 0; (at = text.find("\n" + line + "\n", at)) != std::string::npos; ++at) ++n;
        return n;
    };

    constexpr int kRuns = 20;
    write_file(c.native("f.txt"), "start\n");
    run_at_once(kRuns, [&](int i) {
        std::vector<std::string> args{"-s", "start", "-a", "line" + std::to_string(i)};
        switch (i % 4) {
        case 0: args.insert(args.end(), {"-o", "C:\\f.txt", "C:\\f.txt"}); break;
        case 1: args.insert(args.end(), {"-o", "c:/F.TXT", "C:\\f.txt"}); break;
        case 2: args.insert(args.end(), {"-o", "C:\\link.txt", "C:\\f.txt"}); break;
        default: args.insert(args.end(), {"-o", "C:\\f.txt", "C:\\LINK.txt"}); break;
        }
        return run_program("rowadd", args);
    });
    const std::string text = read_file(c.native("f.txt"));
    EXPECT_TRUE(text.starts_with("start\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kRuns + 1) << text;
    for (int i = 0; i < kRuns; ++i) EXPECT_EQ(count_lines(text, "line" + std::to_string(i)), 1) << i << "\n" << text;
    EXPECT_TRUE(std::filesystem::is_symlink(c.native("link.txt")));

    // The INI tools' rewrites and the line tools' edits of one file at once.
    write_file(c.native("f.ini"), "[g]\nstart=1\n");
    run_at_once(kRuns, [&](int i) {
        const std::string n = std::to_string(i / 2);
        if (i % 2) return run_program("cfgpatch", {"-g", "g", "-n", "c" + n, "-v", "1", "C:\\f.ini"});
        return run_program("rowadd", {"-s", "start", "-a", "r" + n + "=1", "-o", "C:\\F.ini", "C:\\f.ini"});
    });
    const std::string ini = read_file(c.native("f.ini"));
    for (int i = 0; i < kRuns / 2; ++i) {
        EXPECT_EQ(count_lines(ini, "c" + std::to_string(i) + "=1"), 1) << i << "\n" << ini;
        EXPECT_EQ(count_lines(ini, "r" + std::to_string(i) + "=1"), 1) << i << "\n" << ini;
    }
    EXPECT_EQ(kvetest::names_in(c.root()), (std::set<std::string>{"TEMP", "f.ini", "f.txt", "link.txt"}))
        << "no temporary file is left";
}

TEST(TextTools, FailuresReportOne) {
    TempDrive c;
    write_file(c.native("in.txt"), "a\nkey\n");
    write_file(c.native("ro.txt"), "key\n");
    chmod(c.native("ro.txt").c_str(), 0444);
    const std::string utf16("\xFF\xFEk\0e\0y\0\n\0", 10);
    write_file(c.native("u16.txt"), utf16);
    std::filesystem::create_directories(c.native("folder"));
    kvetest::ScopedEnv dev("KVE_DRIVE_D", "/dev");
    struct {
        std::vector<std::string> run;  // the tool, then its arguments
        std::string err;
    } cases[] = {
        // Nothing after a failed open is opened: the output is never created.
        {{"rowsub", "-s", "k", "-r", "R", "-o", "C:\\out.txt", "C:\\missing.txt"}, "unable to open C:\\missing.txt\n"},
        {{"spansub", "-s", "k", "-e", "e", "-i", "@nofile", "-o", "C:\\out.txt", "C:\\in.txt"},
         "unable to open @nofile\n"},
        {{"spanadd", "-s", "k", "-a", "@nofile", "-o", "C:\\out.txt", "C:\\in.txt"}, "unable to open @nofile\n"},
        {{"rowdel", "-s", "k", "-o", "C:\\no\\such\\dir\\out.txt", "C:\\in.txt"},
         "unable to open C:\\no\\such\\dir\\out.txt\n"},
        // A read-only output is refused, also when it is the input.
        {{"rowdel", "-s", "k", "-o", "C:\\ro.txt", "C:\\ro.txt"}, "unable to open C:\\ro.txt\n"},
        // Write errors: a full device.
        {{"rowsub", "-s", "k", "-r", "R", "-o", "D:\\full", "C:\\in.txt"}, ""},
        {{"spansub", "-s", "k", "-e", "x", "-i", "R", "-o", "D:\\full", "C:\\in.txt"}, ""},
        // A folder as the input or the '@' file is refused at its open, as a
        // missing file is. The input, also the output here, is not replaced.
        {{"rowdel", "-s", "k", "C:\\folder"}, "unable to open C:\\folder\n"},
        {{"spansub", "-s", "k", "-e", "e", "-i", "@C:\\folder", "-o", "C:\\in.txt", "C:\\in.txt"},
         "unable to open @C:\\folder\n"},
        // A UTF-16 text edited in place is left as it is.
        {{"rowdel", "-s", "k", "-o", "C:\\u16.txt", "C:\\U16.TXT"},
         "C:\\U16.TXT is UTF-16 text, which rowdel does not read: nothing was changed\n"},
        {{"spanadd", "-s", "k", "-a", "@C:\\u16.txt", "-o", "C:\\in.txt", "C:\\in.txt"},
         "C:\\u16.txt is UTF-16 text, which spanadd does not read: nothing was changed\n"},
    };
    for (const auto& k : cases) {
        auto run = run_tool(c, k.run[0], {k.run.begin() + 1, k.run.end()});
        EXPECT_EQ(run.result.status, 1) << k.run[0] << " " << k.run.back();
        EXPECT_EQ(run.code_file, code_line(1)) << k.run[0];
        EXPECT_EQ(run.result.err, k.err) << k.run[0];
    }
    EXPECT_FALSE(std::filesystem::exists(c.native("out.txt")));
    EXPECT_EQ(read_file(c.native("in.txt")), "a\nkey\n");
    EXPECT_EQ(read_file(c.native("ro.txt")), "key\n");
    EXPECT_EQ(read_file(c.native("u16.txt")), utf16);
}

// Whatever stops a run (an input or '@' file that is a folder, an input that
// fails its read, an output folder that is not there, an input, standard
// input or '@' file that is UTF-16 text), an existing output keeps every
// byte and its mode, no output is created, and nothing reaches standard
// output.
TEST(TextTools, FailedRunsKeepTheOldOutput) {
    TempDrive c;
    write_file(c.native("in.txt"), "a\nkey\nb\n");
    write_file(c.native("ins.txt"), "l1\n");
    // Lines before the start line, which a refusal found late would have
    // written to standard output already.
    write_file(c.native("late.txt"), "x\ny\na\nkey\nb\n");
    // "key", CR LF in either byte order: read as bytes, "\r\0" is a lone CR.
    const std::string le("\xFF\xFEk\0e\0y\0\r\0\n\0", 12), be("\xFE\xFF\0k\0e\0y\0\r\0\n", 12);
    write_file(c.native("le.txt"), le);
    write_file(c.native("be.txt"), be);
    const std::set<std::string> files{"TEMP", "be.txt", "folder", "in.txt", "ins.txt", "late.txt", "le.txt", "out.txt"};
    std::filesystem::create_directories(c.native("folder"));
    // /proc/self/mem opens as a file but fails the read of its first byte.
    kvetest::ScopedEnv proc("KVE_DRIVE_P", "/proc");
    const std::string old_output = "old output\r\nwithout an end";
    const std::string out = "C:\\out.txt", in = "C:\\in.txt";
    struct Tool {
        const char* name;
        std::vector<std::string> args;  // before the output and input
        const char* text_option;        // the option that takes an '@' file, or null
    } tools[] = {
        {"rowsub", {"-s", "key", "-r", "K"}, nullptr},
        {"rowadd", {"-s", "key", "-a", "N"}, nullptr},
        {"rowdel", {"-s", "key"}, nullptr},
        {"spansub", {"-s", "a", "-e", "b"}, "-i"},
        {"spanadd", {"-s", "a"}, "-a"},
        {"spandel", {"-s", "a", "-e", "b"}, nullptr},
    };
    for (const auto& t : tools) {
        struct Case {
            const char* what;
            std::string input, text, output, err;  // no input: standard input; no output: standard output
            std::string stdin_text = "";
        };
        auto utf16 = [&](const std::string& file) {
            return file + " is UTF-16 text, which " + t.name + " does not read: nothing was changed\n";
        };
        std::vector<Case> cases = {
            {"input a folder", "C:\\folder", "@C:\\ins.txt", out, "unable to open C:\\folder\n"},
            {"input unreadable", "P:\\self\\mem", "@C:\\ins.txt", out, ""},
            {"output folder missing", in, "@C:\\ins.txt", "C:\\nodir\\out.txt",
             "unable to open C:\\nodir\\out.txt\n"},
            {"input UTF-16 FF FE", "C:\\le.txt", "@C:\\ins.txt", out, utf16("C:\\le.txt")},
            {"input UTF-16 FE FF", "C:\\be.txt", "@C:\\ins.txt", out, utf16("C:\\be.txt")},
            {"standard input UTF-16 FF FE", "", "@C:\\ins.txt", out, utf16("standard input"), le},
            {"standard input UTF-16 FE FF to standard output", "", "@C:\\ins.txt", "", utf16("standard input"), be},
        };
        if (t.text_option) {
            cases.push_back({"'@' file a folder", in, "@C:\\folder", out, "unable to open @C:\\folder\n"});
            cases.push_back({"'@' file UTF-16 FF FE", in, "@C:\\le.txt", out, utf16("C:\\le.txt")});
            cases.push_back(
                {"'@' file UTF-16 FE FF to standard output", "C:\\late.txt", "@C:\\be.txt", "", utf16("C:\\be.txt")});
        }
        for (const auto& k : cases) {
            write_file(c.native("out.txt"), old_output);
            chmod(c.native("out.txt").c_str(), 0640);
            auto args = t.args;
            if (t.text_option) args.insert(args.end(), {t.text_option, k.text});
            if (!k.output.empty()) args.insert(args.end(), {"-o", k.output});
            if (!k.input.empty()) args.push_back(k.input);
            std::string label = std::string(t.name) + ": " + k.what;
            auto run = run_tool(c, t.name, args, k.stdin_text);
            EXPECT_EQ(run.result.status, 1) << label << "\n" << run.result.err;
            EXPECT_EQ(run.code_file, code_line(1)) << label;
            EXPECT_EQ(run.result.err, k.err) << label;
            EXPECT_EQ(run.result.out, "") << label;
            EXPECT_EQ(read_file(c.native("out.txt")), old_output) << label;
            struct stat st {};
            stat(c.native("out.txt").c_str(), &st);
            EXPECT_EQ(st.st_mode & 0777, 0640u) << label;
            EXPECT_EQ(kvetest::names_in(c.root()), files) << label << ": no output or temporary file is left";
        }
    }
    // A working run still replaces it, keeping its mode.
    auto run = run_tool(c, "rowdel", {"-s", "key", "-o", out, in});
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(read_file(c.native("out.txt")), "a\nb\n");
    struct stat st {};
    stat(c.native("out.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(TextTools, UsageErrors) {
    TempDrive c;
    write_file(c.native("in.txt"), "a\n");
    const std::string rowsub = "usage: rowsub -f -s <search-string> [-o <output-file>] -r <replacement-string> filename";
    const std::string rowadd =
        "usage: rowadd [-fi] -s <start-search-string> {-a <insertion-string>|@filename | "
        "-b <insertion-string>|@filename} [-o <output-file>] filename";
    const std::string rowdel = "usage: rowdel [-f] -s <search-string> [-o <output-file>] filename";
    const std::string spansub =
        "usage: spansub [-r] -s <start-search-string> -e <end-search-string>\n [-o <output-file>] "
        "-i <replacement-string>|@filename filename";
    const std::string spanadd =
        "usage: spanadd [-r] -s <start-search-string> {-a <insertion-string>|@filename | "
        "-b <insertion-string>|@filename} [-o <output-file>] filename";
    const std::string spandel =
        "usage: spandel [-r] -s <start-search-string> -e <end-search-string>\n [-o <output-file>] filename";
    struct {
        const char* tool;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"rowsub", {"-s", "k"}, rowsub},
        {"rowsub", {"-r", "R"}, rowsub},
        {"rowsub", {"-z", "-s", "k", "-r", "R"}, "rowsub: illegal option -- z\n" + rowsub},
        {"rowsub", {"-s", "k", "-r"}, "rowsub: option requires an argument -- r\n" + rowsub},
        {"rowadd", {"-a", "x", "-b", "y", "-s", "k"}, rowadd},
        {"rowadd", {"-b", "y", "-a", "x", "-s", "k"}, rowadd},
        {"rowadd", {"-s", "k"}, rowadd},
        {"rowadd", {"-a", "x"}, rowadd},
        {"rowdel", {"-f"}, rowdel},
        {"rowdel", {"-i", "-s", "k"}, "rowdel: illegal option -- i\n" + rowdel},
        {"spansub", {"-s", "a", "-e", "b"}, spansub},
        {"spansub", {"-s", "a", "-i", "b"}, spansub},
        {"spansub", {"-e", "a", "-i", "b"}, spansub},
        {"spanadd", {"-a", "x", "-b", "y", "-s", "k"}, spanadd},
        {"spanadd", {"-s", "k"}, spanadd},
        {"spanadd", {"-f", "-s", "k", "-a", "x"}, "spanadd: illegal option -- f\n" + spanadd},
        {"spandel", {"-s", "a"}, spandel},
        {"spandel", {"-e", "a"}, spandel},
    };
    for (const auto& k : cases) {
        auto args = k.args;
        // An option whose argument is missing must stay the last argument.
        if (args.back() != "-r") args.insert(args.end(), {"-o", "C:\\out.txt", "C:\\in.txt"});
        auto run = run_tool(c, k.tool, args);
        EXPECT_EQ(run.result.status, 2) << k.tool << " " << k.args[0];
        EXPECT_EQ(run.code_file, code_line(2)) << k.tool;
        EXPECT_EQ(run.result.err, k.err) << k.tool << " " << k.args[0];
        EXPECT_EQ(run.result.out, "");
        EXPECT_FALSE(std::filesystem::exists(c.native("out.txt"))) << k.tool;
    }
}

// Outside oracles on random ASCII text: 'rowdel -s P' deletes what
// 'grep -viF P' drops, and 'rowsub -s P -r R' replaces what
// "sed '/P/I s/.*/R/'" replaces.
TEST(TextTools, AgreeWithGrepAndSed) {
    TempDrive c;
    std::mt19937 rng(12345);
    const std::string alphabet = "abcABC xyz=\t;%";
    auto random_text = [&](int lines) {
        std::string t;
        for (int i = 0; i < lines; ++i) {
            int len = int(rng() % 40);
            for (int j = 0; j < len; ++j) t += alphabet[rng() % alphabet.size()];
            t += '\n';
        }
        return t;
    };
    const char* patterns[] = {"ab", "Ca", "c a", "=X", "b%", "xyzxyz", "a"};
    for (int round = 0; round < 6; ++round) {
        write_file(c.native("r.txt"), random_text(300 + round * 100));
        const std::string native = c.native("r.txt");
        for (const char* p : patterns) {
            auto grep = run_program("/bin/sh", {"-c", "LC_ALL=C grep -viF -- \"$1\" \"$2\"", "sh", p, native});
            auto del = run_tool(c, "rowdel", {"-s", p, "C:\\r.txt"});
            ASSERT_EQ(del.result.status, 0);
            EXPECT_TRUE(del.result.out == grep.out) << "rowdel -s '" << p << "' round " << round;

            auto sed = run_program("/bin/sh", {"-c", "LC_ALL=C sed \"/$1/I s/.*/R=1/\" \"$2\"", "sh", p, native});
            auto sub = run_tool(c, "rowsub", {"-s", p, "-r", "R=1", "C:\\r.txt"});
            ASSERT_EQ(sub.result.status, 0);
            EXPECT_TRUE(sub.result.out == sed.out) << "rowsub -s '" << p << "' round " << round;
        }
    }
}
