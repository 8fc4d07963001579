// The streams of the line and block text tools: the input (a file or standard
// input), the text file of an '@' argument, and the output (a file or standard
// output), with the line end of the lines a tool creates and the final result.
//
// A line ends at LF, CR LF or a lone CR. Lines that are copied go out byte
// for byte. A line the tool creates ends as the input's first line did (CR
// LF, LF or CR; LF before any line end was seen), and when it follows a
// final line without a line end, that line gets one first, so the two are
// never glued together. The lines of an '@' file always end in one.
//
// A UTF-8 byte-order mark at the start of the input belongs to no line: the
// first line is matched without it, and it goes first into the output
// whatever becomes of that line. The mark of an '@' file is left out. An
// input or '@' file that begins with a UTF-16 mark holds no such lines
// (platform/text_lines.h): read as bytes, its characters would be cut at
// their NULs and CRs, and lines added to it would be 8-bit ones. It is
// refused when it is opened, before the output is, so that nothing reaches
// the output (not even standard output).
//
// An output file is written to a temporary file beside it that replaces it
// only when everything worked: a failure leaves the old output byte for
// byte, and an output that is the input or the '@' file itself (whatever the
// spelling) is read whole before it is replaced. An output that is the input
// (an edit in place) is locked (platform/file_lock.h) from the first read to
// the replacement, and any other output file that exists from its open to
// its replacement; when another program holds the lock for the tools' whole
// wait, the tool says so and changes nothing. An input or '@' file that is
// a folder is refused at its open, as a missing one is.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/file_lock.h"
#include "platform/file_replace.h"

// The text tools' own bit in the line filter flag word (the filter does not
// read it): the text goes after the matching line rather than before it.
inline constexpr int TOOL_INSERT_AFTER = 0x08;

// Options -a (insert after: TOOL_INSERT_AFTER) and -b (insert before:
// TOOL_KEEP_MATCH) of rowadd and spanadd: they exclude each other, and
// repeating one replaces its text. false when the other one was given.
bool take_insertion_option(int option, const char* arg, int& flags, const char*& text);

class LineEditStreams {
public:
    // tool: the name the tool goes by in a refusal.
    explicit LineEditStreams(std::string_view tool) : tool_(tool) {}
    ~LineEditStreams();
    LineEditStreams(const LineEditStreams&) = delete;
    LineEditStreams& operator=(const LineEditStreams&) = delete;

    // Opens, in this order, the input (standard input when input is null),
    // the file of the '@' argument text_arg (none when null) and the output
    // (standard output when null). When one cannot be opened, prints
    // "unable to open %s\n" with the argument as given ('@' included) and
    // returns false; nothing after it is opened. An input or '@' file that
    // is UTF-16 text is refused the same way, with tool_utf16_refusal()
    // (filesay.h) naming it ("standard input" for standard input, the '@'
    // file without its '@').
    bool open(const char* input, const char* text_arg, const char* output);

    std::FILE* in() const { return in_; }
    std::FILE* text() const { return text_; }
    std::FILE* out() const { return out_; }

    void write(std::string_view bytes);
    // Ends the line the output stands in, if any (after a final input line
    // without a line end).
    void end_open_line();
    // A created line: end_open_line(), the text, a line end.
    void write_line(std::string_view text);

    // Closes every stream and, when everything worked, puts a replaced file
    // in place. 0 when every read and write worked, else 1.
    int finish();

    // How a stream's bytes pass to and from its descriptor (opaque here).
    struct Channel {
        int fd = -1;
        bool owns_fd = false;
        bool failed = false;
        // Input: whether the first read looks for a byte-order mark (a
        // UTF-8 one is taken off, a UTF-16 one fails the read), whether that
        // read was done, and what it found.
        bool reads_mark = false;
        bool started = false;
        bool had_mark = false;
        bool utf16 = false;
        // Input: the first line end seen (an Eol), and whether the last byte
        // read was a CR whose next byte tells CR LF from a lone CR.
        int first_eol = 0;
        bool cr_pending = false;
        // Output: the bytes written, and the last one.
        std::size_t written = 0;
        char last = 0;
    };
    enum Eol { EOL_NONE, EOL_LF, EOL_CRLF, EOL_CR };

private:
    bool open_output(const char* output);
    // Reads a stream's first bytes, which looks at its mark: false after
    // printing the refusal when it is UTF-16 text (named by name).
    bool first_look(std::FILE* f, const Channel& ch, const char* name) const;
    // Takes the lock of an edit in place. The descriptor to read the input
    // from: fd (opened from input, or standard input when input is null),
    // or the file locked in its place (owns then tells whether it is the
    // streams' own); -1 when it cannot be had.
    int lock_in_place(int fd, bool& owns, const char* input, const char* output);
    std::string_view eol() const {
        switch (in_ch_.first_eol) {
        case EOL_CRLF: return "\r\n";
        case EOL_CR: return "\r";
        default: return "\n";
        }
    }

    // Declared first, so that it is let go last.
    plat::FileLock lock_;
    Channel in_ch_, text_ch_, out_ch_;
    std::FILE* in_ = nullptr;
    std::FILE* text_ = nullptr;
    std::FILE* out_ = nullptr;
    plat::FileReplacement replacement_;
    bool replacing_ = false;
    std::string_view tool_;
};
