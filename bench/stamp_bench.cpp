// stamp_bench.cpp: helpers for scripts/bench.sh.
//
//   stamp_bench pictures DIR          writes picture.jpg (1024 x 768) and big-1..3.jpg
//                                     (3000 x 2000) with our JPEG encoder
//   stamp_bench loop IN OUT N [TEXT]  stamps TEXT on every page of IN N times in one process
//                                     and prints the median time of one stamp (for perf)
//   stamp_bench floor IN OUT          the least work of a stamp: IN read and written to OUT
//                                     whole, as `cat IN > OUT`, and every page content stream
//                                     inflated once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flate/flate.h"
#include "include/orvik.h"
#include "jpeg/jpeg_codec.h"

namespace {

// A photograph-like RGBA picture: smooth colour fields with grain, so JPEG data is realistic.
std::vector<uint8_t> make_photo(int w, int h, uint32_t seed) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    uint32_t s = seed;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            s = s * 1664525u + 1013904223u;
            int grain = static_cast<int>((s >> 24) & 31) - 16;
            size_t i =
                (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
            int r = (x * 255 / w + ((x / 37 + y / 53) % 7) * 20) & 255;
            int g = (y * 255 / h + ((x / 91) % 5) * 30) & 255;
            int b = ((x + y) * 255 / (w + h) + ((y / 17) % 3) * 40) & 255;
            px[i] = static_cast<uint8_t>(std::clamp(r + grain, 0, 255));
            px[i + 1] = static_cast<uint8_t>(std::clamp(g + grain, 0, 255));
            px[i + 2] = static_cast<uint8_t>(std::clamp(b + grain, 0, 255));
            px[i + 3] = 255;
        }
    }
    return px;
}

bool write_jpeg(const std::string& path, int w, int h, int quality, uint32_t seed) {
    std::vector<uint8_t> px = make_photo(w, h, seed);
    uint64_t len = 0;
    uint8_t* jpg = ko_jpeg_write_mem(w, h, px.data(), quality, &len);
    if (!jpg)
        return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(jpg, 1, len, f) == len;
    if (f && std::fclose(f) != 0)
        ok = false;
    std::free(jpg);
    return ok;
}

int write_pictures(const std::string& dir) {
    if (!write_jpeg(dir + "/picture.jpg", 1024, 768, 85, 11))
        return 1;
    for (int k = 1; k <= 3; ++k)
        if (!write_jpeg(dir + "/big-" + std::to_string(k) + ".jpg", 3000, 2000, 95,
                        static_cast<uint32_t>(k)))
            return 1;
    return 0;
}

int loop_stamp(const char* in, const char* out, int n, const char* text) {
    std::vector<double> ms;
    for (int k = 0; k < n; ++k) {
        auto t0 = std::chrono::steady_clock::now();
        if (!orvik_text(in, out, text, 50, 50, 12, 255, 0, 0, 0.3f, 0)) {
            std::fprintf(stderr, "stamp_bench: %s\n", orvik_last_error());
            return 1;
        }
        auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s: median %.2f ms over %d stamps\n", in, ms[ms.size() / 2], n);
    return 0;
}

// Whether the dictionary text [p, e) is that of a page content stream compressed with Flate:
// it names FlateDecode and no /Type or /Subtype (cross-reference, object and image streams
// carry one).
bool is_flate_content(const char* p, const char* e) {
    std::string d(p, e);
    return d.find("/FlateDecode") != std::string::npos && d.find("/Type") == std::string::npos &&
           d.find("/Subtype") == std::string::npos;
}

int floor_run(const char* in, const char* out) {
    FILE* f = std::fopen(in, "rb");
    if (!f)
        return 1;
    std::vector<char> file;
    char chunk[1 << 16];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        file.insert(file.end(), chunk, chunk + n);
    std::fclose(f);
    FILE* o = std::fopen(out, "wb");
    if (!o || std::fwrite(file.data(), 1, file.size(), o) != file.size() || std::fclose(o) != 0)
        return 1;

    const char* t = file.data();
    const char* end = t + file.size();
    std::vector<uint8_t> area(1 << 20);
    size_t streams = 0, bytes = 0;
    for (const char* p = t; (p = static_cast<const char*>(memmem(p, size_t(end - p), "stream", 6)));
         p += 6) {
        if (p - t < 2 || (p[-1] != '\n' && p[-1] != '\r' && p[-1] != ' ') || end - p < 8 ||
            (p[6] != '\n' && p[6] != '\r'))
            continue;
        const char* dict = p;
        while (dict > t && p - dict < 4096 && !(dict[0] == '<' && dict[1] == '<'))
            --dict;
        const char* len_at = static_cast<const char*>(memmem(dict, size_t(p - dict), "/Length", 7));
        if (!is_flate_content(dict, p) || !len_at)
            continue;
        const char* data = p + (p[6] == '\r' && p[7] == '\n' ? 8 : 7);
        long len = std::strtol(len_at + 7, nullptr, 10);
        if (len <= 2 || len > end - data)
            continue;
        const auto* z = reinterpret_cast<const uint8_t*>(data) + 2;
        long got;
        while ((got = ko_inflate(z, size_t(len - 2), area.data(), area.size())) < 0 &&
               area.size() < (size_t(1) << 30))
            area.resize(area.size() * 4);
        if (got < 0)
            return 1;
        ++streams;
        bytes += size_t(got);
        p = data + len - 6;
    }
    std::printf("%zu streams, %zu bytes inflated\n", streams, bytes);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "pictures") == 0)
        return write_pictures(argv[2]);
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "loop") == 0)
        return loop_stamp(argv[2], argv[3], std::max(1, std::atoi(argv[4])),
                          argc == 6 ? argv[5] : "CONFIDENTIAL");
    if (argc == 4 && std::strcmp(argv[1], "floor") == 0)
        return floor_run(argv[2], argv[3]);
    std::fputs("usage: stamp_bench pictures DIR | stamp_bench loop IN OUT N [TEXT] | "
               "stamp_bench floor IN OUT\n",
               stderr);
    return 2;
}
