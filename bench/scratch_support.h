// Pieces shared by the benchmarks that work on files: sizes from the
// environment and a scratch folder of their own.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// A number from the environment, or fallback when the variable is unset.
inline long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// A new folder named after prefix in KVE_BENCH_DIR (else the temporary
// folder); the process ends when it cannot be made.
inline std::string make_scratch(const char* prefix) {
    const char* base = std::getenv("KVE_BENCH_DIR");
    std::string tmpl = (base && *base ? std::string(base) : std::filesystem::temp_directory_path().string()) + "/" +
                       prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

}  // namespace bench
