// rebootnt: shuts the machine down, or restarts it, optionally after asking.
//   rebootnt [-c] [-b] [-m message] [-t seconds]
// -c asks first in a box with OK and Cancel; -b restarts; -m is the message
// for the user; -t the delay (at least 1 second when given). No operand is
// taken. Codes: 0 the shut-down was asked for, 1 not confirmed or refused,
// 2 usage error.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/msgbox.h"
#include "platform/shutdown.h"
#include "toolmain.h"
#include "toollib/getopt.h"

namespace {

int usage() { return tool_usage({"usage: rebootnt -c -b [-m <message-string>]", " [-t <timeout-value>]"}); }

// The delay of a -t text: its leading decimal number ("30x" is 30). nullopt
// for no number, 0, a negative number or one beyond the int range.
std::optional<uint32_t> parse_delay(const char* text) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v <= 0 || v > INT_MAX) return std::nullopt;
    return uint32_t(v);
}

int rebootnt(int argc, char** argv) {
    bool ask = false, reboot = false;
    std::string message;
    uint32_t delay = 0;
    int c;
    while ((c = toolopt::getopt(argc, argv, "cbm:t:")) != -1) {
        switch (c) {
        case 'c':
            ask = true;
            break;
        case 'b':
            reboot = true;
            break;
        case 'm':
            message = toolopt::optarg;
            break;
        case 't':
            if (auto d = parse_delay(toolopt::optarg)) delay = *d;
            else return usage();
            break;
        default:
            return usage();
        }
    }
    // It takes no operand: anything left ("extra", "-", what follows "--")
    // is a mistake, and a tool that shuts the machine down acts on none.
    if (tool_operand(argc, argv)) return usage();
    if (ask && plat::message_box(message, "Restart Windows NT Now?", plat::MB_OKCANCEL) != plat::IDOK)
        return 1;
    plat::enable_shutdown_privilege();
    if (!plat::initiate_system_shutdown(message, delay, reboot)) {
        std::printf("error %d from InitiateSystemShutdown\n", int(plat::last_error()));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, rebootnt); }
