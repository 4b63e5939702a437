// test_png.cpp: the PNG decoder and encoder, checked against libpng and zlib.
#include "png/png_codec.h"

#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "test_support.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

// ---- PNG files built in code -------------------------------------------------------------

void put_be32(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

const Bytes k_sig = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

void add_chunk(Bytes& png, const char* type, const Bytes& data, bool good_crc = true) {
    put_be32(png, uint32_t(data.size()));
    const size_t type_at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    uLong crc = crc32(0, png.data() + type_at, uInt(png.size() - type_at));
    put_be32(png, good_crc ? uint32_t(crc) : uint32_t(crc) ^ 0x5A5A5A5Au);
}

Bytes ihdr(uint32_t w, uint32_t h, int depth, int color, int interlace = 0) {
    Bytes d;
    put_be32(d, w);
    put_be32(d, h);
    d.push_back(uint8_t(depth));
    d.push_back(uint8_t(color));
    d.push_back(0);
    d.push_back(0);
    d.push_back(uint8_t(interlace));
    return d;
}

Bytes zlib_compress(const Bytes& raw, int window_bits = 15) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&zs, uLong(raw.size())) + 64);
    zs.next_in = const_cast<Bytef*>(raw.data());
    zs.avail_in = uInt(raw.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A PNG of one IHDR, optional PLTE/tRNS, the raw image (filter bytes included) in one IDAT
// and IEND.
Bytes build_png(const Bytes& header, const Bytes& raw, const Bytes* plte = nullptr,
                const Bytes* trns = nullptr) {
    Bytes png = k_sig;
    add_chunk(png, "IHDR", header);
    if (plte)
        add_chunk(png, "PLTE", *plte);
    if (trns)
        add_chunk(png, "tRNS", *trns);
    add_chunk(png, "IDAT", zlib_compress(raw));
    add_chunk(png, "IEND", {});
    return png;
}

struct Decoded {
    Bytes rgba;
    int width = 0;
    int height = 0;
    std::string error;
    bool ok = false;
};

Decoded decode_ours(const Bytes& png) {
    Decoded d;
    const char* msg = nullptr;
    HeapBytes px(ko_png_decode_mem(png.data(), png.size(), &d.width, &d.height, &msg));
    d.error = msg ? msg : "(null)";
    d.ok = px != nullptr;
    if (px)
        d.rgba.assign(px.get(), px.get() + size_t(d.width) * size_t(d.height) * 4);
    return d;
}

// ---- libpng as the oracle ----------------------------------------------------------------

struct MemReader {
    const uint8_t* data;
    size_t len;
    size_t pos;
};

void read_mem(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
    if (n > r->len - r->pos)
        png_error(png, "read past the end");
    std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
}

void ignore_warning(png_structp, png_const_charp) {}

[[noreturn]] void jump_on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct LibpngResult {
    bool ok = false;
    bool interlaced = false;
    int width = 0;
    int height = 0;
    Bytes rgba;
};

// Decodes to RGBA with expand, strip-16, gray-to-RGB and an opaque filler; CRCs ignored.
LibpngResult decode_libpng(const Bytes& file) {
    LibpngResult res;
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jump_on_error, ignore_warning);
    png_infop info = png_create_info_struct(png);
    MemReader reader{file.data(), file.size(), 0};
    // Assigned after setjmp and read after a jump into it, so kept in memory (volatile).
    uint8_t* volatile pixels = nullptr;
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        std::free(pixels);
        std::free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        res.ok = false;
        return res;
    }
    png_set_read_fn(png, &reader, read_mem);
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    res.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    if (res.interlaced)
        png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(w) * 4)
        png_error(png, "unexpected row size");
    pixels = static_cast<uint8_t*>(std::malloc(size_t(w) * h * 4));
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
    for (png_uint_32 y = 0; y < h; y++)
        rows[y] = pixels + size_t(y) * w * 4;
    png_read_image(png, rows);
    // The whole file, as a reader that stops after the last row would not check it.
    png_read_end(png, nullptr);
    res.rgba.assign(pixels, pixels + size_t(w) * h * 4);
    res.width = int(w);
    res.height = int(h);
    res.ok = true;
    std::free(pixels);
    std::free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return res;
}

struct MemWriter {
    Bytes out;
};

void write_mem(png_structp png, png_bytep data, png_size_t n) {
    auto* w = static_cast<MemWriter*>(png_get_io_ptr(png));
    w->out.insert(w->out.end(), data, data + n);
}

void flush_mem(png_structp) {}

// Encodes raw samples (packed rows, no filter bytes) with libpng using one filter for all rows,
// plain or interlaced.
Bytes encode_libpng(uint32_t w, uint32_t h, int depth, int color, const Bytes& samples, int filter,
                    const Bytes* plte = nullptr, const Bytes* trns = nullptr,
                    int interlace = PNG_INTERLACE_NONE) {
    MemWriter writer;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, jump_on_error, ignore_warning);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not encode the test image";
        return {};
    }
    png_set_write_fn(png, &writer, write_mem, flush_mem);
    png_set_IHDR(png, info, w, h, depth, color, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
    if (plte) {
        std::vector<png_color> pal(plte->size() / 3);
        for (size_t i = 0; i < pal.size(); i++)
            pal[i] = {(*plte)[3 * i], (*plte)[3 * i + 1], (*plte)[3 * i + 2]};
        png_set_PLTE(png, info, pal.data(), int(pal.size()));
    }
    if (trns) {
        if (color == PNG_COLOR_TYPE_PALETTE) {
            png_set_tRNS(png, info, trns->data(), int(trns->size()), nullptr);
        } else {
            png_color_16 key{};
            key.gray = uint16_t(((*trns)[0] << 8) | (*trns)[1]);
            if (trns->size() >= 6) {
                key.red = key.gray;
                key.green = uint16_t(((*trns)[2] << 8) | (*trns)[3]);
                key.blue = uint16_t(((*trns)[4] << 8) | (*trns)[5]);
            }
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    png_write_info(png, info);
    const size_t stride = samples.size() / h;
    std::vector<png_bytep> rows(h);
    for (uint32_t y = 0; y < h; y++)
        rows[y] = const_cast<png_bytep>(samples.data() + y * stride);
    png_write_image(png, rows.data()); // every pass of an interlaced image
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return writer.out;
}

// A PNG's samples as libpng reads them untransformed, with its palette and transparency.
struct RawImage {
    bool ok = false;
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 0;
    int color = 0;
    Bytes samples; // packed rows top to bottom, no filter bytes
    Bytes plte;
    Bytes trns; // palette alphas, or a colour key as 16-bit fields
};

RawImage read_raw_libpng(const Bytes& file) {
    RawImage img;
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jump_on_error, ignore_warning);
    png_infop info = png_create_info_struct(png);
    MemReader reader{file.data(), file.size(), 0};
    uint8_t* volatile pixels = nullptr;
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        std::free(pixels);
        std::free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        return RawImage{};
    }
    png_set_read_fn(png, &reader, read_mem);
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_read_info(png, info);
    img.width = png_get_image_width(png, info);
    img.height = png_get_image_height(png, info);
    img.depth = png_get_bit_depth(png, info);
    img.color = png_get_color_type(png, info);
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE)
        png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t stride = png_get_rowbytes(png, info);
    pixels = static_cast<uint8_t*>(std::malloc(stride * img.height));
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * img.height));
    for (png_uint_32 y = 0; y < img.height; y++)
        rows[y] = pixels + y * stride;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    img.samples.assign(pixels, pixels + stride * img.height);
    png_colorp pal = nullptr;
    int pal_len = 0;
    if (png_get_PLTE(png, info, &pal, &pal_len) & PNG_INFO_PLTE) {
        // Entries past 2^depth cannot be indexed, and libpng's writer refuses them.
        if (img.color == PNG_COLOR_TYPE_PALETTE)
            pal_len = std::min(pal_len, 1 << img.depth);
        for (int i = 0; i < pal_len; i++)
            img.plte.insert(img.plte.end(), {pal[i].red, pal[i].green, pal[i].blue});
    }
    png_bytep alphas = nullptr;
    int alpha_count = 0;
    png_color_16p key = nullptr;
    if (png_get_tRNS(png, info, &alphas, &alpha_count, &key) & PNG_INFO_tRNS) {
        if (img.color == PNG_COLOR_TYPE_PALETTE) {
            img.trns.assign(alphas, alphas + std::min(alpha_count, pal_len));
        } else {
            // A key out of the depth's range matches by its low bits, and only those can be
            // written again.
            const unsigned mask = (1u << img.depth) - 1;
            const bool rgb = img.color == PNG_COLOR_TYPE_RGB;
            for (unsigned v :
                 {unsigned(rgb ? key->red : key->gray), unsigned(key->green), unsigned(key->blue)})
                img.trns.insert(img.trns.end(), {uint8_t((v & mask) >> 8), uint8_t(v & mask)});
            if (!rgb)
                img.trns.resize(2);
        }
    }
    img.ok = true;
    std::free(pixels);
    std::free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return img;
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool starts_with(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// ---- decoder: real files ------------------------------------------------------------------

TEST(PngDecode, MatchesLibpngOnCorpus) {
    const fs::path dir = fs::path(ORVIK_CORPUS) / "png";
    if (!fs::is_directory(dir))
        GTEST_SKIP() << "no PNG corpus at " << dir;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".png")
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    int compared = 0;
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        const Bytes file = read_file(f);
        const LibpngResult ref = decode_libpng(file);
        int w = -1;
        int h = -1;
        const char* msg = nullptr;
        HeapBytes px(ko_png_decode(f.c_str(), &w, &h, &msg));
        ASSERT_NE(msg, nullptr);
        if (!ref.ok) {
            EXPECT_EQ(px, nullptr);
            EXPECT_TRUE(starts_with(msg, "png: ")) << msg;
        } else {
            ASSERT_NE(px, nullptr) << msg;
            EXPECT_STREQ(msg, "");
            ASSERT_EQ(w, ref.width);
            ASSERT_EQ(h, ref.height);
            EXPECT_TRUE(std::equal(ref.rgba.begin(), ref.rgba.end(), px.get()))
                << "pixels differ from libpng";
            compared++;
        }
        if (!px) {
            EXPECT_EQ(w, 0);
            EXPECT_EQ(h, 0);
        }
    }
    EXPECT_GT(compared, 0);
}

// Each file of the corpus that libpng reads, written again by libpng as an interlaced file of
// the same colour type, depth, palette and transparency: the same picture, pixel for pixel.
TEST(PngDecode, InterlacedCopiesOfTheCorpusMatchLibpng) {
    const fs::path dir = fs::path(ORVIK_CORPUS) / "png";
    if (!fs::is_directory(dir))
        GTEST_SKIP() << "no PNG corpus at " << dir;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".png")
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    int compared = 0;
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        const Bytes file = read_file(f);
        const LibpngResult ref = decode_libpng(file);
        const RawImage raw = read_raw_libpng(file);
        if (!ref.ok || !raw.ok)
            continue;
        const Bytes copy =
            encode_libpng(raw.width, raw.height, raw.depth, raw.color, raw.samples, PNG_ALL_FILTERS,
                          raw.plte.empty() ? nullptr : &raw.plte,
                          raw.trns.empty() ? nullptr : &raw.trns, PNG_INTERLACE_ADAM7);
        const LibpngResult ref_copy = decode_libpng(copy);
        ASSERT_TRUE(ref_copy.ok);
        ASSERT_TRUE(ref_copy.interlaced);
        EXPECT_EQ(ref_copy.rgba, ref.rgba) << "the copy is not the same picture";
        const Decoded ours = decode_ours(copy);
        ASSERT_TRUE(ours.ok) << ours.error;
        ASSERT_EQ(ours.width, ref_copy.width);
        ASSERT_EQ(ours.height, ref_copy.height);
        EXPECT_EQ(ours.rgba, ref_copy.rgba) << "pixels differ from libpng";
        compared++;
    }
    EXPECT_GT(compared, 0);
}

// ---- decoder: every colour type, depth and filter, written by libpng ----------------------

struct Format {
    int color;
    int depth;
};

TEST(PngDecode, EveryFormatAndFilterMatchesLibpng) {
    const Format formats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                              {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB,   PNG_FILTER_UP,
                           PNG_FILTER_AVG,  PNG_FILTER_PAETH, PNG_ALL_FILTERS};
    const uint32_t widths[] = {1, 3, 17, 64};
    std::mt19937 rng(12345);
    for (const Format& fmt : formats) {
        const int channels = fmt.color == 2 ? 3 : fmt.color == 4 ? 2 : fmt.color == 6 ? 4 : 1;
        for (int filter : filters) {
            for (uint32_t w : widths) {
                SCOPED_TRACE(testing::Message() << "color " << fmt.color << " depth " << fmt.depth
                                                << " filter " << filter << " width " << w);
                const uint32_t h = 9;
                const size_t stride = (size_t(w) * channels * fmt.depth + 7) / 8;
                Bytes samples(stride * h);
                // Smooth rows with noise, so that every filter has something to predict.
                for (size_t i = 0; i < samples.size(); i++)
                    samples[i] = uint8_t((i * 7 + (i / stride) * 13 + (rng() % 16)) & 0xFF);
                Bytes plte;
                Bytes trns;
                if (fmt.color == 3) {
                    for (int i = 0; i < (1 << fmt.depth) * 3; i++)
                        plte.push_back(uint8_t(rng()));
                    for (int i = 0; i < (1 << fmt.depth) / 2 + 1 && i < 256; i++)
                        trns.push_back(uint8_t(rng()));
                }
                const Bytes png = encode_libpng(w, h, fmt.depth, fmt.color, samples, filter,
                                                fmt.color == 3 ? &plte : nullptr,
                                                fmt.color == 3 ? &trns : nullptr);
                const LibpngResult ref = decode_libpng(png);
                ASSERT_TRUE(ref.ok);
                const Decoded ours = decode_ours(png);
                ASSERT_TRUE(ours.ok) << ours.error;
                EXPECT_EQ(ours.rgba, ref.rgba);
            }
        }
    }
}

// Interlaced images of every colour type and depth, with and without transparency, at sizes
// where some of the seven passes are empty (1x1 has only the first, 9x1 no pass that starts
// below the top row) or one pixel wide.
TEST(PngDecode, InterlacedEveryFormatMatchesLibpng) {
    const Format formats[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                              {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_AVG, PNG_FILTER_PAETH,
                           PNG_ALL_FILTERS};
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {3, 5}, {9, 1},   {1, 9},  {2, 2},
                                                   {5, 3}, {8, 8}, {17, 13}, {64, 9}, {33, 70}};
    std::mt19937 rng(4321);
    for (const Format& fmt : formats) {
        const int channels = fmt.color == 2 ? 3 : fmt.color == 4 ? 2 : fmt.color == 6 ? 4 : 1;
        // Palettes always have a tRNS here and there; gray and RGB are tried with a key and
        // without, the key being the first pixel's colour so that some pixels match it.
        const bool can_key = fmt.color == 0 || fmt.color == 2;
        for (bool keyed : {false, true}) {
            if (keyed && !can_key)
                continue;
            for (int filter : filters) {
                for (auto [w, h] : sizes) {
                    SCOPED_TRACE(testing::Message()
                                 << "color " << fmt.color << " depth " << fmt.depth << " key "
                                 << keyed << " filter " << filter << " " << w << "x" << h);
                    const size_t stride = (size_t(w) * channels * fmt.depth + 7) / 8;
                    Bytes samples(stride * h);
                    for (size_t i = 0; i < samples.size(); i++)
                        samples[i] = uint8_t((i * 5 + (i / stride) * 11 + (rng() % 8)) & 0xFF);
                    Bytes plte;
                    Bytes trns;
                    if (fmt.color == 3) {
                        for (int i = 0; i < (1 << fmt.depth) * 3; i++)
                            plte.push_back(uint8_t(rng()));
                        for (int i = 0; i < (1 << fmt.depth) / 2 + 1 && i < 256; i++)
                            trns.push_back(uint8_t(rng()));
                    } else if (keyed) {
                        for (int c = 0; c < channels; c++) {
                            const unsigned v = fmt.depth == 16
                                                   ? (samples[2 * c] << 8) | samples[2 * c + 1]
                                               : fmt.depth == 8 ? samples[c]
                                                                : samples[0] >> (8 - fmt.depth);
                            trns.insert(trns.end(), {uint8_t(v >> 8), uint8_t(v)});
                        }
                    }
                    const Bytes png = encode_libpng(
                        w, h, fmt.depth, fmt.color, samples, filter, plte.empty() ? nullptr : &plte,
                        trns.empty() ? nullptr : &trns, PNG_INTERLACE_ADAM7);
                    const LibpngResult ref = decode_libpng(png);
                    ASSERT_TRUE(ref.ok);
                    ASSERT_TRUE(ref.interlaced);
                    const Decoded ours = decode_ours(png);
                    ASSERT_TRUE(ours.ok) << ours.error;
                    EXPECT_EQ(ours.rgba, ref.rgba);
                    if (keyed) {
                        EXPECT_EQ(ours.rgba[3], 0) << "the keyed first pixel is opaque";
                    }
                }
            }
        }
    }
}

// Colour keys: tRNS makes matching pixels transparent, compared at the image's full depth.
TEST(PngDecode, ColourKeysMatchLibpng) {
    struct KeyCase {
        int color;
        int depth;
        Bytes key;
    };
    const KeyCase cases[] = {
        {0, 1, {0x00, 0x01}},
        {0, 2, {0x00, 0x02}},
        {0, 4, {0x00, 0x0B}},
        {0, 8, {0x00, 0x80}},
        {0, 16, {0x12, 0x34}},
        {2, 8, {0x00, 0x10, 0x00, 0x20, 0x00, 0x30}},
        {2, 16, {0x10, 0x11, 0x20, 0x21, 0x30, 0x31}},
        // Keys out of the depth's range, as some writers produce: matched by their low bits.
        {0, 1, {0x00, 0xFF}},
        {0, 4, {0x01, 0x23}},
        {0, 8, {0x01, 0x80}},
        {2, 8, {0x01, 0x10, 0x02, 0x20, 0x03, 0x30}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "color " << c.color << " depth " << c.depth);
        const int channels = c.color == 2 ? 3 : 1;
        const uint32_t w = 40;
        const uint32_t h = 4;
        const size_t stride = (size_t(w) * channels * c.depth + 7) / 8;
        Bytes samples(stride * h);
        std::mt19937 rng(7);
        for (auto& s : samples)
            s = uint8_t(rng() & 0x33);
        // Plant exact keys, and near misses that differ in one byte only.
        const size_t key_bytes = c.depth == 16 ? 2 * size_t(channels) : size_t(channels);
        if (c.depth >= 8) {
            for (uint32_t y = 0; y < h; y++) {
                uint8_t* row = samples.data() + y * stride;
                for (size_t i = 0; i < key_bytes; i++) {
                    const uint8_t k = c.depth == 16 ? c.key[i] : c.key[2 * i + 1];
                    row[i] = k;                 // pixel 0: the key
                    row[key_bytes + i] = k;     // pixel 1: the key but its last byte
                    row[2 * key_bytes + i] = k; // pixel 2: the key
                }
                row[2 * key_bytes - 1] ^= 1;
            }
        }
        // Built here: libpng's writer drops keys out of the depth's range.
        Bytes raw;
        for (uint32_t y = 0; y < h; y++) {
            raw.push_back(0);
            raw.insert(raw.end(), samples.begin() + long(y * stride),
                       samples.begin() + long((y + 1) * stride));
        }
        const Bytes png = build_png(ihdr(w, h, c.depth, c.color), raw, nullptr, &c.key);
        const LibpngResult ref = decode_libpng(png);
        ASSERT_TRUE(ref.ok);
        const Decoded ours = decode_ours(png);
        ASSERT_TRUE(ours.ok) << ours.error;
        EXPECT_EQ(ours.rgba, ref.rgba);
        EXPECT_NE(std::count(ours.rgba.begin(), ours.rgba.end(), 0), 0);
        if (c.depth >= 8) {
            EXPECT_EQ(ours.rgba[3], 0);   // the key
            EXPECT_EQ(ours.rgba[7], 255); // one byte off
            EXPECT_EQ(ours.rgba[11], 0);
        }
    }
}

// ---- decoder: crafted files ---------------------------------------------------------------

TEST(PngDecode, SmallImagesGiveExactPixels) {
    struct PixelCase {
        const char* name;
        Bytes header;
        Bytes raw;
        Bytes plte;
        Bytes trns;
        Bytes rgba;
    };
    const Bytes pal4 = {10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42};
    const PixelCase cases[] = {
        {"rgba 1x1", ihdr(1, 1, 8, 6), {0, 1, 2, 3, 4}, {}, {}, {1, 2, 3, 4}},
        // Interlaced: 1x1 is the first pass alone; 2x2 is passes 1, 6 and 7 (the others are
        // empty and have no rows), the last row filtered by sub.
        {"interlaced rgba 1x1", ihdr(1, 1, 8, 6, 1), {0, 1, 2, 3, 4}, {}, {}, {1, 2, 3, 4}},
        {"interlaced gray 2x2",
         ihdr(2, 2, 8, 0, 1),
         {0, 10, 0, 20, 1, 30, 10},
         {},
         {},
         {10, 10, 10, 255, 20, 20, 20, 255, 30, 30, 30, 255, 40, 40, 40, 255}},
        // 3x1 at 1 bit: pass 1 holds x 0, pass 4 x 2, pass 6 x 1; each row packs from the top bit.
        {"interlaced gray 1 bit 3x1",
         ihdr(3, 1, 1, 0, 1),
         {0, 0x80, 0, 0x00, 0, 0x80},
         {},
         {},
         {255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255}},
        {"gray 1 bit",
         ihdr(3, 1, 1, 0),
         {0, 0xA0},
         {},
         {},
         {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"gray 2 bit",
         ihdr(4, 1, 2, 0),
         {0, 0x1B},
         {},
         {},
         {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
        {"gray 4 bit", ihdr(2, 1, 4, 0), {0, 0x1F}, {}, {}, {17, 17, 17, 255, 255, 255, 255, 255}},
        {"palette 2 bit, short tRNS",
         ihdr(4, 1, 2, 3),
         {0, 0x1B},
         pal4,
         {0x00, 0x80},
         {10, 11, 12, 0, 20, 21, 22, 128, 30, 31, 32, 255, 40, 41, 42, 255}},
        {"palette index past the end",
         ihdr(3, 1, 8, 3),
         {0, 1, 2, 200},
         Bytes(pal4.begin(), pal4.begin() + 6),
         {0x10, 0x20, 0x30, 0x40},
         {20, 21, 22, 0x20, 0, 0, 0, 255, 0, 0, 0, 255}},
        {"empty palette", ihdr(1, 1, 1, 3), {0, 0x80}, Bytes{}, {}, {0, 0, 0, 255}},
        {"gray 8 key 128",
         ihdr(3, 1, 8, 0),
         {0, 127, 128, 129},
         {},
         {0x00, 0x80},
         {127, 127, 127, 255, 128, 128, 128, 0, 129, 129, 129, 255}},
        {"gray-alpha 16",
         ihdr(1, 1, 16, 4),
         {0, 0xAB, 0xCD, 0x12, 0x34},
         {},
         {},
         {0xAB, 0xAB, 0xAB, 0x12}},
        {"gray 16 key",
         ihdr(2, 1, 16, 0),
         {0, 0x12, 0x34, 0x12, 0x35},
         {},
         {0x12, 0x34},
         {0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255}},
        {"rgb 8 key",
         ihdr(2, 1, 8, 2),
         {0, 1, 2, 3, 1, 2, 4},
         {},
         {0, 1, 0, 2, 0, 3},
         {1, 2, 3, 0, 1, 2, 4, 255}},
        {"rgb 16 key, full depth",
         ihdr(2, 1, 16, 2),
         {0, 1, 9, 2, 9, 3, 9, 1, 9, 2, 9, 3, 8},
         {},
         {1, 9, 2, 9, 3, 9},
         {1, 2, 3, 0, 1, 2, 3, 255}},
        {"rgba 16", ihdr(1, 1, 16, 6), {0, 1, 2, 3, 4, 5, 6, 7, 8}, {}, {}, {1, 3, 5, 7}},
        // Filter types 5 to 255 leave the row as it is.
        {"unknown filter",
         ihdr(2, 2, 8, 0),
         {0, 5, 6, 7, 9, 9},
         {},
         {},
         {5, 5, 5, 255, 6, 6, 6, 255, 9, 9, 9, 255, 9, 9, 9, 255}},
        {"filter 255", ihdr(2, 1, 8, 0), {255, 9, 9}, {}, {}, {9, 9, 9, 255, 9, 9, 9, 255}},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool palette = c.header[9] == 3;
        const Bytes png = build_png(c.header, c.raw, palette ? &c.plte : nullptr,
                                    c.trns.empty() ? nullptr : &c.trns);
        const Decoded d = decode_ours(png);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.rgba, c.rgba);
    }
}

TEST(PngDecode, ChunkLayoutVariantsDecodeAlike) {
    const Bytes header = ihdr(5, 3, 8, 2);
    Bytes raw;
    for (int y = 0; y < 3; y++) {
        raw.push_back(uint8_t(y)); // none, sub, up
        for (int i = 0; i < 15; i++)
            raw.push_back(uint8_t(y * 40 + i * 3));
    }
    const Decoded base = decode_ours(build_png(header, raw));
    ASSERT_TRUE(base.ok) << base.error;
    const Bytes z = zlib_compress(raw);

    // Image data split over three IDATs with other chunks between them, bad CRCs, no IEND.
    Bytes split = k_sig;
    add_chunk(split, "IHDR", header, false);
    add_chunk(split, "IDAT", Bytes(z.begin(), z.begin() + 1));
    add_chunk(split, "tEXt", {'a', 0, 'b'});
    add_chunk(split, "IDAT", Bytes(z.begin() + 1, z.begin() + 5), false);
    add_chunk(split, "zzZz", {1, 2, 3});
    add_chunk(split, "IDAT", Bytes(z.begin() + 5, z.end()));
    Decoded d = decode_ours(split);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.rgba, base.rgba);

    // Bytes after IEND, as a chunk or as a short tail, are never looked at.
    Bytes tail = build_png(header, raw);
    tail.insert(tail.end(), {0, 0, 0, 99, 'I', 'D', 'A', 'T'});
    d = decode_ours(tail);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.rgba, base.rgba);
    Bytes no_iend(tail.begin(), tail.end() - 20);
    no_iend.insert(no_iend.end(), {1, 2, 3, 4, 5, 6, 7});
    d = decode_ours(no_iend);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.rgba, base.rgba);

    // zlib headers with small windows, as encoders write for small images.
    for (int bits : {8, 9, 11, 15}) {
        SCOPED_TRACE(bits);
        Bytes png = k_sig;
        add_chunk(png, "IHDR", header);
        add_chunk(png, "IDAT", zlib_compress(raw, bits));
        d = decode_ours(png);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.rgba, base.rgba);
    }
}

struct BadCase {
    const char* name;
    Bytes file;
    const char* message;
};

Bytes with_idat(const Bytes& header, const Bytes& idat) {
    Bytes png = k_sig;
    add_chunk(png, "IHDR", header);
    add_chunk(png, "IDAT", idat);
    add_chunk(png, "IEND", {});
    return png;
}

// Some writers pad the image data after the zlib stream's checksum: the checksum is read where
// the final deflate block ends, and what follows is ignored, as libpng does.
TEST(PngDecode, BytesAfterTheZlibStreamAreIgnored) {
    const Bytes header = ihdr(4, 3, 8, 6);
    Bytes raw;
    for (int y = 0; y < 3; y++) {
        raw.push_back(uint8_t(y + 1)); // sub, up, average
        for (int i = 0; i < 16; i++)
            raw.push_back(uint8_t(y * 50 + i * 7));
    }
    const Bytes z = zlib_compress(raw);
    Bytes padded = z;
    padded.insert(padded.end(), {0, 0});
    Bytes one = with_idat(header, padded);
    // The same, split so that the checksum straddles two chunks and the padding is the last.
    Bytes split = k_sig;
    add_chunk(split, "IHDR", header);
    add_chunk(split, "IDAT", Bytes(z.begin(), z.end() - 2));
    add_chunk(split, "IDAT", Bytes(z.end() - 2, z.end()));
    add_chunk(split, "IDAT", {0x55, 0xAA, 0x01});
    add_chunk(split, "IEND", {});
    for (const Bytes* png : {&one, &split}) {
        const LibpngResult ref = decode_libpng(*png);
        ASSERT_TRUE(ref.ok);
        const Decoded d = decode_ours(*png);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.rgba, ref.rgba);
    }
    // The checksum is still checked, and must be there whole.
    Bytes bad = z;
    bad[bad.size() - 1] ^= 1;
    bad.insert(bad.end(), {0, 0});
    EXPECT_EQ(decode_ours(with_idat(header, bad)).error, "png: adler-32 checksum mismatch");
    Bytes short_sum(z.begin(), z.end() - 1);
    EXPECT_EQ(decode_ours(with_idat(header, short_sum)).error,
              "png: inflate failed (corrupt or truncated stream)");
}

std::vector<BadCase> bad_cases() {
    const Bytes raw_1x1 = {0, 1, 2, 3, 4};
    const Bytes good = build_png(ihdr(1, 1, 8, 6), raw_1x1);
    std::vector<BadCase> v;
    v.push_back({"empty", {}, "png: not a PNG file (bad signature)"});
    v.push_back({"bad signature",
                 Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 11, 0, 0, 0, 0, 0, 0, 0, 0},
                 "png: not a PNG file (bad signature)"});
    v.push_back({"signature only", k_sig, "png: missing IHDR or IDAT"});
    {
        Bytes cut(good.begin(), good.begin() + 30);
        v.push_back({"truncated IHDR", cut, "png: truncated chunk"});
        Bytes huge = k_sig;
        put_be32(huge, 0xFFFFFFF0u);
        huge.insert(huge.end(), {'I', 'D', 'A', 'T', 0, 0, 0, 0});
        v.push_back({"chunk length near 2^32", huge, "png: truncated chunk"});
    }
    {
        Bytes png = k_sig;
        Bytes h = ihdr(1, 1, 8, 6);
        h.push_back(0);
        add_chunk(png, "IHDR", h);
        v.push_back({"IHDR of 14 bytes", png, "png: bad IHDR length"});
    }
    const Bytes z_1x1 = zlib_compress(raw_1x1);
    v.push_back({"width 0", with_idat(ihdr(0, 1, 8, 6), z_1x1), "png: image too large"});
    v.push_back(
        {"negative height", with_idat(ihdr(1, 0x80000000u, 8, 6), z_1x1), "png: image too large"});
    v.push_back({"2^30 + 32768 pixels", with_idat(ihdr(32768, 32769, 8, 6), z_1x1),
                 "png: image too large"});
    // Exactly 2^30 pixels pass the size check and fail only for want of data.
    v.push_back({"2^30 pixels without data", with_idat(ihdr(32768, 32768, 8, 6), z_1x1),
                 "png: inflate failed (corrupt or truncated stream)"});
    v.push_back({"2^30 16-bit RGBA pixels", with_idat(ihdr(32768, 32768, 16, 6), z_1x1),
                 "png: inflate failed (corrupt or truncated stream)"});
    for (size_t plte_len : {size_t(4), size_t(771)}) {
        Bytes png = k_sig;
        add_chunk(png, "IHDR", ihdr(1, 1, 8, 3));
        add_chunk(png, "PLTE", Bytes(plte_len, 7));
        v.push_back({"bad PLTE", png, "png: bad PLTE"});
    }
    {
        Bytes png = k_sig;
        add_chunk(png, "IHDR", ihdr(1, 1, 8, 6));
        add_chunk(png, "IEND", {});
        add_chunk(png, "IDAT", z_1x1); // after IEND: not seen
        v.push_back({"no IDAT before IEND", png, "png: missing IHDR or IDAT"});
        Bytes no_ihdr = k_sig;
        add_chunk(no_ihdr, "IDAT", z_1x1);
        v.push_back({"no IHDR", no_ihdr, "png: missing IHDR or IDAT"});
    }
    for (int method : {2, 255})
        v.push_back({"interlace method", with_idat(ihdr(1, 1, 8, 6, method), z_1x1),
                     "png: unknown interlace method"});
    {
        // The rows of a plain 3x5 picture (65 bytes) are not the 70 bytes of its seven passes.
        const Bytes plain_3x5(5 * 13, 0);
        v.push_back({"interlaced, plain rows", build_png(ihdr(3, 5, 8, 6, 1), plain_3x5),
                     "png: inflate failed (corrupt or truncated stream)"});
        Bytes passes_3x5(70, 0);
        passes_3x5.push_back(0);
        v.push_back({"interlaced, a byte too many", build_png(ihdr(3, 5, 8, 6, 1), passes_3x5),
                     "png: inflate failed (corrupt or truncated stream)"});
    }
    for (int ct : {1, 5, 7, 255})
        v.push_back(
            {"colour type", with_idat(ihdr(1, 1, 8, ct), z_1x1), "png: unsupported color type"});
    v.push_back({"palette without PLTE", with_idat(ihdr(1, 1, 8, 3), z_1x1),
                 "png: palette PNG without PLTE"});
    for (int depth : {0, 3, 32})
        v.push_back(
            {"depth", with_idat(ihdr(1, 1, depth, 0), z_1x1), "png: unsupported bit depth"});
    for (int ct : {2, 4, 6})
        for (int depth : {1, 2, 4})
            v.push_back({"colour with depth below 8", with_idat(ihdr(1, 1, depth, ct), z_1x1),
                         "png: unsupported bit depth"});
    {
        Bytes png = k_sig;
        add_chunk(png, "IHDR", ihdr(1, 1, 16, 3));
        add_chunk(png, "PLTE", {1, 2, 3});
        add_chunk(png, "IDAT", z_1x1);
        v.push_back({"16-bit palette", png, "png: 16-bit palette not supported"});
    }
    v.push_back({"IDAT of 5 bytes",
                 with_idat(ihdr(1, 1, 8, 6), Bytes(z_1x1.begin(), z_1x1.begin() + 5)),
                 "png: bad zlib header in IDAT"});
    for (uint8_t cmf : {uint8_t(0x79), uint8_t(0x88), uint8_t(0xF8), uint8_t(0x00)}) {
        Bytes z = z_1x1;
        z[0] = cmf;
        v.push_back(
            {"zlib header", with_idat(ihdr(1, 1, 8, 6), z), "png: bad zlib header in IDAT"});
    }
    v.push_back({"inflates short", with_idat(ihdr(1, 2, 8, 6), z_1x1),
                 "png: inflate failed (corrupt or truncated stream)"});
    v.push_back({"inflates long", build_png(ihdr(1, 1, 8, 6), {0, 1, 2, 3, 4, 5}),
                 "png: inflate failed (corrupt or truncated stream)"});
    {
        Bytes z(z_1x1.begin(), z_1x1.end() - 6);
        v.push_back({"deflate data cut", with_idat(ihdr(1, 1, 8, 6), z),
                     "png: inflate failed (corrupt or truncated stream)"});
        Bytes bad_adler = z_1x1;
        bad_adler.back() ^= 1;
        v.push_back({"adler-32", with_idat(ihdr(1, 1, 8, 6), bad_adler),
                     "png: adler-32 checksum mismatch"});
    }
    return v;
}

TEST(PngDecode, BadFilesFailWithTheirReason) {
    for (const BadCase& c : bad_cases()) {
        SCOPED_TRACE(c.name);
        int w = -1;
        int h = -1;
        const char* msg = nullptr;
        HeapBytes px(ko_png_decode_mem(c.file.data(), c.file.size(), &w, &h, &msg));
        EXPECT_EQ(px, nullptr);
        ASSERT_NE(msg, nullptr);
        EXPECT_STREQ(msg, c.message);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
}

TEST(PngDecode, EveryTruncationFailsCleanly) {
    // Each prefix of a valid file either fails with a message or (once IEND is all that is
    // cut) decodes to the full picture.
    for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
        SCOPED_TRACE(interlace);
        const Bytes png = encode_libpng(23, 11, 8, 2, Bytes(23 * 3 * 11, 0x5C), PNG_ALL_FILTERS,
                                        nullptr, nullptr, interlace);
        const Decoded full = decode_ours(png);
        ASSERT_TRUE(full.ok);
        for (size_t n = 0; n < png.size(); n++) {
            const Bytes cut(png.begin(), png.begin() + long(n));
            const Decoded d = decode_ours(cut);
            if (d.ok)
                EXPECT_EQ(d.rgba, full.rgba) << n;
            else
                EXPECT_TRUE(starts_with(d.error, "png: ")) << n << " " << d.error;
        }
    }
}

TEST(PngDecode, FileFormReadsAndReportsMissingFiles) {
    int w = -1;
    int h = -1;
    const char* msg = nullptr;
    HeapBytes px(ko_png_decode("/nonexistent/dir/x.png", &w, &h, &msg));
    EXPECT_EQ(px, nullptr);
    EXPECT_STREQ(msg, "png: cannot read file");
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);

    const fs::path p = fs::path(testing::TempDir()) / "orvik_png_empty.png";
    { std::ofstream(p, std::ios::binary); }
    px.reset(ko_png_decode(p.c_str(), &w, &h, &msg));
    EXPECT_EQ(px, nullptr);
    EXPECT_STREQ(msg, "png: not a PNG file (bad signature)");
    fs::remove(p);
}

// ---- the tool ------------------------------------------------------------------------------

// orvik-stamp stamps an interlaced picture as it stamps the same picture plain: pdftoppm draws
// the two outputs alike, over a coloured page that the picture's alpha lets through.
TEST(PngStamp, InterlacedPictureLooksLikeItsPlainTwin) {
    if (!ts::have_tool("pdftoppm"))
        GTEST_SKIP() << "pdftoppm not installed";
    ts::TempDir dir;
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R >>",
        ts::stream_obj("", "0.2 0.6 0.9 rg 0 0 300 200 re f")};
    const std::string in = dir.file("in.pdf");
    ts::write_file(in, ts::make_pdf(objs));
    const uint32_t w = 37;
    const uint32_t h = 23;
    Bytes rgba(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* px = rgba.data() + (size_t(y) * w + x) * 4;
            px[0] = uint8_t(x * 7);
            px[1] = uint8_t(y * 11);
            px[2] = uint8_t((x ^ y) * 5);
            px[3] = uint8_t(x < 5 ? 0 : 80 + y * 7);
        }
    }
    const ts::Raster blank = ts::render(in, 1, dir.path, "blank");
    ASSERT_GT(blank.w, 0);
    ts::Raster pages[2];
    for (int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
        const std::string tag = interlace ? "adam7" : "plain";
        const std::string png = dir.file(tag + ".png");
        const Bytes file = encode_libpng(w, h, 8, PNG_COLOR_TYPE_RGBA, rgba, PNG_ALL_FILTERS,
                                         nullptr, nullptr, interlace);
        ts::write_file(png, std::string(file.begin(), file.end()));
        const std::string out = dir.file(tag + ".pdf");
        std::string err;
        ASSERT_EQ(ts::run("'" ORVIK_STAMP_TOOL "' image " + ts::quote(in) + " " + ts::quote(out) +
                              " " + ts::quote(png) + " --at 40,30 --scale 4 2>&1",
                          &err),
                  0)
            << err;
        pages[interlace ? 1 : 0] = ts::render(out, 1, dir.path, tag.c_str());
        ASSERT_GT(pages[interlace ? 1 : 0].w, 0);
    }
    EXPECT_NE(pages[0].px, blank.px) << "the picture is not drawn";
    EXPECT_EQ(pages[1].w, pages[0].w);
    EXPECT_EQ(pages[1].h, pages[0].h);
    EXPECT_EQ(pages[1].px, pages[0].px) << "the interlaced picture is drawn differently";
}

// ---- encoder ------------------------------------------------------------------------------

TEST(PngEncode, OnePixelLayoutIsExact) {
    const uint8_t px[4] = {0x10, 0x20, 0x30, 0x40};
    size_t len = 0;
    HeapBytes png(ko_png_encode(1, 1, px, &len));
    ASSERT_NE(png, nullptr);
    const Bytes head = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00,
                        0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                        0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89};
    const Bytes tail = {0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    ASSERT_GT(len, head.size() + tail.size() + 12);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), png.get()));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), png.get() + len - tail.size()));

    // Between them exactly one IDAT holding the whole zlib stream of the unfiltered row.
    const uint8_t* idat = png.get() + head.size();
    const size_t idat_len = (size_t(idat[0]) << 24) | (idat[1] << 16) | (idat[2] << 8) | idat[3];
    EXPECT_EQ(std::memcmp(idat + 4, "IDAT", 4), 0);
    EXPECT_EQ(head.size() + idat_len + 12 + tail.size(), len);
    EXPECT_EQ(uint32_t(crc32(0, idat + 4, uInt(idat_len + 4))),
              (uint32_t(idat[8 + idat_len]) << 24) | (idat[9 + idat_len] << 16) |
                  (idat[10 + idat_len] << 8) | idat[11 + idat_len]);
    uint8_t raw[16];
    uLongf raw_len = sizeof raw;
    ASSERT_EQ(uncompress(raw, &raw_len, idat + 8, uLong(idat_len)), Z_OK);
    EXPECT_EQ(Bytes(raw, raw + raw_len), (Bytes{0, 0x10, 0x20, 0x30, 0x40}));
}

TEST(PngEncode, RoundTripsThroughLibpngAndOurDecoder) {
    const std::pair<int, int> sizes[] = {{1, 1}, {3, 2}, {1, 300}, {257, 3}, {640, 480}};
    std::mt19937 rng(99);
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        Bytes px(size_t(w) * size_t(h) * 4);
        for (size_t i = 0; i < px.size(); i++)
            px[i] = (i / 4) % 3 == 0 ? uint8_t(rng()) : uint8_t(i / 97);
        size_t len = 0;
        HeapBytes png(ko_png_encode(w, h, px.data(), &len));
        ASSERT_NE(png, nullptr);
        const Bytes file(png.get(), png.get() + len);
        const LibpngResult ref = decode_libpng(file);
        ASSERT_TRUE(ref.ok);
        EXPECT_EQ(ref.width, w);
        EXPECT_EQ(ref.height, h);
        EXPECT_EQ(ref.rgba, px);
        const Decoded ours = decode_ours(file);
        ASSERT_TRUE(ours.ok) << ours.error;
        EXPECT_EQ(ours.rgba, px);
    }
}

TEST(PngEncode, RefusesBadArguments) {
    const uint8_t px[4] = {1, 2, 3, 4};
    size_t len = 77;
    EXPECT_EQ(ko_png_encode(0, 1, px, &len), nullptr);
    EXPECT_EQ(ko_png_encode(1, 0, px, &len), nullptr);
    EXPECT_EQ(ko_png_encode(-1, 1, px, &len), nullptr);
    EXPECT_EQ(ko_png_encode(1, 1, nullptr, &len), nullptr);
    EXPECT_EQ(ko_png_encode(1, 1, px, nullptr), nullptr);
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(ko_png_write(nullptr, 1, 1, px), 0);
    EXPECT_EQ(ko_png_write("x.png", 0, 1, px), 0);
    EXPECT_EQ(ko_png_write("x.png", 1, 1, nullptr), 0);
}

TEST(PngEncode, WriteStoresTheWholeFileOrNothing) {
    const fs::path dir = fs::path(testing::TempDir()) / "orvik_png_write";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const fs::path target = dir / "out.png";
    { std::ofstream(target, std::ios::binary) << "old contents"; }
    ASSERT_EQ(ko_png_write(target.c_str(), 2, 1, px), 1);
    const LibpngResult ref = decode_libpng(read_file(target));
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(ref.rgba, Bytes(px, px + 8));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << "a temporary file was left behind";

    // A target inside a missing folder fails; a folder as target fails and stays a folder.
    EXPECT_EQ(ko_png_write((dir / "missing" / "out.png").c_str(), 2, 1, px), 0);
    const fs::path folder = dir / "folder.png";
    fs::create_directories(folder / "inner");
    EXPECT_EQ(ko_png_write(folder.c_str(), 2, 1, px), 0);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2)
        << "a temporary file was left behind";
    fs::remove_all(dir);
}

} // namespace
