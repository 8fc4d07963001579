// Test stand-in for the shut-down and restart commands: appends one line with
// its arguments (after the first, which names the record file) and exits 0.
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::FILE* f = std::fopen(argv[1], "a");
    if (!f) return 1;
    for (int i = 2; i < argc; ++i) std::fprintf(f, i > 2 ? " %s" : "%s", argv[i]);
    std::fputc('\n', f);
    std::fclose(f);
    return 0;
}
