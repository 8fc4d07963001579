// catgen SOURCE OUTPUT: writes a message catalogue from its readable source.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "catwrite.h"

// Turns the source file named first into a catalogue written to the path named second, returning 2
// for a wrong argument count and 1 for any other failure, each reported on standard error. The
// whole source is read into memory, then parsed and written by catwrite, whose exceptions name the
// source file. The catalogue goes to OUTPUT.tmp first and is then renamed to OUTPUT, so a failed
// write leaves whatever was at OUTPUT in place.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s source.msg output.cat\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "catgen: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string cat;
    try {
        cat = catwrite::write(catwrite::parse(ss.str()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "catgen: %s: %s\n", argv[1], e.what());
        return 1;
    }
    std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(cat.data(), std::streamsize(cat.size()));
        if (!out) {
            std::fprintf(stderr, "catgen: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) {
        std::perror("catgen: rename");
        return 1;
    }
    return 0;
}
