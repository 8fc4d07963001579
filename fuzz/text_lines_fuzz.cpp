// The line splitting of the text tools on any bytes: lone CRs, CR LF, LF,
// byte-order marks, long lines, no final line end. The input's first byte
// gives the length (0 to 3) of a search text that follows it; the rest is
// the text file, fed to the tools' own streams as standard input, with
// standard output caught in memory.
//
// Checked against a splitting of its own (a line ends at LF, CR LF or a lone
// CR; a leading mark belongs to no line): copying every line through the
// filter gives the input back byte for byte; deleting the matching lines
// (rowdel) leaves exactly the other lines, the mark first; inserting a line
// before (rowadd -b) or after (rowadd -a) each matching one adds exactly
// that line, ended like the input's first line, and never glues it to a
// last line without a line end. A text that begins with a UTF-16 mark is
// refused at the streams' open, with the refusal on standard error and not
// one byte on standard output; a UTF-8 mark followed by FF FE is no such
// text, and is edited as any other.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesay.h"
#include "lineedit.h"
#include "toollib/toollib.h"
#include "platform/text_lines.h"

namespace {

int g_in = -1, g_out = -1, g_err = -1;

struct Line {
    std::string_view text;  // with its line end
    bool ended;
};

std::vector<Line> split(std::string_view text) {
    std::vector<Line> lines;
    while (!text.empty()) {
        std::size_t end = text.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            lines.push_back({text, false});
            break;
        }
        end += text.substr(end, 2) == "\r\n" ? 2 : 1;
        lines.push_back({text.substr(0, end), true});
        text.remove_prefix(end);
    }
    return lines;
}

std::string first_eol(const std::vector<Line>& lines) {
    for (const auto& l : lines) {
        if (!l.ended) break;
        if (l.text.ends_with("\r\n")) return "\r\n";
        return l.text.back() == '\r' ? "\r" : "\n";
    }
    return "\n";
}

enum class Edit { copy, remove, insert_before, insert_after };

std::string contents(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, std::size_t(n));
    return out;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// One edit through streams that are open.
void edit_lines(LineEditStreams& io, Edit edit, std::string_view pattern) {
    std::string line;
    switch (edit) {
    case Edit::copy:
        while (tool_filter_lines(io.in(), io.out(), pattern, nullptr, TOOL_COPY_BEFORE)) {
        }
        break;
    case Edit::remove:
        while (tool_filter_lines(io.in(), io.out(), pattern, nullptr, TOOL_COPY_BEFORE | TOOL_SKIP_MATCH)) {
        }
        break;
    case Edit::insert_before:
        while (tool_filter_lines(io.in(), io.out(), pattern, &line, TOOL_COPY_BEFORE | TOOL_KEEP_MATCH)) {
            io.write_line("N");
            io.write(line);
        }
        break;
    case Edit::insert_after:
        while (tool_filter_lines(io.in(), io.out(), pattern, nullptr, TOOL_COPY_BEFORE)) io.write_line("N");
        break;
    }
    tool_copy_rest(io.in(), io.out());
    if (io.finish() != 0) std::abort();
}

// Runs one edit over standard input (the memory file g_in) into standard
// output (g_out) through the tools' streams, and returns what was written;
// nullopt when the streams refused the input at their open, which must
// leave standard output empty and say why on standard error (g_err).
std::optional<std::string> run(Edit edit, std::string_view pattern) {
    for (int fd : {g_out, g_err})
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    if (::lseek(g_in, 0, SEEK_SET) != 0) std::abort();
    const int saved_in = ::dup(0), saved_out = ::dup(1), saved_err = ::dup(2);
    if (saved_in < 0 || saved_out < 0 || saved_err < 0 || ::dup2(g_in, 0) < 0 || ::dup2(g_out, 1) < 0 ||
        ::dup2(g_err, 2) < 0)
        std::abort();
    bool opened;
    {
        LineEditStreams io("rowdel");
        opened = io.open(nullptr, nullptr, nullptr);
        if (opened) edit_lines(io, edit, pattern);
    }
    if (::dup2(saved_in, 0) < 0 || ::dup2(saved_out, 1) < 0 || ::dup2(saved_err, 2) < 0) std::abort();
    for (int fd : {saved_in, saved_out, saved_err}) ::close(fd);
    std::string out = contents(g_out);
    if (opened) return out;
    check(out.empty());
    check(contents(g_err) == tool_utf16_refusal("rowdel", "standard input") + "\n");
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_in = ::memfd_create("text-in", MFD_CLOEXEC);
    g_out = ::memfd_create("text-out", MFD_CLOEXEC);
    g_err = ::memfd_create("text-err", MFD_CLOEXEC);
    if (g_in < 0 || g_out < 0 || g_err < 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t plen = std::min<std::size_t>(std::size_t(data[0]) % 4, size - 1);
    const std::string_view pattern = all.substr(1, plen);
    const std::string_view text = all.substr(1 + plen);
    if (::ftruncate(g_in, 0) != 0 || ::pwrite(g_in, text.data(), text.size(), 0) != ssize_t(text.size())) std::abort();

    if (plat::utf16_text(text)) {
        check(!run(Edit::copy, pattern));
        return 0;
    }

    const bool marked = text.starts_with(plat::UTF8_MARK);
    const std::string mark(marked ? plat::UTF8_MARK : std::string_view());
    const auto lines = split(text.substr(mark.size()));
    const std::string eol = first_eol(lines);

    check(run(Edit::copy, pattern) == text);

    std::string kept = mark, before = mark, after = mark;
    for (const auto& l : lines) {
        const bool match = tool_contains_nocase(l.text, pattern);
        if (!match) kept += l.text;
        if (match) before += "N" + eol;
        before += l.text;
        after += l.text;
        if (match) after += (l.ended ? "" : eol) + "N" + eol;
    }
    check(run(Edit::remove, pattern) == kept);
    check(run(Edit::insert_before, pattern) == before);
    check(run(Edit::insert_after, pattern) == after);
    return 0;
}
