// Read-ahead for block reads: while the caller unpacks the current block,
// one thread gathers (and expands) the next blocks from the source and a
// second one checks their MD5 tails, so that neither the stream nor the
// digest adds to the time spent writing the files.
//
// At the first block read the channel's source (stream or descriptor, the raw
// and staged bytes, the end and error state) moves into a channel of the
// stage's own that only the gatherer touches, and the running digest to the
// checker. The gatherer runs ioch_read_block on its channel without a digest
// (the tail is still split off); each result goes into a ring of a few block
// buffers with the error code and block number of that moment, and the
// checker adds the data to the digest and compares the tail in the same order,
// turning a block whose tail differs into the failure ioch_read_block would
// have given. The caller only takes checked slots; the buffers are swapped,
// never copied.
//
// A failure or the end from the gatherer ends both threads: the caller joins
// them, takes the source and the digest back and goes on exactly as without
// the stage. A tail that differs ends only the checker: the gatherer may be
// ahead by then, so the channel stays failed (every later read gives the
// same failure) until it is closed. Closing the channel stops both threads,
// waking a blocked stream read.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "comm/bdt.h"
#include "package/channel/ioch.h"

namespace {

// Blocks read ahead (512 KiB): enough to ride out the unpacker's pauses (a
// file being created), and memory stays that of a few blocks.
constexpr std::size_t AHEAD_BLOCKS = 32;
// A side that has to wait sleeps until this many slots are ready for it (or
// there will be no more): one wake-up per batch of blocks, not per block.
constexpr std::size_t AHEAD_BATCH = 8;
// How long a side waits for a whole batch before it takes what there is, so
// that blocks from a slow source are not held back.
constexpr auto AHEAD_PATIENCE = std::chrono::milliseconds(2);

// What one ioch_read_block call gave, once checked.
struct ahead_slot {
    std::vector<unsigned char> block;
    long result = 0;
    int error = 0;
    long block_number = 0;
    std::exception_ptr thrown;
    bool tail_differs = false;  // the checker's failure, not the gatherer's
};

// One side's sleep until another side has slots ready for it.
struct ahead_wait {
    std::condition_variable cv;
    std::size_t wants = 0;  // slots the sleeper waits for; 0: not asleep

    // Under the lock: sleeps until available() reaches a batch or over() holds,
    // after AHEAD_PATIENCE until there is one slot.
    template <class Available, class Over>
    void sleep(std::unique_lock<std::mutex>& guard, Available available, Over over) {
        auto ready = [&] { return over() || available() >= wants; };
        wants = AHEAD_BATCH;
        if (!cv.wait_for(guard, AHEAD_PATIENCE, ready)) {
            wants = 1;
            cv.wait(guard, ready);
        }
        wants = 0;
    }
    // Under the lock: whether the sleeper is to be woken now.
    bool due(std::size_t available, bool over) const { return wants && (over || available >= wants); }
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
    std::swap(to.unit, from.unit);
    std::swap(to.payload, from.payload);
}

bool regular_file(int descriptor) {
    struct stat st;
    return fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode);
}

// A thread that takes no signal: they stay with the threads that expect them.
std::thread quiet_thread(std::function<void()> body) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread t;
    try {
        t = std::thread(std::move(body));
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return t;
}

}  // namespace

// Slots by running count: [taken, checked) are the caller's to take,
// [checked, gathered) the checker's, [gathered, taken + ring size) the
// gatherer's to fill. Each side works on its own slots without the lock.
struct ioch_ahead {
    ioch_ptr source;      // the gatherer's alone while it runs
    ioch_md5_ptr digest;  // the checker's alone while it runs
    std::thread gatherer, checker;
    std::mutex lock;
    ahead_wait for_free, for_gathered, for_checked;
    std::array<ahead_slot, AHEAD_BLOCKS> ring;
    std::size_t taken = 0, checked = 0, gathered = 0;
    bool stop = false;
    bool gatherer_ended = false;
    bool failed = false;  // the caller took a differing tail

    ahead_slot& at(std::size_t n) { return ring[n % ring.size()]; }
    void gather();
    void check();
    void halt() noexcept;
};

void ioch_ahead::gather() {
    for (;;) {
        ahead_slot* slot;
        {
            std::unique_lock guard(lock);
            if (gathered - taken == ring.size())
                for_free.sleep(guard, [&] { return ring.size() - (gathered - taken); }, [&] { return stop; });
            if (stop) break;
            slot = &at(gathered);
        }
        slot->thrown = nullptr;
        slot->tail_differs = false;
        try {
            slot->result = ioch_read_block(source.get());
        } catch (...) {
            slot->result = -1;
            slot->thrown = std::current_exception();
        }
        if (slot->result > 0) std::swap(slot->block, source->block);  // the block starts the buffer
        slot->error = source->error;
        slot->block_number = source->block_number;
        const bool last = slot->result <= 0;
        bool wake;
        {
            std::lock_guard guard(lock);
            ++gathered;
            gatherer_ended = last;
            wake = for_gathered.due(gathered - checked, last);
        }
        if (wake) for_gathered.cv.notify_one();
        if (last) return;
    }
    std::lock_guard guard(lock);
    gatherer_ended = true;
}

void ioch_ahead::check() {
    for (;;) {
        std::size_t end;
        {
            std::unique_lock guard(lock);
            if (checked == gathered)
                for_gathered.sleep(guard, [&] { return gathered - checked; }, [&] { return stop; });
            if (stop) return;
            end = gathered;
        }
        bool last = false;
        std::size_t n = checked;
        for (; n != end && !last; ++n) {
            ahead_slot& slot = at(n);
            if (slot.result > 0 && digest) {
                const unsigned char* data = slot.block.data();
                ioch_md5_update(digest.get(), data, std::size_t(slot.result));
                if (!ioch_tail_matches(digest.get(), ioch_md5_peek(digest.get()), data + slot.result)) {
                    slot.result = -1;
                    slot.error = IOCH_ERR_CHECKSUM;
                    slot.tail_differs = true;
                }
            }
            last = slot.result <= 0;
        }
        bool wake;
        {
            std::lock_guard guard(lock);
            checked = n;
            wake = for_checked.due(checked - taken, last);
        }
        if (wake) for_checked.cv.notify_one();
        if (last) return;
    }
}

void ioch_ahead::halt() noexcept {
    bool in_source;
    {
        std::lock_guard guard(lock);
        stop = true;
        in_source = gatherer.joinable() && !gatherer_ended;
    }
    for_free.cv.notify_one();
    for_gathered.cv.notify_one();
    // A gatherer inside bdt_read would wait for the peer; the stream is
    // closed right after anyway.
    if (in_source && source->kind == 'B') bdt_interrupt(source->stream);
    if (gatherer.joinable()) gatherer.join();
    if (checker.joinable()) checker.join();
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
        return false;  // a pipe or a terminal could hold the gatherer for ever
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
    ahead->digest = std::move(ch->digest);
    ioch_ahead* a = ahead.get();
    a->checker = quiet_thread([a] { a->check(); });
    if (a->checker.joinable()) a->gatherer = quiet_thread([a] { a->gather(); });
    if (!a->gatherer.joinable()) {  // no threads: read on this one
        a->halt();
        move_source(*a->source, *ch);
        ch->digest = std::move(a->digest);
        return false;
    }
    ch->ahead = std::move(ahead);
    return true;
}

long ioch_ahead_next(ioch* ch) {
    ioch_ahead& a = *ch->ahead;
    ch->block_left = 0;
    if (a.failed) return -1;  // error and block number stay those of the differing tail
    ahead_slot* slot;
    long result, block_number;
    int error;
    bool wake = false;
    {
        std::unique_lock guard(a.lock);
        // The checker hands on the gatherer's last slot before either ends.
        if (a.checked == a.taken) a.for_checked.sleep(guard, [&] { return a.checked - a.taken; }, [] { return false; });
        slot = &a.at(a.taken);
        result = slot->result;
        error = slot->error;
        block_number = slot->block_number;
        if (result > 0) {
            // The caller's block buffer goes back to the gatherer in this
            // slot, which is the gatherer's again once the lock is let go.
            std::swap(ch->block, slot->block);
            ++a.taken;
            wake = a.for_free.due(a.ring.size() - (a.gathered - a.taken), false);
        }
    }
    if (wake) a.for_free.cv.notify_one();
    ch->error = error;
    ch->block_number = block_number;
    if (result > 0) {
        ch->block_cursor = ch->block.data();
        ch->block_left = int(result);
        return result;
    }
    if (slot->tail_differs) {
        // The gatherer may have read past this block: the channel stays
        // failed here, and the threads end when it is closed.
        a.failed = true;
        return result;
    }
    // The gatherer's end or failure: both threads have published their last
    // slot and return. The channel takes its source and digest back (with
    // the error and block number of that moment) and reads on without them.
    std::exception_ptr thrown = std::move(slot->thrown);
    a.gatherer.join();
    a.checker.join();
    move_source(*a.source, *ch);
    ch->digest = std::move(a.digest);
    ch->ahead.reset();
    if (thrown) std::rethrow_exception(thrown);
    return result;
}
