#include "lineedit.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "argfile.h"
#include "platform/file.h"
#include "platform/path.h"
#include "toollib/toollib.h"

namespace {

using Channel = LineEditStreams::Channel;

constexpr std::size_t kStreamBuffer = 1 << 17;

ssize_t channel_read(void* cookie, char* buf, std::size_t size) {
    auto* ch = static_cast<Channel*>(cookie);
    ssize_t n;
    do n = ::read(ch->fd, buf, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        ch->failed = true;
        return -1;
    }
    if (ch->first_eol == 0 && n > 0) {
        if (const void* nl = std::memchr(buf, '\n', std::size_t(n))) {
            const char* p = static_cast<const char*>(nl);
            char before = p > buf ? p[-1] : ch->prev;
            ch->first_eol = before == '\r' ? 2 : 1;
        } else {
            ch->prev = buf[n - 1];
        }
    }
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
    ch->wrote = true;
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
    in_ = channel_stream(in_ch_, fd, input != nullptr, "r");
    if (text_arg) {
        fd = open_argument_file(text_arg);
        if (fd < 0) {
            std::fprintf(stderr, "unable to open %s\n", text_arg);
            return false;
        }
        text_ = channel_stream(text_ch_, fd, true, "r");
    }
    if (!open_output(output)) {
        std::fprintf(stderr, "unable to open %s\n", output);
        return false;
    }
    return true;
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
    if (out_ch_.wrote && out_ch_.last != '\n') write(eol());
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
    return ok ? 0 : 1;
}
