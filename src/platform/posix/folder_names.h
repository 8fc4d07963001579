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
//
// A folder whose names are too many or too long for that (anyone who may
// write there can make it so) is kept as a summary instead (name_summary.h,
// another 16 MiB at most for all of them): a name it does not hold is
// absent without a read, one it holds is looked for at its place in the
// folder's listing, and the names this process adds are kept whole beside it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat::detail {

// The existing entry of the folder dirfd (any descriptor of it, O_PATH
// included) whose name equals name without regard to ASCII case; when several
// do, the smallest byte-wise. dir_st receives the folder's status as checked.
// nullopt when none matches or the folder cannot be read.
std::optional<std::string> folder_find_nocase(int dirfd, std::string_view name, struct stat& dir_st);

// The same from the kept names, without reading the whole folder: nullopt
// when none are kept for the folder as it is now (dir_st receives its
// status); otherwise the match, or "" when the folder holds no such name.
// (A summarised folder's name of that hash is the exact name when it
// exists, else looked for at its place in the listing; only when it is not
// found there is the whole folder read.)
std::optional<std::string> folder_kept_nocase(int dirfd, std::string_view name, struct stat& dir_st);

// After this process added or removed name in the folder dirfd, whose names
// were checked (as dir_st) in the same look-up: the kept names follow the
// change, so the next look-up need not read the folder again. A folder that
// changed otherwise meanwhile is simply read again later.
void folder_note_added(int dirfd, const struct stat& dir_st, std::string_view name);
void folder_note_removed(int dirfd, std::string_view name);

// In a batch (folder_batch.h): the kept names of the folder dirfd that were
// current when its status was stamp, without a status query. nullopt when
// they are no longer kept as of that stamp; otherwise the match, or "" for
// none, as folder_kept_nocase answers.
std::optional<std::string> folder_trusted_nocase(int dirfd, const struct stat& stamp, std::string_view name);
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

// Tests: how many times a folder's whole listing was read so far, and the
// bytes one folder's name set may take before its names are summarised
// instead (0: the usual bound).
uint64_t folder_reads();
void folder_set_bound(std::size_t bytes);

}  // namespace plat::detail
