// jpeg_encode.cpp: baseline JPEG encoding of 8-bit RGBA pixels: JFIF, three components
// without subsampling, the example Huffman tables of the JPEG standard and four fixed
// quantisation levels.
#include "jpeg/jpeg_codec.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jpeg/jpeg_tables.h"

namespace {

// The example tables of the standard, natural order; scaled into the four levels below.
constexpr uint8_t s_luma_base[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                     58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                     22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                     77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                     103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
constexpr uint8_t s_chroma_base[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

constexpr int s_level_scale[4] = {111, 80, 60, 30};

struct QuantLevels {
    int32_t t[4][64];
};

constexpr QuantLevels scale_levels(const uint8_t (&base)[64]) {
    QuantLevels q{};
    for (int i = 0; i < 4; ++i)
        for (int n = 0; n < 64; ++n)
            q.t[i][n] = (base[n] * s_level_scale[i] + 50) / 100;
    return q;
}

constexpr QuantLevels pc_q_luma = scale_levels(s_luma_base);
constexpr QuantLevels pc_q_chroma = scale_levels(s_chroma_base);

constexpr uint8_t s_luma_dc_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t s_luma_dc_syms[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t s_chroma_dc_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t s_chroma_dc_syms[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t s_luma_ac_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t s_luma_ac_syms[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t s_chroma_ac_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t s_chroma_ac_syms[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

struct HuffDef {
    const uint8_t* counts;
    const uint8_t* syms;
    int nsyms;
};

// In the order the tables are written: DC 0, AC 0, DC 1, AC 1.
constexpr HuffDef huffdefs[4] = {{s_luma_dc_counts, s_luma_dc_syms, 12},
                                 {s_luma_ac_counts, s_luma_ac_syms, 162},
                                 {s_chroma_dc_counts, s_chroma_dc_syms, 12},
                                 {s_chroma_ac_counts, s_chroma_ac_syms, 162}};

// The code and its length for every symbol of one table (length 0: no code).
struct HuffCodes {
    uint16_t code[256];
    uint8_t len[256];
};

// Canonical codes: the first code of the shortest length is 0, each following code of the
// same length one more, and the running code doubles on passing to the next length.
constexpr HuffCodes build_codes(const HuffDef& d) {
    HuffCodes c{};
    int code = 0, k = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int i = 0; i < d.counts[l - 1]; ++i, ++k, ++code) {
            c.code[d.syms[k]] = uint16_t(code);
            c.len[d.syms[k]] = uint8_t(l);
        }
        code <<= 1;
    }
    return c;
}

constexpr HuffCodes s_codes[4] = {build_codes(huffdefs[0]), build_codes(huffdefs[1]),
                                  build_codes(huffdefs[2]), build_codes(huffdefs[3])};

// C(u)/2 * cos((2x+1) u pi / 16), C(0) = 1/sqrt(2), indexed [u][x].
struct CosTable {
    double c[8][8];
    double t[8][8]; // the same, transposed: t[x][u]
};

const CosTable& cos_table() {
    static const CosTable table = [] {
        CosTable t{};
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x) {
                double cu = u == 0 ? 0.7071067811865476 : 1.0;
                t.c[u][x] = cu / 2 * std::cos((2 * x + 1) * u * 3.141592653589793 * 0.0625);
                t.t[x][u] = t.c[u][x];
            }
        return t;
    }();
    return table;
}

// The file being written. `failed` is set once growing it fails; nothing is written after.
struct JpegOutBuf {
    uint8_t* data;
    uint64_t len;
    uint64_t cap;
    bool failed;
};

bool out_reserve(JpegOutBuf& o, uint64_t extra) {
    if (o.failed)
        return false;
    if (extra <= o.cap - o.len)
        return true;
    uint64_t cap = o.cap ? o.cap : 65536;
    while (cap - o.len < extra) {
        if (cap > (uint64_t(1) << 62)) {
            o.failed = true;
            return false;
        }
        cap *= 2;
    }
    auto* grown = static_cast<uint8_t*>(std::realloc(o.data, size_t(cap)));
    if (!grown) {
        o.failed = true;
        return false;
    }
    o.data = grown;
    o.cap = cap;
    return true;
}

void out_bytes(JpegOutBuf& o, const uint8_t* p, uint64_t n) {
    if (!out_reserve(o, n))
        return;
    std::memcpy(o.data + o.len, p, size_t(n));
    o.len += n;
}

void out_byte(JpegOutBuf& o, uint8_t b) { out_bytes(o, &b, 1); }

void out_be16(JpegOutBuf& o, unsigned v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    out_bytes(o, b, 2);
}

// Bits go out most significant first; every whole byte 0xFF is followed by a 0x00 so that
// it cannot be taken for a marker.
struct BitWriter {
    JpegOutBuf* out;
    uint64_t acc;
    int nbits;
};

void bw_bits(BitWriter& w, int value, int count) {
    w.acc = (w.acc << count) | (uint64_t(unsigned(value)) & ((uint64_t(1) << count) - 1));
    w.nbits += count;
    while (w.nbits >= 8) {
        w.nbits -= 8;
        uint8_t b = uint8_t(w.acc >> w.nbits);
        // No capacity check here: encode_block and the end of the scan reserve room for
        // their worst case before writing any bits.
        w.out->data[w.out->len++] = b;
        if (b == 0xFF)
            w.out->data[w.out->len++] = 0x00;
    }
    w.acc &= (uint64_t(1) << w.nbits) - 1;
}

// Number of bits of |v|: the smallest s with 2^s > |v|.
int bit_size(int v) {
    unsigned a = unsigned(v < 0 ? -v : v);
    return a ? 32 - __builtin_clz(a) : 0;
}

void emit_value(BitWriter& w, const HuffCodes& t, int sym, int value, int size) {
    bw_bits(w, t.code[sym], t.len[sym]);
    if (size > 0)
        bw_bits(w, value < 0 ? value + (1 << size) - 1 : value, size);
}

// Transforms, quantises and entropy-codes one 8x8 block of samples.
bool encode_block(BitWriter& w, const uint8_t (&samples)[64], const int32_t* quant,
                  const HuffCodes& dc, const HuffCodes& ac, int& pred) {
    // Worst case per block: 64 codes of at most 16 + 11 bits, each byte possibly doubled.
    if (!out_reserve(*w.out, 512))
        return false;
    const CosTable& ct = cos_table();
    double f[8][8];
    for (int r = 0; r < 8; ++r)
        for (int i = 0; i < 8; ++i)
            f[r][i] = double(samples[r * 8 + i]) - 128.0;
    // The sums run over i (then r) in ascending order for every output, as the separable
    // product is defined; the loops are arranged so that the compiler can work on several
    // outputs at once without changing any sum.
    double tmp[8][8]; // tmp[r][u]
    for (int r = 0; r < 8; ++r) {
        for (int u = 0; u < 8; ++u)
            tmp[r][u] = 0.0;
        for (int i = 0; i < 8; ++i)
            for (int u = 0; u < 8; ++u)
                tmp[r][u] += ct.t[i][u] * f[r][i];
    }
    double coef[64]; // coef[v * 8 + u]
    for (int v = 0; v < 8; ++v) {
        double* out = coef + v * 8;
        for (int u = 0; u < 8; ++u)
            out[u] = 0.0;
        for (int r = 0; r < 8; ++r)
            for (int u = 0; u < 8; ++u)
                out[u] += ct.c[v][r] * tmp[r][u];
    }
    // Rounded half away from zero. The quotient has the sign of the coefficient (the
    // divisor is positive), and -0.0 gives 0 whichever half is added; without a branch the
    // loop runs on several coefficients at once.
    int natural[64];
    for (int n = 0; n < 64; ++n) {
        double q = coef[n] / double(quant[n]);
        natural[n] = int(q + std::copysign(0.5, q));
    }
    int z[64];
    for (int k = 0; k < 64; ++k)
        z[k] = natural[ZZ[k]];

    int diff = z[0] - pred;
    pred = z[0];
    int size = bit_size(diff);
    emit_value(w, dc, size, diff, size);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        if (z[k] == 0) {
            ++run;
            continue;
        }
        for (; run > 15; run -= 16)
            bw_bits(w, ac.code[0xF0], ac.len[0xF0]);
        size = bit_size(z[k]);
        emit_value(w, ac, run * 16 + size, z[k], size);
        run = 0;
    }
    if (run > 0)
        bw_bits(w, ac.code[0x00], ac.len[0x00]);
    return true;
}

void write_headers(JpegOutBuf& o, const int32_t* qluma, const int32_t* qchroma, int width,
                   int height) {
    static constexpr uint8_t app0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                       0x00, 0x01, 0x01, 0x01, 0x00, 0x30, 0x00, 0x30, 0x00, 0x00};
    out_bytes(o, app0, sizeof app0);
    const int32_t* tables[2] = {qluma, qchroma};
    for (int id = 0; id < 2; ++id) {
        uint8_t dqt[69] = {0xFF, 0xDB, 0x00, 0x43, uint8_t(id)};
        for (int k = 0; k < 64; ++k)
            dqt[5 + k] = uint8_t(tables[id][ZZ[k]]);
        out_bytes(o, dqt, sizeof dqt);
    }
    const uint8_t sof[] = {0xFF,
                           0xC0,
                           0x00,
                           0x11,
                           0x08,
                           uint8_t(height >> 8),
                           uint8_t(height),
                           uint8_t(width >> 8),
                           uint8_t(width),
                           0x03,
                           0x01,
                           0x11,
                           0x00,
                           0x02,
                           0x11,
                           0x01,
                           0x03,
                           0x11,
                           0x01};
    out_bytes(o, sof, sizeof sof);
    for (int i = 0; i < 4; ++i) {
        const HuffDef& d = huffdefs[i];
        out_byte(o, 0xFF);
        out_byte(o, 0xC4);
        out_be16(o, unsigned(d.nsyms + 19));
        out_byte(o, uint8_t(((i & 1) << 4) | (i >= 2 ? 1 : 0)));
        out_bytes(o, d.counts, 16);
        out_bytes(o, d.syms, uint64_t(d.nsyms));
    }
    static constexpr uint8_t sos[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                      0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    out_bytes(o, sos, sizeof sos);
}

int quality_level(int quality) {
    if (quality <= 57)
        return 0;
    if (quality <= 66)
        return 1;
    if (quality <= 77)
        return 2;
    return 3;
}

uint8_t clamp_byte(double v) {
    int i = int(v); // toward zero
    return uint8_t(i < 0 ? 0 : i > 255 ? 255 : i);
}

// Converts one band of 8 pixel rows to Y, Cb and Cr, each band_w samples wide (a whole number
// of blocks), repeating the last image row and column into the blocks past the image.
void convert_band(const uint8_t* rgba, int width, int height, int y0, int band_w,
                  uint8_t* planes[3]) {
    for (int r = 0; r < 8; ++r) {
        int y = y0 + r < height ? y0 + r : height - 1;
        const uint8_t* px = rgba + (size_t(y) * size_t(width)) * 4;
        uint8_t* yo = planes[0] + size_t(r) * size_t(band_w);
        uint8_t* cbo = planes[1] + size_t(r) * size_t(band_w);
        uint8_t* cro = planes[2] + size_t(r) * size_t(band_w);
        for (int x = 0; x < band_w; ++x) {
            const uint8_t* p = px + size_t(x < width ? x : width - 1) * 4;
            double R = p[0], G = p[1], B = p[2];
            yo[x] = clamp_byte(((0.299 * R + 0.587 * G) + 0.114 * B) + 0.5);
            cbo[x] = clamp_byte(((-0.168736 * R - 0.331264 * G) + 0.5 * B) + 128);
            cro[x] = clamp_byte(((0.5 * R - 0.418688 * G) - 0.081312 * B) + 128);
        }
    }
}

} // namespace

uint8_t* ko_jpeg_write_mem(int width, int height, const uint8_t* rgba, int quality,
                           uint64_t* out_len) {
    // The frame header holds each dimension in 16 bits.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || !rgba || !out_len)
        return nullptr;
    const int level = quality_level(quality);
    const int32_t* qluma = pc_q_luma.t[level];
    const int32_t* qchroma = pc_q_chroma.t[level];
    *out_len = 0;

    const int blocks_x = (width + 7) / 8;
    const int blocks_y = (height + 7) / 8;
    const int band_w = blocks_x * 8;
    // One band of 8 rows per component, converted just before it is coded.
    auto* band = static_cast<uint8_t*>(std::malloc(size_t(band_w) * 8 * 3));
    JpegOutBuf out{static_cast<uint8_t*>(std::malloc(65536)), 0, 65536, false};
    if (!band || !out.data) {
        std::free(band);
        std::free(out.data);
        return nullptr;
    }
    uint8_t* planes[3] = {band, band + size_t(band_w) * 8, band + size_t(band_w) * 16};

    write_headers(out, qluma, qchroma, width, height);
    BitWriter w{&out, 0, 0};
    int pred[3] = {0, 0, 0};
    const int32_t* quant[3] = {qluma, qchroma, qchroma};
    bool ok = !out.failed;
    for (int by = 0; by < blocks_y && ok; ++by) {
        convert_band(rgba, width, height, by * 8, band_w, planes);
        for (int bx = 0; bx < blocks_x && ok; ++bx) {
            for (int c = 0; c < 3 && ok; ++c) {
                uint8_t samples[64];
                for (int r = 0; r < 8; ++r)
                    std::memcpy(samples + r * 8,
                                planes[c] + size_t(r) * size_t(band_w) + size_t(bx) * 8, 8);
                const HuffCodes& dc = s_codes[c == 0 ? 0 : 2];
                const HuffCodes& ac = s_codes[c == 0 ? 1 : 3];
                ok = encode_block(w, samples, quant[c], dc, ac, pred[c]);
            }
        }
    }
    std::free(band);
    if (ok && out_reserve(out, 16)) {
        // The last byte is filled with 1-bits. Nothing more: a whole byte of fill would be
        // data past the end of the scan, which decoders report as corrupt.
        if (w.nbits > 0)
            bw_bits(w, 0x7F, 8 - w.nbits);
        out_byte(out, 0xFF);
        out_byte(out, 0xD9);
    }
    if (out.failed || !ok) {
        std::free(out.data);
        return nullptr;
    }
    // Hand over a block exactly as long as the file; if shrinking fails the larger block,
    // which holds the same bytes, serves as well.
    auto* exact = static_cast<uint8_t*>(std::realloc(out.data, size_t(out.len)));
    *out_len = out.len;
    return exact ? exact : out.data;
}

int ko_jpeg_write(const char* path, int width, int height, const uint8_t* rgba) {
    if (!path)
        return 0;
    uint64_t len = 0;
    uint8_t* jpg = ko_jpeg_write_mem(width, height, rgba, 75, &len);
    if (!jpg)
        return 0;
    FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::free(jpg);
        return 0;
    }
    bool ok = std::fwrite(jpg, 1, size_t(len), f) == size_t(len);
    ok = std::fflush(f) == 0 && ok;
    struct stat sb {};
    bool regular = fstat(fileno(f), &sb) == 0 && S_ISREG(sb.st_mode);
    ok = std::fclose(f) == 0 && ok;
    std::free(jpg);
    // A short write leaves no partial file behind; only regular files are removed, never a
    // device such as /dev/full that the caller named.
    if (!ok && regular)
        std::remove(path);
    return ok ? 1 : 0;
}
