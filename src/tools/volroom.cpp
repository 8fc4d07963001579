// volroom: tells whether a drive has a required amount of free space, or how
// much it has.
//   volroom [-s size{K|M|G}] drive:
// Codes: 0 enough space (or, without -s, the free byte count printed), 1 too
// little space or the drive cannot be asked, 2 usage error or invalid size.
// The result line has no line end; the code is written before it.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/diskfree.h"
#include "toolmain.h"
#include "toollib/getopt.h"
#include "toollib/toollib.h"

namespace {

int usage() {
    return tool_usage({
        "usage: volroom [-s required-sizeM|K|G] volume-label \n",
        "EXAMPLE:  volroom -s 100M c:\n",
        " This example, for all O/S's except NetWare, tests the\n",
        " volume c: for at least 100 Megabytes of space and returns 0\n",
        " if space is available or 1 if no space is available.\n",
        "EXAMPLE:  volroom sys:\n",
        " This example, for NetWare, returns the available space\n",
        " on the volume.\n",
        "NOTE: The suffix characters M,K,and G represent the\n",
        " multipliers for Megabytes, Kilobytes, and Gigabytes.\n",
        " The -s option is supported for all O/S's.",
    });
}

// The required byte count of a size text: digits with at most one '.', then
// one of the suffixes K, M, G (either case). nullopt for anything else and
// for a size of 0.
std::optional<double> parse_size(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double factor;
    switch (std::toupper(static_cast<unsigned char>(text.back()))) {
    case 'K': factor = 1024.0; break;
    case 'M': factor = 1048576.0; break;
    case 'G': factor = 1073741824.0; break;
    default: return std::nullopt;
    }
    std::string number(text.substr(0, text.size() - 1));
    bool digit = false;
    int dots = 0;
    for (char c : number) {
        if (c == '.') ++dots;
        else if (c >= '0' && c <= '9') digit = true;
        else return std::nullopt;
    }
    if (!digit || dots > 1) return std::nullopt;
    double size = std::strtod(number.c_str(), nullptr) * factor;
    if (!(size > 0.0)) return std::nullopt;
    return size;
}

// The code goes into the error-code file before the result line is printed,
// so that it is there even when standard output is not.
int report(int code) { return tool_write_error_code(code); }

int volroom(int argc, char** argv) {
    std::optional<std::string> size_text;
    int c;
    while ((c = toolopt::getopt(argc, argv, "s:")) != -1) {
        if (c != 's') return usage();
        size_text = toolopt::optarg;
    }
    const char* operand = tool_operand(argc, argv);
    if (!operand) return usage();
    std::optional<double> required;
    if (size_text) {
        required = parse_size(*size_text);
        if (!required) {
            std::fprintf(stderr, "invalid size value: '%s'\n", size_text->c_str());
            return usage();
        }
    }
    // Only the drive letter counts: any text after "X:" names the same drive.
    std::string_view volume = operand;
    char drive = volume.empty() ? 0 : char(std::toupper(static_cast<unsigned char>(volume[0])));
    if (drive < 'A' || drive > 'Z' || volume.size() < 2 || volume[1] != ':') return usage();

    uint64_t free_bytes = 0;
    if (!plat::disk_free_space(drive, free_bytes)) {
        std::printf("Return = %1d invalid volume name\n", report(1));
        return 1;
    }
    if (!required) {
        report(0);
        std::printf("Return =  %llu, Available space is %llu bytes.", (unsigned long long)free_bytes,
                    (unsigned long long)free_bytes);
        return 0;
    }
    int code = report(double(free_bytes) < *required ? 1 : 0);
    std::printf("Return = %d", code);
    std::fputs(code ? ", No space available." : ", Space is available.", stdout);
    return code;
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, volroom); }
