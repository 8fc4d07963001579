// Address texts, byte order and record copies, through libnetlayer.so loaded
// into the test process, on an IPv4 network, a DECnet network and a DECnet
// network whose mapping is on.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netlayer_support.h"

using nltest::NetDrive;
using nltest::Network;

namespace {

class AddressTexts : public testing::Test {
protected:
    void SetUp() override {
        drive_.Ini("[zkn-transports]\nI=inet\nD=decnet\nM=mapped\n" +
                   Network("I", drive_.Module("zknrec", "I.DLL")) +
                   Network("D", drive_.Module("zknrec", "D.DLL"), "family=AF_DECnet\n") +
                   Network("M", drive_.Module("zknrec", "M.DLL"),
                           "family=AF_DECnet\nmappingDLL=" + drive_.Module("zknmap", "MAP.DLL") + "\n"));
        for (const char* key : {"M", "D", "I"}) ASSERT_EQ(NL(InitSocketLibrary)(key), 0) << key;
    }
    void TearDown() override {
        // DeinitSocketLibrary returns 0 each time it releases a registration. Looping until it
        // answers otherwise drops all three, and any that a failed SetUp left, before the next
        // test builds its own.
        while (NL(DeinitSocketLibrary)() == 0) {
        }
    }
    // Dumps the four bytes as they lie in memory, not the number's value, so an address from
    // _inet_addr compares in the order its bytes are stored, whatever the host's byte order.
    static std::string Bytes(uint32_t v) {
        char out[9];
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
        snprintf(out, sizeof out, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
        return out;
    }
    NetDrive drive_;
};

}  // namespace

// The dotted cases follow inet_aton: the last part fills every byte not taken by the parts before
// it. So "10.258" puts 258 = 0x0102 into the last three bytes as 00 01 02, and "10.1.515" puts 515
// = 0x0203 into the last two.
TEST_F(AddressTexts, DottedAndDecnetTextsReadAsTheirNetworkSays) {
    struct {
        const char* key;
        const char* text;  // nullptr: a NULL text
        const char* bytes;
    } cases[] = {
        {"I", "10.1.2.3", "0A010203"}, {"I", "10.258", "0A000102"}, {"I", "10.1.515", "0A010203"},
        {"I", "010.1.2.3", "0A010203"}, {"I", "1.16777215", "01FFFFFF"}, {"I", "1.2.65535", "0102FFFF"},
        {"I", "0.0.0.0", "00000000"},
        // A part above its room is refused, never folded into the next byte.
        {"I", "0.300.0.1", "FFFFFFFF"}, {"I", "1.2.3.256", "FFFFFFFF"}, {"I", "1.16777216", "FFFFFFFF"},
        {"I", "1.2.65536", "FFFFFFFF"}, {"I", "256.1", "FFFFFFFF"},
        // Digit runs never wrap.
        {"I", "4294967297.1", "FFFFFFFF"}, {"I", "1.99999999999999999999", "FFFFFFFF"},
        {"I", "10", "FFFFFFFF"}, {"I", "1.2.3.4.5", "FFFFFFFF"}, {"I", "1.2.3.4 ", "FFFFFFFF"},
        {"I", "", "FFFFFFFF"}, {"I", "1..2", "FFFFFFFF"}, {"I", "1.2.", "FFFFFFFF"}, {"I", ".1.2", "FFFFFFFF"},
        {"I", "0x1.2", "FFFFFFFF"}, {"I", "-1.2", "FFFFFFFF"}, {"I", "+1.2", "FFFFFFFF"}, {"I", nullptr, "FFFFFFFF"},
        {"D", "1.5", "02000504"}, {"D", "1023", "0200FF03"}, {"D", "63.1023", "0200FFFF"}, {"D", "1.5 rest", "02000504"},
        {"D", "1.5\tx", "02000504"}, {"D", "", "02000000"}, {"D", ".5", "02000500"}, {"D", "1.", "02000004"},
        {"D", "64.1", "FFFFFFFF"}, {"D", "1.1024", "FFFFFFFF"}, {"D", "1.2.3", "FFFFFFFF"}, {"D", "1.5x", "FFFFFFFF"},
        {"D", "99999999999.1", "FFFFFFFF"}, {"D", "1024", "FFFFFFFF"}, {"D", nullptr, "FFFFFFFF"},
        // Mapping on: dotted whatever the family.
        {"M", "10.1.2.3", "0A010203"}, {"M", "1.5", "01000005"},
    };
    // On D the last two bytes hold area times 1024 plus node, low byte first. "1.5" gives 1029 =
    // 0x0405, dumped 0504, and "63.1023" gives 65535, dumped FFFF. Text after a blank is ignored
    // and a missing part counts as 0. An area above 63 or a node above 1023 gives FFFFFFFF.
    for (auto& c : cases) {
        // ASSERT_GE stops at once if a key cannot be made current, since every later expectation
        // would then read the wrong network.
        ASSERT_GE(NL(SetDefaultXport)(c.key, -1), 0);
        EXPECT_EQ(Bytes(NL(_inet_addr)(c.text)), c.bytes) << c.key << " " << (c.text ? c.text : "NULL");
    }

    struct {
        const char* key;
        uint32_t value;
        const char* text;
    } back[] = {
        {"I", 0x04050002, "2.0.5.4"}, {"D", 0x04050002, "1.5"}, {"M", 0x04050002, "2.0.5.4"},
        {"D", 0x04050001, "?unknown?"}, {"I", 0xFFFFFFFF, "255.255.255.255"}, {"D", 0xFFFF0002, "63.1023"},
    };
    for (auto& b : back) {
        NL(SetDefaultXport)(b.key, -1);
        const char* t = NL(_inet_ntoa)(b.value);
        // ASSERT_NE keeps EXPECT_STREQ from reading a null text.
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t, b.text) << b.key;
    }
    // A thread without a registration has neither.
    std::thread([] {
        // The new thread never called InitSocketLibrary, so it gets the refusal value and a null
        // text even though the test thread holds three registrations.
        EXPECT_EQ(NL(_inet_addr)("1.2.3.4"), 0xFFFFFFFFu);
        EXPECT_EQ(NL(_inet_ntoa)(0), nullptr);
    }).join();
}

// Twenty thousand random texts of two to four parts are compared byte for byte with the C
// library's inet_aton. The fixed seed makes every run build the same texts.
TEST_F(AddressTexts, DottedTextsAgreeWithInetAton) {
    NL(SetDefaultXport)("I", -1);
    auto inet_addr_ = nltest::Export<decltype(_inet_addr)>("_inet_addr");
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        int parts = 2 + int(rng() % 3);
        std::string text;
        for (int k = 0; k < parts; ++k) {
            // The last part takes every bit left; earlier ones a byte.
            uint32_t max = k < parts - 1 ? 255 : 0xFFFFFFFFu >> (8 * (parts - 1));
            // One part in three takes its maximum, so the edge values 255, 65535 and 16777215 come
            // up often instead of almost never.
            uint32_t v = rng() % 3 == 0 ? max : uint32_t(rng() % (uint64_t(max) + 1));
            text += (k ? "." : "") + std::to_string(v);
        }
        in_addr expected{};
        // inet_aton must accept every text built, so a failure here points at the generator rather
        // than at the library.
        ASSERT_EQ(inet_aton(text.c_str(), &expected), 1) << text;
        uint32_t got = inet_addr_(text.c_str());
        ASSERT_EQ(memcmp(&got, &expected, 4), 0) << text;
    }
}

// The input bytes are fixed with memcpy, so the expected reversals hold on any host. The library's
// htonl and ntohl reverse all four bytes and htons two, even on a big-endian host where the C
// library's versions would leave them as they are.
TEST_F(AddressTexts, ByteOrderIsSwappedUnconditionally) {
    uint32_t v;
    memcpy(&v, "\1\2\3\4", 4);
    EXPECT_EQ(Bytes(NL(htonl)(v)), "04030201");
    EXPECT_EQ(Bytes(NL(ntohl)(v)), "04030201");
    uint16_t s;
    memcpy(&s, "\x12\x34", 2);
    uint16_t t = NL(htons)(s);
    EXPECT_EQ(memcmp(&t, "\x34\x12", 2), 0);
    // ntohs undoes htons, giving back the original 12 34 order.
    EXPECT_EQ(NL(ntohs)(t), s);
}

TEST_F(AddressTexts, CopiesStayInsideTheirBlocks) {
    // Exactly the published size, so that the sanitizer sees any write past it.
    auto block = std::make_unique<char[]>(ZKN_HOSTENT_COPY_SIZE);
    std::string longName(200, 'n');
    std::vector<std::string> aliasTexts = {"a1", "a2", std::string(200, 'L'), "a4", "a5", "a6"};
    std::vector<char*> aliases;
    for (auto& a : aliasTexts) aliases.push_back(a.data());
    aliases.push_back(nullptr);
    char addrBytes[10][4];
    std::vector<char*> addrs;
    for (int i = 0; i < 10; ++i) {
        // Every byte of address i is i + 1, so the first byte of a copied address shows which
        // source entry it came from. The count loop below then proves they stay in order.
        memset(addrBytes[i], i + 1, 4);
        addrs.push_back(addrBytes[i]);
    }
    addrs.push_back(nullptr);
    // Fields in order: name, aliases, address type 2, address length 4, addresses.
    zkn_hostent host{longName.data(), aliases.data(), 2, 4, addrs.data()};

    NL(SetDefaultXport)("I", -1);
    NL(CopyHostent)(block.get(), &host);
    auto* copy = reinterpret_cast<zkn_hostent_copy*>(block.get());
    // 200 name characters go in and 83 come out.
    EXPECT_EQ(std::string(copy->host.h_name), std::string(83, 'n'));
    std::vector<std::string> gotAliases;
    for (int i = 0; copy->host.h_aliases[i]; ++i) gotAliases.push_back(copy->host.h_aliases[i]);
    // The alias that does not fit is left out; four are kept.
    EXPECT_EQ(gotAliases, (std::vector<std::string>{"a1", "a2", "a4", "a5"}));
    int count = 0;
    for (; copy->host.h_addr_list[count]; ++count) EXPECT_EQ(copy->host.h_addr_list[count][0], count + 1);
    // Ten addresses are given and the copy keeps the first five.
    EXPECT_EQ(count, 5);
    EXPECT_EQ(copy->host.h_length, 4);

    // An address too long for its slot: none is copied. NULL lists read as empty.
    zkn_hostent odd{nullptr, nullptr, 2, 255, addrs.data()};
    // The same block is reused, so these checks also show that the earlier copy's name and lists
    // are overwritten, not left in place.
    NL(CopyHostent)(block.get(), &odd);
    EXPECT_STREQ(copy->host.h_name, "");
    EXPECT_EQ(copy->host.h_aliases[0], nullptr);
    EXPECT_EQ(copy->host.h_addr_list[0], nullptr);
    EXPECT_EQ(copy->host.h_length, 255);

    // A DECnet network's record is a node record: name, then the two address bytes.
    zkn_nodeent node{longName.data(), 12, 2, const_cast<char*>("\x05\x04")};
    NL(SetDefaultXport)("D", -1);
    // The hostent-shaped pointer is read as a node record because D is now current.
    NL(CopyHostent)(block.get(), reinterpret_cast<zkn_hostent*>(&node));
    auto* nodeCopy = reinterpret_cast<zkn_nodeent_copy*>(block.get());
    EXPECT_EQ(std::string(nodeCopy->node.n_name), std::string(83, 'n'));
    // n_addr points 84 bytes past n_name: the 83 kept name characters plus the terminating zero.
    EXPECT_EQ(nodeCopy->node.n_addr, nodeCopy->node.n_name + 84);
    EXPECT_EQ(memcmp(nodeCopy->node.n_addr, "\x05\x04", 2), 0);
    EXPECT_EQ(nodeCopy->node.n_length, 2);

    // The protocol copy keeps the same limits as the host copy: 83 name characters, and aliases up
    // to a5 followed by the null.
    auto proto = std::make_unique<char[]>(ZKN_PROTOENT_COPY_SIZE);
    zkn_protoent p{longName.data(), aliases.data(), 6};
    NL(CopyProtoent)(proto.get(), &p);
    auto* pc = reinterpret_cast<zkn_protoent_copy*>(proto.get());
    EXPECT_EQ(std::string(pc->proto.p_name).size(), 83u);
    EXPECT_STREQ(pc->proto.p_aliases[3], "a5");
    EXPECT_EQ(pc->proto.p_aliases[4], nullptr);
    EXPECT_EQ(pc->proto.p_proto, 6);

    auto serv = std::make_unique<char[]>(ZKN_SERVENT_COPY_SIZE);
    std::string longProto(100, 'p');
    // A null alias list is copied as an empty one, and the port is copied unchanged rather than
    // swapped.
    zkn_servent sv{const_cast<char*>("http"), nullptr, 0x5000, longProto.data()};
    NL(CopyServent)(serv.get(), &sv);
    auto* sc = reinterpret_cast<zkn_servent_copy*>(serv.get());
    EXPECT_STREQ(sc->serv.s_name, "http");
    EXPECT_EQ(sc->serv.s_aliases[0], nullptr);
    EXPECT_EQ(sc->serv.s_port, 0x5000);
    // Of the 100 characters, s_proto keeps ZKN_COPY_PROTO_NAME - 1, leaving one byte for the
    // terminator.
    EXPECT_EQ(std::string(sc->serv.s_proto), std::string(ZKN_COPY_PROTO_NAME - 1, 'p'));

    // NULL blocks and records copy nothing; without a registration no host record is copied.
    NL(CopyHostent)(nullptr, &host);
    NL(CopyHostent)(block.get(), nullptr);
    NL(CopyProtoent)(nullptr, &p);
    NL(CopyServent)(serv.get(), nullptr);
    // Filling the block with 0x5A makes untouched bytes visible. The copy on a thread without a
    // registration must leave the first and last bytes as they were.
    memset(block.get(), 0x5A, ZKN_HOSTENT_COPY_SIZE);
    std::thread([&] { NL(CopyHostent)(block.get(), &host); }).join();
    EXPECT_EQ(block[0], 0x5A);
    EXPECT_EQ(block[ZKN_HOSTENT_COPY_SIZE - 1], 0x5A);
}
