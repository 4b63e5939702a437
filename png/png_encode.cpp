// png_encode.cpp: 8-bit RGBA pixels to a PNG file image (no filtering, zlib-compressed IDAT).
#include "png/png_codec.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "flate/flate.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

constexpr uint8_t k_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// A chunk's length field is limited to 2^31 - 1; larger image data spans several IDATs.
constexpr size_t k_max_chunk = 0x7FFFFFFF;

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> s_crc_table = make_crc_table();

uint32_t crc_update(uint32_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        crc = s_crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint8_t* put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
    return p + 4;
}

// Writes one chunk (length, type, data, CRC-32 of type and data) at p; returns its end.
uint8_t* png_chunk(uint8_t* p, const char* type, const uint8_t* data, size_t len) {
    p = put_be32(p, uint32_t(len));
    std::memcpy(p, type, 4);
    uint32_t crc = crc_update(0xFFFFFFFFu, p, 4);
    p += 4;
    if (len > 0) {
        std::memcpy(p, data, len);
        crc = crc_update(crc, data, len);
        p += len;
    }
    return put_be32(p, crc ^ 0xFFFFFFFFu);
}

} // namespace

uint8_t* ko_png_encode(int width, int height, const uint8_t* rgba, size_t* out_len) {
    if (width <= 0 || height <= 0 || !rgba || !out_len)
        return nullptr;
    size_t stride = 0;
    size_t row = 0;
    size_t raw_size = 0;
    if (__builtin_mul_overflow(size_t(width), size_t(4), &stride) ||
        __builtin_add_overflow(stride, size_t(1), &row) ||
        __builtin_mul_overflow(row, size_t(height), &raw_size))
        return nullptr;

    HeapBytes raw(static_cast<uint8_t*>(std::malloc(raw_size)));
    if (!raw)
        return nullptr;
    for (size_t y = 0; y < size_t(height); y++) {
        uint8_t* r = raw.get() + y * row;
        r[0] = 0;
        std::memcpy(r + 1, rgba + y * stride, stride);
    }
    uint8_t* z_ptr = nullptr;
    size_t z_len = 0;
    if (ko_deflate(raw.get(), raw_size, &z_ptr, &z_len) != 0)
        return nullptr;
    HeapBytes z(z_ptr);
    raw.reset();

    // Signature, IHDR (25 bytes), IDAT chunks (12 bytes of framing each), IEND (12 bytes).
    const size_t idat_count = z_len == 0 ? 1 : (z_len - 1) / k_max_chunk + 1;
    size_t total = 0;
    if (__builtin_mul_overflow(idat_count, size_t(12), &total) ||
        __builtin_add_overflow(total, z_len, &total) ||
        __builtin_add_overflow(total, size_t(8 + 25 + 12), &total))
        return nullptr;
    HeapBytes png(static_cast<uint8_t*>(std::malloc(total)));
    if (!png)
        return nullptr;

    uint8_t ihdr[13];
    put_be32(ihdr, uint32_t(width));
    put_be32(ihdr + 4, uint32_t(height));
    ihdr[8] = 8;  // bit depth
    ihdr[9] = 6;  // colour type RGBA
    ihdr[10] = 0; // compression: deflate
    ihdr[11] = 0; // filter method
    ihdr[12] = 0; // no interlace

    uint8_t* p = png.get();
    std::memcpy(p, k_signature, 8);
    p = png_chunk(p + 8, "IHDR", ihdr, sizeof ihdr);
    size_t done = 0;
    do {
        const size_t part = z_len - done < k_max_chunk ? z_len - done : k_max_chunk;
        p = png_chunk(p, "IDAT", z.get() + done, part);
        done += part;
    } while (done < z_len);
    p = png_chunk(p, "IEND", nullptr, 0);
    *out_len = size_t(p - png.get());
    return png.release();
}

int ko_png_write(const char* path, int width, int height, const uint8_t* rgba) {
    if (!path || width <= 0 || height <= 0 || !rgba)
        return 0;
    size_t len = 0;
    HeapBytes png(ko_png_encode(width, height, rgba, &len));
    if (!png)
        return 0;

    // The picture goes to a new file beside the target, which takes the target's name only
    // once every byte is on disk: a failed write leaves no half-written file and keeps any
    // file already there.
    const size_t path_len = std::strlen(path);
    const size_t tmp_cap = path_len + 16;
    HeapBytes tmp_path(static_cast<uint8_t*>(std::malloc(tmp_cap)));
    if (!tmp_path)
        return 0;
    char* tmp = reinterpret_cast<char*>(tmp_path.get());
    FILE* f = nullptr;
    for (int attempt = 0; attempt < 100 && !f; attempt++) {
        std::snprintf(tmp, tmp_cap, "%s.tmp%d", path, attempt);
        f = std::fopen(tmp, "wbx"); // x: never reuse a file that is already there
        if (!f && errno != EEXIST)
            return 0;
    }
    if (!f)
        return 0;
    const bool written = std::fwrite(png.get(), 1, len, f) == len;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(tmp, path) != 0) {
        std::remove(tmp);
        return 0;
    }
    return 1;
}
