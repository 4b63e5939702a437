// fuzz_jpeg.cc: the JPEG decoder on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jpeg/jpeg_codec.h"

namespace {

// Any frame header in the input that declares more pixels than this makes the input too
// costly to decode many times a second (a valid 200-megapixel frame costs 800 MB of output).
constexpr uint64_t k_max_fuzz_pixels = uint64_t(1) << 22;

bool declares_large_frame(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 9 <= size; ++i) {
        if (data[i] != 0xFF || (data[i + 1] & ~2) != 0xC0)
            continue;
        uint64_t h = (uint64_t(data[i + 5]) << 8) | data[i + 6];
        uint64_t w = (uint64_t(data[i + 7]) << 8) | data[i + 8];
        if (w * h > k_max_fuzz_pixels)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20) || declares_large_frame(data, size))
        return 0;
    int w = -1, h = -1;
    const char* msg = nullptr;
    uint8_t* px = ko_jpeg_decode_impl(data, size, &w, &h, &msg);
    if (!msg)
        __builtin_trap();
    if (px) {
        if (msg[0] != '\0' || w < 1 || h < 1 || w > 65535 || h > 65535)
            __builtin_trap();
        // Every pixel is opaque; touching them all lets the sanitizer check the whole block.
        for (size_t i = 3; i < size_t(w) * size_t(h) * 4; i += 4)
            if (px[i] != 255)
                __builtin_trap();
        std::free(px);
    } else if (std::strncmp(msg, "jpeg: ", 6) != 0 || w != 0 || h != 0) {
        __builtin_trap();
    }
    return 0;
}
