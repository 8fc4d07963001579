// Read-ahead for block reads: a second thread gathers, expands and checks the
// tails of the next few blocks of a reading channel while the caller unpacks
// the current one, so that the MD5 of a checksummed package no longer adds to
// the time spent writing its files.
//
// At the first block read the channel's source (stream or descriptor, the raw
// and staged bytes, the running digest, the end and error state) moves into a
// channel of the stage's own, which only the producer thread touches. Each
// ioch_read_block result travels through a ring of a few block buffers with
// the error code and block number of that moment; the buffers are swapped,
// never copied. Nothing unchecked reaches the caller: a block enters the ring
// only after its tail matched. The first result that is not a block (the end,
// a failure, an exception) ends the producer; the caller then joins it, takes
// the source back and goes on exactly as without the stage. Closing the
// channel early stops the producer, waking a blocked stream read.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "comm/bdt.h"
#include "package/ioch.h"

namespace {

// Blocks read ahead: enough to ride out the unpacker's pauses (a file being
// created), few enough that memory stays that of a few blocks.
constexpr std::size_t AHEAD_BLOCKS = 16;
// A side that has to wait sleeps until this many slots are ready for it (or
// the data ended): one wake-up per batch of blocks, not per block.
constexpr std::size_t AHEAD_BATCH = 4;
// How long the reader waits for a whole batch before it takes what there is,
// so that blocks from a slow source are not held back.
constexpr auto AHEAD_PATIENCE = std::chrono::milliseconds(2);

// What one ioch_read_block call gave.
struct ahead_slot {
    std::vector<unsigned char> block;
    long result = 0;
    int error = 0;
    long block_number = 0;
    std::exception_ptr thrown;
};

// Moves what a block read changes from one channel to the other; the modes
// are copied (the caller keeps seeing them).
void move_source(ioch& from, ioch& to) {
    to.kind = from.kind;
    to.counted = from.counted;
    to.compressed = from.compressed;
    to.block_data_size = from.block_data_size;
    to.tail_length = from.tail_length;
    to.stream = std::exchange(from.stream, nullptr);
    to.descriptor = std::exchange(from.descriptor, -1);
    to.raw = std::move(from.raw);
    from.raw.clear();
    to.staging = std::move(from.staging);
    from.staging.clear();
    to.end = from.end;
    to.error = from.error;
    to.block_number = from.block_number;
    to.digest = std::move(from.digest);
    std::swap(to.unit, from.unit);
    std::swap(to.payload, from.payload);
}

bool regular_file(int descriptor) {
    struct stat st;
    return fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

struct ioch_ahead {
    ioch_ptr source;  // the producer's alone while it runs
    std::thread producer;
    std::mutex lock;
    std::condition_variable filled;  // slots were published, or the producer ended
    std::condition_variable freed;   // slots were taken, or stop was asked
    std::array<ahead_slot, AHEAD_BLOCKS> ring;
    std::size_t head = 0;   // the oldest published slot
    std::size_t count = 0;  // published slots not yet taken
    std::size_t reader_wants = 0;  // published slots the waiting reader waits for (0: not waiting)
    bool producer_waits = false;
    bool stop = false;
    bool ended = false;  // the producer left its loop

    void produce();
    void halt() noexcept;
};

void ioch_ahead::produce() {
    for (;;) {
        ahead_slot* slot;
        {
            std::unique_lock guard(lock);
            if (!stop && count == ring.size()) {
                producer_waits = true;
                freed.wait(guard, [&] { return stop || count + AHEAD_BATCH <= ring.size(); });
                producer_waits = false;
            }
            if (stop) break;
            // The slots after the published ones are the producer's.
            slot = &ring[(head + count) % ring.size()];
        }
        slot->thrown = nullptr;
        try {
            slot->result = ioch_read_block(source.get());
        } catch (...) {
            slot->result = -1;
            slot->thrown = std::current_exception();
        }
        if (slot->result > 0) std::swap(slot->block, source->block);  // block_cursor is the block's start
        slot->error = source->error;
        slot->block_number = source->block_number;
        const bool last = slot->result <= 0;
        bool wake;
        {
            std::lock_guard guard(lock);
            ++count;
            if (last) ended = true;
            wake = reader_wants && (last || count >= reader_wants);
        }
        if (wake) filled.notify_one();
        if (last) return;
    }
    std::lock_guard guard(lock);
    ended = true;
}

void ioch_ahead::halt() noexcept {
    if (!producer.joinable()) return;
    bool waiting_on_source;
    {
        std::lock_guard guard(lock);
        stop = true;
        waiting_on_source = !ended;
    }
    freed.notify_one();
    // A producer inside bdt_read would wait for the peer; the stream is
    // closed right after anyway.
    if (waiting_on_source && source->kind == 'B') bdt_interrupt(source->stream);
    producer.join();
}

void ioch_ahead_deleter::operator()(ioch_ahead* ahead) const noexcept {
    if (!ahead) return;
    ahead->halt();
    delete ahead;  // closes the source
}

bool ioch_ahead_start(ioch* ch) {
    if (ch->ahead_tried) return false;
    ch->ahead_tried = true;
    if (!ch->digest && !ch->compressed) return false;  // plain blocks are only copied: nothing to overlap
    if (ch->error || ch->end) return false;
    if (ch->kind == 'B') {
        if (!ch->stream) return false;
    } else if (ch->kind != 'F' || ch->descriptor < 0 || !regular_file(ch->descriptor)) {
        return false;  // a pipe or a terminal could hold the producer for ever
    }
    ioch_ahead_ptr ahead(new (std::nothrow) ioch_ahead);
    if (!ahead) return false;
    ahead->source.reset(ioch_new());
    if (!ahead->source) return false;
    try {
        for (ahead_slot& slot : ahead->ring) slot.block.resize(IOCH_BLOCK_SIZE);
    } catch (const std::bad_alloc&) {
        return false;
    }
    move_source(*ch, *ahead->source);
    // The producer takes no signal: they stay with the threads that expect them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        ahead->producer = std::thread([a = ahead.get()] { a->produce(); });
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!ahead->producer.joinable()) {
        move_source(*ahead->source, *ch);  // no thread: read on this one
        return false;
    }
    ch->ahead = std::move(ahead);
    return true;
}

long ioch_ahead_next(ioch* ch) {
    ioch_ahead& a = *ch->ahead;
    ch->block_left = 0;
    ahead_slot* slot;
    long result, block_number;
    int error;
    bool wake = false;
    {
        std::unique_lock guard(a.lock);
        if (a.count == 0) {
            // The producer publishes its last slot before it ends.
            auto ready = [&] { return a.ended || a.count >= a.reader_wants; };
            a.reader_wants = AHEAD_BATCH;
            if (!a.filled.wait_for(guard, AHEAD_PATIENCE, ready)) {
                a.reader_wants = 1;
                a.filled.wait(guard, ready);
            }
            a.reader_wants = 0;
        }
        slot = &a.ring[a.head];
        result = slot->result;
        error = slot->error;
        block_number = slot->block_number;
        if (result > 0) {
            // The caller's block buffer goes back to the producer in this
            // slot, which is the producer's again once the lock is let go.
            std::swap(ch->block, slot->block);
            a.head = (a.head + 1) % a.ring.size();
            --a.count;
            wake = a.producer_waits && a.count + AHEAD_BATCH <= a.ring.size();
        }
    }
    if (wake) a.freed.notify_one();
    if (result > 0) {
        ch->error = error;
        ch->block_number = block_number;
        ch->block_cursor = ch->block.data();
        ch->block_left = int(result);
        return result;
    }
    // The end, a failure or an exception: the producer has published its
    // last slot and returns. The channel takes its source back (with the
    // error and block number of that moment) and reads on without the stage.
    std::exception_ptr thrown = std::move(slot->thrown);
    a.producer.join();
    move_source(*a.source, *ch);
    ch->ahead.reset();
    if (thrown) std::rethrow_exception(thrown);
    return result;
}
