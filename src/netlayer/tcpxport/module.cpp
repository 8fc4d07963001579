// The module's set-up routines, its version and its string table.
#include <cstring>

#include "tcpxport.h"

namespace {

constexpr char kVersion[] = "1.0.0";

}  // namespace

extern "C" {

// Entry 258: the generation of the layer this module serves.
const char* kve_string_table(unsigned id) { return id == ZKN_MODULE_VERSION_STRING ? "3.0" : nullptr; }

int _dllInitTransport(const char*) { return 0; }

int _dllDeInitTransport(void) { return 0; }

// Operation 2: the version, a zero-ended text in the caller's buffer.
int _dllzkncall(int op, int, int, void* out, int* outlen, const char*) {
    if (op != 2 || !out || !outlen || *outlen < int(sizeof kVersion)) return -1;
    memcpy(out, kVersion, sizeof kVersion);
    *outlen = sizeof kVersion;
    return 0;
}

}  // extern "C"
