// Read-ahead of checked blocks: a channel that reads through its second
// thread must give every caller exactly what the same channel gives without
// it (bytes, results, error codes, block numbers, and the order of all of
// them), and closing it at any point must end the thread.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "package_fixture.h"
#include "unpack_fixture.h"

using namespace pkgtest;

namespace {

constexpr std::size_t PIECE = 16384;

// The bytes of data framed in the given modes, as the engine writes them.
std::string framed_blocks(const std::string& data, bool compressed, bool checksummed) {
    ioch_ptr out(ioch_mem_init(nullptr, 0));
    EXPECT_EQ(ioch_set_modes(out.get(), 0, compressed, checksummed), 0);
    EXPECT_EQ(ioch_write(out.get(), data.data(), data.size()), long(data.size()));
    EXPECT_EQ(ioch_write(out.get(), nullptr, 0), 0);
    return bytes_of(out.get());
}

// A stream whose far end sends the given bytes in 16 KiB messages, then the
// end mark (unless told to hold it back until released), from its own thread.
struct StreamSource {
    BdtPair pair;
    std::promise<void> release;
    std::future<int> sent;  // messages the far end got out

    StreamSource(std::string bytes, bool hold_end = false) {
        std::shared_future<void> go = release.get_future().share();
        sent = std::async(std::launch::async, [this, bytes = std::move(bytes), hold_end, go] {
            int err = 0, n = 0;
            for (std::size_t at = 0; at < bytes.size(); at += PIECE, ++n) {
                int k = int(std::min(PIECE, bytes.size() - at));
                if (bdt_write(pair.b, bytes.data() + at, k, &err) < 0) return n;
            }
            if (hold_end) go.wait();
            bdt_write(pair.b, nullptr, 0, &err);
            return n;
        });
    }
    ~StreamSource() {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
        sent.wait();
    }
    // A reading channel that owns the near end.
    ioch_ptr reader(bool compressed, bool checksummed) {
        ioch_ptr in(ioch_bdt_init(std::exchange(pair.a, nullptr)));
        EXPECT_EQ(ioch_set_modes(in.get(), 0, compressed, checksummed), 0);
        return in;
    }
};

// Reads everything with a mix of calls, recording what each one gave and the
// channel's error and block number after it, and a few calls past the end or
// failure.
std::string trace_of(ioch* in) {
    std::string t;
    std::string buf(70000, '\0');
    std::string record;
    const std::size_t sizes[] = {1, 5000, 16376, 70000, 3, 40000};
    int last = 0, after = 0;
    for (int step = 0; after < 3; ++step) {
        long r = 0;
        switch (step % 5) {
        case 0:
            r = ioch_read(in, buf.data(), sizes[step % 6]);
            t.append(buf, 0, std::size_t(std::max(r, 0L)));
            break;
        case 1:
            r = ioch_getc(in);
            if (r >= 0) {
                ioch_ungetc(in);
                r = ioch_getc(in);
                t.push_back(char(r));
            }
            break;
        case 2: r = ioch_skip(in, 7000); break;
        case 3:
            r = ioch_read_record(in, &record, 9000);
            t += record;
            break;
        case 4:
            r = ioch_read(in, buf.data(), 20000);
            t.append(buf, 0, std::size_t(std::max(r, 0L)));
            break;
        }
        int err = 0;
        long blkno = 0;
        ioch_error(in, &err, &blkno);
        t += "|" + std::to_string(r) + "," + std::to_string(err) + "," + std::to_string(blkno) + "|";
        last = r <= 0 ? 1 : last;
        if (last) ++after;
    }
    return t;
}

}  // namespace

TEST(IochAhead, StreamReadsGiveWhatReadingOnOneThreadGivesEvenPastADamagedBlock) {
    // Forty-odd blocks: the ring of a few blocks wraps many times.
    const std::string data = repetitive_bytes(400000, 1) + random_bytes(300000, 2);
    struct Case {
        const char* what;
        bool compressed, checksummed;
        std::size_t flip_at;  // 0: none
    } cases[] = {
        {"checksummed", false, true, 0},
        {"compressed and checksummed", true, true, 0},
        {"compressed", true, false, 0},
        {"checksummed, a block in the middle damaged", false, true, 20 * PIECE + 77},
        {"compressed and checksummed, a unit damaged late", true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = framed_blocks(data, c.compressed, c.checksummed);
        std::size_t flip = c.flip_at == 1 ? bytes.size() - 5 * PIECE : c.flip_at;  // random data: stored units
        if (flip) bytes[flip] = char(bytes[flip] ^ 0x10);
        std::string traces[2];
        for (int ahead = 0; ahead < 2; ++ahead) {
            StreamSource source(bytes);
            ioch_ptr in = source.reader(c.compressed, c.checksummed);
            in->ahead_tried = ahead == 0;  // 0: the block reads stay on this thread
            traces[ahead] = trace_of(in.get());
            // The end gives the source back; a differing tail keeps the
            // channel failed until it is closed.
            EXPECT_EQ(in->ahead != nullptr, ahead == 1 && c.flip_at != 0);
        }
        EXPECT_TRUE(traces[0] == traces[1]);
        const bool damaged = c.flip_at != 0;
        EXPECT_EQ(traces[1].find("|-1,54,") != std::string::npos, damaged);
        EXPECT_EQ(traces[1].find("|0,0,") != std::string::npos, !damaged);
        if (!damaged) {
            EXPECT_GT(traces[1].size(), data.size() / 2);
        }
    }
}

TEST(IochAhead, RegularFilesReadAheadAndPipesDoNot) {
    const std::string data = random_bytes(200000, 3);
    const std::string bytes = framed_blocks(data, false, true);
    const std::string path = kvetest::make_temp_dir("ahead") + "/p.fp";
    kvetest::write_file(path, bytes);
    std::string traces[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
        ioch_ptr in(ioch_fd_init(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
        ASSERT_TRUE(in && in->descriptor >= 0);
        ASSERT_EQ(ioch_set_modes(in.get(), 0, 0, 1), 0);
        in->ahead_tried = ahead == 0;
        char first;
        ASSERT_EQ(ioch_read(in.get(), &first, 1), 1);
        EXPECT_EQ(in->ahead != nullptr, ahead == 1);
        traces[ahead] = std::string(1, first) + trace_of(in.get());
    }
    EXPECT_TRUE(traces[0] == traces[1]);
    EXPECT_EQ(traces[1].substr(0, 2), data.substr(0, 2));
    EXPECT_NE(traces[1].find("|0,0,"), std::string::npos);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ioch_ptr in(ioch_fd_init(fds[0]));
    ASSERT_EQ(ioch_set_modes(in.get(), 0, 0, 1), 0);
    std::thread writer([&] {
        (void)!::write(fds[1], bytes.data(), PIECE);
        ::close(fds[1]);
    });
    char c;
    EXPECT_EQ(ioch_read(in.get(), &c, 1), 1);
    EXPECT_EQ(in->ahead, nullptr);
    writer.join();
}

TEST(IochAhead, ClosingEarlyEndsTheThreadWhateverItWaitsFor) {
    const std::string bytes = framed_blocks(random_bytes(3000000, 4), false, true);
    struct Case {
        const char* what;
        std::size_t length;  // bytes the far end sends
        bool hold_end;       // it then waits without sending the end mark
        std::size_t read;    // bytes read before the close
    } cases[] = {
        // The producer waits for a free slot; the far end for room in the socket.
        {"a long stream, ring full", bytes.size(), false, 1},
        // The producer waits inside the stream read for a peer that says nothing.
        {"a peer holding back the rest", 3 * PIECE, true, 16376 + 10},
        // Everything read ahead and ended, nothing taken.
        {"a short stream read to its end ahead", 2 * PIECE, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamSource source(bytes.substr(0, c.length), c.hold_end);
        ioch_ptr in = source.reader(false, true);
        std::string got(c.read, '\0');
        ASSERT_EQ(ioch_read(in.get(), got.data(), got.size()), long(got.size()));
        EXPECT_TRUE(got.compare(0, 1, bytes, 0, 1) == 0);
        ASSERT_NE(in->ahead, nullptr);
        // Well within the stream read's own timeout of minutes.
        auto closed = std::async(std::launch::async, [&] { in.reset(); });
        ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // The far end's writes fail or finish; it never hangs.
        source.release.set_value();
        ASSERT_EQ(source.sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
}

// ---- through the unpacker -------------------------------------------------------

TEST(IochAhead, ADamagedBlockFailsTheInstallAtTheSamePlaceWithTheSameLog) {
    InstallDrive drive;
    OdcTree tree;
    tree.dir("app")
        .file("app/first.bin", random_bytes(200000, 5))
        .file("app/second.bin", random_bytes(200000, 6))
        .file("app/third.txt", "new third");
    std::string bytes = framed(tree.archive(), false, true);
    // Inside second.bin: first.bin is whole before it, third.txt after it.
    bytes[bytes.find("app/second.bin") + 100000] ^= 0x01;
    std::string logs[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
        drive.clear();
        kvetest::write_file(drive.native("app/second.bin"), "old second");
        kvetest::write_file(drive.native("app/third.txt"), "old third");
        StreamSource source(bytes);
        fp_ctx_ptr ctx(fp_new());
        fp_set_input(ctx.get(), ioch_bdt_init(std::exchange(source.pair.a, nullptr)));
        ctx->input->ahead_tried = ahead == 0;
        EXPECT_NE(fp_install(ctx.get(), 0), 0);
        logs[ahead] = ctx->log;
        EXPECT_EQ(kvetest::read_file(drive.native("app/first.bin")), random_bytes(200000, 5));
        EXPECT_EQ(kvetest::read_file(drive.native("app/second.bin")), "old second");
        EXPECT_EQ(kvetest::read_file(drive.native("app/third.txt")), "old third");
    }
    EXPECT_EQ(logs[1], logs[0]);
    EXPECT_NE(logs[1].find("unpack: input error (err=54, blkno="), std::string::npos) << logs[1];
}
