/*
 * Writes trace lines to one fixed file. ZKNTrace formats a string-table entry with one argument
 * through FormatTraceLine, cuts it to a line limit chosen at the first call, and appends it with
 * CR LF, or folds it into a repeat count when it equals the line before. All of its state lives in
 * one never-freed TraceState under a mutex, and the file is opened and closed again for each line.
 * The hex, address and exit helpers only build text or numbers and hand them to ZKNTrace, so their
 * lines share its lock, limit and folding.
 */
#include "trace.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "globals.h"
#include "platform/file.h"
#include "platform/file_seek.h"
#include "platform/msgbox.h"

namespace netlayer {

namespace {

// state goes from 0 to 1 at the first call and to 2 once the file has opened; previous, repeat and
// lastOffset describe the last unfolded line: its text, how many times in a row it came, and where
// in the file it starts.
struct TraceState {
    std::mutex lock;  // lines of two threads never mix
    int state = 0;    // 0 no line yet, 1 box shown, 2 file created
    size_t lineLimit = kTraceLine;
    bool havePrevious = false;
    std::string previous;  // the last line written, with its CR LF
    long repeat = 0;
    int64_t lastOffset = 0;
};

// Never destroyed: the detach work traces at exit.
TraceState& T() {
    static TraceState* t = new TraceState;
    return *t;
}

void WriteAt(int fd, int64_t offset, int origin, const std::string& text) {
    if (plat::file_seek(fd, offset, origin) >= 0) plat::file_write_all(fd, text.data(), text.size());
}

}  // namespace

// Walks the format once: "%%" gives one '%', and a '%' not followed by an optional run of l or h
// and then one of d i u x X s c stays literal. Only the first conversion prints, so "%ld of %d"
// with value 5 and no text gives "5 of ". Any number fits buf, since value is 32 bits.
std::string FormatTraceLine(std::string_view format, int32_t value, const char* text) {
    std::string out;
    bool used = false;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < format.size() && (format[j] == 'l' || format[j] == 'h')) ++j;
        if (j >= format.size() || !strchr("diuxXsc", format[j])) {
            out += c;
            continue;
        }
        char conv = format[j];
        i = j;
        if (used) continue;  // a second conversion has no argument
        used = true;
        if (text) {
            out += text;
            continue;
        }
        char buf[16];
        switch (conv) {
        case 'u': snprintf(buf, sizeof buf, "%u", uint32_t(value)); break;
        case 'x': snprintf(buf, sizeof buf, "%x", uint32_t(value)); break;
        case 'X': snprintf(buf, sizeof buf, "%X", uint32_t(value)); break;
        case 'c': snprintf(buf, sizeof buf, "%c", char(value)); break;
        default: snprintf(buf, sizeof buf, "%d", int(value)); break;
        }
        out += buf;
    }
    return out;
}

}  // namespace netlayer

using namespace netlayer;

extern "C" void ZKNTrace(int id, int value, const char* text) {
    TraceState& t = T();
    std::lock_guard guard(t.lock);
    if (t.state == 0) {
        int mask = g_traceMask.load();
        // The line limit and the notice depend on the mask as it is at the first call; a later
        // change of the mask resizes no line.
        t.lineLimit = (mask & (TRACE_RECV | TRACE_SEND)) ? kTraceDumpLine : kTraceLine;
        std::string notice = ZknString(mask == 3 ? 401 : 400) + kTraceFile;
        plat::message_box(notice, std::string("ZKN version: ") + LibraryVersion(), plat::MB_OK);
        t.state = 1;
    }
    std::string line = id < 0 ? std::string() : FormatTraceLine(ZknString(unsigned(id)), value, text);
    if (line.size() > t.lineLimit) line.resize(t.lineLimit);
    line += "\r\n";

    // Each process's first line empties an older file; later lines reopen it.
    unsigned flags = plat::OPEN_READWRITE | plat::OPEN_NOFOLLOW;
    // Until an open succeeds, each attempt creates and truncates, so a line that follows a failed
    // first open never appends to an older file.
    if (t.state != 2) flags |= plat::OPEN_CREATE | plat::OPEN_TRUNCATE;
    int fd = plat::file_open(kTraceFile, flags);
    if (fd < 0) return;
    t.state = 2;

    if (id == 2 || !t.havePrevious || line != t.previous) {
        int64_t end = plat::file_seek(fd, 0, plat::FILE_END);
        t.repeat = 1;
        // A dump is never folded; it also ends a run, so that a copy of the
        // line before it is a new line and never overwrites the dump.
        t.havePrevious = id != 2 && end >= 0;
        if (t.havePrevious) {
            t.lastOffset = end;
            t.previous = line;
        }
        if (end >= 0) plat::file_write_all(fd, line.data(), line.size());
    } else {
        // Example: if "x\r\n" was written at offset 100 and comes again, repeat becomes 2 and "x
        // (2 times)\r\n" is written at 100 over it; that line is the file's last, so the longer
        // text only extends the file.
        ++t.repeat;
        std::string folded = line.substr(0, line.size() - 2) + " (" + std::to_string(t.repeat) + " times)\r\n";
        WriteAt(fd, t.lastOffset, plat::FILE_BEGIN, folded);
    }
    plat::file_close(fd);
}

extern "C" void ZKNTraceLongHex(int id, int32_t value) {
    char buf[16];
    // The value goes in as text, so whatever conversion the entry uses prints it as uppercase hex:
    // -1 gives "0xFFFFFFFF".
    snprintf(buf, sizeof buf, "0x%X", uint32_t(value));
    ZKNTrace(id, 0, buf);
}

extern "C" void ZKNTraceStringHex(int id, const char* data, int len) {
    if (!data || len <= 0) return;
    // Each byte becomes two uppercase digits, high half first; ZKNTrace still cuts the text to its
    // line limit.
    if (len > kTraceDumpBytes) len = kTraceDumpBytes;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(size_t(len) * 2);
    for (int i = 0; i < len; ++i) {
        unsigned char b = static_cast<unsigned char>(data[i]);
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    ZKNTrace(id, 0, hex.c_str());
}

extern "C" void ZKNTraceIPAddr(int id, const struct sockaddr* address, int len) {
    if (!address) return;
    // The next two ids, wrapping rather than overflowing for any id a client gives.
    int id1 = int(unsigned(id) + 1u), id2 = int(unsigned(id) + 2u);
    ZKNTrace(id, len, nullptr);
    unsigned char work[28] = {};
    // At most 28 bytes are copied into a zeroed buffer, so a short or zero length reads zeros and
    // never bytes past the client's address.
    if (len > 0) memcpy(work, address, size_t(len) < sizeof work ? size_t(len) : sizeof work);
    uint16_t family;
    memcpy(&family, work, sizeof family);
    ZKNTrace(11, family, nullptr);
    char text[16];
    if (family == 2) {
        // For family 2 the port is bytes 2 and 3, high byte first (0x1F, 0x90 gives 8080), and the
        // address is bytes 4 to 7 in dotted form.
        ZKNTrace(id1, (work[2] << 8) | work[3], nullptr);
        snprintf(text, sizeof text, "%d.%d.%d.%d", work[4], work[5], work[6], work[7]);
    } else {
        // A DECnet address: the object number, then area and node.
        ZKNTrace(id1, work[3], nullptr);
        uint16_t word;
        memcpy(&word, work + 24, sizeof word);
        snprintf(text, sizeof text, "%d.%d", (word >> 10) & 0x3F, word & 0x3FF);
    }
    ZKNTrace(id2, 0, text);
}

extern "C" void ZKNTraceExit(int id, int result, int err) {
    ZKNTrace(id, result, nullptr);
    if (result >= 0) return;
    // The error's text is entry 2010 + err (err 61 gives 2071). The range check keeps the unsigned
    // conversion from wrapping, and without such an entry the number is traced under entry 3.
    long long entry = 2010LL + err;
    if (entry >= 0 && entry <= std::numeric_limits<unsigned>::max() && HasZknString(unsigned(entry)))
        ZKNTrace(410, 0, ZknString(unsigned(entry)).c_str());
    else
        ZKNTrace(3, err, nullptr);
}
