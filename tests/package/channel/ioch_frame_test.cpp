// Channel framing: pieces, tails, records, compressed units, and readers
// that get their bytes in arbitrary pieces.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "package_fixture.h"

using namespace pkgtest;

namespace {

// The three flags go to ioch_set_modes in this order, each 0 or 1.
struct Modes {
    int counted, compressed, checksummed;
};

// Frames data (written in pieces of the given sizes, cycled) into a memory sink.
std::string frame(const std::string& data, Modes m, std::vector<std::size_t> writes = {100000}) {
    // A memory channel made with no bytes acts as a sink, and bytes_of returns what it collected.
    ioch_ptr out(ioch_mem_init(nullptr, 0));
    EXPECT_EQ(ioch_set_modes(out.get(), m.counted, m.compressed, m.checksummed), 0);
    std::size_t pos = 0, k = 0;
    while (pos < data.size()) {
        // The write sizes cycle through the list, and the last piece is cut to what remains. With
        // the default {100000}, 40000 bytes go in one write.
        std::size_t n = std::min(writes[k++ % writes.size()], data.size() - pos);
        EXPECT_EQ(ioch_write(out.get(), data.data() + pos, n), long(n));
        pos += n;
    }
    // A zero-length write with null data ends the stream, so the last partial block is framed too.
    EXPECT_EQ(ioch_write(out.get(), nullptr, 0), 0);
    return bytes_of(out.get());
}

// The reader must be given the same modes the writer used, or the framing will not parse.
ioch_ptr reader_over(const std::string& framed, Modes m) {
    ioch_ptr in(ioch_mem_init(framed.data(), framed.size()));
    EXPECT_EQ(ioch_set_modes(in.get(), m.counted, m.compressed, m.checksummed), 0);
    return in;
}

// The loop reads in 5000-byte calls until a call returns 0 or less. That final result goes to
// *last, so callers can tell the end (0) from a failure (-1).
std::string read_all(ioch* in, long* last = nullptr) {
    std::string got;
    char buf[5000];
    long n;
    while ((n = ioch_read(in, buf, sizeof buf)) > 0) got.append(buf, std::size_t(n));
    if (last) *last = n;
    return got;
}

}  // namespace

// Checksummed blocks carry 16376 data bytes plus an 8-byte tail in a 16384-byte message. So 16377
// bytes spill one byte into a second 9-byte message. Unchecked blocks carry a full 16384 bytes, so
// 40000 splits into 16384, 16384 and 7232.
TEST(IochFrame, PiecesOnABdtStreamAndTailsAgainstOpenssl) {
    struct Case {
        Modes modes;
        std::size_t size;
        std::vector<std::size_t> pieces;
    } cases[] = {
        {{0, 0, 1}, 16376, {16384}},
        {{0, 0, 1}, 16377, {16384, 9}},
        {{0, 0, 0}, 40000, {16384, 16384, 7232}},
    };
    for (const auto& c : cases) {
        BdtPair pair;
        ASSERT_TRUE(pair.a && pair.b);
        std::string data = random_bytes(c.size, unsigned(c.size));
        // The far end is drained on its own thread while this thread writes the messages.
        auto received = std::async(std::launch::async, [&] { return BdtPair::messages_until_end(pair.b); });
        ioch* out = ioch_bdt_init(pair.a);
        ASSERT_EQ(ioch_set_modes(out, 0, 0, c.modes.checksummed), 0);
        ASSERT_EQ(ioch_write(out, data.data(), data.size()), long(data.size()));
        ASSERT_EQ(ioch_write(out, nullptr, 0), 0);
        out->stream = nullptr;  // the pair closes its ends
        ioch_close(out);
        std::vector<std::string> pieces = received.get();
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.size;
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].size(), c.pieces[i]) << c.size << " piece " << i;
            joined += pieces[i];
        }
        if (c.modes.checksummed) {
            // Each tail is the MD5 prefix of all data up to the end of its block.
            std::size_t data_end = 0;
            for (const auto& p : pieces) {
                // data_end adds each message's payload, its size less the 8-byte tail. For 16377
                // bytes the tails cover bytes 0 to 16375 and then all 16377.
                data_end += p.size() - 8;
                // The tail's 8 bytes, in hex, must equal the first 16 hex digits of the MD5 that
                // OpenSSL gives.
                EXPECT_EQ(hex(p.substr(p.size() - 8)), openssl_md5(data.substr(0, data_end)).substr(0, 16));
            }
        }
        ioch_ptr in(reader_over(joined, c.modes));
        long last = 1;
        EXPECT_EQ(read_all(in.get(), &last), data);
        EXPECT_EQ(last, 0);  // the end, not a checksum error
        EXPECT_EQ(in->error, 0);
    }
}

// Each write becomes one record headed by a 4-byte big-endian length, as the expected 0,0,0,3
// before "abc" shows.
TEST(IochFrame, CountedRecordsOnTheWireAndBack) {
    std::string framed;
    {
        ioch_ptr out(ioch_mem_init(nullptr, 0));
        ASSERT_EQ(ioch_set_modes(out.get(), 1, 0, 0), 0);
        ASSERT_EQ(ioch_write(out.get(), "abc", 3), 3);
        ASSERT_EQ(ioch_write(out.get(), "defgh", 5), 5);
        ASSERT_EQ(ioch_write(out.get(), nullptr, 0), 0);
        framed = bytes_of(out.get());
    }
    EXPECT_EQ(framed, std::string("\0\0\0\3abc\0\0\0\5defgh", 16));
    ioch_ptr in(reader_over(framed, {1, 0, 0}));
    std::string rec;
    EXPECT_EQ(ioch_read_record(in.get(), &rec, 0), 3);
    EXPECT_EQ(rec, "abc");
    EXPECT_EQ(ioch_read_record(in.get(), &rec, 0), 5);
    EXPECT_EQ(rec, "defgh");
    EXPECT_EQ(ioch_read_record(in.get(), &rec, 0), 0);
}

// Counted input of each kind must give -1 and IOCH_ERR_CORRUPT. The length word 0x04000001 is one
// byte past 64 MiB. The word 0x03FFFFFF is one byte short of it, yet only 3 bytes follow.
TEST(IochFrame, RecordsCutShortOrOversizedAreCorrupt) {
    struct Case {
        std::string bytes;
        const char* why;
    } cases[] = {
        {std::string("\0\0", 2), "inside the length word"},
        {std::string("\0\0\0\5ab", 6), "inside the record"},
        {std::string("\0\0\0\0", 4), "a record of no bytes"},
        {std::string("\x04\0\0\x01xyz", 7), "longer than 64 MiB"},
        {std::string("\x03\xff\xff\xffxyz", 7), "announces 64 MiB, sends 3 bytes"},
    };
    for (const auto& c : cases) {
        ioch_ptr in(reader_over(c.bytes, {1, 0, 0}));
        std::string rec;
        EXPECT_EQ(ioch_read_record(in.get(), &rec, 0), -1) << c.why;
        int err = 0;
        ioch_error(in.get(), &err, nullptr);
        EXPECT_EQ(err, IOCH_ERR_CORRUPT) << c.why;
    }
}

// Without counting, a record is at most the limit given, or else the rest of the current
// 16384-byte block. Here that is 1000, then 15384, then the 3616 bytes of the short last block.
TEST(IochFrame, UncountedRecordsAreTheRestOfTheBlock) {
    std::string data = random_bytes(20000, 3);
    std::string framed = frame(data, {0, 0, 0});
    ioch_ptr in(reader_over(framed, {0, 0, 0}));
    std::string rec;
    EXPECT_EQ(ioch_read_record(in.get(), &rec, 1000), 1000);
    EXPECT_EQ(ioch_read_record(in.get(), &rec, 0), 16384 - 1000);
    EXPECT_EQ(ioch_read_record(in.get(), &rec, 0), 20000 - 16384);
    EXPECT_EQ(rec, data.substr(16384));
    EXPECT_EQ(ioch_read_record(in.get(), &rec, 0), 0);
}

TEST(IochFrame, ChangedDataOrTailFailsThatBlock) {
    std::string data = random_bytes(40000, 4);
    for (Modes m : {Modes{0, 0, 1}, Modes{0, 1, 1}}) {
        std::string framed = frame(data, m);
        // Offset 16384+100 lies in the second block's data, and 2*16384-3 lies in its 8-byte tail.
        for (std::size_t at : {std::size_t(16384 + 100), std::size_t(2 * 16384 - 3)}) {
            std::string bad = framed;
            if (m.compressed) at = bad.size() - 20;  // random data is stored: still inside a unit's bytes
            bad[at] = char(bad[at] ^ 0x40);
            ioch_ptr in(reader_over(bad, m));
            std::string first(16376, '\0');
            // The first block is checked only when uncompressed, where the damage is known to lie
            // in the second block, so the first 16376 bytes still come back whole.
            if (!m.compressed) {
                EXPECT_EQ(ioch_read(in.get(), first.data(), first.size()), 16376);
                EXPECT_EQ(first, data.substr(0, 16376));
            }
            long last = 0;
            read_all(in.get(), &last);
            EXPECT_EQ(last, -1);
            int err = 0;
            ioch_error(in.get(), &err, nullptr);
            EXPECT_EQ(err, IOCH_ERR_CHECKSUM);
        }
    }
    // A last block shorter than its tail.
    const std::string short_block = "12345";
    // Five bytes cannot hold an 8-byte tail, so the very first read fails with a checksum error
    // instead of giving data.
    ioch_ptr in(reader_over(short_block, {0, 0, 1}));
    char c;
    EXPECT_EQ(ioch_read(in.get(), &c, 1), -1);
    EXPECT_EQ(in->error, IOCH_ERR_CHECKSUM);
}

TEST(IochFrame, RoundTripsWithArbitraryPiecesAndReadSizes) {
    std::mt19937 rng(7);
    const std::string inputs[] = {random_bytes(100000, 11), repetitive_bytes(100000, 12), std::string(50000, '\0'),
                                  std::string("x")};
    for (int mode = 0; mode < 8; ++mode) {
        // The bits of mode pick counted, compressed and checksummed, so all eight combinations are
        // run against random, repetitive, all-zero and one-byte inputs.
        Modes m{mode & 1, (mode >> 1) & 1, (mode >> 2) & 1};
        for (const std::string& data : inputs) {
            // Sizes such as 16376 and 33000 make writes straddle block boundaries.
            std::vector<std::size_t> writes{1, 7, 4096, 16376, 33000, 3};
            std::string framed = frame(data, m, writes);
            // The framed bytes reach the reader through a pipe in random pieces.
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            // Seeding by mode makes the pieces repeatable. Closing the write end gives the reader
            // its end of file, and the loop also stops on a failed write.
            std::thread feeder([&framed, fd = p[1], seed = unsigned(mode)] {
                std::mt19937 r(seed);
                std::size_t pos = 0;
                while (pos < framed.size()) {
                    std::size_t n = std::min<std::size_t>(1 + r() % 20000, framed.size() - pos);
                    ssize_t w = write(fd, framed.data() + pos, n);
                    if (w <= 0) break;
                    pos += std::size_t(w);
                }
                close(fd);
            });
            ioch_ptr in(ioch_fd_init(p[0]));
            ASSERT_EQ(ioch_set_modes(in.get(), m.counted, m.compressed, m.checksummed), 0);
            std::string got;
            if (m.counted) {
                // The records come back as they were written.
                std::string rec;
                std::size_t k = 0;
                long n;
                while ((n = ioch_read_record(in.get(), &rec, 0)) > 0) {
                    // Each record should match one write's size, cycling the same list and cut at
                    // the end; for example "x" gives one record of 1.
                    EXPECT_EQ(std::size_t(n), std::min(writes[k++ % writes.size()], data.size() - got.size()));
                    got += rec;
                }
                EXPECT_EQ(n, 0);
            } else {
                std::string buf(40000, '\0');
                long n;
                // Read sizes from 1 to 40000 come from the generator seeded with 7.
                while ((n = ioch_read(in.get(), buf.data(), 1 + rng() % buf.size())) > 0)
                    got.append(buf.data(), std::size_t(n));
                EXPECT_EQ(n, 0);
            }
            feeder.join();
            EXPECT_EQ(got.size(), data.size()) << "mode " << mode;
            EXPECT_TRUE(got == data) << "mode " << mode;
        }
    }
}

// The repetitive first part compresses, so the joined messages are shorter than the input. Every
// message but the last still fills a whole 16384-byte block.
TEST(IochFrame, CompressedPiecesAreFullBlocksButTheLast) {
    BdtPair pair;
    ASSERT_TRUE(pair.a && pair.b);
    std::string data = repetitive_bytes(300000, 5) + random_bytes(50000, 6);
    auto received = std::async(std::launch::async, [&] { return BdtPair::messages_until_end(pair.b); });
    ioch* out = ioch_bdt_init(pair.a);
    ASSERT_EQ(ioch_set_modes(out, 0, 1, 1), 0);
    ASSERT_EQ(ioch_write(out, data.data(), data.size()), long(data.size()));
    ASSERT_EQ(ioch_write(out, nullptr, 0), 0);
    out->stream = nullptr;
    ioch_close(out);
    std::vector<std::string> pieces = received.get();
    ASSERT_GE(pieces.size(), 2u);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i + 1 < pieces.size()) {
            EXPECT_EQ(pieces[i].size(), 16384u);
        }
        joined += pieces[i];
    }
    EXPECT_LT(joined.size(), data.size());
    // Read back over the stream itself, one message per source read.
    std::thread sender([&] {
        int err = 0;
        for (const auto& piece : pieces) bdt_write(pair.b, piece.data(), int(piece.size()), &err);
        bdt_write(pair.b, nullptr, 0, &err);
    });
    ioch* in = ioch_bdt_init(pair.a);
    ASSERT_EQ(ioch_set_modes(in, 0, 1, 1), 0);
    long last = 1;
    EXPECT_TRUE(read_all(in, &last) == data);
    EXPECT_EQ(last, 0);
    // A block number above 0 shows that blocks were counted as they were read.
    EXPECT_GT(in->block_number, 0);
    sender.join();
    in->stream = nullptr;
    ioch_close(in);
}

// A byte 0xff comes back as 255 and a NUL byte as 0, so neither can be mistaken for the -1 that
// ends the loop.
TEST(IochFrame, GetcReturnsEveryByteValue) {
    std::string data("\xff\x00\xff" "abc", 6);
    std::string framed = frame(data, {0, 0, 1});
    ioch_ptr in(reader_over(framed, {0, 0, 1}));
    std::vector<int> got;
    int c;
    while ((c = ioch_getc(in.get())) != -1) got.push_back(c);
    EXPECT_EQ(got, (std::vector<int>{255, 0, 255, 'a', 'b', 'c'}));
    EXPECT_EQ(in->error, 0);
}

// Raw reads bypass the framing. The 6-byte header is taken raw, and "XY" is pushed back and read
// raw before framed reading starts.
TEST(IochFrame, SkipAndRawReadAndUnread) {
    std::string data = random_bytes(20000, 9);
    std::string framed = "HEADER" + frame(data, {0, 0, 0});
    ioch_ptr in(ioch_mem_init(framed.data(), framed.size()));
    char head[6];
    ASSERT_EQ(ioch_raw_read(in.get(), head, 6), 6);
    ioch_raw_unread(in.get(), "XY", 2);
    char two[2];
    ASSERT_EQ(ioch_raw_read(in.get(), two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "XY");
    // Skipping 17000 bytes crosses the first 16384-byte block, so a 5000-byte request then gets
    // only the 3000 that are left.
    EXPECT_EQ(ioch_skip(in.get(), 17000), 17000);
    std::string rest(5000, '\0');
    EXPECT_EQ(ioch_read(in.get(), rest.data(), rest.size()), 3000);
    EXPECT_EQ(rest.substr(0, 3000), data.substr(17000));
}

TEST(IochFrame, FileSinkWritesEverythingOrFails) {
    // Every write to /dev/full fails with ENOSPC.
    int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ioch_ptr out(ioch_fd_init(fd));
    std::string data = random_bytes(20000, 1);
    // The first block is only emitted once more data arrives or at the end.
    EXPECT_EQ(ioch_write(out.get(), data.data(), data.size()), -1);
    EXPECT_EQ(ioch_raw_write(out.get(), "x", 1), -1);
}

// With no modes set, the framed output is the input itself, so the sink must keep every byte
// across alternating 1000-byte and 1-byte writes.
TEST(IochFrame, MemorySinkHoldsEveryByte) {
    std::string data = random_bytes(40000, 2);
    EXPECT_EQ(frame(data, {0, 0, 0}, {1000, 1}), data);
}
