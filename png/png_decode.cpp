// png_decode.cpp: PNG files (every colour type and depth, plain or interlaced) to 8-bit RGBA.
#include "png/png_codec.h"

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

struct FileCloser {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};

constexpr uint8_t k_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint64_t k_max_pixels = uint64_t(1) << 30;
// One deflate bit can stand for at most 129 output bytes (a 258-byte match coded in one
// literal/length bit and one distance bit), so no stream inflates more than 1032 times its size.
constexpr uint64_t k_max_inflate_ratio = 1032;

uint32_t read_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t read_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

bool is_type(const uint8_t* p, const char* name) { return std::memcmp(p, name, 4) == 0; }

// What the chunk walk finds. PLTE and tRNS point into the file bytes, which outlive the decode.
struct PngInfo {
    bool has_ihdr = false;
    uint32_t width = 0;
    uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int interlace = 0;
    const uint8_t* palette = nullptr;
    size_t palette_len = 0;
    bool has_palette = false;
    const uint8_t* trns = nullptr;
    size_t trns_len = 0;
    uint64_t idat_total = 0;
    size_t idat_chunks = 0;
    const uint8_t* first_idat = nullptr;
};

// Walks the chunks from the end of the signature. CRCs are not checked: a wrong one does
// not make the pixels unusable. Returns null or the failure message.
const char* walk_chunks(const uint8_t* data, size_t len, PngInfo& info) {
    size_t off = 8;
    while (len - off >= 8) {
        const uint64_t chunk_len = read_be32(data + off);
        const uint8_t* type = data + off + 4;
        if (chunk_len + 12 > len - off)
            return "png: truncated chunk";
        const uint8_t* body = data + off + 8;
        if (is_type(type, "IHDR")) {
            if (chunk_len != 13)
                return "png: bad IHDR length";
            const int32_t w = int32_t(read_be32(body));
            const int32_t h = int32_t(read_be32(body + 4));
            if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > k_max_pixels)
                return "png: image too large";
            info.has_ihdr = true;
            info.width = uint32_t(w);
            info.height = uint32_t(h);
            info.bit_depth = body[8];
            info.color_type = body[9];
            info.interlace = body[12];
        } else if (is_type(type, "PLTE")) {
            if (chunk_len > 768 || chunk_len % 3 != 0)
                return "png: bad PLTE";
            info.palette = body;
            info.palette_len = chunk_len;
            info.has_palette = true;
        } else if (is_type(type, "tRNS")) {
            info.trns = body;
            info.trns_len = chunk_len;
        } else if (is_type(type, "IDAT")) {
            if (info.idat_chunks == 0)
                info.first_idat = body;
            info.idat_chunks++;
            info.idat_total += chunk_len;
        } else if (is_type(type, "IEND")) {
            break;
        }
        off += size_t(chunk_len) + 12;
    }
    return nullptr;
}

// Gathers the image data of every IDAT chunk in file order; the walk has already checked that
// each chunk lies within the file and that the walk reaches the same chunks again.
void gather_idat(const uint8_t* data, size_t len, uint8_t* dst) {
    size_t off = 8;
    while (len - off >= 8) {
        const size_t chunk_len = read_be32(data + off);
        const uint8_t* type = data + off + 4;
        if (is_type(type, "IDAT")) {
            std::memcpy(dst, data + off + 8, chunk_len);
            dst += chunk_len;
        } else if (is_type(type, "IEND")) {
            break;
        }
        off += chunk_len + 12;
    }
}

const char* check_header(const PngInfo& info) {
    if (!info.has_ihdr || info.idat_chunks == 0)
        return "png: missing IHDR or IDAT";
    if (info.interlace != 0 && info.interlace != 1)
        return "png: unknown interlace method";
    const int ct = info.color_type;
    if (ct != 0 && ct != 2 && ct != 3 && ct != 4 && ct != 6)
        return "png: unsupported color type";
    if (ct == 3 && !info.has_palette)
        return "png: palette PNG without PLTE";
    const int depth = info.bit_depth;
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16)
        return "png: unsupported bit depth";
    // Below 8 bits only gray and palette samples exist; colour and alpha types need 8 or 16.
    if (depth < 8 && ct != 0 && ct != 3)
        return "png: unsupported bit depth";
    if (ct == 3 && depth == 16)
        return "png: 16-bit palette not supported";
    return nullptr;
}

int channels_of(int color_type) {
    switch (color_type) {
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 1;
    }
}

// Running Adler-32 of the inflated image data.
struct Adler32 {
    uint32_t a = 1;
    uint32_t b = 0;

    void update(const uint8_t* p, size_t n) {
        // 5552 bytes is the longest run after which b cannot exceed 2^32 before the reduction.
        constexpr size_t k_run = 5552;
        while (n > 0) {
            size_t run = n < k_run ? n : k_run;
            n -= run;
            uint32_t sa = a;
            uint32_t sb = b;
            while (run >= 8) {
                sa += p[0];
                sb += sa;
                sa += p[1];
                sb += sa;
                sa += p[2];
                sb += sa;
                sa += p[3];
                sb += sa;
                sa += p[4];
                sb += sa;
                sa += p[5];
                sb += sa;
                sa += p[6];
                sb += sa;
                sa += p[7];
                sb += sa;
                p += 8;
                run -= 8;
            }
            while (run > 0) {
                sa += *p++;
                sb += sa;
                run--;
            }
            a = sa % 65521;
            b = sb % 65521;
        }
    }

    uint32_t value() const { return (b << 16) | a; }
};

inline uint8_t paeth(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc)
        return uint8_t(a);
    return uint8_t(pb <= pc ? b : c);
}

// Reverses one row's filter: dst = src + prediction, where the left neighbours come from dst
// and the row above is prev. dst may be src itself or lie below it: every byte is read before
// the byte at its place is written. Unknown filter types copy the row as is.
template <int Dist>
void unfilter_row_dist(uint8_t* dst, const uint8_t* src, const uint8_t* prev, size_t n, int type) {
    const size_t head = n < size_t(Dist) ? n : size_t(Dist);
    switch (type) {
    case 1:
        for (size_t i = 0; i < head; i++)
            dst[i] = src[i];
        for (size_t i = Dist; i < n; i++)
            dst[i] = uint8_t(src[i] + dst[i - Dist]);
        return;
    case 2:
        for (size_t i = 0; i < n; i++)
            dst[i] = uint8_t(src[i] + prev[i]);
        return;
    case 3:
        for (size_t i = 0; i < head; i++)
            dst[i] = uint8_t(src[i] + (prev[i] >> 1));
        for (size_t i = Dist; i < n; i++)
            dst[i] = uint8_t(src[i] + ((dst[i - Dist] + prev[i]) >> 1));
        return;
    case 4:
        // With a and c zero the predictor is the byte above.
        for (size_t i = 0; i < head; i++)
            dst[i] = uint8_t(src[i] + prev[i]);
        for (size_t i = Dist; i < n; i++)
            dst[i] = uint8_t(src[i] + paeth(dst[i - Dist], prev[i], prev[i - Dist]));
        return;
    default:
        if (dst != src)
            std::memmove(dst, src, n); // dst may lie a little below src, overlapping it
        return;
    }
}

void unfilter_row(uint8_t* dst, const uint8_t* src, const uint8_t* prev, size_t n, int type,
                  int dist) {
    switch (dist) {
    case 1:
        return unfilter_row_dist<1>(dst, src, prev, n, type);
    case 2:
        return unfilter_row_dist<2>(dst, src, prev, n, type);
    case 3:
        return unfilter_row_dist<3>(dst, src, prev, n, type);
    case 4:
        return unfilter_row_dist<4>(dst, src, prev, n, type);
    case 6:
        return unfilter_row_dist<6>(dst, src, prev, n, type);
    default:
        return unfilter_row_dist<8>(dst, src, prev, n, type);
    }
}

inline void put_rgba(uint8_t* d, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    d[0] = r;
    d[1] = g;
    d[2] = b;
    d[3] = a;
}

// Every gray image of at most 8 bits and every palette image maps each sample value to one
// RGBA pixel; the 256-entry table holds those pixels in memory order.
struct SampleTable {
    uint8_t rgba[256][4];
};

void build_sample_table(const PngInfo& info, SampleTable& t) {
    const int depth = info.bit_depth;
    const int count = 1 << depth;
    if (info.color_type == 3) {
        const size_t entries = info.palette_len / 3;
        // Indices past the palette are opaque black; tRNS entries past the palette are unused.
        for (int i = 0; i < 256; i++)
            put_rgba(t.rgba[i], 0, 0, 0, 255);
        for (size_t i = 0; i < entries && i < size_t(count); i++) {
            const uint8_t* p = info.palette + 3 * i;
            const uint8_t alpha = i < info.trns_len ? info.trns[i] : 255;
            put_rgba(t.rgba[i], p[0], p[1], p[2], alpha);
        }
        return;
    }
    const int max = count - 1;
    // Keys out of the depth's range occur in real files; readers match them by their low bits.
    const int key = info.trns_len >= 2 ? read_be16(info.trns) & max : -1;
    for (int s = 0; s < 256; s++) {
        const uint8_t g = uint8_t(s <= max ? s * 255 / max : 0);
        put_rgba(t.rgba[s], g, g, g, s == key ? 0 : 255);
    }
}

void convert_indexed(const uint8_t* row, uint8_t* out, uint32_t width, int depth,
                     const SampleTable& t) {
    if (depth == 8) {
        for (uint32_t x = 0; x < width; x++)
            std::memcpy(out + 4 * size_t(x), t.rgba[row[x]], 4);
        return;
    }
    const int per_byte = 8 / depth;
    const unsigned mask = (1u << depth) - 1;
    uint32_t x = 0;
    uint8_t* d = out;
    // Whole bytes first, then the few pixels of the last, partly used byte.
    const uint32_t whole = width / uint32_t(per_byte);
    for (uint32_t i = 0; i < whole; i++) {
        const unsigned byte = row[i];
        for (int k = per_byte - 1; k >= 0; k--) {
            std::memcpy(d, t.rgba[(byte >> (k * depth)) & mask], 4);
            d += 4;
        }
    }
    x = whole * uint32_t(per_byte);
    if (x < width) {
        const unsigned byte = row[whole];
        for (int k = per_byte - 1; x < width; k--, x++) {
            std::memcpy(d, t.rgba[(byte >> (k * depth)) & mask], 4);
            d += 4;
        }
    }
}

// Converts one unfiltered row of w pixels (the image's width, or a narrower interlace pass).
void convert_row(const PngInfo& info, const uint8_t* row, uint32_t w, uint8_t* out,
                 const SampleTable& t) {
    const bool deep = info.bit_depth == 16;
    switch (info.color_type) {
    case 0:
        if (!deep) {
            convert_indexed(row, out, w, info.bit_depth, t);
        } else if (info.trns_len >= 2) {
            for (uint32_t x = 0; x < w; x++, row += 2, out += 4)
                put_rgba(out, row[0], row[0], row[0],
                         row[0] == info.trns[0] && row[1] == info.trns[1] ? 0 : 255);
        } else {
            for (uint32_t x = 0; x < w; x++, row += 2, out += 4)
                put_rgba(out, row[0], row[0], row[0], 255);
        }
        return;
    case 3:
        convert_indexed(row, out, w, info.bit_depth, t);
        return;
    case 2:
        if (info.trns_len >= 6) {
            const uint8_t* k = info.trns;
            if (deep) {
                for (uint32_t x = 0; x < w; x++, row += 6, out += 4)
                    put_rgba(out, row[0], row[2], row[4], std::memcmp(row, k, 6) == 0 ? 0 : 255);
            } else {
                // An 8-bit key is its two-byte field's low byte: the only part a sample can equal.
                for (uint32_t x = 0; x < w; x++, row += 3, out += 4)
                    put_rgba(out, row[0], row[1], row[2],
                             row[0] == k[1] && row[1] == k[3] && row[2] == k[5] ? 0 : 255);
            }
        } else if (deep) {
            for (uint32_t x = 0; x < w; x++, row += 6, out += 4)
                put_rgba(out, row[0], row[2], row[4], 255);
        } else {
            for (uint32_t x = 0; x < w; x++, row += 3, out += 4)
                put_rgba(out, row[0], row[1], row[2], 255);
        }
        return;
    case 4:
        if (deep) {
            for (uint32_t x = 0; x < w; x++, row += 4, out += 4)
                put_rgba(out, row[0], row[0], row[0], row[2]);
        } else {
            for (uint32_t x = 0; x < w; x++, row += 2, out += 4)
                put_rgba(out, row[0], row[0], row[0], row[1]);
        }
        return;
    default:
        if (deep) {
            for (uint32_t x = 0; x < w; x++, row += 8, out += 4)
                put_rgba(out, row[0], row[2], row[4], row[6]);
        } else {
            std::memcpy(out, row, size_t(w) * 4);
        }
        return;
    }
}

uint64_t row_bytes_of(uint32_t width, uint64_t bits_per_pixel) {
    return (uint64_t(width) * bits_per_pixel + 7) / 8;
}

// The pixels at (x0 + i * dx, y0 + j * dy) for i < width and j < height. A plain image is one
// pass over every pixel. An interlaced one has seven, each filtered as an image of its own; a
// pass without pixels, as small images have, holds no rows at all, not even filter bytes.
struct Pass {
    uint32_t x0, y0, dx, dy;
    uint32_t width, height;
};

// Origin and step of the seven interlace passes, in their order in the image data.
constexpr uint8_t k_adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

int plan_passes(const PngInfo& info, Pass (&passes)[7]) {
    if (info.interlace == 0) {
        passes[0] = {0, 0, 1, 1, info.width, info.height};
        return 1;
    }
    // Width and height are below 2^31, so the rounding up cannot wrap.
    for (int i = 0; i < 7; i++) {
        Pass& p = passes[i];
        p.x0 = k_adam7[i][0];
        p.y0 = k_adam7[i][1];
        p.dx = k_adam7[i][2];
        p.dy = k_adam7[i][3];
        p.width = info.width > p.x0 ? (info.width - p.x0 + p.dx - 1) / p.dx : 0;
        p.height = info.height > p.y0 ? (info.height - p.y0 + p.dy - 1) / p.dy : 0;
    }
    return 7;
}

uint8_t* decode(const uint8_t* data, size_t len, int* width, int* height, const char** error) {
    if (len < 8 || std::memcmp(data, k_signature, 8) != 0) {
        *error = "png: not a PNG file (bad signature)";
        return nullptr;
    }
    if (len < 16) {
        *error = "png: missing IHDR or IDAT";
        return nullptr;
    }
    PngInfo info;
    if (const char* msg = walk_chunks(data, len, info)) {
        *error = msg;
        return nullptr;
    }
    if (const char* msg = check_header(info)) {
        *error = msg;
        return nullptr;
    }

    const uint64_t bits_per_pixel = uint64_t(info.bit_depth) * channels_of(info.color_type);
    const int dist = int(bits_per_pixel < 8 ? 1 : bits_per_pixel / 8);
    Pass passes[7];
    const int pass_count = plan_passes(info, passes);
    // At most 2^30 pixels of 64 bits each plus one filter byte per row of each pass: below 2^35.
    uint64_t raw_size = 0;
    for (int i = 0; i < pass_count; i++)
        if (passes[i].width > 0)
            raw_size +=
                uint64_t(passes[i].height) * (row_bytes_of(passes[i].width, bits_per_pixel) + 1);

    // The image data: the file's bytes when it is one chunk, else the chunks gathered.
    HeapBytes gathered;
    const uint8_t* z = info.first_idat;
    const uint64_t z_len = info.idat_total;
    if (info.idat_chunks > 1) {
        gathered.reset(static_cast<uint8_t*>(std::malloc(z_len ? size_t(z_len) : 1)));
        if (!gathered) {
            *error = "png: out of memory";
            return nullptr;
        }
        gather_idat(data, len, gathered.get());
        z = gathered.get();
    }
    // A zlib header: deflate (method 8) with a window of at most 32 KiB. The check bits of the
    // second byte are left to the stream itself.
    if (z_len < 6 || (z[0] & 0x0F) != 8 || (z[0] >> 4) > 7) {
        *error = "png: bad zlib header in IDAT";
        return nullptr;
    }
    const uint64_t deflate_len = z_len - 6;
    // A header that declares far more pixels than the data could hold fails before the
    // raw image is allocated.
    if (raw_size / k_max_inflate_ratio > deflate_len + 1) {
        *error = "png: inflate failed (corrupt or truncated stream)";
        return nullptr;
    }
    HeapBytes raw(static_cast<uint8_t*>(std::malloc(size_t(raw_size))));
    if (!raw) {
        *error = "png: out of memory";
        return nullptr;
    }
    // The checksum follows the final deflate block; some writers pad the chunk data after it,
    // and those bytes are ignored.
    size_t used = 0;
    const long got =
        ko_inflate_until_end(z + 2, size_t(z_len - 2), raw.get(), size_t(raw_size), &used);
    if (got < 0 || uint64_t(got) != raw_size || z_len - 2 - used < 4) {
        *error = "png: inflate failed (corrupt or truncated stream)";
        return nullptr;
    }
    const uint32_t expected_adler = read_be32(z + 2 + used);
    gathered.reset();

    // 8-bit RGBA rows of a plain image are unfiltered into the result, every other kind in place
    // and then converted. The result of plain 8-bit RGBA is the inflated rows' own buffer: each
    // row moves down over its filter bytes and those of the rows above it.
    const bool direct = info.interlace == 0 && info.color_type == 6 && info.bit_depth == 8;
    const uint64_t full_row_bytes = row_bytes_of(info.width, bits_per_pixel);
    HeapBytes zero_row(static_cast<uint8_t*>(std::calloc(size_t(full_row_bytes), 1)));
    const uint64_t out_size = uint64_t(info.width) * info.height * 4;
    const size_t out_stride = size_t(info.width) * 4;
    HeapBytes out(direct ? nullptr : static_cast<uint8_t*>(std::malloc(size_t(out_size))));
    // A pass of an interlaced image is converted into one row, then spread over the picture.
    HeapBytes line(info.interlace ? static_cast<uint8_t*>(std::malloc(out_stride)) : nullptr);
    if (!zero_row || (!direct && !out) || (info.interlace && !line)) {
        *error = "png: out of memory";
        return nullptr;
    }

    SampleTable table;
    if (info.bit_depth <= 8 && (info.color_type == 0 || info.color_type == 3))
        build_sample_table(info, table);

    // One go over the inflated bytes, row by row: checksum the filtered row, unfilter it against
    // the row above in the same pass, convert it.
    Adler32 adler;
    size_t off = 0;
    for (int i = 0; i < pass_count; i++) {
        const Pass& p = passes[i];
        if (p.width == 0)
            continue;
        const size_t n = size_t(row_bytes_of(p.width, bits_per_pixel));
        const uint8_t* prev = zero_row.get();
        for (uint32_t j = 0; j < p.height; j++) {
            uint8_t* filtered = raw.get() + off;
            off += n + 1;
            adler.update(filtered, n + 1);
            const size_t y = p.y0 + size_t(j) * p.dy;
            if (direct) {
                // The row lands y + 1 bytes below its filtered bytes: each byte is written after
                // the byte it replaces has been read, and the row above stays untouched.
                uint8_t* out_row = raw.get() + y * out_stride;
                unfilter_row(out_row, filtered + 1, prev, n, filtered[0], dist);
                prev = out_row;
                continue;
            }
            unfilter_row(filtered + 1, filtered + 1, prev, n, filtered[0], dist);
            prev = filtered + 1;
            uint8_t* out_row = out.get() + y * out_stride;
            if (p.dx == 1) {
                convert_row(info, filtered + 1, p.width, out_row, table);
                continue;
            }
            convert_row(info, filtered + 1, p.width, line.get(), table);
            uint8_t* dst = out_row + size_t(p.x0) * 4;
            const size_t step = size_t(p.dx) * 4;
            for (uint32_t x = 0; x < p.width; x++, dst += step)
                std::memcpy(dst, line.get() + size_t(x) * 4, 4);
        }
    }
    if (adler.value() != expected_adler) {
        *error = "png: adler-32 checksum mismatch";
        return nullptr;
    }
    *width = int(info.width);
    *height = int(info.height);
    *error = "";
    if (!direct)
        return out.release();
    // The filter bytes at the end are no longer needed; a failed shrink keeps the block.
    if (void* fit = std::realloc(raw.get(), size_t(out_size) ? size_t(out_size) : 1)) {
        raw.release();
        return static_cast<uint8_t*>(fit);
    }
    return raw.release();
}

} // namespace

uint8_t* ko_png_decode_mem(const uint8_t* data, size_t len, int* width, int* height,
                           const char** error) {
    int w_unused = 0;
    int h_unused = 0;
    const char* msg_unused = nullptr;
    int* w = width ? width : &w_unused;
    int* h = height ? height : &h_unused;
    const char** msg = error ? error : &msg_unused;
    *w = 0;
    *h = 0;
    if (!data && len > 0) {
        *msg = "png: not a PNG file (bad signature)";
        return nullptr;
    }
    return decode(data, len, w, h, msg);
}

uint8_t* ko_png_decode(const char* path, int* width, int* height, const char** error) {
    if (width)
        *width = 0;
    if (height)
        *height = 0;
    const char* read_fail = "png: cannot read file";
    std::unique_ptr<FILE, FileCloser> f(path ? std::fopen(path, "rb") : nullptr);
    if (!f || std::fseek(f.get(), 0, SEEK_END) != 0) {
        if (error)
            *error = read_fail;
        return nullptr;
    }
    const long size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) {
        if (error)
            *error = read_fail;
        return nullptr;
    }
    HeapBytes bytes(static_cast<uint8_t*>(std::malloc(size > 0 ? size_t(size) : 1)));
    if (!bytes || std::fread(bytes.get(), 1, size_t(size), f.get()) != size_t(size)) {
        if (error)
            *error = read_fail;
        return nullptr;
    }
    f.reset();
    return ko_png_decode_mem(bytes.get(), size_t(size), width, height, error);
}
