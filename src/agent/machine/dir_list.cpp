/*
 * Wraps the platform directory search in handles taken from counted_alloc and built in place.
 * Because of that allocation, closing runs the destructor explicitly and frees the same size.
 * Opening finds the first entry, and each read advances to the next. At the end a read frees the
 * handle itself, keeping the search's last error.
 */
#include "agent/machine/dir_list.h"

#include <new>

#include "platform/error.h"
#include "toollib/toollib.h"

mp_dir* mp_opendir(const char* pattern) {
    void* block = counted_alloc(sizeof(mp_dir), 1);
    if (!block) return nullptr;
    mp_dir* dir = new (block) mp_dir;
    dir->search = plat::DirSearch::first(pattern ? pattern : "", dir->current);
    if (!dir->search) {
        // The error is saved before mp_closedir and restored after, so the caller sees the
        // search's error rather than any left by freeing.
        uint32_t err = plat::last_error();
        mp_closedir(dir);
        plat::set_last_error(err);
        return nullptr;
    }
    return dir;
}

mp_dir* mp_readdir(mp_dir* dir) {
    if (!dir) return nullptr;
    if (!dir->search->next(dir->current)) {
        uint32_t err = plat::last_error();
        mp_closedir(dir);
        plat::set_last_error(err);
        return nullptr;
    }
    return dir;
}

int mp_closedir(mp_dir* dir) {
    if (dir) {
        dir->~mp_dir();
        counted_free(dir, sizeof(mp_dir));
    }
    return 0;
}

int mp_direntry(const mp_dir* dir, std::string* name, int* is_dir, uint32_t* size) {
    // A null handle returns 0 and leaves every output untouched.
    if (!dir) return 0;
    if (name) *name = dir->current.name;
    if (is_dir) *is_dir = int(dir->current.attrib & plat::FA_SUBDIR);
    if (size) *size = dir->current.size;
    return 0;
}
