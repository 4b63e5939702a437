// jpeg_bench.cpp: JPEG decode and encode throughput in megapixels per second next to
// libjpeg-turbo, on a 12-megapixel picture built in code. Run once as it is and once with
// JSIMD_FORCENONE=1 in the environment for libjpeg-turbo's plain C speed.
#include "jpeg/jpeg_codec.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <jpeglib.h>

namespace {

using Bytes = std::vector<uint8_t>;

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

constexpr int k_width = 4000, k_height = 3000; // 12 megapixels

// RGB with the traits of a photograph: smooth shading, soft edges, fine texture, mild noise.
const Bytes& photo_rgb() {
    static const Bytes px = [] {
        Bytes p(size_t(k_width) * k_height * 3);
        std::mt19937 rng(12);
        for (int y = 0; y < k_height; ++y)
            for (int x = 0; x < k_width; ++x) {
                double fx = x / double(k_width), fy = y / double(k_height);
                double d = std::hypot(fx - 0.6, fy - 0.4);
                double disc = 1.0 / (1.0 + std::exp((d - 0.25) * 40));
                double tex = 10 * std::sin(x * 0.31) * std::cos(y * 0.17);
                for (int c = 0; c < 3; ++c) {
                    double v = 40 + 150 * (c % 2 ? fx : fy) + 60 * disc * (c == 1 ? -1 : 1) + tex +
                               20 * c + int(rng() % 7) - 3;
                    p[(size_t(y) * k_width + size_t(x)) * 3 + size_t(c)] =
                        uint8_t(std::min(255.0, std::max(0.0, v)));
                }
            }
        return p;
    }();
    return px;
}

const Bytes& photo_rgba() {
    static const Bytes px = [] {
        const Bytes& rgb = photo_rgb();
        Bytes p(size_t(k_width) * k_height * 4, 255);
        for (size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4)
            for (int c = 0; c < 3; ++c)
                p[j + size_t(c)] = rgb[i + size_t(c)];
        return p;
    }();
    return px;
}

struct JumpError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};
void jump_on_error(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<JumpError*>(cinfo->err)->jump, 1);
}
void ignore_message(j_common_ptr, int) {}

// libjpeg-turbo's baseline encoding with the standard Huffman tables, the accurate integer
// transform and the given luma sampling (1 x 1: no chroma subsampling).
Bytes libjpeg_encode(const Bytes& rgb, int quality, int luma_h, int luma_v) {
    jpeg_compress_struct cinfo{};
    JumpError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jump_on_error;
    err.mgr.emit_message = ignore_message;
    unsigned char* mem = nullptr;
    unsigned long len = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(mem);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &len);
    cinfo.image_width = k_width;
    cinfo.image_height = k_height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.comp_info[0].h_samp_factor = luma_h;
    cinfo.comp_info[0].v_samp_factor = luma_v;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data()) + size_t(cinfo.next_scanline) * k_width * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes out(mem, mem + len);
    std::free(mem);
    return out;
}

// libjpeg-turbo's decoding to RGBA, with the settings of the comparison in the tests (float
// transform, no fancy upsampling) or its defaults.
bool libjpeg_decode(const Bytes& jpg, uint8_t* rgba, bool defaults) {
    jpeg_decompress_struct cinfo{};
    JumpError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jump_on_error;
    err.mgr.emit_message = ignore_message;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_RGBA;
    if (!defaults) {
        cinfo.dct_method = JDCT_FLOAT;
        cinfo.do_fancy_upsampling = FALSE;
    }
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgba + size_t(cinfo.output_scanline) * cinfo.output_width * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// The files decoded: libjpeg-turbo's at quality 90 in 4:2:0 (as cameras write them) and
// in 4:4:4, and our own at quality 90 (4:4:4).
const Bytes& file_420() {
    static const Bytes f = libjpeg_encode(photo_rgb(), 90, 2, 2);
    return f;
}
const Bytes& file_444() {
    static const Bytes f = libjpeg_encode(photo_rgb(), 90, 1, 1);
    return f;
}
const Bytes& file_ours() {
    static const Bytes f = [] {
        uint64_t len = 0;
        HeapBytes jpg{ko_jpeg_write_mem(k_width, k_height, photo_rgba().data(), 90, &len)};
        return jpg ? Bytes(jpg.get(), jpg.get() + len) : Bytes{};
    }();
    return f;
}

const Bytes& pick_file(int which) {
    return which == 0 ? file_420() : which == 1 ? file_444() : file_ours();
}

void set_megapixels(benchmark::State& st) {
    st.counters["MP/s"] = benchmark::Counter(
        double(k_width) * k_height / 1e6 * double(st.iterations()), benchmark::Counter::kIsRate);
}

void label_file(benchmark::State& st, int which) {
    static const char* names[] = {"libjpeg q90 4:2:0", "libjpeg q90 4:4:4", "orvik q90 4:4:4"};
    char label[96];
    std::snprintf(label, sizeof label, "%s, %zu bytes", names[which], pick_file(which).size());
    st.SetLabel(label);
}

void BM_decode_orvik(benchmark::State& st) {
    const int which = int(st.range(0));
    const Bytes& jpg = pick_file(which);
    for (auto _ : st) {
        int w = 0, h = 0;
        const char* msg = nullptr;
        HeapBytes px{ko_jpeg_decode_impl(jpg.data(), jpg.size(), &w, &h, &msg)};
        if (!px) {
            st.SkipWithError(msg);
            break;
        }
        benchmark::DoNotOptimize(px.get());
    }
    set_megapixels(st);
    label_file(st, which);
}

void decode_libjpeg(benchmark::State& st, bool defaults) {
    const int which = int(st.range(0));
    const Bytes& jpg = pick_file(which);
    for (auto _ : st) {
        HeapBytes px{static_cast<uint8_t*>(std::malloc(size_t(k_width) * k_height * 4))};
        if (!px || !libjpeg_decode(jpg, px.get(), defaults)) {
            st.SkipWithError("libjpeg failed");
            break;
        }
        benchmark::DoNotOptimize(px.get());
    }
    set_megapixels(st);
    label_file(st, which);
}
void BM_decode_libjpeg_float_nofancy(benchmark::State& st) { decode_libjpeg(st, false); }
void BM_decode_libjpeg_defaults(benchmark::State& st) { decode_libjpeg(st, true); }

void BM_encode_orvik(benchmark::State& st) {
    const Bytes& rgba = photo_rgba();
    size_t bytes = 0;
    for (auto _ : st) {
        uint64_t len = 0;
        HeapBytes jpg{ko_jpeg_write_mem(k_width, k_height, rgba.data(), int(st.range(0)), &len)};
        if (!jpg) {
            st.SkipWithError("encode failed");
            break;
        }
        bytes = size_t(len);
        benchmark::DoNotOptimize(jpg.get());
    }
    set_megapixels(st);
    st.SetLabel("4:4:4, " + std::to_string(bytes) + " bytes");
}

void BM_encode_libjpeg_444(benchmark::State& st) {
    const Bytes& rgb = photo_rgb();
    size_t bytes = 0;
    for (auto _ : st) {
        Bytes jpg = libjpeg_encode(rgb, int(st.range(0)), 1, 1);
        if (jpg.empty()) {
            st.SkipWithError("libjpeg failed");
            break;
        }
        bytes = jpg.size();
        benchmark::DoNotOptimize(jpg.data());
    }
    set_megapixels(st);
    st.SetLabel("4:4:4 islow, " + std::to_string(bytes) + " bytes");
}

BENCHMARK(BM_decode_orvik)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decode_libjpeg_float_nofancy)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_decode_libjpeg_defaults)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_encode_orvik)->Arg(75)->Arg(90)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_encode_libjpeg_444)->Arg(75)->Arg(90)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
