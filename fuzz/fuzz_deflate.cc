// fuzz_deflate.cc: the deflater on arbitrary bytes: the same stream with fresh and with reused
// work memory, and one that zlib and both inflaters take back to the input. The exact bytes
// are pinned by the recorded digests in tests/test_flate.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "flate/flate.h"
#include "inflate/inflate.h"

namespace {

bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18))
        return 0;
    // Repeat the input when the last byte asks for it, to reach the block boundary at 64 KiB
    // and matches against older data.
    std::vector<uint8_t> in(data, data + size);
    if (size > 1 && (data[size - 1] & 0xC0) == 0xC0) {
        const size_t copies = 1 + (data[size - 1] & 0x3F);
        for (size_t k = 0; k < copies && in.size() < (1u << 18); k++)
            in.insert(in.end(), data, data + size);
    }

    uint8_t* z = nullptr;
    size_t z_len = 0;
    if (ko_deflate(in.data(), in.size(), &z, &z_len) != 0)
        __builtin_trap();
    // Work memory that earlier inputs left behind gives the same stream.
    static DeflateWork* work = ko_deflate_work_new();
    uint8_t* r = nullptr;
    size_t r_len = 0;
    if (!work || ko_deflate_with(work, in.data(), in.size(), &r, &r_len) != 0)
        __builtin_trap();
    const bool same = z_len == r_len && same_bytes(z, r, z_len);
    std::free(r);
    if (!same)
        __builtin_trap();

    std::vector<uint8_t> back(in.size() + 1);
    uLongf back_len = uLongf(back.size());
    if (uncompress(back.data(), &back_len, z, uLong(z_len)) != Z_OK || back_len != in.size() ||
        !same_bytes(back.data(), in.data(), in.size()))
        __builtin_trap();
    if (ko_inflate(z + 2, z_len - 2, back.data(), in.size()) != long(in.size()) ||
        !same_bytes(back.data(), in.data(), in.size()))
        __builtin_trap();
    size_t out_len = 0;
    if (inflate_decompress(z, z_len, back.data(), in.size(), &out_len) != 0 ||
        out_len != in.size() || !same_bytes(back.data(), in.data(), in.size()))
        __builtin_trap();
    std::free(z);
    return 0;
}
