/*
 * Checks toolopt's getopt by running whole scans over built argv arrays and comparing the options
 * returned, the optind left behind and what went to standard error. scan rebuilds argv with a null
 * end, resets the parser's shared globals, sets opterr and captures stderr around the loop. It
 * turns each result into "c", "c=arg" or "?" plus optopt. The cases cover clusters, attached and
 * separate arguments, "--", a lone "-", the stop at the first operand and the program name used in
 * messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toollib/getopt.h"

namespace {

// Runs a whole scan; returns the options as "c" or "c=arg" and leaves optind.
struct Scan {
    std::vector<std::string> seen;
    int optind;
    std::string err;
};
Scan scan(std::vector<std::string> args, const char* optstring, int opterr = 1) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    toolopt::reset();
    toolopt::opterr = opterr;
    Scan s;
    testing::internal::CaptureStderr();
    int c;
    while ((c = toolopt::getopt(int(args.size()), argv.data(), optstring)) != -1) {
        std::string item(1, char(c));
        // The offending letter comes from optopt: "?z" for an unknown -z, "?g" for a -g that lacks
        // its argument.
        if (c == '?') item += char(toolopt::optopt);
        else if (toolopt::optarg) item += std::string("=") + toolopt::optarg;
        s.seen.push_back(item);
    }
    s.err = testing::internal::GetCapturedStderr();
    s.optind = toolopt::optind;
    return s;
}

using V = std::vector<std::string>;

TEST(Getopt, Table) {
    // Traced with "g:n:rv:": in "-rv x", r takes nothing and v takes the next word, so optind
    // stops at 3 on "file". In "-g -r", "-r" becomes g's argument. A lone "-" is an operand, so
    // the scan stops at 2.
    struct Case {
        V args;
        V seen;
        int optind;
    } cases[] = {
        {{"t", "-r", "-g", "grp", "-nName", "file"}, {"r", "g=grp", "n=Name"}, 5},
        {{"t", "-rv", "x", "file"}, {"r", "v=x"}, 3},
        {{"t", "-gfoo"}, {"g=foo"}, 2},
        {{"t", "-g", "-r"}, {"g=-r"}, 3},
        {{"t", "--", "-r"}, {}, 2},
        {{"t", "-r", "-", "-r"}, {"r"}, 2},
        {{"t", "file", "-r"}, {}, 1},
        {{"t"}, {}, 1},
    };
    for (auto& c : cases) {
        Scan s = scan(c.args, "g:n:rv:");
        EXPECT_EQ(s.seen, c.seen) << c.args[1];
        EXPECT_EQ(s.optind, c.optind) << c.args[1];
        EXPECT_EQ(s.err, "");
    }
}

TEST(Getopt, ClusterMovesOnOnce) {
    std::vector<std::string> args = {"t", "-rf", "x"};
    std::vector<char*> argv = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    toolopt::reset();
    EXPECT_EQ(toolopt::getopt(3, argv.data(), "rf"), 'r');
    // optind stays on the cluster while 'f' is still to come, and moves to 2 only after it.
    EXPECT_EQ(toolopt::optind, 1);
    EXPECT_EQ(toolopt::getopt(3, argv.data(), "rf"), 'f');
    EXPECT_EQ(toolopt::optind, 2);
    EXPECT_EQ(toolopt::getopt(3, argv.data(), "rf"), -1);
}

TEST(Getopt, ErrorsAndMessages) {
    // Messages name argv[0] after its last '/', while the backslash path below is printed whole.
    Scan s = scan({"/usr/bin/rowsub", "-z", "-:"}, "g:r");
    EXPECT_EQ(s.seen, (V{"?z", "?:"}));
    EXPECT_EQ(s.err, "rowsub: illegal option -- z\nrowsub: illegal option -- :\n");

    s = scan({"tool", "-r", "-g"}, "g:r");
    EXPECT_EQ(s.seen, (V{"r", "?g"}));
    EXPECT_EQ(s.optind, 3);  // left at argc
    EXPECT_EQ(s.err, "tool: option requires an argument -- g\n");

    s = scan({"D:\\bin\\tool", "-z"}, "r");
    EXPECT_EQ(s.err, "D:\\bin\\tool: illegal option -- z\n");

    // opterr 0 silences the messages, yet both errors still return '?'.
    s = scan({"tool", "-z", "-g"}, "g:", 0);
    EXPECT_EQ(s.seen, (V{"?z", "?g"}));
    EXPECT_EQ(s.err, "");
}

TEST(Getopt, OnlyADoubleDashAloneEndsTheOptions) {
    // "--word" is the unknown option '-', once for the whole argument; the
    // scan goes on after it, so a program sees the error and refuses.
    Scan s = scan({"/bin/rebootnt", "--verbose", "-r"}, "g:r");
    EXPECT_EQ(s.seen, (V{"?-", "r"}));
    EXPECT_EQ(s.optind, 3);
    EXPECT_EQ(s.err, "rebootnt: illegal option -- -\n");

    for (const char* word : {"--help", "--", "---", "--g", "--r"}) {
        s = scan({"t", "-r", word, "file"}, "g:r", 0);
        V want = std::string(word) == "--" ? V{"r"} : V{"r", "?-"};
        EXPECT_EQ(s.seen, want) << word;
        EXPECT_EQ(s.optind, 3) << word;  // "file" is the first operand either way
        EXPECT_EQ(s.err, "") << word;
    }

    // As an option's argument it is only text.
    s = scan({"t", "-g", "--help", "x"}, "g:r");
    EXPECT_EQ(s.seen, (V{"g=--help"}));
    EXPECT_EQ(s.optind, 3);
    // After "--" nothing is scanned, "--help" included.
    s = scan({"t", "--", "--help"}, "g:r");
    EXPECT_EQ(s.seen, V{});
    EXPECT_EQ(s.optind, 2);
    // A cluster's '-' is the unknown option too.
    s = scan({"t", "-r-"}, "g:r", 0);
    EXPECT_EQ(s.seen, (V{"r", "?-"}));
    EXPECT_EQ(s.optind, 2);
}

TEST(Getopt, BlankIsAnOptionCharacter) {
    // The leading space in " r" makes a blank a valid option, so "- " yields ' ' rather than being
    // taken as an operand.
    Scan s = scan({"t", "- "}, " r");
    EXPECT_EQ(s.seen, (V{" "}));
}

}  // namespace
