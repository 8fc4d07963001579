// A message catalogue file of any content: its header, set table and message
// records with big-endian fields, read lazily or all at open.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "agent/base/msgcat.h"
#include "platform/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto native = plat::native_path("C:\\fuzz.cat");
    if (!native) return 0;
    if (FILE* f = std::fopen(native->c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    for (int flags : {0, MSGCAT_LOAD_ALL}) {
        msgcat_handle h = msgcat_open("C:\\fuzz.cat", flags);
        for (int set : {1, 2, 3, 4, 6, 255})
            for (int msg : {0, 1, 2, 768, 925, 0x7fffffff}) (void)msgcat_get(h, set, msg, "");
        if (size >= 8) (void)msgcat_get(h, data[size - 1], int(data[size - 2]) << 8 | data[size - 3], "");
        msgcat_close(h);
    }
    return 0;
}
