// Injected failures of the layer's file calls, for tests only.
//
// Failures that a healthy test machine never shows (a full disk, a write, a
// sync or a rename the file system refuses, a target held open by a running
// program) must still be exercised. A test installs a hook; the file calls
// that write ask it before they act, and a non-zero answer makes the call
// fail with that Win32 code as if the system had refused it. (A hook that
// fails nothing counts the calls instead: the syncs an install costs, for
// one.) No hook is installed outside tests, and then each call costs one
// atomic load.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace plat {

enum class FaultPoint {
    open_write,  // file_open for writing and FileUpdate::replace; path: the text as given
    write,       // file_write_all; path: the descriptor's native path (of an unnamed
                 // temporary file: its folder's and "#<inode> (deleted)")
    rename,      // rename_file and link_file (path: the new name as given) and a replacement's
                 // commit (path: the target's native path; for one made in an
                 // open folder, FileUpdate::replace_in, the text it was given)
    sync,        // an fsync of a replacement's new content before it goes in place, or of
                 // its folder after (UPDATE_DURABLE); path: the target's, as for rename
    sync_batch,  // the one syncfs of a ReplaceBatch's flush for the files on one file
                 // system; path: the first of their targets', as for rename
};

// Answers 0 to let the call run, else the Win32 code it fails with
// (ERR_DISK_FULL, ERR_SHARING_VIOLATION, ERR_IO_DEVICE, ...).
using FaultHook = std::function<uint32_t(FaultPoint point, std::string_view path)>;

// Installs the hook (an empty one removes it). Not for use while other
// threads make file calls.
void set_fault_hook(FaultHook hook);

// The layer's own check: true when the call is to fail (the last error is
// then set).
bool fault_injected(FaultPoint point, std::string_view path);
bool fault_injected_fd(FaultPoint point, int fd);

}  // namespace plat
