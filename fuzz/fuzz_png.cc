// fuzz_png.cc: the PNG decoder on arbitrary bytes. When the last byte is odd the bytes are not
// a file but the parts of one (header fields, palette, transparency, filtered rows), which the
// harness wraps in a well-formed PNG with a correct zlib stream, so the mutations reach the
// row filters and the sample conversions instead of dying at the checksums.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "png/png_codec.h"

namespace {

constexpr uint64_t k_max_fuzz_pixels = uint64_t(1) << 22;

uint32_t read_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A header declaring more pixels than the fuzzer can afford to decode many times a second.
bool declares_large_image(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 12 <= size; ++i)
        if (std::memcmp(data + i, "IHDR", 4) == 0 &&
            uint64_t(read_be32(data + i + 4)) * read_be32(data + i + 8) > k_max_fuzz_pixels)
            return true;
    return false;
}

void put_be32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(uint8_t(x >> s));
}

void put_chunk(std::vector<uint8_t>& png, const char* type, const uint8_t* body, size_t len) {
    put_be32(png, uint32_t(len));
    size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), body, body + len);
    put_be32(png, uint32_t(crc32(0, png.data() + at, uInt(len + 4))));
}

// Layout of the parts: width, height, bit depth, colour type, flags, palette size, then the
// palette (3 bytes an entry), the transparency chunk (its length first) and the row data.
std::vector<uint8_t> build_png(const uint8_t* p, size_t n) {
    std::vector<uint8_t> png;
    if (n < 6)
        return png;
    static constexpr uint8_t depths[] = {1, 2, 4, 8, 16, 3};
    static constexpr uint8_t types[] = {0, 2, 3, 4, 6, 1};
    const uint32_t w = 1 + p[0] % 64, h = 1 + p[1] % 64;
    const uint8_t depth = depths[p[2] % 6], type = types[p[3] % 6], flags = p[4];
    size_t plte = size_t(p[5]) * 3;
    size_t at = 6;
    static constexpr uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.assign(sig, sig + 8);
    uint8_t ihdr[13];
    uint8_t* q = ihdr;
    for (uint32_t x : {w, h})
        for (int s = 24; s >= 0; s -= 8)
            *q++ = uint8_t(x >> s);
    ihdr[8] = depth;
    ihdr[9] = type;
    ihdr[10] = 0;
    ihdr[11] = 0;
    ihdr[12] = flags & 0x80 ? 1 : 0; // interlaced: the rows are then the seven passes' rows
    put_chunk(png, "IHDR", ihdr, 13);
    if (plte > 0 && plte <= n - at) {
        put_chunk(png, "PLTE", p + at, plte);
        at += plte;
    }
    if (flags & 1 && at < n) {
        size_t want = p[at++];
        size_t trns = std::min<size_t>(want, n - at);
        put_chunk(png, "tRNS", p + at, trns);
        at += trns;
    }
    uLongf z_len = compressBound(uLong(n - at));
    std::vector<uint8_t> z(z_len);
    if (compress2(z.data(), &z_len, p + at, uLong(n - at), flags & 2 ? 9 : 1) != Z_OK)
        return {};
    // Split across several IDAT chunks when asked, as some writers do.
    size_t part = flags & 4 ? 1 + z_len / 3 : z_len;
    for (size_t off = 0; off < z_len; off += part)
        put_chunk(png, "IDAT", z.data() + off, std::min<size_t>(part, z_len - off));
    put_chunk(png, "IEND", nullptr, 0);
    return png;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20))
        return 0;
    std::vector<uint8_t> built;
    if (data[size - 1] & 1) {
        built = build_png(data, size - 1);
        if (built.empty())
            return 0;
        data = built.data();
        size = built.size();
    } else if (declares_large_image(data, size)) {
        return 0;
    }
    int w = -1, h = -1;
    const char* msg = nullptr;
    uint8_t* px = ko_png_decode_mem(data, size, &w, &h, &msg);
    if (px) {
        if (w < 1 || h < 1 || uint64_t(w) * uint64_t(h) > (uint64_t(1) << 30))
            __builtin_trap();
        // Reading every byte lets the sanitizer check the whole block.
        unsigned sum = 0;
        for (size_t i = 0; i < size_t(w) * size_t(h) * 4; ++i)
            sum += px[i];
        volatile unsigned sink = sum;
        (void)sink;
        std::free(px);
    } else if (!msg || std::strncmp(msg, "png: ", 5) != 0) {
        __builtin_trap();
    }
    return 0;
}
