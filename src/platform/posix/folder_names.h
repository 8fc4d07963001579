// Case-insensitive name look-up in a folder, for the path layer only.
//
// NT ignores case; the file systems here do not. A name that does not exist
// as given is looked up among the folder's names folded to lower case. The
// names of the folders looked into last are kept (a few thousand folders,
// 16 MiB of names at most, the folders used longest ago making room), with
// each folder's identity and change times: while those are unchanged the
// folder is not read again, so that creating many files in one folder costs
// one read of it, not one per file, in whatever order the files of many
// folders come. Changes the layer itself makes are noted into the kept
// names at once.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace plat::detail {

// The existing entry of the folder dirfd (any descriptor of it, O_PATH
// included) whose name equals name without regard to ASCII case; when several
// do, the smallest byte-wise. dir_st receives the folder's status as checked.
// nullopt when none matches or the folder cannot be read.
std::optional<std::string> folder_find_nocase(int dirfd, std::string_view name, struct stat& dir_st);

// The same from the kept names only, without reading the folder: nullopt
// when none are kept for the folder as it is now (dir_st receives its
// status); otherwise the match, or "" when the folder holds no such name.
std::optional<std::string> folder_kept_nocase(int dirfd, std::string_view name, struct stat& dir_st);

// After this process added or removed name in the folder dirfd, whose names
// were checked (as dir_st) in the same look-up: the kept names follow the
// change, so the next look-up need not read the folder again. A folder that
// changed otherwise meanwhile is simply read again later.
void folder_note_added(int dirfd, const struct stat& dir_st, std::string_view name);
void folder_note_removed(int dirfd, std::string_view name);

// In a batch (folder_batch.h): the kept names of a folder that were current
// when its status was stamp, without a status query. nullopt when they are
// no longer kept as of that stamp; otherwise the match, or "" for none.
std::optional<std::string> folder_trusted_nocase(const struct stat& stamp, std::string_view name);
// This process added name to a folder trusted as stamp: the kept names follow
// and keep that stamp until the batch ends. false when they are no longer
// the names of that stamp.
bool folder_note_added_trusted(const struct stat& stamp, std::string_view name);
// At a batch's end: the kept names of the folder trusted as stamp take its
// status now (nullptr: it could not be had, and they are read again later).
// true when they then stand for now.
bool folder_restamp(const struct stat& stamp, const struct stat* now);
// The kept names of the folder dev/ino, whatever their stamp, are no longer
// trusted: the folder is read again at its next look-up.
void folder_forget(dev_t dev, ino_t ino);

// Forgets every kept folder (tests, and after anything the layer cannot follow).
void folder_names_forget();

}  // namespace plat::detail
