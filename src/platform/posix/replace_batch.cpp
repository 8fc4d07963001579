#include "platform/replace_batch.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "platform/descriptor_limit.h"
#include "platform/error.h"
#include "platform/fault.h"

namespace plat {

namespace {

constexpr std::size_t kMaxPending = 1024;
// FUSE hands syncfs to its server, which may ignore it.
constexpr long kFuseMagic = 0x65735546;

// Why the call just made failed (never "success").
uint32_t failure_code() {
    const uint32_t code = last_error();
    return code != ERR_SUCCESS ? code : ERR_IO_DEVICE;
}

// Whether one syncfs on fd's file system makes every file written there durable.
bool syncfs_trusted(int fd) {
    struct statfs s {};
    return ::fstatfs(fd, &s) == 0 && long(s.f_type) != kFuseMagic;
}

// Pending replacements of every batch of the process.
std::atomic<std::size_t> g_pending{0};

}  // namespace

std::size_t ReplaceBatch::descriptors_reserved(std::size_t limit) { return limit / 4; }

std::size_t ReplaceBatch::process_room() {
    // Each pending file holds a descriptor, and perhaps its folder's beyond
    // the held ones: two for each, within what is reserved for them.
    return std::max<std::size_t>(descriptors_reserved(descriptor_limit()) / 2, 1);
}

std::size_t ReplaceBatch::max_pending() { return std::min(process_room(), kMaxPending); }

ReplaceBatch::ReplaceBatch() : limit_(max_pending()) {}

bool ReplaceBatch::full() const {
    // Hundreds of installs at once share the room: a batch flushes early
    // rather than take descriptors the others need.
    return pending_.size() >= limit_ || (!pending_.empty() && g_pending.load(std::memory_order_relaxed) >= room_);
}

ReplaceBatch::~ReplaceBatch() { flush(); }

int ReplaceBatch::commit(std::unique_ptr<FileUpdate> update, std::string label) {
    if (!update) {
        set_last_error(ERR_INVALID_HANDLE);
        return -1;
    }
    if (!update->may_wait_for_sync()) return update->commit();
    // Its write-back starts now, while the next files are written: the
    // flush then mostly finds it done.
    ::sync_file_range(update->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    old_.insert({update->old_.st_dev, update->old_.st_ino});
    pending_.push_back({std::move(update), std::move(label)});
    g_pending.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void ReplaceBatch::sync_group(std::vector<Pending>& batch, const std::vector<std::size_t>& group) {
    const FileUpdate& first = *batch[group.front()].update;
    // The data is written already: syncfs adds the files' sizes and places
    // (the journal's commit, where there is one) and the flush of the disk's
    // cache, once for all of them.
    if (group.size() > 1 && syncfs_trusted(first.fd()) && !fault_injected(FaultPoint::sync_batch, first.native_) &&
        ::syncfs(first.fd()) == 0)
        return;
    // A file alone, a file system that may ignore syncfs, or a syncfs that
    // failed (perhaps for another program's file there): each file is synced
    // on its own, and only those that fail go unreplaced.
    for (std::size_t i : group)
        if (batch[i].update->sync_content() != 0) batch[i].error = failure_code();
}

std::vector<ReplaceBatch::Failure> ReplaceBatch::flush() {
    std::vector<Failure> failures;
    if (pending_.empty()) return failures;
    std::vector<Pending> batch = std::move(pending_);
    pending_.clear();
    old_.clear();
    // Their descriptors go with this call, whatever becomes of each.
    struct uncount {
        std::size_t n;
        ~uncount() { g_pending.fetch_sub(n, std::memory_order_relaxed); }
    } gone{batch.size()};

    // Each file's data written out (a failed write-back shows here, file by
    // file), grouped by the file system it is on...
    std::map<dev_t, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const int fd = batch[i].update->fd();
        struct stat st {};
        if (::sync_file_range(fd, 0, 0,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0 ||
            ::fstat(fd, &st) != 0) {
            set_last_error_from_errno();
            batch[i].error = failure_code();
            continue;
        }
        groups[st.st_dev].push_back(i);
    }
    // ...made durable...
    for (const auto& group : groups) sync_group(batch, group.second);
    // ...and only then in place, in the order committed.
    for (Pending& p : batch) {
        if (p.error == 0 && p.update->put_in_place() != 0) p.error = failure_code();
        if (p.error == 0) continue;
        p.update->discard();
        failures.push_back({std::move(p.label), p.error});
    }
    return failures;
}

}  // namespace plat
