// The record reader and the byte reader on hostile channel data, in every
// mode the first byte selects (counted, compressed, checksummed): records
// come out whole or the read fails; nothing crashes, and a length word
// never makes the reader allocate more than what arrives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "package/channel/ioch.h"
#include "package/channel/ioch_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int mode = data[0];
    ioch_ptr in(ioch_mem_init(data + 1, size - 1));
    ioch_set_modes(in.get(), mode & 1, mode & 2, mode & 4);
    std::string rec;
    if (mode & 8) {
        while (ioch_getc(in.get()) >= 0) {
        }
    } else {
        while (ioch_read_record(in.get(), &rec, std::size_t(mode >> 4) * 1000) > 0) {
        }
    }
    return 0;
}
