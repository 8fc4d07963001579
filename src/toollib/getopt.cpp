#include "toollib/getopt.h"

#include <cstdio>
#include <cstring>

namespace toolopt {

char* optarg = nullptr;
int optind = 1;
int opterr = 1;
int optopt = 0;

namespace {

char g_empty[] = "";
char* g_place = g_empty;  // next character inside the current option cluster

const char* program_name(const char* argv0) {
    if (!argv0) return "";
    const char* slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

}  // namespace

void reset() {
    optarg = nullptr;
    optind = 1;
    opterr = 1;
    optopt = 0;
    g_place = g_empty;
}

int getopt(int argc, char* const argv[], const char* optstring) {
    if (*g_place == '\0') {
        if (optind >= argc || argv[optind][0] != '-') {
            g_place = g_empty;
            return -1;
        }
        g_place = argv[optind];
        if (g_place[1] != '\0') {
            ++g_place;
            if (g_place[0] == '-' && g_place[1] == '\0') {  // "--" alone ends the scan and is consumed
                ++optind;
                g_place = g_empty;
                return -1;
            }
            if (*g_place == '-') {
                // Any other "--word" ("--help", "--force") is no option this
                // scanner knows: it is the unknown option '-', so that a
                // program refuses it instead of taking it as the end of its
                // options and acting on the rest.
                ++optind;
                g_place = g_empty;
                optopt = '-';
                if (opterr) std::fprintf(stderr, "%s: illegal option -- -\n", program_name(argv[0]));
                return '?';
            }
        }
        // a lone "-": the scan position stays on it
    }
    optopt = static_cast<unsigned char>(*g_place++);
    const char* spec = (optopt == ':' || optopt == '-') ? nullptr : std::strchr(optstring, optopt);
    if (optopt == 0) spec = nullptr;
    if (!spec) {
        // A lone "-" stays as the first operand; a '-' inside a cluster
        // ("-r-") is an unknown option like any other.
        if (optopt == '-' && g_place == argv[optind] + 1) return -1;
        if (*g_place == '\0') ++optind;
        if (opterr) std::fprintf(stderr, "%s: illegal option -- %c\n", program_name(argv[0]), optopt);
        return '?';
    }
    if (spec[1] != ':') {
        optarg = nullptr;
        if (*g_place == '\0') ++optind;
        return optopt;
    }
    if (*g_place != '\0') {
        optarg = g_place;
    } else if (++optind >= argc) {
        g_place = g_empty;
        if (opterr) std::fprintf(stderr, "%s: option requires an argument -- %c\n", program_name(argv[0]), optopt);
        return '?';
    } else {
        optarg = argv[optind];
    }
    g_place = g_empty;
    ++optind;
    return optopt;
}

}  // namespace toolopt
