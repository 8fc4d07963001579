// The codec under every wire and file format: words both ways in both
// orders, texts of fixed width, and no reach past either end.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/wire.h"

namespace {

using plat::wire::fixed_text;
using plat::wire::order;
using plat::wire::Reader;
using plat::wire::Writer;

TEST(Wire, WordsAndTextsRoundTripInBothOrders) {
    std::array<uint8_t, 64> buf{};
    Writer w(buf);
    w.u8(0xA5);
    w.u16(0x1234);
    w.u32(0x01020304);
    w.u64(0x1122334455667788ull);
    w.i32(-2);
    w.u32(0x01020304, order::sender);
    w.text("abcdef", 4);
    fixed_text<6> t;
    t.assign("xy");
    t.bytes[4] = 'z';  // past the NUL: carried as it came
    w.text(t);
    w.zeros(2);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.pos(), 1u + 2 + 4 + 8 + 4 + 4 + 4 + 6 + 2);
    const std::vector<uint8_t> head(buf.begin(), buf.begin() + 15);
    EXPECT_EQ(head, (std::vector<uint8_t>{0xA5, 0x12, 0x34, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(buf[18], 0xFE);
    uint32_t host = 0;
    std::memcpy(&host, buf.data() + 19, 4);
    EXPECT_EQ(host, 0x01020304u);  // the sender's (this machine's) order
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data() + 23), 4), std::string("abc\0", 4));

    Reader r(std::span<const uint8_t>(buf).first(w.pos()));
    EXPECT_EQ(r.u8(), 0xA5);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.u32(), 0x01020304u);
    EXPECT_EQ(r.u64(), 0x1122334455667788ull);
    EXPECT_EQ(r.i32(), -2);
    EXPECT_EQ(r.u32(order::sender), 0x01020304u);
    EXPECT_EQ(r.text(4), "abc");
    fixed_text<6> back;
    r.text(back);
    EXPECT_EQ(back, t);
    EXPECT_EQ(back.view(), "xy");
    r.skip(2);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.left(), 0u);
}

TEST(Wire, NothingIsReadOrWrittenPastTheEnd) {
    const std::array<uint8_t, 3> three = {1, 2, 3};
    Reader r(three);
    EXPECT_EQ(r.u32(), 0u);  // wants four
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8(), 0);  // failed stays failed: nothing more is taken
    EXPECT_TRUE(r.bytes(1).empty());
    EXPECT_EQ(r.pos(), 0u);

    Reader t(three);
    EXPECT_EQ(t.text(3), std::string_view("\x01\x02\x03", 3));  // no NUL: ends at the width
    EXPECT_TRUE(t.ok());
    t.skip(1);
    EXPECT_FALSE(t.ok());

    std::array<uint8_t, 5> out{};
    out.fill(0xEE);
    Writer w(std::span<uint8_t>(out).first(3));
    w.u16(0x0102);
    w.u16(0x0304);  // one byte left: refused whole
    EXPECT_FALSE(w.ok());
    w.u8(9);
    EXPECT_EQ(w.pos(), 2u);
    EXPECT_EQ(out, (std::array<uint8_t, 5>{1, 2, 0xEE, 0xEE, 0xEE}));

    fixed_text<4> cut;
    cut.assign("toolong");
    EXPECT_EQ(cut.view(), "too");
    cut.bytes.fill('x');
    EXPECT_EQ(cut.view(), "xxxx");  // never past the width
    cut.end_at_last();
    EXPECT_EQ(cut.view(), "xxx");
}

}  // namespace
