#include "lineedit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "argfile.h"
#include "filesay.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/text_lines.h"
#include "toollib/toollib.h"

namespace {

using Channel = LineEditStreams::Channel;
using enum LineEditStreams::Eol;

constexpr std::size_t kStreamBuffer = 1 << 17;

ssize_t read_some(Channel* ch, char* buf, std::size_t size) {
    ssize_t n;
    do n = ::read(ch->fd, buf, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) ch->failed = true;
    return n;
}

// Whether the first bytes read so far may still turn out to begin with a
// byte-order mark once more of them are in: a UTF-8 one takes three bytes,
// a UTF-16 one two.
bool mark_may_follow(std::string_view head) {
    if (head.empty()) return false;
    if (head.size() < plat::UTF8_MARK.size() && plat::UTF8_MARK.starts_with(head)) return true;
    return head.size() < 2 && (head[0] == '\xFF' || head[0] == '\xFE');
}

// Looks for a mark in the first bytes read (buf holds n of them; size is
// its room): a UTF-8 one is taken off, and a UTF-16 one fails the read, so
// that not one of its bytes is passed on. The new count, or -1 on a read
// error or a UTF-16 text (utf16 set).
ssize_t take_mark(Channel* ch, char* buf, std::size_t size, ssize_t n) {
    std::size_t got = std::size_t(n);
    // A mark is whole only once all its bytes are in, or the input has ended.
    while (got < size && mark_may_follow(std::string_view(buf, got))) {
        ssize_t more = read_some(ch, buf + got, size - got);
        if (more < 0) return -1;
        if (more == 0) break;
        got += std::size_t(more);
    }
    if (plat::utf16_text(std::string_view(buf, got))) {
        ch->utf16 = true;
        ch->failed = true;
        return -1;
    }
    if (!std::string_view(buf, got).starts_with(plat::UTF8_MARK)) return ssize_t(got);
    ch->had_mark = true;
    got -= plat::UTF8_MARK.size();
    std::memmove(buf, buf + plat::UTF8_MARK.size(), got);
    // Nothing but the mark yet: 0 would read as the end of input.
    return got > 0 ? ssize_t(got) : read_some(ch, buf, size);
}

// Notes the first line end among the next n bytes read (n == 0: the end).
void note_first_eol(Channel* ch, const char* buf, std::size_t n) {
    if (ch->cr_pending) {
        ch->first_eol = n > 0 && buf[0] == '\n' ? EOL_CRLF : EOL_CR;
        return;
    }
    const char* end = buf + n;
    const char* p = std::find_if(buf, end, [](char c) { return c == '\n' || c == '\r'; });
    if (p == end) return;
    if (*p == '\n') ch->first_eol = EOL_LF;
    else if (p + 1 < end) ch->first_eol = p[1] == '\n' ? EOL_CRLF : EOL_CR;
    else ch->cr_pending = true;  // the next read tells
}

ssize_t channel_read(void* cookie, char* buf, std::size_t size) {
    auto* ch = static_cast<Channel*>(cookie);
    ssize_t n = read_some(ch, buf, size);
    if (n >= 0 && !ch->started) {
        ch->started = true;
        if (ch->reads_mark) n = take_mark(ch, buf, size, n);
    }
    if (n < 0) return -1;
    if (ch->first_eol == EOL_NONE) note_first_eol(ch, buf, std::size_t(n));
    return n;
}

ssize_t channel_write(void* cookie, const char* buf, std::size_t size) {
    auto* ch = static_cast<Channel*>(cookie);
    if (size == 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(ch->fd, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ch->failed = true;
            return 0;  // the stream takes 0 as an error
        }
        done += std::size_t(n);
    }
    ch->written += size;
    ch->last = buf[size - 1];
    return ssize_t(size);
}

int channel_close(void* cookie) {
    auto* ch = static_cast<Channel*>(cookie);
    if (ch->owns_fd && ch->fd >= 0 && ::close(ch->fd) != 0 && errno != EINTR) ch->failed = true;
    ch->fd = -1;
    return 0;
}

std::FILE* channel_stream(Channel& ch, int fd, bool owns, const char* mode) {
    ch.fd = fd;
    ch.owns_fd = owns;
    cookie_io_functions_t io{channel_read, channel_write, nullptr, channel_close};
    std::FILE* f = fopencookie(&ch, mode, io);
    if (!f) {
        if (owns) ::close(fd);
        ch.fd = -1;
        throw std::bad_alloc();
    }
    std::setvbuf(f, nullptr, _IOFBF, kStreamBuffer);
    return f;
}

bool close_stream(std::FILE*& f, const Channel& ch) {
    if (!f) return true;
    bool ok = std::ferror(f) == 0;
    if (std::fclose(f) != 0) ok = false;
    f = nullptr;
    return ok && !ch.failed;
}

}  // namespace

bool take_insertion_option(int option, const char* arg, int& flags, const char*& text) {
    const int mode = option == 'a' ? TOOL_INSERT_AFTER : TOOL_KEEP_MATCH;
    const int other = option == 'a' ? TOOL_KEEP_MATCH : TOOL_INSERT_AFTER;
    if (flags & other) return false;
    flags |= mode;
    text = arg;
    return true;
}

LineEditStreams::~LineEditStreams() {
    for (std::FILE* f : {in_, text_, out_})
        if (f) std::fclose(f);
    // An unfinished replacement is removed by its own destructor.
}

bool LineEditStreams::open(const char* input, const char* text_arg, const char* output) {
    int fd = 0;
    if (input) {
        fd = open_read_file(input);
        if (fd < 0) {
            std::fprintf(stderr, "unable to open %s\n", input);
            return false;
        }
    }
    bool owns = input != nullptr;
    if (output) fd = lock_in_place(fd, owns, input, output);
    if (fd < 0 && lock_.timed_out()) {
        std::fprintf(stderr, "%s\n", tool_lock_refusal(output).c_str());
        return false;
    }
    if (fd < 0) {
        std::fprintf(stderr, "unable to open %s\n", input ? input : output);
        return false;
    }
    in_ch_.reads_mark = true;
    in_ = channel_stream(in_ch_, fd, owns, "r");
    // A first look at the input takes its mark off, before the output gets
    // anything: the mark goes back first, whatever becomes of the first line.
    // A UTF-16 text is refused there, before the output is opened.
    if (!first_look(in_, in_ch_, input ? input : "standard input")) return false;
    if (text_arg) {
        fd = open_argument_file(text_arg);
        if (fd < 0) {
            std::fprintf(stderr, "unable to open %s\n", text_arg);
            return false;
        }
        // The lines of an '@' file go into the middle of the output: its mark stays out.
        text_ch_.reads_mark = true;
        text_ = channel_stream(text_ch_, fd, true, "r");
        // Its first look too comes before the output's open: a UTF-16 text
        // found only when the start line is reached would leave the lines
        // before it written to standard output.
        if (!first_look(text_, text_ch_, text_arg + 1)) return false;
    }
    if (!open_output(output)) {
        if (lock_.timed_out()) std::fprintf(stderr, "%s\n", tool_lock_refusal(output).c_str());
        else std::fprintf(stderr, "unable to open %s\n", output);
        return false;
    }
    if (in_ch_.had_mark) write(plat::UTF8_MARK);
    return true;
}

bool LineEditStreams::first_look(std::FILE* f, const Channel& ch, const char* name) const {
    if (int c = std::getc(f); c != EOF) std::ungetc(c, f);
    if (!ch.utf16) return true;
    std::fprintf(stderr, "%s\n", tool_utf16_refusal(tool_, name).c_str());
    return false;
}

namespace {

// Lets go of the input opened before a lock that was never had: -1.
int drop(int fd, bool owns) {
    if (owns) ::close(fd);
    return -1;
}

// Whether input and output name one file, each found as it is opened. The
// output is looked up on both sides of the input, so that a replacement
// that another edit puts in place meanwhile is seen and looked at again,
// never taken for two files. nullopt when either is no existing file.
std::optional<bool> names_one_file(const char* input, const char* output) {
    for (;;) {
        auto before = plat::resolve_path(output);
        if (!before || !before->exists) return std::nullopt;
        auto in = plat::resolve_path(input);
        auto after = plat::resolve_path(output);
        if (!after || !after->exists) return std::nullopt;
        if (!plat::same_file(before->st, after->st)) continue;
        if (!in || !in->exists) return std::nullopt;
        return plat::same_file(in->st, after->st);
    }
}

}  // namespace

int LineEditStreams::lock_in_place(int fd, bool& owns, const char* input, const char* output) {
    // An output that is the input itself, through whatever path or link, is
    // an edit in place: it holds the lock that every tool rewriting a file
    // holds, from the first read to the replacement, so that edits of one
    // file at once take effect one after the other. The input is read from
    // the file as it stands once the lock is held.
    struct stat in_st {};
    if (::fstat(fd, &in_st) != 0 || !S_ISREG(in_st.st_mode)) return fd;
    if (!input) {
        // Standard input redirected from the output: the file the shell opened.
        auto out = plat::resolve_path(output);
        if (!out || !out->exists || !plat::same_file(out->st, in_st)) return fd;
        lock_ = plat::FileLock(output, plat::TOOL_LOCK_WAIT);
        if (lock_.timed_out()) return drop(fd, owns);
        if (!lock_.held() || plat::same_file(lock_.file(), in_st)) return fd;
        // Another edit replaced it while we waited: this one edits the file
        // the name now stands for, the one locked, from where input stood.
        int now = ::fcntl(lock_.fd(), F_DUPFD_CLOEXEC, 0);
        if (now >= 0) {
            const off_t at = ::lseek(fd, 0, SEEK_CUR);
            if (at > 0) ::lseek(now, at, SEEK_SET);
            owns = true;
        }
        return now;
    }
    for (;;) {
        if (names_one_file(input, output) != true) return fd;
        lock_ = plat::FileLock(output, plat::TOOL_LOCK_WAIT);
        if (lock_.timed_out()) return drop(fd, owns);
        if (!lock_.held()) return fd;
        int now = open_read_file(input);
        struct stat now_st {};
        if (now >= 0 && ::fstat(now, &now_st) == 0 && plat::same_file(now_st, lock_.file())) {
            ::close(fd);
            return now;
        }
        // The names parted while we waited: look again.
        if (now >= 0) ::close(now);
        lock_ = plat::FileLock();
    }
}

bool LineEditStreams::open_output(const char* output) {
    if (!output) {
        out_ = channel_stream(out_ch_, 1, false, "w");
        return true;
    }
    // The output file is written through a replacement: the old file stays,
    // byte for byte, until everything was read and written, so a read or
    // write failure never leaves it emptied or half written (and an output
    // that is the input or the '@' file is not emptied before it is read).
    // Only an existing entry that is no file and no folder (a device, a
    // pipe) is written in place: it has no content to keep. The output is
    // found as the replacement finds it, a link followed only inside the drive.
    auto found = plat::resolve_path(output);
    if (found && found->exists && !S_ISREG(found->st.st_mode) && !S_ISDIR(found->st.st_mode)) {
        int fd = plat::file_open(output, plat::OPEN_WRITE | plat::OPEN_TRUNCATE);
        if (fd < 0) return false;
        out_ = channel_stream(out_ch_, fd, true, "w");
        return true;
    }
    // Whoever else rewrites that file (an INI tool, the agent) holds its lock
    // from its read to its replacement: this replacement holds it too, so it
    // never lands between another writer's read and write, where that writer
    // would put the old text back over it.
    if (!lock_.held() && found && found->exists && S_ISREG(found->st.st_mode)) {
        lock_ = plat::FileLock(output, plat::TOOL_LOCK_WAIT);
        if (lock_.timed_out()) return false;
    }
    if (replacement_.begin(output) != 0) return false;
    replacing_ = true;
    out_ = channel_stream(out_ch_, replacement_.fd(), false, "w");
    return true;
}

void LineEditStreams::write(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), out_); }

void LineEditStreams::end_open_line() {
    // Lines copied from a stream all end in a line end, except a final line:
    // the output can only stand in an open line once a source is at its end.
    // Only then is the output flushed, so that its channel has seen the last byte.
    const bool at_end = (in_ && std::feof(in_)) || (text_ && std::feof(text_));
    if (!at_end) return;
    std::fflush(out_);
    // The input's mark, written back first, is no line.
    const std::size_t mark = in_ch_.had_mark ? plat::UTF8_MARK.size() : 0;
    if (out_ch_.written > mark && out_ch_.last != '\n' && out_ch_.last != '\r') write(eol());
}

void LineEditStreams::write_line(std::string_view text) {
    end_open_line();
    write(text);
    write(eol());
}

int LineEditStreams::finish() {
    bool ok = close_stream(in_, in_ch_);
    ok = close_stream(text_, text_ch_) && ok;
    ok = close_stream(out_, out_ch_) && ok;
    if (replacing_) {
        if (ok && replacement_.commit() != 0) ok = false;
        replacement_.abort();
        replacing_ = false;
    }
    lock_ = plat::FileLock();  // the new file is in place (or the old one stays)
    return ok ? 0 : 1;
}
