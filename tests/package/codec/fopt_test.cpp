// The word reader, the line and signature readers, version texts, option
// letters and quoting.
#include "package/codec/fopt.h"
#include "package/format/word_text.h"
#include "package/format/frec.h"
#include "package_fixture.h"

using namespace pkgtest;

namespace {

struct Line {
    std::vector<std::string> words;
    int status = 0;   // abandon value: 1 for a parse error
    std::string log;
};

// Reads every line of words from text; stops at the end or a parse error.
std::vector<std::vector<defn_word>> read_lines(MemCtx& m, int capacity = DEFN_WORDS_PER_LINE, int* abandoned = nullptr) {
    std::vector<std::vector<defn_word>> lines;
    // fp_protect runs the lambda and returns 0 when it finished, or 1 when a parse error abandoned
    // it. The loop stops at the first defn_read_words call that returns 0 or less, which is the
    // end of the text.
    int a = fp_protect(m.get(), [&] {
        std::vector<defn_word> w;
        while (defn_read_words(m.get(), w, capacity) > 0) lines.push_back(w);
    });
    if (abandoned) *abandoned = a;
    return lines;
}

// Keeps only each word's text, dropping the equals, command and pattern marks.
std::vector<std::string> texts(const std::vector<defn_word>& ws) {
    std::vector<std::string> out;
    for (const auto& w : ws) out.push_back(w.text);
    return out;
}

}  // namespace

// Blank and comment-only lines give no words and are skipped, and "long \" joins the next physical
// line, leaving five lines of words. equals is the index of an unquoted '=' in the word, so "a=b"
// gives 1; an '=' that is quoted or comes first gives -1. 'q#r' keeps '#' as a character. line_no
// ends at 9: eight physical lines plus one for the call that finds the end.
TEST(Fopt, WordsQuotesEscapesAndMarks) {
    MemCtx m("a=b \"c d\" x\\\"y\n"
             "\"x=y\" =x 'q#r' `ls *` a`b c*d\n"
             "path1 # comment\n"
             "   # comment only\n"
             "\n"
             "long \\\nname\n"
             "\"\" 'tail'\n");
    auto lines = read_lines(m);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(texts(lines[0]), (std::vector<std::string>{"a=b", "c d", "x\"y"}));
    EXPECT_EQ(lines[0][0].equals, 1);
    EXPECT_EQ(lines[0][1].equals, -1);
    EXPECT_EQ(texts(lines[1]), (std::vector<std::string>{"x=y", "=x", "q#r", "ls *", "a`b", "c*d"}));
    EXPECT_EQ(lines[1][0].equals, -1);  // the '=' was quoted
    EXPECT_EQ(lines[1][1].equals, -1);  // a leading '=' does not count
    EXPECT_TRUE(lines[1][3].command);
    EXPECT_FALSE(lines[1][3].pattern);  // quoted
    EXPECT_FALSE(lines[1][4].command);  // not the first character
    EXPECT_TRUE(lines[1][5].pattern);
    EXPECT_EQ(texts(lines[2]), (std::vector<std::string>{"path1"}));
    EXPECT_EQ(texts(lines[3]), (std::vector<std::string>{"long", "name"}));
    EXPECT_EQ(texts(lines[4]), (std::vector<std::string>{"tail"}));  // "" is no word
    EXPECT_EQ(m->line_no, 9);
}

// Drive paths in a definition text: '/' stands as written; a single
// backslash escapes the next character and vanishes, a doubled one stays.
TEST(Fopt, DrivePathsKeepSlashesAndDoubledBackslashes) {
    MemCtx m("lib/*.dll s=/src d=C:/APP/LIB\n"
             "d=C:\\APP\\LIB d=C:\\\\APP\\\\LIB\n");
    auto lines = read_lines(m);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(texts(lines[0]), (std::vector<std::string>{"lib/*.dll", "s=/src", "d=C:/APP/LIB"}));
    // Single backslashes in C:\APP\LIB escape 'A' and 'L' and vanish, giving C:APPLIB, while
    // C:\\APP\\LIB keeps one backslash at each place.
    EXPECT_EQ(texts(lines[1]), (std::vector<std::string>{"d=C:APPLIB", "d=C:\\APP\\LIB"}));
}

TEST(Fopt, LineEndsAndLineNumbers) {
    // CR LF is one line end, also inside quotes and after a joining backslash;
    // line ends inside quotes are part of the word and are counted.
    // A line of blanks is no end of the text.
    MemCtx blanks("a\n \t \nb\n");
    // The line holding only a blank and a tab yields no words, so b is still read: two lines.
    EXPECT_EQ(read_lines(blanks).size(), 2u);

    // "\" followed by CR LF joins "three" onto the second line, the empty and "#c" lines are
    // skipped, and "four" counts although it has no line end. That is 7 physical lines, and the
    // final call makes line_no 8.
    MemCtx m("one\r\ntwo \"a\r\nb\" \\\r\nthree\r\n\r\n#c\r\nfour");
    auto lines = read_lines(m);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(texts(lines[1]), (std::vector<std::string>{"two", "a\r\nb", "three"}));
    EXPECT_EQ(texts(lines[2]), (std::vector<std::string>{"four"}));
    EXPECT_EQ(m->line_no, 8);  // the call that finds the end counts one more
}

TEST(Fopt, WordLimitCountsOnlyWordsThatBegin) {
    std::string line;
    for (int i = 0; i < 25; ++i) line += "w" + std::to_string(i) + " ";
    MemCtx ok(line + "\t \n");  // a trailing blank after 25 words is fine
    int abandoned = 0;
    auto lines = read_lines(ok, DEFN_WORDS_PER_LINE, &abandoned);
    EXPECT_EQ(abandoned, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 25u);

    MemCtx bad("\n" + line + "w25\n");
    read_lines(bad, DEFN_WORDS_PER_LINE, &abandoned);
    EXPECT_EQ(abandoned, 1);
    EXPECT_EQ(bad->status, 1);
    EXPECT_NE(bad->log.find("Error: Line 2: too many words (max 25)\n"), std::string::npos) << bad->log;
}

TEST(Fopt, ParseErrorsQuoteTheirLine) {
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"a\nb \"open\n\nquote", "Error: Line 2: Unterminated quote (\")"},
        {"`cmd", "Error: Line 1: Unterminated quote (`)"},
        {"x\n'a", "Error: Line 2: Unterminated quote (')"},
        {std::string(70000, 'w'), "Error: Line 1: word too long (max 65536)"},
        {std::string(70000, ' ') + "x", "Error: Line 1: line too long (max 65536)"},
    };
    for (const auto& c : cases) {
        MemCtx m(c.text);
        int abandoned = 0;
        read_lines(m, DEFN_WORDS_PER_LINE, &abandoned);
        EXPECT_EQ(abandoned, 1) << c.message;
        EXPECT_NE(m->log.find(c.message), std::string::npos) << m->log;
        EXPECT_NE(m->log.find("FATAL.\n"), std::string::npos);
    }
}

TEST(Fopt, InputErrorIsAParseError) {
    MemCtx m("abc");
    m->input->error = 54;
    int abandoned = 0;
    read_lines(m, DEFN_WORDS_PER_LINE, &abandoned);
    EXPECT_EQ(abandoned, 1);
    EXPECT_NE(m->log.find("Error: Line 1: I/O error (54)"), std::string::npos) << m->log;
}

// Each word is quoted with fopt_quote, placed between "x" and "y" on its own line, and read back.
// The middle word must equal the original and carry no command or pattern mark and equals -1, so
// quoting has to escape backquotes, glob characters, '=', '#', quotes, line ends and trailing
// backslashes.
TEST(Fopt, QuoteReadsBackAsTheSameWord) {
    const std::string words[] = {
        "plain",
        "a b\"c",
        "back\\slash",
        "key=value",
        "*.txt",
        "a?b[c]",
        "`notacommand`",
        "#hash",
        "it's",
        "tab\there",
        "line\nend\r\nboth",
        "ends with backslash\\",
        std::string(450, 'x'),
        std::string(300, '"'),
        std::string(199, 'y') + "\\\"" + std::string(500, '\\'),
        std::string(198, 'z') + "\"" + std::string(3, 'q'),
    };
    std::string text;
    for (const auto& w : words) text += "x " + fopt_quote(w.c_str()) + " y\n";
    MemCtx m(text);
    int abandoned = 0;
    auto lines = read_lines(m, DEFN_WORDS_PER_LINE, &abandoned);
    ASSERT_EQ(abandoned, 0) << m->log;
    ASSERT_EQ(lines.size(), std::size(words));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), 3u) << i;
        EXPECT_EQ(lines[i][1].text, words[i]) << i;
        EXPECT_FALSE(lines[i][1].command) << i;
        EXPECT_FALSE(lines[i][1].pattern) << i;
        EXPECT_EQ(lines[i][1].equals, -1) << i;
    }
    // Blanks or quotes bring double quotes with the inner quote escaped, a plain word is
    // unchanged, nullptr gives "", and a leading backquote is escaped with a backslash and no
    // quotes.
    EXPECT_EQ(fopt_quote("a b\"c"), "\"a b\\\"c\"");
    EXPECT_EQ(fopt_quote("plain"), "plain");
    EXPECT_EQ(fopt_quote(nullptr), "");
    EXPECT_EQ(fopt_quote("`x"), "\\`x");
    // Long words are cut into joined lines of about 200 characters.
    std::string cut = fopt_quote(std::string(450, 'x').c_str());
    // For 450 'x's the first break, a backslash and newline, stands at index 201 and the next at
    // 400.
    EXPECT_EQ(cut.substr(200, 3), "x\\\n");
    EXPECT_EQ(cut.find("\\\n", 204), 400u);
}

// Each call reads one physical line into line, at most 7 characters for a capacity of 8, so "third
// line is long" comes back as "third l", "ine is " and "long". LF, CR LF and a lone CR all end a
// line, and an empty line comes back empty.
TEST(Fopt, LineReader) {
    MemCtx m("first\r\n\nthird line is long\rlast");
    std::string line;
    std::vector<std::string> got;
    int abandoned = fp_protect(m.get(), [&] {
        while (defn_read_line(m.get(), line, 8)) got.push_back(line);
    });
    EXPECT_EQ(abandoned, 0);
    EXPECT_EQ(got, (std::vector<std::string>{"first", "", "third l", "ine is ", "long", "last"}));
}

// The result is 1 with version set for a signature, 0 when the first line that is not blank is no
// signature, and -1 for a refused version or a signature line with no end. Leading blank lines are
// skipped, "2" becomes v2.00 and "v2.5" becomes v2.05, and text after the version is ignored. A
// leading comment line is consumed, but a keyword line is left for the next reader.
TEST(Fopt, SignatureLine) {
    struct Case {
        std::string text;
        int result;
        std::optional<std::string> version;
        int next;  // the character read after the signature
    } cases[] = {
        {"#*QXK-v2.02\tQvarno Rurozudo (version v2.02)\nx", 1, "v2.02", 'x'},
        {" \r\n#*QXK-2\r\nx", 1, "v2.00", 'x'},
        {"#*QXK-v2.5\nx", 1, "v2.05", 'x'},
        {"#*QXK-v3.01\nx", -1, std::nullopt, 'x'},
        {"#*QXK-vx\nx", -1, std::nullopt, 'x'},
        {"#*QXK-v2.02", -1, std::nullopt, -1},
        {"# a comment\nx", 0, std::nullopt, 'x'},
        {"# a comment at the end", 0, std::nullopt, -1},
        {"x=1\n", 0, std::nullopt, 'x'},
        {"#*QXK-v2.01" + std::string(200, ' ') + "\nx", 1, "v2.01", 'x'},
    };
    for (const auto& c : cases) {
        MemCtx m(c.text);
        int r = -2;
        EXPECT_EQ(fp_protect(m.get(), [&] { r = defn_read_signature(m.get()); }), 0);
        EXPECT_EQ(r, c.result) << c.text;
        EXPECT_EQ(m->version, c.version) << c.text;
        EXPECT_EQ(ioch_getc(m->input.get()), c.next) << c.text;
    }
}

// Accepts an optional 'v', a major number and, after a dot, minor digits, and ignores trailing
// text. "2" alone gives 2.00, while "v2", "v2." and "v.2" are refused. ver_format pads the minor
// to two digits and keeps longer ones whole.
TEST(Fopt, Versions) {
    int major = 0, minor = 0;
    EXPECT_TRUE(ver_parse("v2.02", &major, &minor));
    EXPECT_EQ(major * 100 + minor, 202);
    EXPECT_TRUE(ver_parse("2", &major, &minor));
    EXPECT_EQ(major * 100 + minor, 200);
    EXPECT_TRUE(ver_parse("v2.99 trailing", &major, &minor));
    EXPECT_EQ(minor, 99);
    for (const char* bad : {"", "v", "v2", "v2.", ".02", "x2.02", "v.2"})
        EXPECT_FALSE(ver_parse(bad, &major, &minor)) << bad;
    EXPECT_EQ(ver_format(2, 2), "v2.02");
    EXPECT_EQ(ver_format(2, 123), "v2.123");
}

// TZ is fixed to UTC so the t= value formats back unchanged. fopt_format writes the source, quoted
// when it holds a blank, and then d, m, M, U, u, G, g, t, o in that order whatever the set order;
// "0644" comes out as m=644, and the backslash in d doubles inside quotes. With both descend bits
// set, "o=descend" is written.
TEST(Fopt, OptionLettersAndFileLines) {
    kvetest::ScopedEnv tz("TZ", "UTC");
    tzset();
    MemCtx m("");
    frec rec;
    ASSERT_EQ(fp_protect(m.get(), [&] {
        fopt_set(m.get(), &rec, "s", "src dir");
        fopt_set(m.get(), &rec, "d", "C:\\dest");
        fopt_set(m.get(), &rec, "m", "0644");
        fopt_set(m.get(), &rec, "M", "755");
        fopt_set(m.get(), &rec, "u", "10");
        fopt_set(m.get(), &rec, "U", "11");
        fopt_set(m.get(), &rec, "g", "20");
        fopt_set(m.get(), &rec, "G", "21");
        fopt_set(m.get(), &rec, "t", "0102030405");
        fopt_set(m.get(), &rec, "o", "nodescend");
    }),
              0);
    EXPECT_EQ(fopt_format(rec), "\"src dir\" d=\"C:\\\\dest\" m=644 M=755 U=11 u=10 G=21 g=20 t=0102030405 o=nodescend");
    frec plain;
    plain.src = "/etc/hosts";
    EXPECT_EQ(fopt_format(plain), "/etc/hosts");
    plain.opt_bits = FREC_DESCEND | FREC_NODESCEND;
    EXPECT_EQ(fopt_format(plain), "/etc/hosts o=descend");

    struct Bad {
        const char* name;
        const char* value;
        const char* message;
    } bad[] = {
        {"mm", "1", "mm: illegal option"},
        {"x", "1", "x: illegal option"},
        {"m", "999", "999: invalid mode"},
        {"U", "a", "a: invalid directory uid"},
        {"u", "a", "a: invalid file uid"},
        {"G", "a", "a: invalid directory gid"},
        {"g", "a", "a: invalid file gid"},
        {"t", "123", "123: invalid time"},
        {"o", "sideways", "sideways: invalid option"},
    };
    for (const auto& b : bad) {
        MemCtx c("");
        c->line_no = 4;
        frec r;
        EXPECT_EQ(fp_protect(c.get(), [&] { fopt_set(c.get(), &r, b.name, b.value); }), 1);
        EXPECT_NE(c->log.find(std::string("Error: Line 4: ") + b.message + "\n"), std::string::npos) << c->log;
    }
}
