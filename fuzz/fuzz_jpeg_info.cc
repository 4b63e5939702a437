// fuzz_jpeg_info.cc: the JPEG header probe and the Adobe segment test on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "jpeg/jpeg_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    int w = -1, h = -1, n = -1;
    if (ko_jpeg_info_mem(data, size, &w, &h, &n)) {
        if (w < 1 || w > 65535 || h < 1 || h > 65535 || n < 1 || n > 4)
            __builtin_trap();
    } else if (w != -1 || h != -1 || n != -1) {
        __builtin_trap(); // a failed probe stores nothing
    }
    (void)ko_jpeg_has_adobe(data, size);
    return 0;
}
