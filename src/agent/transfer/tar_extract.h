// Streaming tar extraction: a tar stream that arrives in pieces of any size is
// unpacked into a target directory as it comes. Links become copies of their
// targets, made at the end of the stream; every name stays inside the target
// directory, and nothing is
// written through a symbolic link already there.
//
// The target directory is resolved once per stream and held open, as are the
// folders below it that members go to: each member is made in its folder's
// descriptor, folders only when a member needs one that is missing, and a
// folder is reached from the target directory without following any link.
// A link's target is read, and its copy made, the same way: what a link
// costs does not grow with the entries its folder holds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct vec_stream;
struct tar_folders;

inline constexpr std::size_t TAR_BLOCK = 512;
// Member data goes to its file in pieces of up to this size.
inline constexpr std::size_t TAR_BUFFER_SIZE = 256 * 1024;

// The extraction state of one connection. One tar stream is one transfer; the
// flush at its end (or tar_reset) readies the state for the next.
struct tar_state {
    tar_state();
    ~tar_state();
    tar_state(const tar_state&) = delete;
    tar_state& operator=(const tar_state&) = delete;

    // What the bytes of the current member's data are for.
    enum class member_kind { none, file, skip, long_name, long_link, pax };

    bool tar_done = false;       // end-of-archive seen: later data is dropped
    bool tar_error = false;      // the current member's file failed: its data is dropped
    bool tar_in_member = false;  // member data (or its padding) is expected next
    vec_stream* tar_output = nullptr;
    uint64_t tar_remaining = 0;  // data bytes of the current member still to come
    uint64_t tar_padding = 0;    // bytes after them up to the end of the block
    member_kind tar_kind = member_kind::none;
    std::array<char, TAR_BLOCK> tar_header{};
    std::size_t tar_header_fill = 0;
    std::vector<char> tar_buffer;  // member data waiting to be written (TAR_BUFFER_SIZE)
    std::size_t tar_fill = 0;
    std::string current_file_name;  // target directory + separator + member name
    std::string member_name, member_link;  // the current header's names
    // The target directory and the folders below it that members went to,
    // held open for the stream (resolved once, each member made in its folder).
    std::unique_ptr<tar_folders> tar_dirs;

    // Attributes applied when the current file is complete.
    int64_t member_mode = -1;
    int64_t member_mtime = -1;

    // Link members wait for the end of the stream, when every target the
    // stream brings has been written: each is copied then, after every other
    // member. links_failed: a link could not be copied (its target missing,
    // a folder, or outside the target directory); the stream then fails at
    // its end, its other members staying written.
    struct pending_link {
        char type = '1';
        std::string name, link;
        std::string name_key;  // the name as compared with other members'
    };
    std::vector<pending_link> pending_links;
    bool links_failed = false;

    // Names and size carried by GNU long-name and pax entries for the next member.
    std::string meta;  // data of the meta entry being read
    bool meta_overflow = false;
    std::string next_name, next_link;
    bool has_next_name = false, has_next_link = false;
    int64_t next_size = -1;
};

// Feeds the next bytes of a tar stream to be extracted below dir. data null
// (length 0) ends the stream: the link members are copied then, and a stream
// that stopped inside a header or a member, or a link that could not be
// copied, gives -1. A file that cannot be opened or written, or a header that
// cannot be read or is damaged (checksum, magic), gives -1 and ends the
// stream. Each member file goes in place only when its data is complete: a
// member cut short leaves its file as it was. bytes_written (may be null)
// grows by every byte written to a member file. 0 otherwise.
int tar_extract(tar_state& ts, std::string_view dir, const char* data, int length, uint64_t* bytes_written = nullptr);

// Closes any open member file and clears the state for a new stream.
void tar_reset(tar_state& ts);

// Reads one octal header field of width characters: leading white space is
// skipped, then octal digits up to a NUL or white space. -1 for a field of
// white space only, or one with any other character.
int64_t tar_octal(int width, const char* field);
