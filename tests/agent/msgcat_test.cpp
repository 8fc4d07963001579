/*
 * Tests the message catalogue reader against catalogue bytes written by hand or by
 * catwrite::write, plus the template expansion and the catalogue source parser. Each fixture test
 * writes its file onto temporary drive D, opens it by its Windows path, looks messages up by set
 * and number (number = set * 256 + index in kSample), and closes the handle. A failed open returns
 * either MSGCAT_NOT_OPEN or nullptr, depending on the fault, and msgcat_get and msgcat_close are
 * expected to accept both, with msgcat_get returning the caller's default. Stderr is captured
 * wherever a fault message is checked or has to be kept quiet.
 */
#include "agent/base/msgcat.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/catgen/catwrite.h"
#include "test_env.h"

using namespace kvetest;

namespace {

// Writes v big-endian at s[at..at+3]; s must already hold those bytes. Going through uint32_t
// keeps negative values well defined: -28 becomes 0xFFFFFFE4, stored as FF FF FF E4.
void put32(std::string& s, std::size_t at, int32_t v) {
    uint32_t u = uint32_t(v);
    s[at] = char(u >> 24);
    s[at + 1] = char(u >> 16);
    s[at + 2] = char(u >> 8);
    s[at + 3] = char(u);
}

// A catalogue on drive D: returns the Windows path text ("D:\<name>").
struct CatFixture : ::testing::Test {
    // Each test gets its own drive D, so catalogue files never carry over between tests.
    TempDrive d{'D'};
    std::string put(const std::string& name, const std::string& bytes) {
        write_file(d.native(name), bytes);
        return "D:\\" + name;
    }
};

// Three sets, 2, 3 and 5, in rising order. Index 255 is the highest a set can hold. The empty text
// and the trailing CR check that texts come back exactly as written.
const catwrite::Messages kSample = {
    {2 * 256 + 1, "first of two"}, {2 * 256 + 7, "seventh of two"}, {3 * 256 + 0, "set three zero"},
    {3 * 256 + 255, "with cr\r"},  {5 * 256 + 3, ""},
};

}  // namespace

TEST_F(CatFixture, MinimalFileHeaderOneSetOneMessage) {
    // Written by hand: header, one set record, one message record, the text.
    std::string f = "*nazgul*" + std::string(20, '\0');
    // Header fields, as the fault tests use them: version at 8, set count at 20, first set record
    // offset at 24.
    put32(f, 8, 1);
    put32(f, 20, 1);
    put32(f, 24, 28);
    std::string set(28, '\0');
    put32(set, 0, 3);    // set 3
    put32(set, 8, 56);   // message records
    put32(set, 12, 68);  // text data
    // Text length 6 is "hello" plus its NUL. Text data at 68 is the 28-byte header, the 28-byte
    // set record and one 12-byte message record.
    put32(set, 16, 6);
    put32(set, 20, 1);
    std::string rec(12, '\0');
    put32(rec, 0, 768);
    f += set + rec + "hello";
    f.push_back('\0');
    std::string path = put("m.cat", f);

    msgcat_handle h = msgcat_open(path.c_str(), 0);
    ASSERT_NE(h, MSGCAT_NOT_OPEN);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(msgcat_get(h, 3, 768, "dflt"), "hello");
    // A lookup succeeds only when both set and number match. The wrong set, numbers absent from
    // set 3, and negative values all give the default.
    for (auto [set_no, msg] : {std::pair{2, 768}, {3, 0}, {3, 769}, {3, -1}, {-1, 768}, {4, 768}})
        EXPECT_STREQ(msgcat_get(h, set_no, msg, "dflt"), "dflt") << set_no << "/" << msg;
    msgcat_close(h);
}

TEST_F(CatFixture, WriterReaderRoundTripLazyAndLoadAll) {
    std::string path = put("rt.cat", catwrite::write(kSample));
    // Flag 0 is the lazy open; the second flag word loads everything at open. Both must give the
    // same answers.
    for (int flags : {0, MSGCAT_LOCALE | MSGCAT_LOAD_ALL}) {
        msgcat_handle h = msgcat_open(path.c_str(), flags);
        ASSERT_NE(h, MSGCAT_NOT_OPEN);
        ASSERT_NE(h, nullptr);
        // Here t is a std::string, so the empty text of 1283 must come back as "", not as the
        // default.
        for (const auto& [n, t] : kSample) EXPECT_EQ(msgcat_get(h, n / 256, n, "X"), t) << n;
        EXPECT_STREQ(msgcat_get(h, 2, 2 * 256 + 2, "X"), "X");
        EXPECT_STREQ(msgcat_get(h, 2, 2 * 256 + 200, "X"), "X");
        msgcat_close(h);
    }
    // A flag word without MSGCAT_LOCALE is refused.
    EXPECT_EQ(msgcat_open(path.c_str(), MSGCAT_LOAD_ALL), MSGCAT_NOT_OPEN);
}

TEST_F(CatFixture, SamePathSharesOneReferenceCountedHandle) {
    std::string path = put("same.cat", catwrite::write(kSample));
    // The open count grows by one per distinct catalogue, not per open call.
    int before = msgcat_open_count();
    msgcat_handle a = msgcat_open(path.c_str(), 0);
    EXPECT_STREQ(msgcat_get(a, 2, 513, "X"), "first of two");
    // The file is not read again: replacing it changes nothing for the open handle.
    write_file(d.native("same.cat"), "garbage");
    msgcat_handle b = msgcat_open(path.c_str(), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(msgcat_open_count(), before + 1);
    msgcat_close(a);
    EXPECT_STREQ(msgcat_get(b, 2, 513, "X"), "first of two");  // b still holds it
    msgcat_close(b);
    EXPECT_EQ(msgcat_open_count(), before);
}

TEST_F(CatFixture, MissingPathGivesNotOpenSilently) {
    testing::internal::CaptureStderr();
    // A missing file, an empty path and a null path fail without writing to stderr.
    EXPECT_EQ(msgcat_open("D:\\nope\\x.cat", 0), MSGCAT_NOT_OPEN);
    EXPECT_EQ(msgcat_open("", 0), MSGCAT_NOT_OPEN);
    EXPECT_EQ(msgcat_open(nullptr, 0), MSGCAT_NOT_OPEN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(msgcat_get(MSGCAT_NOT_OPEN, 2, 513, "d"), "d");
    // Closing MSGCAT_NOT_OPEN must be harmless.
    msgcat_close(MSGCAT_NOT_OPEN);
}

TEST_F(CatFixture, HeaderFaultsGiveTheirMessages) {
    std::string good = catwrite::write(kSample);
    std::string v2 = good, zero = good, magic = good;
    // Bad version and zero set count give MSGCAT_NOT_OPEN. A damaged magic gives nullptr, and get
    // and close must still accept that.
    put32(v2, 8, 2);
    put32(zero, 20, 0);
    magic[0] = '#';
    std::string pv2 = put("v2.cat", v2), pz = put("z.cat", zero), pm = put("m.cat", magic);

    testing::internal::CaptureStderr();
    EXPECT_EQ(msgcat_open(pv2.c_str(), 0), MSGCAT_NOT_OPEN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Message Catalog System: D:\\v2.cat is version 2, we need 1.\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(msgcat_open(pz.c_str(), 0), MSGCAT_NOT_OPEN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Message Catalog System: D:\\z.cat has 0 sets!\n");
    testing::internal::CaptureStderr();
    msgcat_handle h = msgcat_open(pm.c_str(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Message Catalog System: corrupt file.\n");
    EXPECT_EQ(h, nullptr);
    EXPECT_STREQ(msgcat_get(h, 2, 513, "d"), "d");
    msgcat_close(h);
}

// Each damage patches one 32-bit field of a good file. Offsets 28+n are fields of the first set
// record, and 28+28 is the second set's number, set to 1 so it falls below set 2.
TEST_F(CatFixture, DamagedFilesAreErrorsNeverCrashes) {
    const std::string good = catwrite::write(kSample);
    // Set records start at 28; the first set's message records follow the three set records.
    struct Damage {
        const char* what;
        std::size_t at;
        int32_t value;
    } damages[] = {
        {"first set offset past the end", 24, 1 << 30},
        {"negative first set offset", 24, -28},
        {"huge set count", 20, 0x7fffffff},
        {"message offset past the end", 28 + 8, 1 << 30},
        {"text offset negative", 28 + 12, -5},
        {"text length past the end", 28 + 16, 1 << 30},
        {"message count huge", 28 + 20, 0x7fffffff},
        {"message count negative", 28 + 20, -1},
        {"sets out of order", 28 + 28, 1},
    };
    for (const auto& dmg : damages) {
        std::string f = good;
        put32(f, dmg.at, dmg.value);
        std::string p = put("dmg.cat", f);
        testing::internal::CaptureStderr();
        // Both the lazy and the load-all paths are checked, because a damaged set may only be
        // found when its messages are read.
        for (int flags : {0, MSGCAT_LOCALE | MSGCAT_LOAD_ALL}) {
            msgcat_handle h = msgcat_open(p.c_str(), flags);
            // Either refused at open, or the damaged set gives the default.
            if (h != MSGCAT_NOT_OPEN && h != nullptr) {
                EXPECT_STREQ(msgcat_get(h, 2, 513, "d"), "d") << dmg.what;
            }
            msgcat_close(h);
        }
        // Fault messages differ from case to case, so they are captured only to be thrown away.
        testing::internal::GetCapturedStderr();
    }
    // Every truncation of a good file.
    for (std::size_t len = 0; len < good.size(); ++len) {
        std::string p = put("cut.cat", good.substr(0, len));
        testing::internal::CaptureStderr();
        msgcat_handle h = msgcat_open(p.c_str(), 0);
        for (const auto& [n, t] : kSample) {
            const char* got = msgcat_get(h, n / 256, n, "d");
            EXPECT_TRUE(std::string(got) == t || std::string(got) == "d") << len;
        }
        msgcat_close(h);
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(CatFixture, InvalidRecordsArePassedOverAndCyclesEnd) {
    std::string f = catwrite::write(kSample);  // sets 2, 3, 5 at 28, 56, 84
    // Mark set 3 invalid and take it out of the count: the chain walks past it.
    std::string skip = f;
    // Offset 24 of a set record is its invalid mark. Set 3 starts at 56, and the count drops to 2
    // so only valid sets are counted.
    put32(skip, 56 + 24, 1);
    put32(skip, 20, 2);
    msgcat_handle h = msgcat_open(put("skip.cat", skip).c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, MSGCAT_NOT_OPEN);
    EXPECT_STREQ(msgcat_get(h, 3, 768, "d"), "d");
    // Set 5 is still reached past the invalid set. Its message 1283 has the empty text.
    EXPECT_STREQ(msgcat_get(h, 5, 1283, "d"), "");
    msgcat_close(h);

    // Two invalid records pointing at each other: a cycle, reported as corrupt.
    std::string cyc = f;
    put32(cyc, 28 + 24, 1);
    // Offset 4 is the next-record link. Sets 2 and 3 link to each other and are both invalid, so
    // the walk finds no valid set and must stop.
    put32(cyc, 28 + 4, 56);
    put32(cyc, 56 + 24, 1);
    put32(cyc, 56 + 4, 28);
    testing::internal::CaptureStderr();
    EXPECT_EQ(msgcat_open(put("cyc.cat", cyc).c_str(), 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Message Catalog System: corrupt file.\n");

    // A message record marked invalid, and one whose text lies outside the data, are dropped.
    std::string msgs = f;
    // 28 + 84 = 112 is the first message record (513). +8 marks it invalid, and +12+4 is the
    // second record's (519) text offset, pushed past the data.
    int32_t msg_off = 28 + 3 * 28;  // set 2's records come first
    put32(msgs, std::size_t(msg_off) + 8, 1);
    put32(msgs, std::size_t(msg_off) + 12 + 4, 1 << 20);
    h = msgcat_open(put("msgs.cat", msgs).c_str(), 0);
    EXPECT_STREQ(msgcat_get(h, 2, 513, "d"), "d");
    EXPECT_STREQ(msgcat_get(h, 2, 519, "d"), "d");
    EXPECT_STREQ(msgcat_get(h, 3, 768, "d"), "set three zero");
    msgcat_close(h);
}

TEST(MsgcatExpand, LocalePartsAndUnknownDirectives) {
    struct Case {
        const char* templ;
        const char* locale;
        const char* want;
    } cases[] = {
        {"%l|%t|%c", "de_DE.ISO8859-1", "de|DE|ISO8859-1"},
        {"%l|%t|%c", "fr.UTF-8", "fr||UTF-8"},
        {"%l|%t|%c", "C", "C||"},
        {"%L/%N", "en_GB", "en_GB/agtmsg.cat"},
        {"100%x%", "C", "100%x%"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(msgcat_expand(c.templ, "agtmsg.cat", c.locale, out));
        EXPECT_EQ(out, c.want) << c.templ << " " << c.locale;
    }
    std::string out;
    // The expansion of 1000 + 30 characters is too long, so expand returns false.
    EXPECT_FALSE(msgcat_expand(std::string(1000, 'a') + "%N", std::string(30, 'n'), "C", out));
}

TEST_F(CatFixture, SearchPathTemplatesInOrderWithLocale) {
    put("agtmsg.cat", catwrite::write(kSample));
    ScopedEnv lang("LANG", nullptr);
    // With LANG unset, %L is "C"; the first template names no file, the second does.
    ScopedEnv nls("NLSPATH", "D:\\%N_%l.cat;D:\\%N");
    msgcat_handle h = msgcat_open("agtmsg.cat", 0);
    ASSERT_NE(h, MSGCAT_NOT_OPEN);
    EXPECT_STREQ(msgcat_get(h, 2, 513, "d"), "first of two");
    msgcat_close(h);

    // Once that file exists, the earlier template wins.
    put("agtmsg.cat_C.cat", catwrite::write({{513, "from C"}}));
    h = msgcat_open("agtmsg.cat", 0);
    EXPECT_STREQ(msgcat_get(h, 2, 513, "d"), "from C");
    msgcat_close(h);

    // An expansion longer than 1023 characters is skipped, not cut.
    ScopedEnv longer("NLSPATH", (std::string("D:\\") + std::string(1100, 'x') + ";D:\\%N").c_str());
    h = msgcat_open("agtmsg.cat", 0);
    EXPECT_STREQ(msgcat_get(h, 2, 513, "d"), "first of two");
    msgcat_close(h);

    // MSGCAT_LOCALE prefers LC_ALL.
    ScopedEnv all("LC_ALL", "fr_FR.UTF-8");
    ScopedEnv tmpl("NLSPATH", "D:\\%l\\%N");
    put("fr/agtmsg.cat", catwrite::write({{513, "en francais"}}));
    // With MSGCAT_LOCALE set, %l is "fr" from LC_ALL, giving D:\fr\agtmsg.cat.
    h = msgcat_open("agtmsg.cat", MSGCAT_LOCALE);
    EXPECT_STREQ(msgcat_get(h, 2, 513, "d"), "en francais");
    msgcat_close(h);
    // Without the flag, %l is "C", and D:\C\agtmsg.cat does not exist.
    EXPECT_EQ(msgcat_open("agtmsg.cat", 0), MSGCAT_NOT_OPEN);  // LANG unset: "C"
}

// The catalogue source's lines end at LF, CR LF or a lone CR, and a fault
// names its line by the number an editor shows, blank and comment lines
// counted.
TEST(CatalogueSource, FaultsNameTheLineAnEditorShows) {
    const struct {
        const char* text;
        const char* fault;
    } cases[] = {
        {"# c\n\n768 yes\n\n769 \\q\n", "line 5: unknown escape"},
        {"# c\r\n\r\n768 yes\r\nx\r\n", "line 4: bad message number"},
        {"# c\r\r768 yes\rx\r", "line 4: bad message number"},
        {"768 a\r\n\r769 b\n768 c\r", "line 4: duplicate message 768"},
    };
    for (const auto& c : cases) {
        try {
            catwrite::parse(c.text);
            ADD_FAILURE() << c.text << ": no fault";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.fault) << c.text;
        }
    }
    // The escape \r turns into a CR inside the text, while a bare CR ends the line.
    EXPECT_EQ(catwrite::parse("768 yes\r769 no\\r\r"), (catwrite::Messages{{768, "yes"}, {769, "no\r"}}));
}
