// png_bench.cpp: PNG decode throughput (RGBA bytes out per second) next to libpng.
#include "png/png_codec.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

[[noreturn]] void jump_on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignore_warning(png_structp, png_const_charp) {}

void write_mem(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
void flush_mem(png_structp) {}

// A 1024 x 1024 RGBA picture (4 MiB of pixels) that compresses like a photograph with a soft
// alpha edge: smooth gradients, mild noise, libpng's adaptive filters at zlib's default level;
// plain or interlaced.
Bytes make_photo_png(uint32_t w, uint32_t h, int interlace = PNG_INTERLACE_NONE) {
    Bytes px(size_t(w) * h * 4);
    std::mt19937 rng(2024);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            const double fx = x / double(w);
            const double fy = y / double(h);
            p[0] = uint8_t(127 + 100 * std::sin(fx * 9 + fy * 3) + rng() % 7);
            p[1] = uint8_t(127 + 100 * std::cos(fx * 4 - fy * 7) + rng() % 7);
            p[2] = uint8_t(255 * fx * fy + rng() % 5);
            const double r = std::hypot(fx - 0.5, fy - 0.5);
            p[3] = r < 0.4 ? 255 : r > 0.5 ? 0 : uint8_t(255 * (0.5 - r) * 10);
        }
    }
    Bytes out;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, jump_on_error, ignore_warning);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, write_mem, flush_mem);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_bytep> rows(h);
    for (uint32_t y = 0; y < h; y++)
        rows[y] = &px[size_t(y) * w * 4];
    png_write_image(png, rows.data()); // every pass of an interlaced picture
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct MemReader {
    const Bytes* file;
    size_t pos;
};

void read_mem(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
    if (n > r->file->size() - r->pos)
        png_error(png, "read past the end");
    std::memcpy(out, r->file->data() + r->pos, n);
    r->pos += n;
}

// libpng to the same RGBA as ours: expand, strip-16, gray-to-RGB, opaque filler.
size_t decode_libpng(const Bytes& file, Bytes& rgba, std::vector<png_bytep>& rows) {
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jump_on_error, ignore_warning);
    png_infop info = png_create_info_struct(png);
    MemReader reader{&file, 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return 0;
    }
    png_set_read_fn(png, &reader, read_mem);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    rgba.resize(size_t(w) * h * 4);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; y++)
        rows[y] = rgba.data() + size_t(y) * w * 4;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return rgba.size();
}

const Bytes& photo_png() {
    static const Bytes file = make_photo_png(1024, 1024);
    return file;
}

const Bytes& photo_adam7_png() {
    static const Bytes file = make_photo_png(1024, 1024, PNG_INTERLACE_ADAM7);
    return file;
}

const Bytes& corpus_png() {
    // 2400 x 2000 RGB photograph, several IDAT chunks.
    static const Bytes file = read_file(std::string(ORVIK_CORPUS) + "/png/plain-009.png");
    return file;
}

void run_orvik(benchmark::State& st, const Bytes& file) {
    size_t out_bytes = 0;
    for (auto _ : st) {
        int w = 0;
        int h = 0;
        const char* msg = nullptr;
        HeapBytes px(ko_png_decode_mem(file.data(), file.size(), &w, &h, &msg));
        if (!px) {
            st.SkipWithError(msg);
            return;
        }
        benchmark::DoNotOptimize(px.get());
        out_bytes = size_t(w) * size_t(h) * 4;
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(out_bytes));
}

void run_libpng(benchmark::State& st, const Bytes& file) {
    Bytes rgba;
    std::vector<png_bytep> rows;
    size_t out_bytes = 0;
    for (auto _ : st) {
        out_bytes = decode_libpng(file, rgba, rows);
        if (out_bytes == 0) {
            st.SkipWithError("libpng failed");
            return;
        }
        benchmark::DoNotOptimize(rgba.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(out_bytes));
}

void BM_png_decode_rgba_orvik(benchmark::State& st) { run_orvik(st, photo_png()); }
void BM_png_decode_rgba_libpng(benchmark::State& st) { run_libpng(st, photo_png()); }
void BM_png_decode_rgba_adam7_orvik(benchmark::State& st) { run_orvik(st, photo_adam7_png()); }
void BM_png_decode_rgba_adam7_libpng(benchmark::State& st) { run_libpng(st, photo_adam7_png()); }
void BM_png_decode_corpus_rgb_orvik(benchmark::State& st) { run_orvik(st, corpus_png()); }
void BM_png_decode_corpus_rgb_libpng(benchmark::State& st) { run_libpng(st, corpus_png()); }

void BM_png_encode_rgba_orvik(benchmark::State& st) {
    int w = 0;
    int h = 0;
    const char* msg = nullptr;
    HeapBytes px(ko_png_decode_mem(photo_png().data(), photo_png().size(), &w, &h, &msg));
    if (!px) {
        st.SkipWithError(msg);
        return;
    }
    for (auto _ : st) {
        size_t len = 0;
        HeapBytes png(ko_png_encode(w, h, px.get(), &len));
        benchmark::DoNotOptimize(png.get());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * w * h * 4);
}

BENCHMARK(BM_png_decode_rgba_orvik)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_png_decode_rgba_libpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_png_decode_rgba_adam7_orvik)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_png_decode_rgba_adam7_libpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_png_decode_corpus_rgb_orvik)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_png_decode_corpus_rgb_libpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_png_encode_rgba_orvik)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
