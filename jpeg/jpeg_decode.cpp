// jpeg_decode.cpp: decoding of 8-bit Huffman-coded sequential JPEG images to RGBA.
//
// One scan is decoded, interleaving every frame component. The reader's reactions to markers
// and to the end of the data inside the entropy-coded segment (skipping a block row, ending a
// block, stopping and accepting an EOI at the stop) are kept exactly, while symbols are looked
// up nine bits at a time from a 64-bit bit buffer whenever enough real data bits are buffered.
#include "jpeg/jpeg_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jpeg/jpeg_file.h"
#include "jpeg/jpeg_tables.h"

namespace {

constexpr int k_lookup_bits = 9;
constexpr uint64_t k_max_pixels = 200000000; // beyond this a file is refused, not decoded
constexpr int k_max_symbols = 16 * 255;      // sixteen code lengths of at most 255 codes each

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// The decoding form of one Huffman table.
struct JpegHuffTable {
    // For each 9-bit prefix: (code length << 8) | symbol of the code it begins with; 0 when
    // the code is longer than nine bits or no code begins so.
    uint16_t fast[1 << k_lookup_bits];
    int32_t max_code[17];   // by code length 1..16: the largest code value, -1 when none
    int32_t val_offset[17]; // by code length: symbol index = code value + val_offset
    uint8_t symbols[k_max_symbols];
};

struct JpegComponent {
    int id, h, v, tq, td, ta;
    int64_t dc_pred; // 64 bits: hostile differences cannot overflow it within 2^32 blocks
    int32_t quant[64];
    uint8_t* plane;
    int plane_w, plane_h;
    const JpegHuffTable* dc_table;
    const JpegHuffTable* ac_table;
};

enum class ReaderStop : uint8_t { none, end, marker };

// Bit reader over the entropy-coded data. `pos` is the next byte to take into `acc`, whose
// top `nbits` bits are data not yet read.
struct JpegBitReader {
    const uint8_t* data;
    uint64_t len;
    uint64_t pos;
    uint64_t acc;
    int nbits;
    int status;      // 0 reading; 1 no byte could be fetched or a code was invalid; 2 a marker
    ReaderStop stop; // why filling stopped at `pos`
};

struct JpegDecodeState {
    int width, height, ncomp;
    int restart_interval;
    int adobe_transform;
    bool has_adobe; // an Adobe segment was seen (its transform may be 0)
    bool has_jfif;  // a JFIF segment was seen: three components are then YCbCr
    JpegBitReader reader;
    bool quant_defined[4];
    bool dc_defined[4], ac_defined[4];
    int32_t quant[4][64];
    JpegHuffTable dc[4], ac[4];
    JpegComponent comp[4];
};

// C(u)/2 * cos((2x+1) u pi / 16), C(0) = 1/sqrt(2), indexed [u][x].
struct CosTable {
    float c[8][8];
};

const CosTable& cos_table() {
    static const CosTable table = [] {
        CosTable t{};
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x) {
                double cu = u == 0 ? 0.7071067811865476 : 1.0;
                t.c[u][x] = float(cu / 2 * std::cos((2 * x + 1) * u * 3.141592653589793 * 0.0625));
            }
        return t;
    }();
    return table;
}

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

// ---- entropy-coded data ----------------------------------------------------------------------

// Takes whole data bytes into the buffer until it holds more than 56 bits, the data ends or
// a marker is met; a stuffed 0xFF 0x00 is one data byte 0xFF.
void jb_fill(JpegBitReader& r) {
    while (r.nbits <= 56 && r.stop == ReaderStop::none) {
        if (r.pos >= r.len) {
            r.stop = ReaderStop::end;
            return;
        }
        uint8_t b = r.data[r.pos];
        if (b == 0xFF) {
            if (r.len - r.pos < 2) {
                r.pos = r.len; // a lone 0xFF at the end is no byte at all
                r.stop = ReaderStop::end;
                return;
            }
            if (r.data[r.pos + 1] != 0x00) {
                r.stop = ReaderStop::marker; // pos stays on the 0xFF
                return;
            }
            r.pos += 2;
        } else {
            r.pos += 1;
        }
        r.acc |= uint64_t(b) << (56 - r.nbits);
        r.nbits += 8;
    }
}

// The next bit, or -1 when none can be fetched (status then says why). After a marker the
// reader moves onto the marker code, which the next fetch takes as a data byte: corrupt data
// is read on rather than abandoned, and the block decoder decides what to skip.
int jb_next_bit(JpegBitReader& r) {
    if (r.nbits == 0) {
        jb_fill(r);
        if (r.nbits == 0) {
            if (r.stop == ReaderStop::marker) {
                r.status = 2;
                r.pos += 1;
                r.stop = ReaderStop::none;
            } else {
                r.status = 1;
            }
            return -1;
        }
    }
    int bit = int(r.acc >> 63);
    r.acc <<= 1;
    r.nbits -= 1;
    return bit;
}

int jb_bit(JpegBitReader& r) { return std::max(jb_next_bit(r), 0); }

void jb_consume(JpegBitReader& r, int n) {
    r.acc <<= n;
    r.nbits -= n;
}

// One Huffman symbol 0..255, or -1 with status set. A status already set before the call
// still costs one bit.
int jb_huff(JpegBitReader& r, const JpegHuffTable& t) {
    if (r.status == 0) {
        if (r.nbits < 16)
            jb_fill(r);
        if (r.nbits >= 16) {
            uint16_t e = t.fast[r.acc >> (64 - k_lookup_bits)];
            if (e) {
                jb_consume(r, e >> 8);
                return e & 0xFF;
            }
            int32_t code16 = int32_t(r.acc >> 48);
            for (int l = k_lookup_bits + 1; l <= 16; ++l) {
                int32_t code = code16 >> (16 - l);
                if (code <= t.max_code[l]) {
                    jb_consume(r, l);
                    return t.symbols[code + t.val_offset[l]];
                }
            }
            jb_consume(r, 16);
            r.status = 1;
            return -1;
        }
    }
    // Too few buffered bits (a marker or the end is near) or a status already set: one bit
    // at a time, so that the status is set by exactly the fetch that fails.
    bool was_set = r.status != 0;
    int32_t code = 0;
    for (int l = 1; l <= 16; ++l) {
        int bit = jb_next_bit(r);
        if (bit < 0)
            return -1;
        code = 2 * code + bit;
        if (was_set)
            return -1;
        if (code <= t.max_code[l])
            return t.symbols[code + t.val_offset[l]];
    }
    r.status = 1;
    return -1;
}

// n (1..16) bits as an unsigned value, most significant first; missing bits read as 0.
int32_t jb_receive(JpegBitReader& r, int n) {
    if (r.nbits < n)
        jb_fill(r);
    if (r.nbits >= n) {
        int32_t v = int32_t(r.acc >> (64 - n));
        jb_consume(r, n);
        return v;
    }
    int32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = 2 * v + jb_bit(r);
    return v;
}

int32_t extend(int32_t v, int t) { return v < (int32_t(1) << (t - 1)) ? v - (1 << t) + 1 : v; }

// The byte position the decoder has reached: buffered whole bytes not yet touched are given
// back. Such bytes are data (never 0xFF followed by a marker code), so when there is one the
// caller's marker test fails whatever the exact position; -1 says so.
int64_t jb_position(const JpegBitReader& r) { return r.nbits >= 8 ? -1 : int64_t(r.pos); }

bool jb_marker_at(const JpegBitReader& r, int lo, int hi) {
    int64_t p = jb_position(r);
    if (p < 0 || r.len - uint64_t(p) < 2)
        return false;
    return r.data[p] == 0xFF && r.data[p + 1] >= lo && r.data[p + 1] <= hi;
}

// ---- blocks ----------------------------------------------------------------------------------

// Inverse transform of dequantised coefficients (natural order) into 8x8 samples. Only the
// rows of coefficients in row_mask are non-zero, so they alone are transformed.
void idct_store(const float* coef, unsigned row_mask, uint8_t* out, size_t stride) {
    const CosTable& ct = cos_table();
    if (row_mask == 1) {
        bool dc_only = true;
        for (int i = 1; i < 8; ++i)
            dc_only = dc_only && coef[i] == 0.0f;
        if (dc_only) {
            float s = std::clamp(coef[0] * 0.125f + 128.5f, 0.0f, 255.0f);
            uint8_t v = uint8_t(int(s));
            for (int y = 0; y < 8; ++y)
                std::memset(out + size_t(y) * stride, v, 8);
            return;
        }
    }
    float tmp[8][8]; // tmp[fy][x]: each coefficient row transformed along x
    int rows[8];
    int nrows = 0;
    for (int fy = 0; fy < 8; ++fy) {
        if (!(row_mask & (1u << fy)))
            continue;
        rows[nrows++] = fy;
        float* t = tmp[fy];
        for (int x = 0; x < 8; ++x)
            t[x] = 0.0f;
        for (int fx = 0; fx < 8; ++fx) {
            float f = coef[fy * 8 + fx];
            if (f == 0.0f)
                continue;
            for (int x = 0; x < 8; ++x)
                t[x] += ct.c[fx][x] * f;
        }
    }
    for (int y = 0; y < 8; ++y) {
        float s[8] = {};
        for (int i = 0; i < nrows; ++i) {
            float c = ct.c[rows[i]][y];
            const float* t = tmp[rows[i]];
            for (int x = 0; x < 8; ++x)
                s[x] += c * t[x];
        }
        uint8_t* o = out + size_t(y) * stride;
        for (int x = 0; x < 8; ++x)
            o[x] = uint8_t(int(std::clamp(s[x] + 128.5f, 0.0f, 255.0f)));
    }
}

enum class BlockResult { stored, stored_then_stop, stop, skip_row, bad_dc };

// Values beyond any that valid data dequantises to; keeps hostile coefficients finite.
constexpr int64_t k_coef_limit = int64_t(1) << 24;

BlockResult decode_block(JpegBitReader& r, JpegComponent& c, uint8_t* out) {
    int t = jb_huff(r, *c.dc_table);
    if (r.status == 1)
        return BlockResult::stop;
    if (r.status == 2) {
        r.status = 0;
        return BlockResult::skip_row;
    }
    if (t > 16)
        return BlockResult::bad_dc;
    if (t > 0)
        c.dc_pred += extend(jb_receive(r, t), t);

    int32_t ac[64];
    std::memset(ac, 0, sizeof ac);
    unsigned row_mask = 1;
    bool stop_after = false;
    for (int k = 1; k < 64;) {
        int rs = jb_huff(r, *c.ac_table);
        if (r.status == 2) {
            r.status = 0;
            break;
        }
        if (r.status == 1) {
            stop_after = true;
            break;
        }
        if (rs == 0)
            break;
        int p = k + (rs >> 4);
        int size = rs & 15;
        if (p > 63) {
            stop_after = true;
            break;
        }
        k = p + 1;
        if (size > 0) {
            int n = ZZ[p];
            ac[n] = extend(jb_receive(r, size), size);
            row_mask |= 1u << (n >> 3);
        }
    }

    float coef[64];
    int64_t dc = std::clamp(c.dc_pred * c.quant[0], -k_coef_limit, k_coef_limit);
    coef[0] = float(dc);
    for (int i = 1; i < 64; ++i)
        coef[i] = float(ac[i] * c.quant[i]); // |ac| < 2^15 and quant <= 255: no overflow
    idct_store(coef, row_mask, out, size_t(c.plane_w));
    return stop_after ? BlockResult::stored_then_stop : BlockResult::stored;
}

// ---- segments --------------------------------------------------------------------------------

const char* read_frame(JpegDecodeState& st, const uint8_t* p, uint32_t plen) {
    if (plen <= 6)
        return "jpeg: bad SOF";
    if (p[0] != 8)
        return "jpeg: only 8-bit samples supported";
    int height = int(be16(p + 1));
    int width = int(be16(p + 3));
    int n = p[5];
    if (n < 1 || n > 4 || width == 0 || height == 0 ||
        uint64_t(width) * uint64_t(height) > k_max_pixels)
        return "jpeg: unsupported SOF";
    if (plen < 6 + 3 * uint32_t(n))
        return "jpeg: bad frame header";
    for (int i = 0; i < n; ++i) {
        const uint8_t* s = p + 6 + 3 * i;
        JpegComponent& c = st.comp[i];
        c.id = s[0];
        c.h = s[1] >> 4;
        c.v = s[1] & 15;
        c.tq = s[2];
        if (c.h == 0 || c.v == 0 || c.tq > 3)
            return "jpeg: bad component spec";
    }
    st.width = width;
    st.height = height;
    st.ncomp = n;
    return nullptr;
}

const char* read_quant_tables(JpegDecodeState& st, const uint8_t* p, uint32_t plen) {
    uint32_t off = 0;
    while (off < plen) {
        int b = p[off];
        bool wide = (b >> 4) != 0;
        int id = b & 15;
        if (id > 3)
            return "jpeg: bad quant table id";
        uint32_t size = wide ? 129 : 65;
        if (size > plen - off)
            return "jpeg: truncated DQT";
        const uint8_t* e = p + off + 1;
        for (int k = 0; k < 64; ++k) {
            uint32_t q = wide ? be16(e + 2 * k) : e[k];
            if (q < 1 || q > 255)
                return "jpeg: bad quant value";
            st.quant[id][ZZ[k]] = int32_t(q);
        }
        st.quant_defined[id] = true;
        off += size;
    }
    return nullptr;
}

const char* read_huffman_tables(JpegDecodeState& st, const uint8_t* p, uint32_t plen) {
    uint32_t off = 0;
    while (off < plen) {
        int b = p[off];
        int cls = b >> 4;
        int id = b & 15;
        if (cls > 1 || id > 3)
            return "jpeg: bad DHT";
        if (plen - off < 17)
            return "jpeg: truncated DHT";
        const uint8_t* counts = p + off + 1;
        uint32_t n = 0;
        for (int l = 0; l < 16; ++l)
            n += counts[l];
        if (17 + n > plen - off)
            return "jpeg: truncated DHT";
        const uint8_t* syms = p + off + 17;
        JpegHuffTable& t = cls == 0 ? st.dc[id] : st.ac[id];
        std::memset(t.fast, 0, sizeof t.fast);
        std::memcpy(t.symbols, syms, n);
        int32_t code = 0;
        int32_t k = 0; // index of the first symbol of the current length
        for (int l = 1; l <= 16; ++l) {
            int32_t count = counts[l - 1];
            if (count == 0) {
                t.max_code[l] = -1;
                t.val_offset[l] = 0;
            } else {
                // Codes of length l are code .. code + count - 1 and must fit in l bits.
                if (code + count > (int32_t(1) << l))
                    return "jpeg: bad Huffman table";
                t.val_offset[l] = k - code;
                if (l <= k_lookup_bits) {
                    int spread = k_lookup_bits - l;
                    for (int32_t i = 0; i < count; ++i) {
                        uint16_t e = uint16_t((l << 8) | syms[k + i]);
                        int32_t first = (code + i) << spread;
                        for (int32_t f = 0; f < (1 << spread); ++f)
                            t.fast[first + f] = e;
                    }
                }
                code += count;
                k += count;
                t.max_code[l] = code - 1;
            }
            code <<= 1;
        }
        (cls == 0 ? st.dc_defined : st.ac_defined)[id] = true;
        off += 17 + n;
    }
    return nullptr;
}

// Checks the scan header against the frame and binds each component's tables.
const char* read_scan_header(JpegDecodeState& st, const uint8_t* p, uint32_t plen) {
    if (plen == 0)
        return "jpeg: bad SOS";
    int n = p[0];
    if (n > 4)
        return "jpeg: bad SOS count";
    if (st.ncomp == 0 || plen < 1 + 2 * uint32_t(n))
        return "jpeg: bad scan header";
    bool named[4] = {};
    for (int i = 0; i < n; ++i) {
        int id = p[1 + 2 * i];
        int tables = p[2 + 2 * i];
        int j = 0;
        while (j < st.ncomp && st.comp[j].id != id)
            ++j;
        if (j == st.ncomp)
            return "jpeg: unknown SOS component";
        JpegComponent& c = st.comp[j];
        c.td = tables >> 4;
        c.ta = tables & 15;
        if (!st.quant_defined[c.tq])
            return "jpeg: missing quant table";
        std::memcpy(c.quant, st.quant[c.tq], sizeof c.quant);
        if (c.td > 3 || c.ta > 3 || !st.dc_defined[c.td] || !st.ac_defined[c.ta])
            return "jpeg: missing Huffman table";
        c.dc_table = &st.dc[c.td];
        c.ac_table = &st.ac[c.ta];
        named[j] = true;
    }
    // Only interleaved scans of every component are decoded; a scan of fewer would leave
    // the other planes without tables.
    if (n != st.ncomp)
        return "jpeg: bad scan header";
    for (int j = 0; j < st.ncomp; ++j)
        if (!named[j])
            return "jpeg: bad scan header";
    return nullptr;
}

enum class ColourModel { gray, ycbcr, rgb, cmyk, ycck };

// How the components are to be read, as files in the wild mark it: a JFIF segment means
// YCbCr; an Adobe segment names the transform (0: none, so RGB or plain CMYK; otherwise
// YCbCr or YCCK); without either, three components with the ids 'R', 'G', 'B' are RGB, and
// four components are CMYK. Two components (no colour model has just two) are read as gray
// from the first.
ColourModel pick_colour_model(const JpegDecodeState& st) {
    if (st.ncomp < 3)
        return ColourModel::gray;
    if (st.ncomp == 4)
        return st.has_adobe && st.adobe_transform != 0 ? ColourModel::ycck : ColourModel::cmyk;
    if (st.has_jfif)
        return ColourModel::ycbcr;
    if (st.has_adobe)
        return st.adobe_transform == 0 ? ColourModel::rgb : ColourModel::ycbcr;
    const JpegComponent* c = st.comp;
    bool rgb_ids = c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B';
    return rgb_ids ? ColourModel::rgb : ColourModel::ycbcr;
}

struct Planes {
    uint8_t* p[4] = {};
    ~Planes() {
        for (uint8_t* q : p)
            std::free(q);
    }
};

// Decodes the scan whose entropy-coded data begins at offset start into the planes.
const char* decode_scan(JpegDecodeState& st, const uint8_t* data, uint64_t len, uint64_t start,
                        Planes& planes) {
    // A single component is coded without interleaving: its MCU is one block whatever its
    // sampling factors say.
    if (st.ncomp == 1)
        st.comp[0].h = st.comp[0].v = 1;
    int hmax = 1, vmax = 1;
    for (int j = 0; j < st.ncomp; ++j) {
        hmax = std::max(hmax, st.comp[j].h);
        vmax = std::max(vmax, st.comp[j].v);
    }
    int mcus_x = (st.width + 8 * hmax - 1) / (8 * hmax);
    int mcus_y = (st.height + 8 * vmax - 1) / (8 * vmax);
    // Blocks never decoded (an early end, a skipped block row) come out black: each plane
    // starts at the sample value black has in its component.
    const ColourModel model = pick_colour_model(st);
    const bool chroma_centred = model == ColourModel::ycbcr || model == ColourModel::ycck;
    for (int j = 0; j < st.ncomp; ++j) {
        JpegComponent& c = st.comp[j];
        c.plane_w = 8 * c.h * mcus_x;
        c.plane_h = 8 * c.v * mcus_y;
        uint8_t black = 0;
        if (chroma_centred && (j == 1 || j == 2))
            black = 128;
        else if (model == ColourModel::cmyk && j == 3)
            black = 255;
        size_t plane_bytes = size_t(c.plane_w) * size_t(c.plane_h);
        planes.p[j] = static_cast<uint8_t*>(std::malloc(plane_bytes));
        if (!planes.p[j])
            return "jpeg: out of memory";
        std::memset(planes.p[j], black, plane_bytes);
        c.plane = planes.p[j];
        c.dc_pred = 0;
    }

    JpegBitReader& r = st.reader;
    r = JpegBitReader{data, len, start, 0, 0, 0, ReaderStop::none};
    int restart_left = st.restart_interval;
    bool stopped = false;
    for (int my = 0; my < mcus_y && !stopped; ++my) {
        for (int mx = 0; mx < mcus_x && !stopped; ++mx) {
            for (int j = 0; j < st.ncomp && !stopped; ++j) {
                JpegComponent& c = st.comp[j];
                for (int by = 0; by < c.v && !stopped; ++by) {
                    size_t row = size_t(8) * size_t(c.v * my + by);
                    for (int bx = 0; bx < c.h; ++bx) {
                        size_t col = size_t(8) * size_t(c.h * mx + bx);
                        uint8_t* out = c.plane + row * size_t(c.plane_w) + col;
                        BlockResult res = decode_block(r, c, out);
                        if (res == BlockResult::bad_dc)
                            return "jpeg: decode error in scan data";
                        if (res == BlockResult::skip_row)
                            break;
                        if (res == BlockResult::stop || res == BlockResult::stored_then_stop) {
                            stopped = true;
                            break;
                        }
                    }
                }
            }
            if (stopped || st.restart_interval == 0 || --restart_left > 0)
                continue;
            if (jb_marker_at(r, 0xD0, 0xD7)) {
                r.pos += 2;
                r.acc = 0;
                r.nbits = 0;
                r.stop = ReaderStop::none;
                for (int j = 0; j < st.ncomp; ++j)
                    st.comp[j].dc_pred = 0;
                restart_left = st.restart_interval;
            } else if (jb_marker_at(r, 0xD9, 0xD9)) {
                return nullptr; // an EOI at a restart point ends the image early
            } else {
                return "jpeg: decode error in scan data";
            }
        }
    }
    if (stopped && !jb_marker_at(r, 0xD9, 0xD9))
        return "jpeg: decode error in scan data";
    return nullptr;
}

// Converts the planes to RGBA pixels; nearest-neighbour upsampling by the ratio of plane sizes.
// col holds 4 * width entries of working space.
void convert_to_rgba(const JpegDecodeState& st, int32_t* col, uint8_t* rgba) {
    const int w = st.width, h = st.height;
    const ColourModel model = pick_colour_model(st);
    const int n = model == ColourModel::gray ? 1 : st.ncomp;
    const JpegComponent* c = st.comp;
    const int64_t w0 = c[0].plane_w, h0 = c[0].plane_h;

    // Column of each component's plane for every output column; rows are mapped per row.
    for (int j = 0; j < n; ++j)
        for (int x = 0; x < w; ++x) {
            int64_t x0 = std::min<int64_t>(x, w0 - 1);
            int64_t cj = j == 0 ? x0 : std::min<int64_t>(x0 * c[j].plane_w / w0, c[j].plane_w - 1);
            col[size_t(j) * size_t(w) + size_t(x)] = int32_t(cj);
        }

    // Fixed parts of the YCbCr conversion by sample value, in 16.16 fixed point with the
    // rounding half folded in: results are rounded to nearest (truncation would darken every
    // converted channel by half a level on average).
    int32_t cr_r[256], cb_g[256], cr_g[256], cb_b[256];
    for (int v = 0; v < 256; ++v) {
        double d = (v - 128) * 65536.0;
        cr_r[v] = int32_t(std::lround(1.402 * d)) + 32768;
        cb_g[v] = int32_t(std::lround(-0.344136 * d));
        cr_g[v] = int32_t(std::lround(-0.714136 * d)) + 32768;
        cb_b[v] = int32_t(std::lround(1.772 * d)) + 32768;
    }
    auto clamp_byte = [](int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    auto ycc_to_rgb = [&](int yv, int cb, int cr, uint8_t* o) {
        int32_t yf = yv * 65536;
        o[0] = clamp_byte((yf + cr_r[cr]) >> 16);
        o[1] = clamp_byte((yf + cb_g[cb] + cr_g[cr]) >> 16);
        o[2] = clamp_byte((yf + cb_b[cb]) >> 16);
    };
    auto cmyk_to = [](int ink, int k) { return uint8_t((255 - ink) - k + ink * k / 255); };

    const int32_t* c0 = col;
    const int32_t* c1 = col + w;
    const int32_t* c2 = col + 2 * size_t(w);
    const int32_t* c3 = col + 3 * size_t(w);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row[4];
        int64_t y0 = std::min<int64_t>(y, h0 - 1);
        for (int j = 0; j < n; ++j) {
            int64_t rj = j == 0 ? y0 : std::min<int64_t>(y0 * c[j].plane_h / h0, c[j].plane_h - 1);
            row[j] = c[j].plane + size_t(rj) * size_t(c[j].plane_w);
        }
        uint8_t* o = rgba + size_t(y) * size_t(w) * 4;
        switch (model) {
        case ColourModel::gray:
            for (int x = 0; x < w; ++x, o += 4) {
                uint8_t g = row[0][c0[x]];
                o[0] = o[1] = o[2] = g;
                o[3] = 255;
            }
            break;
        case ColourModel::rgb:
            for (int x = 0; x < w; ++x, o += 4) {
                o[0] = row[0][c0[x]];
                o[1] = row[1][c1[x]];
                o[2] = row[2][c2[x]];
                o[3] = 255;
            }
            break;
        case ColourModel::ycbcr:
            for (int x = 0; x < w; ++x, o += 4) {
                ycc_to_rgb(row[0][c0[x]], row[1][c1[x]], row[2][c2[x]], o);
                o[3] = 255;
            }
            break;
        case ColourModel::cmyk:
        case ColourModel::ycck:
            for (int x = 0; x < w; ++x, o += 4) {
                uint8_t ink[3] = {row[0][c0[x]], row[1][c1[x]], row[2][c2[x]]};
                if (model ==
                    ColourModel::ycck) { // the inks are the complements of Y, Cb, Cr as RGB
                    ycc_to_rgb(ink[0], ink[1], ink[2], ink);
                    for (uint8_t& v : ink)
                        v = uint8_t(255 - v);
                }
                int k = row[3][c3[x]];
                o[0] = cmyk_to(ink[0], k);
                o[1] = cmyk_to(ink[1], k);
                o[2] = cmyk_to(ink[2], k);
                o[3] = 255;
            }
            break;
        }
    }
}

// The segment walk up to the first scan, the scan and the conversion; a message on failure.
const char* decode_all(JpegDecodeState& st, const uint8_t* data, uint64_t len, uint8_t** out) {
    if (len <= 5)
        return "jpeg: no scan data";
    uint64_t pos = 2; // bytes 0 and 1 are the start-of-image marker, not examined
    for (;;) {
        if (len - pos < 4)
            return "jpeg: no scan data";
        if (data[pos] != 0xFF)
            return "jpeg: corrupt stream";
        uint64_t m = pos;
        while (m + 1 < len && data[m + 1] == 0xFF)
            ++m;
        if (m + 1 >= len)
            return "jpeg: no scan data";
        int k = data[m + 1];
        if (k == 0x01 || (k >= 0xD0 && k <= 0xD9)) {
            pos = m + 2;
            continue;
        }
        if (k == 0x00) {
            pos = m + 1; // not a marker; the walk fails on this byte
            continue;
        }
        if (len - m < 4)
            return "jpeg: no scan data";
        uint32_t seg_len = be16(data + m + 2);
        if (seg_len < 2)
            return "jpeg: bad segment length";
        if (seg_len > len - m - 2)
            return "jpeg: truncated segment";
        const uint8_t* p = data + m + 4;
        uint32_t plen = seg_len - 2;
        const char* err = nullptr;
        if (k == 0xC2) {
            // Progressive data is not decoded; its first scan alone is not the picture.
            return "jpeg: progressive JPEG not supported";
        } else if (k == 0xC0) {
            err = read_frame(st, p, plen);
        } else if (k == 0xDB) {
            err = read_quant_tables(st, p, plen);
        } else if (k == 0xC4) {
            err = read_huffman_tables(st, p, plen);
        } else if (k == 0xDD) {
            if (plen >= 2)
                st.restart_interval = int(be16(p));
        } else if (k == 0xEE) {
            if (plen >= 12 && std::memcmp(p, "Adobe", 5) == 0) {
                st.adobe_transform = p[11];
                st.has_adobe = true;
            }
        } else if (k == 0xE0) {
            if (plen >= 14 && std::memcmp(p, "JFIF", 5) == 0)
                st.has_jfif = true;
        } else if (k == 0xDA) {
            if ((err = read_scan_header(st, p, plen)))
                return err;
            pos = m + 2 + seg_len; // the entropy-coded data follows the scan header
            break;
        }
        if (err)
            return err;
        pos = m + 2 + seg_len;
    }

    Planes planes;
    if (const char* err = decode_scan(st, data, len, pos, planes))
        return err;
    auto* rgba = static_cast<uint8_t*>(std::malloc(size_t(st.width) * size_t(st.height) * 4));
    std::unique_ptr<int32_t[], FreeDeleter> cols(
        static_cast<int32_t*>(std::malloc(size_t(st.width) * 4 * sizeof(int32_t))));
    if (!rgba || !cols) {
        std::free(rgba);
        return "jpeg: out of memory";
    }
    convert_to_rgba(st, cols.get(), rgba);
    *out = rgba;
    return nullptr;
}

} // namespace

uint8_t* ko_jpeg_decode_impl(const uint8_t* data, uint64_t len, int* width, int* height,
                             const char** error) {
    if (width)
        *width = 0;
    if (height)
        *height = 0;
    const char* err = nullptr;
    uint8_t* rgba = nullptr;
    if (!width || !height) {
        err = "jpeg: invalid argument";
    } else if (!data) {
        err = "jpeg: no scan data";
    } else {
        std::unique_ptr<JpegDecodeState, FreeDeleter> st(
            static_cast<JpegDecodeState*>(std::calloc(1, sizeof(JpegDecodeState))));
        err = st ? decode_all(*st, data, len, &rgba) : "jpeg: out of memory";
        if (!err) {
            *width = st->width;
            *height = st->height;
        }
    }
    if (error)
        *error = err ? err : "";
    return err ? nullptr : rgba;
}

uint8_t* ko_jpeg_decode(const char* path, int* width, int* height, const char** error) {
    FileBytes file{};
    if (!jpg_read_file(path, &file)) {
        if (error)
            *error = "jpeg: cannot read file";
        return nullptr;
    }
    uint8_t* rgba = ko_jpeg_decode_impl(file.data, file.len, width, height, error);
    std::free(file.data);
    return rgba;
}
