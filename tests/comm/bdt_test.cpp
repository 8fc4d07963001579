// Bulk-data-transfer streams: handle parsing, the key exchange on both sides,
// a full round trip over loopback and the stream's end rules.
#include "comm/bdt.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "comm_fixture.h"

using commtest::CommTest;

namespace {

// Returns the text between the first and second 'I', which is the port field of an
// address-I-port-I-key handle. For "2130706433I6543Iabc", a is 10 and b is 15, so substr(11, 4)
// gives "6543".
std::string handle_port_text(const std::string& handle) {
    auto a = handle.find('I');
    auto b = handle.find('I', a + 1);
    return handle.substr(a + 1, b - a - 1);
}

// An opener that speaks the wire by hand: connects to the handle's port and
// sends a key message of the given bytes; returns the reply kind (-1: none).
int raw_opener(const std::string& handle, const std::string& key_bytes) {
    bdt_endpoint_key k;
    // Parsing first takes the port from the handle itself. The -2 and -3 results keep parse and
    // connect failures apart from -1, which means no reply came.
    if (bdt_parse_handle(handle.c_str(), &k, nullptr) < 0) return -2;
    int err = 0;
    // The address and port go over in network byte order, which is the order bdt_parse_handle
    // stores them in (ParsesStrictly checks them through ntohl and ntohs). The handle's own
    // address is ignored and loopback is always used.
    comm_context* c = comm_tcp_connect(htonl(INADDR_LOOPBACK), k.port, &err);
    if (!c) return -3;
    // The key goes out as one kind-0 message with xid 0, carrying exactly key_bytes.size() bytes
    // of data, so an empty string sends a header with no data.
    comm_send(c, key_bytes.data(), int(key_bytes.size()), 0, 0, &err);
    char* data = nullptr;
    int len = 0, kind = -1, xid = 0;
    int r = comm_recv(c, &data, &len, &kind, &xid, &err);
    // Only the reply's kind matters, so its data is released at once.
    comm_free(data);
    // A refusal is followed by the creator closing the connection.
    if (r == 0 && kind == 0) {
        int again = comm_recv(c, &data, &len, &kind, &xid, &err);
        EXPECT_EQ(again, -1);
        EXPECT_EQ(err, COMM_ERR_CLOSED);
        // The second receive failed and may have overwritten kind, so the refusal is restored
        // before returning.
        kind = 0;
    }
    comm_close_context(c);
    return r == 0 ? kind : -1;
}

// The same endpoint reached through 127.0.0.2: this process does not take
// such a handle for its own endpoint, so opening it always connects.
std::string via_alias(const std::string& handle) {
    // Keeps the port and key (everything from the first 'I') and replaces only the address field.
    return "2130706434" + handle.substr(handle.find('I'));
}

// Taken by whichever thread waits first (the opener's own waits run through
// the same hook).
std::atomic<std::promise<void>*> g_waiting{nullptr};
// The exchange clears the pointer atomically, so set_value runs exactly once even though the
// creator's and the opener's waits both pass through here. Every later wait goes straight to the
// default hook.
int signalling_wait(comm_context* ctx, const timeval* wait, int* err) {
    if (std::promise<void>* p = g_waiting.exchange(nullptr)) p->set_value();
    return default_wait_readable(ctx, wait, err);
}

std::string key_field(const std::string& handle) {
    bdt_endpoint_key k;
    EXPECT_EQ(bdt_parse_handle(handle.c_str(), &k, nullptr), 0);
    // Returns the whole BDT_KEY_SIZE-byte field, zero padding included, which is the exact byte
    // string a creator accepts as the key message.
    return std::string(reinterpret_cast<char*>(k.key), BDT_KEY_SIZE);
}

// Owns one bdt_create handle text, and the destructor destroys it and so unlists the endpoint.
// Setting text to null after an early bdt_destroy keeps the destructor from destroying it a second
// time.
struct Handle {
    char* text = nullptr;
    Handle() {
        int err = 0;
        text = bdt_create(&err);
        EXPECT_NE(text, nullptr) << err;
    }
    ~Handle() {
        if (text) bdt_destroy(text);
    }
    std::string str() const { return text; }
};

}  // namespace

// A trailing newline is accepted ("0I0Ik\n"), while a sign, a leading space, a lowercase
// separator, a missing field, text after the key or any value out of range is refused.
TEST(BdtHandle, ParsesStrictly) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
        uint16_t port;
        const char* key;
    } cases[] = {
        {"2130706433I6543Iabc", true, 0x7f000001, 6543, "abc"},
        {"4294967295I65535I01234567890123456789", true, 0xFFFFFFFF, 65535, "01234567890123456789"},
        {"0I0Ik\n", true, 0, 0, "k"},
        {"4294967296I1Ik", false, 0, 0, ""},    // address too large
        {"1I65536Ik", false, 0, 0, ""},         // port too large
        {"1I1I012345678901234567890", false, 0, 0, ""},  // 21-byte key
        {"1I1I", false, 0, 0, ""},              // no key
        {"1I1Ia b", false, 0, 0, ""},           // text after the key
        {"-1I1Ik", false, 0, 0, ""},
        {" 1I1Ik", false, 0, 0, ""},
        {"1i1Ik", false, 0, 0, ""},
        {"I1Ik", false, 0, 0, ""},
        {"1I1", false, 0, 0, ""},
        {"", false, 0, 0, ""},
        {"99999999999999999999999I1Ik", false, 0, 0, ""},
    };
    for (auto& c : cases) {
        bdt_endpoint_key k;
        int err = 0;
        int r = bdt_parse_handle(c.text, &k, &err);
        EXPECT_EQ(r == 0, c.ok) << c.text;
        // Every refusal must report COMM_ERR_BAD_ARGUMENT, and k is not inspected for those cases.
        if (!c.ok) {
            EXPECT_EQ(err, COMM_ERR_BAD_ARGUMENT) << c.text;
            continue;
        }
        EXPECT_EQ(ntohl(k.address), c.address);
        EXPECT_EQ(ntohs(k.port), c.port);
        // This builds the expected field: the key text at the start and zeros up to BDT_KEY_SIZE,
        // so "abc" must be followed by zero bytes.
        char field[BDT_KEY_SIZE] = {};
        std::memcpy(field, c.key, std::strlen(c.key));
        EXPECT_EQ(std::memcmp(k.key, field, BDT_KEY_SIZE), 0) << c.text;
    }
    int err = 0;
    // bdt_open refuses a handle with an over-long key before any connection is tried, using the
    // same error as the parser.
    EXPECT_EQ(bdt_open("1I1Iabcdefghijklmnopqrstuvwxyz", &err), nullptr);
    EXPECT_EQ(err, COMM_ERR_BAD_ARGUMENT);
}

TEST_F(CommTest, CreateMakesADistinctRandomKeyedHandleForThisHost) {
    Handle a, b;
    ASSERT_TRUE(a.text && b.text);
    EXPECT_EQ(a.str().rfind("2130706433I", 0), 0u) << a.str();  // 127.0.0.1 as a decimal number
    // 10 address digits, an 'I', at most 5 port digits, an 'I' and the 16-character key add up to
    // 33.
    EXPECT_LE(a.str().size(), 33u);
    std::string ka = a.str().substr(a.str().rfind('I') + 1);
    std::string kb = b.str().substr(b.str().rfind('I') + 1);
    EXPECT_EQ(ka.size(), 16u);
    EXPECT_EQ(ka.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(ka, kb);
    // Different ports show that each bdt_create listens on an endpoint of its own.
    EXPECT_NE(handle_port_text(a.str()), handle_port_text(b.str()));
}

TEST_F(CommTest, FullRoundTripOverLoopback) {
    Handle h;
    ASSERT_NE(h.text, nullptr);
    // This count includes h's endpoint, and the accept below is expected to remove it.
    std::size_t listed = bdt_endpoint_count();
    std::string handle = via_alias(h.str());
    // The opener writes three messages and ends its direction; it then reads
    // the creator's answer until the end.
    auto opener = std::async(std::launch::async, [handle] {
        int err = 0;
        bdt_stream* s = bdt_open(handle.c_str(), &err);
        if (!s) return std::string("open failed ") + std::to_string(err);
        std::string big(70000, 'B');
        bdt_write(s, "first", 5, &err);
        // An empty write must still reach the creator as its own message, which is why three
        // messages are expected at the end.
        bdt_write(s, nullptr, 0, &err);
        bdt_write(s, big.data(), int(big.size()), &err);
        bdt_end_write(s);
        // A second bdt_end_write has to be harmless, and any write after the end fails with
        // COMM_ERR_ENDED.
        bdt_end_write(s);
        if (bdt_write(s, "late", 4, &err) != -1 || err != COMM_ERR_ENDED) return std::string("write after end");
        std::string answer;
        char* data = nullptr;
        int len = 0;
        // bdt_read returns 0 once per message until the peer ends its direction, and then -1 with
        // COMM_ERR_ENDED. data can be null for an empty message, hence the guard.
        while (bdt_read(s, &data, &len, &err) == 0) {
            answer.append(data ? data : "", std::size_t(len));
            comm_free(data);
        }
        // Any other final error is appended so that the comparison in the main thread shows it.
        if (err != COMM_ERR_ENDED) answer += " read ended with " + std::to_string(err);
        bdt_close(s);
        return answer;
    });
    int err = 0;
    // Opening its own handle makes the creator wait for the opener's connection and accept it.
    bdt_stream* s = bdt_open(h.text, &err);
    ASSERT_NE(s, nullptr) << err;
    EXPECT_EQ(bdt_endpoint_count(), listed - 1);  // consumed by the accept
    std::vector<std::string> got;
    // These placeholder values prove that bdt_read itself stores null and 0 for the empty message.
    char* data = reinterpret_cast<char*>(1);
    int len = -1;
    while (bdt_read(s, &data, &len, &err) == 0) {
        if (len == 0) {
            EXPECT_EQ(data, nullptr);
        }
        got.emplace_back(data ? data : "", std::size_t(len));
        comm_free(data);
    }
    EXPECT_EQ(err, COMM_ERR_ENDED);
    EXPECT_EQ(bdt_read(s, &data, &len, &err), -1);  // stays ended
    EXPECT_EQ(err, COMM_ERR_ENDED);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "first");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], std::string(70000, 'B'));
    // The creator's direction stays open after the opener ends its own, so it can still answer.
    // Its bdt_end_write is what ends the opener's read loop with COMM_ERR_ENDED.
    ASSERT_EQ(bdt_write(s, "answer", 6, &err), 0);
    bdt_end_write(s);
    EXPECT_EQ(opener.get(), "answer");
    bdt_close(s);
}

TEST_F(CommTest, CreatorWaitsForAnOpenerThatComesLater) {
    Handle h;
    std::string handle = via_alias(h.str());
    // The opener starts only once the creator is blocked in its wait.
    std::promise<void> creator_waiting;
    auto waiting = creator_waiting.get_future();
    // The promise is published before the hook is installed, so the first wait that runs fulfils
    // it.
    g_waiting = &creator_waiting;
    // Only the wait hook is swapped; all the others stay at their defaults.
    comm_set_hooks(default_init, default_watch_add, default_watch_remove, default_watch_test, default_select,
                   signalling_wait, default_copy_sets);
    auto opener = std::async(std::launch::async, [&] {
        // The opener connects only after the creator has blocked, so this test covers a connection
        // that arrives during the wait.
        waiting.wait();
        int err = 0;
        bdt_stream* s = bdt_open(handle.c_str(), &err);
        if (!s) return err;
        bdt_write(s, "late", 4, &err);
        bdt_close(s);
        return 0;
    });
    int err = 0;
    bdt_stream* s = bdt_open(h.text, &err);
    // The default hooks come back before any ASSERT, so a failed assertion cannot leave
    // signalling_wait installed for later tests.
    comm_set_hooks(default_init, default_watch_add, default_watch_remove, default_watch_test, default_select,
                   default_wait_readable, default_copy_sets);
    ASSERT_NE(s, nullptr) << err;
    char* data = nullptr;
    int len = 0;
    // The opener closes right after writing, and the message must still be delivered.
    ASSERT_EQ(bdt_read(s, &data, &len, &err), 0);
    EXPECT_EQ(std::string(data, std::size_t(len)), "late");
    comm_free(data);
    EXPECT_EQ(opener.get(), 0);
    bdt_close(s);
}

TEST_F(CommTest, CreatorWaitThatRunsOutKeepsTheEndpointListed) {
    // The fixture's timeout hook returns this value, which limits the creator's wait to about one
    // second.
    commtest::g_timeout = 1;
    Handle h;
    std::size_t listed = bdt_endpoint_count();
    int err = 0;
    double cpu0 = commtest::cpu_seconds();
    EXPECT_EQ(bdt_open(h.text, &err), nullptr);
    EXPECT_EQ(err, COMM_ERR_TIMED_OUT);
    // The low CPU use shows that the wait blocks instead of polling.
    EXPECT_LT(commtest::cpu_seconds() - cpu0, 0.3);
    timeval zero{0, 0};
    // A zero timeval times out straight away through the same error.
    EXPECT_EQ(bdt_open_timed(h.text, &zero, &err), nullptr);
    EXPECT_EQ(err, COMM_ERR_TIMED_OUT);
    // Neither timeout unlists the endpoint.
    EXPECT_EQ(bdt_endpoint_count(), listed);
    // Still listening: a later opener succeeds.
    std::string handle = via_alias(h.str());
    // The long limit is restored so that the second open waits for the opener instead of expiring.
    commtest::g_timeout = 600;
    auto opener = std::async(std::launch::async, [&] {
        int e = 0;
        bdt_stream* s = bdt_open(handle.c_str(), &e);
        bdt_close(s);
        return s != nullptr;
    });
    bdt_stream* s = bdt_open(h.text, &err);
    EXPECT_NE(s, nullptr) << err;
    EXPECT_TRUE(opener.get());
    bdt_close(s);
}

TEST_F(CommTest, KeyMessagesAreAcceptedOnlyWhenTheyAreTheExactKeyField) {
    struct Case {
        const char* what;
        int length;  // bytes of the key field sent, padded or cut
        bool flip;
        int reply;  // kind the opener gets
    } cases[] = {
        {"exact 20 bytes", 20, false, BDT_KIND_ACCEPTED},
        {"19 bytes", 19, false, BDT_KIND_DATA},
        {"21 bytes", 21, false, BDT_KIND_DATA},
        {"wrong key", 20, true, BDT_KIND_DATA},
        {"no data", 0, false, BDT_KIND_DATA},
    };
    // Each case gets a fresh handle, so one case's refusal cannot affect the next.
    for (auto& c : cases) {
        Handle h;
        std::string key = key_field(h.str());
        // resize cuts or zero-pads the field: 19 drops the last byte, 21 appends one zero, and 0
        // sends a message with no data.
        key.resize(std::size_t(c.length), '\0');
        // Flipping one bit of byte 3 gives a wrong key of the right length.
        if (c.flip) key[3] ^= 1;
        std::string handle = h.str();
        // No alias is needed here, because raw_opener connects straight to loopback without going
        // through bdt_open's own-handle check.
        auto opener = std::async(std::launch::async, [&] { return raw_opener(handle, key); });
        int err = 0;
        bdt_stream* s = bdt_open(h.text, &err);
        // The creator succeeds only on an exact match. Every other case must fail with
        // COMM_ERR_CORRUPT.
        EXPECT_EQ(s != nullptr, c.reply == BDT_KIND_ACCEPTED) << c.what;
        if (!s) {
            EXPECT_EQ(err, COMM_ERR_CORRUPT) << c.what;
        }
        EXPECT_EQ(opener.get(), c.reply) << c.what;
        bdt_close(s);
    }
}

TEST_F(CommTest, OpenerGivenTheWrongKeyFailsWithCorrupt) {
    Handle h;
    std::string handle = h.str();
    // The real port with the alias address and a fixed 16-hex-digit key, which the random key is
    // not expected to equal.
    std::string wrong = "2130706434I" + handle_port_text(handle) + "I" + "0123456789abcdef";
    // The creator blocks waiting on its own handle, so it runs on its own thread while the main
    // thread plays the opener.
    auto creator = std::async(std::launch::async, [&] {
        int e = 0;
        bdt_stream* s = bdt_open(h.text, &e);
        bdt_close(s);
        return e;
    });
    int err = 0;
    EXPECT_EQ(bdt_open(wrong.c_str(), &err), nullptr);
    EXPECT_EQ(err, COMM_ERR_CORRUPT);
    // A key mismatch makes both sides fail with COMM_ERR_CORRUPT.
    EXPECT_EQ(creator.get(), COMM_ERR_CORRUPT);
}

TEST_F(CommTest, ReadSkipsOtherKindsAndDestroyUnlistsTheEndpoint) {
    Handle h;
    std::string handle = via_alias(h.str());
    auto opener = std::async(std::launch::async, [&] {
        int e = 0;
        bdt_stream* s = bdt_open(handle.c_str(), &e);
        if (!s) return false;
        // Raw messages of kind BDT_KIND_ACCEPTED and kind 5 come before the data. The creator's
        // bdt_read must skip both and return only "data".
        comm_send(bdt_context(s), "nine", 4, BDT_KIND_ACCEPTED, 0, &e);
        comm_send(bdt_context(s), "five", 4, 5, 0, &e);
        bdt_write(s, "data", 4, &e);
        bdt_close(s);
        return true;
    });
    int err = 0;
    bdt_stream* s = bdt_open(h.text, &err);
    ASSERT_NE(s, nullptr);
    // The opener has already written and closed by now, and its messages are expected to be read
    // anyway.
    ASSERT_TRUE(opener.get());
    char* data = nullptr;
    int len = 0;
    ASSERT_EQ(bdt_read(s, &data, &len, &err), 0);
    EXPECT_EQ(std::string(data, std::size_t(len)), "data");
    comm_free(data);
    // A watch mode of 2 is refused as a bad argument.
    EXPECT_EQ(bdt_watch(s, 2, &err), -1);
    EXPECT_EQ(err, COMM_ERR_BAD_ARGUMENT);
    bdt_close(s);

    Handle other;
    std::size_t listed = bdt_endpoint_count();
    // Destroying the second handle's endpoint must drop the listed count by exactly one.
    bdt_destroy(other.text);
    other.text = nullptr;
    EXPECT_EQ(bdt_endpoint_count(), listed - 1);
}
