// Block compression: the worked examples byte for byte, round trips, and the
// expander refusing corrupt units.
#include "package_fixture.h"

using namespace pkgtest;

namespace {

std::string compress(const std::string& block) {
    std::vector<unsigned char> unit;
    int n = ioch_compress_unit(reinterpret_cast<const unsigned char*>(block.data()), int(block.size()), unit);
    EXPECT_EQ(std::size_t(n), unit.size());
    return std::string(unit.begin(), unit.end());
}

// Expands a whole unit (header included); nullopt when refused.
std::optional<std::string> expand(const std::string& unit) {
    if (unit.size() < 2) return std::nullopt;
    bool stored = unit[0] & 0x80;
    std::size_t len = std::size_t(unit[0] & 0x7F) << 8 | (unsigned char)unit[1];
    if (len != unit.size() - 2) return std::nullopt;
    std::vector<unsigned char> out;
    int n = ioch_expand_payload(stored, reinterpret_cast<const unsigned char*>(unit.data()) + 2, len, out);
    if (n < 0) return std::nullopt;
    EXPECT_EQ(std::size_t(n), out.size());
    return std::string(out.begin(), out.end());
}

std::string b(std::initializer_list<int> bytes) {
    std::string s;
    for (int x : bytes) s.push_back(char(x));
    return s;
}

}  // namespace

TEST(IochUnit, WorkedExamples) {
    // Random data does not shrink: a stored unit.
    std::string random = random_bytes(16384, 1);
    std::string unit = compress(random);
    EXPECT_EQ(unit.substr(0, 2), b({0xC0, 0x00}));
    EXPECT_EQ(unit.substr(2), random);

    // 100 zero bytes: a literal, a copy of 16 at offset 1, five copies of 16
    // at offset 16, and three literals near the end.
    std::string zeros(100, '\0');
    std::string expected = b({0x00, 0x12, 0x7E, 0x00, 0x00, 0x0F, 0x01});
    for (int i = 0; i < 5; ++i) expected += b({0x0F, 0x10});
    expected += b({0, 0, 0});
    EXPECT_EQ(hex(compress(zeros)), hex(expected));
    EXPECT_EQ(expand(expected), zeros);

    // Five bytes: literals and a control word would not be shorter.
    EXPECT_EQ(compress("abcde"), b({0x80, 0x05}) + "abcde");

    // A last group of three items: its control word's bits 3 to 15 are 0.
    EXPECT_EQ(hex(compress(std::string(18, 'a'))), hex(b({0x00, 0x06, 0x02, 0x00, 'a', 0x0F, 0x01, 'a'})));

    // A copy of 16 at offset 1 after a literal repeats it.
    EXPECT_EQ(expand(b({0x00, 0x05, 0x02, 0x00, 'a', 0x0F, 0x01})), std::string(17, 'a'));
}

TEST(IochUnit, RoundTripsOfEverySize) {
    for (std::size_t n : {1, 2, 3, 15, 16, 17, 255, 256, 257, 4095, 4096, 4097, 16376, 16384}) {
        for (const std::string& block : {random_bytes(n, unsigned(n)), repetitive_bytes(n, unsigned(n)),
                                         std::string(n, '\x55'), std::string(n, '\0')}) {
            std::string unit = compress(block);
            EXPECT_LE(unit.size(), block.size() + 2) << n;
            EXPECT_EQ(expand(unit), block) << n;
        }
    }
}

TEST(IochUnit, ExpanderRefusesCorruptUnits) {
    struct Case {
        bool stored;
        std::string payload;
        const char* why;
    } cases[] = {
        {false, "", "empty payload"},
        {true, "", "empty stored payload"},
        {true, std::string(16385, 'x'), "stored payload longer than a block"},
        {false, b({0x00}), "control word cut short"},
        {false, b({0x00, 0x00}), "a control word that yields nothing"},
        {false, b({0x01, 0x00, 0x0F}), "copy item cut short"},
        {false, b({0x01, 0x00, 0x0F, 0x01}), "copy before the start of the output"},
        {false, b({0x02, 0x00, 'a', 0x0F, 0x02}), "offset reaching before the start"},
        {false, b({0x02, 0x00, 'a', 0x0F, 0x00}), "offset 0"},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> out;
        EXPECT_EQ(ioch_expand_payload(c.stored, reinterpret_cast<const unsigned char*>(c.payload.data()),
                                      c.payload.size(), out),
                  -1)
            << c.why;
    }
    // Copies that would grow the block beyond 16384 bytes.
    std::string big = b({0xFE, 0xFF, 'a'});
    for (int i = 0; i < 15; ++i) big += b({0x0F, 0x01});
    for (int group = 0; group < 64; ++group) {
        big += b({0xFF, 0xFF});
        for (int i = 0; i < 16; ++i) big += b({0x0F, 0x01});
    }
    std::vector<unsigned char> fits;
    std::size_t one_less = big.size() - 34;  // without the last group: 241 + 63 * 256 bytes
    EXPECT_EQ(ioch_expand_payload(false, reinterpret_cast<const unsigned char*>(big.data()), one_less, fits),
              241 + 63 * 256);
    std::vector<unsigned char> out;
    EXPECT_EQ(ioch_expand_payload(false, reinterpret_cast<const unsigned char*>(big.data()), big.size(), out), -1);
}

TEST(IochUnit, ChannelRefusesTruncatedOrEmptyUnits) {
    struct Case {
        std::string stream;
        const char* why;
    } cases[] = {
        {b({0x80}), "header cut short"},
        {b({0x80, 0x00}), "payload length 0"},
        {b({0x80, 0x05}) + "abc", "payload cut short"},
        {b({0x00, 0x03, 0x01, 0x00, 0x0F}), "copy item cut short"},
    };
    for (const auto& c : cases) {
        ioch_ptr in(ioch_mem_init(c.stream.data(), c.stream.size()));
        ASSERT_EQ(ioch_set_modes(in.get(), 0, 1, 0), 0);
        char buf[16];
        EXPECT_EQ(ioch_read(in.get(), buf, sizeof buf), -1) << c.why;
        EXPECT_EQ(in->error, IOCH_ERR_CORRUPT) << c.why;
    }
}
