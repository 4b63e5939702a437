// flate_bench.cpp: inflate and deflate throughput of the flate codec next to zlib (level 6) and
// libdeflate (level 6) on the same inputs, printed as a table of MB/s with ratios.
//
// Inputs, built in code: the content streams of a 3000-page text document, the filtered scan
// lines of a 1024 x 1024 RGBA picture (4 MiB), and 16 MiB of random bytes. Each figure is the
// median of several timed runs; MB/s counts uncompressed bytes for both directions.
// `flate_bench streams FILE` instead compresses and decompresses each page content stream of
// a benchmark document on its own, one call per stream, as the stamp does.
#include "flate/flate.h"
#include "inflate/inflate.h"

#include <zlib.h>
#ifdef ORVIK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Page content streams as a text-heavy document carries them: one text object per line.
Bytes make_text_pages(int pages) {
    static const char* words[] = {"the",    "of",     "and",     "invoice", "total", "amount",
                                  "date",   "report", "section", "figure",  "table", "page",
                                  "number", "result", "within",  "which",   "these", "should"};
    std::mt19937 rng(3000);
    std::string s;
    for (int p = 0; p < pages; p++) {
        s.append("q 1 0 0 1 0 0 cm BT /F1 10 Tf 12 TL 72 ").append(std::to_string(720 - p % 7));
        s.append(" Td\n");
        for (int line = 0; line < 48; line++) {
            s.append("(");
            for (unsigned w = 0, nw = 6 + rng() % 7; w < nw; w++)
                s.append(w ? " " : "").append(words[rng() % 18]);
            if (rng() % 3 == 0)
                s.append(" ").append(std::to_string(rng() % 100000));
            s.append(") '\n");
        }
        s.append("ET Q\n");
    }
    return Bytes(s.begin(), s.end());
}

uint8_t paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Photo-like RGBA scan lines with Paeth filtering, as a PNG's image data holds them.
Bytes make_png_rows(int w, int h) {
    std::mt19937 rng(2024);
    Bytes px(size_t(w) * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            const double fx = x / double(w), fy = y / double(h);
            p[0] = uint8_t(127 + 100 * std::sin(fx * 9 + fy * 3) + rng() % 7);
            p[1] = uint8_t(127 + 100 * std::cos(fx * 4 - fy * 7) + rng() % 7);
            p[2] = uint8_t(255 * fx * fy + rng() % 5);
            const double r = std::hypot(fx - 0.5, fy - 0.5);
            p[3] = r < 0.4 ? 255 : r > 0.5 ? 0 : uint8_t(255 * (0.5 - r) * 10);
        }
    const size_t stride = size_t(w) * 4;
    Bytes rows;
    rows.reserve((stride + 1) * size_t(h));
    for (int y = 0; y < h; y++) {
        rows.push_back(4);
        const uint8_t* cur = &px[size_t(y) * stride];
        const uint8_t* up = y ? cur - stride : nullptr;
        for (size_t i = 0; i < stride; i++) {
            int a = i >= 4 ? cur[i - 4] : 0, b = up ? up[i] : 0, c = up && i >= 4 ? up[i - 4] : 0;
            rows.push_back(uint8_t(cur[i] - paeth(a, b, c)));
        }
    }
    return rows;
}

Bytes make_random(size_t n) {
    std::mt19937_64 rng(16);
    Bytes b(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(&b[i], &v, 8);
    }
    return b;
}

Bytes zlib_level6(const Bytes& in) {
    uLongf n = compressBound(uLong(in.size()));
    Bytes out(n);
    if (compress2(out.data(), &n, in.data(), uLong(in.size()), 6) != Z_OK)
        std::abort();
    out.resize(n);
    return out;
}

// Batch size for a call to take at least 0.05 s per batch.
int batch_for(const std::function<void()>& fn) {
    fn();
    for (int batch = 1;; batch *= 2) {
        auto t0 = Clock::now();
        for (int i = 0; i < batch; i++)
            fn();
        if (std::chrono::duration<double>(Clock::now() - t0).count() >= 0.05)
            return batch;
    }
}

// Median seconds per call of each function. The functions take turns, one batch each per
// round, so that a change in the machine's load affects all of them alike.
std::vector<double> seconds_per_call(const std::vector<std::function<void()>>& fns) {
    std::vector<int> batches;
    for (const auto& fn : fns)
        batches.push_back(batch_for(fn));
    std::vector<std::vector<double>> runs(fns.size());
    for (int round = 0; round < 9; round++)
        for (size_t k = 0; k < fns.size(); k++) {
            auto t0 = Clock::now();
            for (int i = 0; i < batches[k]; i++)
                fns[k]();
            runs[k].push_back(std::chrono::duration<double>(Clock::now() - t0).count() /
                              batches[k]);
        }
    std::vector<double> median;
    for (auto& r : runs) {
        std::sort(r.begin(), r.end());
        median.push_back(r[r.size() / 2]);
    }
    return median;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "flate_bench: %s\n", what);
    std::exit(1);
}

struct Row {
    std::string name;
    double mbs;
    size_t out_size; // compressed size, for the deflaters
};

void print_rows(const char* title, const std::vector<Row>& rows, double zlib_mbs) {
    std::printf("  %-30s %10s %9s %12s\n", title, "MB/s", "x zlib", "bytes");
    for (const Row& r : rows) {
        std::printf("  %-30s %10.1f %9.2f", r.name.c_str(), r.mbs, r.mbs / zlib_mbs);
        if (r.out_size)
            std::printf(" %12zu", r.out_size);
        std::printf("\n");
    }
}

struct Codec {
    const char* label;
    std::function<void()> run;
    size_t* out_size; // compressed size, for the deflaters
};

std::vector<Row> time_codecs(const std::vector<Codec>& codecs, double mb) {
    std::vector<std::function<void()>> fns;
    for (const Codec& c : codecs)
        fns.push_back(c.run);
    const std::vector<double> secs = seconds_per_call(fns);
    std::vector<Row> rows;
    for (size_t k = 0; k < codecs.size(); k++)
        rows.push_back(
            {codecs[k].label, mb / secs[k], codecs[k].out_size ? *codecs[k].out_size : 0});
    return rows;
}

void bench_input(const char* name, const Bytes& raw) {
    const double mb = double(raw.size()) / 1e6;
    const Bytes z = zlib_level6(raw);
    std::printf("\n%s: %zu bytes, zlib level 6 stream %zu bytes\n", name, raw.size(), z.size());
    Bytes out(raw.size());

    std::vector<Codec> dec;
    auto check = [&](const char* label, bool ok) {
        if (!ok || out != raw)
            fail(label);
    };
    dec.push_back({"zlib inflate",
                   [&] {
                       uLongf n = uLongf(out.size());
                       check("zlib",
                             uncompress(out.data(), &n, z.data(), uLong(z.size())) == Z_OK &&
                                 n == raw.size());
                   },
                   nullptr});
    dec.push_back({"ko_inflate",
                   [&] {
                       check("ko_inflate", ko_inflate(z.data() + 2, z.size() - 2, out.data(),
                                                      out.size()) == long(raw.size()));
                   },
                   nullptr});
    dec.push_back({"inflate_decompress",
                   [&] {
                       size_t n = 0;
                       check("inflate_decompress",
                             inflate_decompress(z.data(), z.size(), out.data(), out.size(), &n) ==
                                     0 &&
                                 n == raw.size());
                   },
                   nullptr});
#ifdef ORVIK_HAVE_LIBDEFLATE
    libdeflate_decompressor* ld = libdeflate_alloc_decompressor();
    dec.push_back({"libdeflate zlib_decompress",
                   [&] {
                       size_t n = 0;
                       check("libdeflate",
                             libdeflate_zlib_decompress(ld, z.data(), z.size(), out.data(),
                                                        out.size(), &n) == LIBDEFLATE_SUCCESS &&
                                 n == raw.size());
                   },
                   nullptr});
#endif
    const std::vector<Row> dec_rows = time_codecs(dec, mb);
    print_rows("decompress", dec_rows, dec_rows[0].mbs);

    std::vector<Codec> enc;
    Bytes zbuf(compressBound(uLong(raw.size())));
    size_t zlib_size = 0, ours = 0;
    enc.push_back({"zlib compress2 level 6",
                   [&] {
                       uLongf n = uLongf(zbuf.size());
                       if (compress2(zbuf.data(), &n, raw.data(), uLong(raw.size()), 6) != Z_OK)
                           fail("compress2");
                       zlib_size = n;
                   },
                   &zlib_size});
    enc.push_back({"ko_deflate",
                   [&] {
                       uint8_t* zo = nullptr;
                       if (ko_deflate(raw.data(), raw.size(), &zo, &ours) != 0)
                           fail("ko_deflate");
                       std::free(zo);
                   },
                   &ours});
#ifdef ORVIK_HAVE_LIBDEFLATE
    libdeflate_compressor* lc = libdeflate_alloc_compressor(6);
    Bytes lbuf(libdeflate_zlib_compress_bound(lc, raw.size()));
    size_t lsize = 0;
    enc.push_back({"libdeflate level 6",
                   [&] {
                       lsize = libdeflate_zlib_compress(lc, raw.data(), raw.size(), lbuf.data(),
                                                        lbuf.size());
                   },
                   &lsize});
#endif
    const std::vector<Row> enc_rows = time_codecs(enc, mb);
    print_rows("compress", enc_rows, enc_rows[0].mbs);
#ifdef ORVIK_HAVE_LIBDEFLATE
    libdeflate_free_compressor(lc);
    libdeflate_free_decompressor(ld);
#endif
}

// Per-call cost on 2 KiB inputs, where fixed costs weigh most: a page content stream, and
// random bytes, which leave the match search little to do.
void bench_small_calls(const char* name, const Bytes& raw) {
    const Bytes z = zlib_level6(raw);
    Bytes out(raw.size());
    std::vector<Codec> calls;
    calls.push_back({"ko_deflate",
                     [&] {
                         uint8_t* zo = nullptr;
                         size_t n = 0;
                         if (ko_deflate(raw.data(), raw.size(), &zo, &n) != 0)
                             fail("ko_deflate");
                         std::free(zo);
                     },
                     nullptr});
    calls.push_back({"zlib compress2 level 6",
                     [&] {
                         Bytes zb(compressBound(uLong(raw.size())));
                         uLongf n = uLongf(zb.size());
                         if (compress2(zb.data(), &n, raw.data(), uLong(raw.size()), 6) != Z_OK)
                             fail("compress2");
                     },
                     nullptr});
    calls.push_back({"ko_inflate",
                     [&] {
                         if (ko_inflate(z.data() + 2, z.size() - 2, out.data(), out.size()) !=
                             long(raw.size()))
                             fail("ko_inflate");
                     },
                     nullptr});
    calls.push_back({"inflate_decompress",
                     [&] {
                         size_t n = 0;
                         if (inflate_decompress(z.data(), z.size(), out.data(), out.size(), &n) !=
                             0)
                             fail("inflate_decompress");
                     },
                     nullptr});
    calls.push_back({"zlib uncompress",
                     [&] {
                         uLongf n = uLongf(out.size());
                         if (uncompress(out.data(), &n, z.data(), uLong(z.size())) != Z_OK)
                             fail("uncompress");
                     },
                     nullptr});
    std::vector<std::function<void()>> fns;
    for (const Codec& c : calls)
        fns.push_back(c.run);
    const std::vector<double> secs = seconds_per_call(fns);
    std::printf("\nper call, %s:\n", name);
    for (size_t k = 0; k < calls.size(); k++)
        std::printf("  %-30s %9.2f us\n", calls[k].label, secs[k] * 1e6);
}

// Page content streams one call each, as the stamp compresses them: the records of a file
// written by bench/make_inputs.py (a 32-bit little-endian length, then the bytes).
std::vector<Bytes> read_records(const char* path) {
    std::vector<Bytes> recs;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        fail("cannot open the streams file");
    uint8_t len4[4];
    while (std::fread(len4, 1, 4, f) == 4) {
        const size_t n =
            size_t(len4[0]) | size_t(len4[1]) << 8 | size_t(len4[2]) << 16 | size_t(len4[3]) << 24;
        Bytes r(n);
        if (std::fread(r.data(), 1, n, f) != n)
            fail("short streams file");
        recs.push_back(std::move(r));
    }
    std::fclose(f);
    return recs;
}

void bench_streams(const char* path) {
    const std::vector<Bytes> recs = read_records(path);
    size_t total = 0, biggest = 0;
    for (const Bytes& r : recs) {
        total += r.size();
        biggest = std::max(biggest, r.size());
    }
    std::vector<Bytes> zs;
    for (const Bytes& r : recs)
        zs.push_back(zlib_level6(r));
    const double mb = double(total) / 1e6;
    std::printf("\ncontent streams of %s: %zu streams, %zu bytes, one call each\n", path,
                recs.size(), total);
    Bytes out(biggest);

    std::vector<Codec> dec;
    dec.push_back({"zlib uncompress",
                   [&] {
                       for (size_t k = 0; k < recs.size(); k++) {
                           uLongf n = uLongf(out.size());
                           if (uncompress(out.data(), &n, zs[k].data(), uLong(zs[k].size())) !=
                                   Z_OK ||
                               n != recs[k].size())
                               fail("uncompress");
                       }
                   },
                   nullptr});
    dec.push_back({"ko_inflate",
                   [&] {
                       for (size_t k = 0; k < recs.size(); k++)
                           if (ko_inflate(zs[k].data() + 2, zs[k].size() - 2, out.data(),
                                          out.size()) != long(recs[k].size()))
                               fail("ko_inflate");
                   },
                   nullptr});
#ifdef ORVIK_HAVE_LIBDEFLATE
    libdeflate_decompressor* ld = libdeflate_alloc_decompressor();
    dec.push_back({"libdeflate zlib_decompress",
                   [&] {
                       for (size_t k = 0; k < recs.size(); k++) {
                           size_t n = 0;
                           if (libdeflate_zlib_decompress(ld, zs[k].data(), zs[k].size(),
                                                          out.data(), out.size(),
                                                          &n) != LIBDEFLATE_SUCCESS)
                               fail("libdeflate");
                       }
                   },
                   nullptr});
#endif
    const std::vector<Row> dec_rows = time_codecs(dec, mb);
    print_rows("decompress", dec_rows, dec_rows[0].mbs);

    std::vector<Codec> enc;
    Bytes zbuf(compressBound(uLong(biggest)));
    size_t zlib_size = 0, ours = 0, ours_work = 0;
    enc.push_back({"zlib compress2 level 6",
                   [&] {
                       zlib_size = 0;
                       for (const Bytes& r : recs) {
                           uLongf n = uLongf(zbuf.size());
                           if (compress2(zbuf.data(), &n, r.data(), uLong(r.size()), 6) != Z_OK)
                               fail("compress2");
                           zlib_size += n;
                       }
                   },
                   &zlib_size});
    enc.push_back({"ko_deflate",
                   [&] {
                       ours = 0;
                       for (const Bytes& r : recs) {
                           uint8_t* zo = nullptr;
                           size_t n = 0;
                           if (ko_deflate(r.data(), r.size(), &zo, &n) != 0)
                               fail("ko_deflate");
                           std::free(zo);
                           ours += n;
                       }
                   },
                   &ours});
    DeflateWork* work = ko_deflate_work_new();
    enc.push_back({"ko_deflate_with (work reused)",
                   [&] {
                       ours_work = 0;
                       for (const Bytes& r : recs) {
                           uint8_t* zo = nullptr;
                           size_t n = 0;
                           if (ko_deflate_with(work, r.data(), r.size(), &zo, &n) != 0)
                               fail("ko_deflate_with");
                           std::free(zo);
                           ours_work += n;
                       }
                   },
                   &ours_work});
#ifdef ORVIK_HAVE_LIBDEFLATE
    libdeflate_compressor* lc = libdeflate_alloc_compressor(6);
    Bytes lbuf(libdeflate_zlib_compress_bound(lc, biggest));
    size_t lsize = 0;
    enc.push_back({"libdeflate level 6",
                   [&] {
                       lsize = 0;
                       for (const Bytes& r : recs)
                           lsize += libdeflate_zlib_compress(lc, r.data(), r.size(), lbuf.data(),
                                                             lbuf.size());
                   },
                   &lsize});
#endif
    const std::vector<Row> enc_rows = time_codecs(enc, mb);
    print_rows("compress", enc_rows, enc_rows[0].mbs);
    ko_deflate_work_free(work);
#ifdef ORVIK_HAVE_LIBDEFLATE
    libdeflate_free_compressor(lc);
    libdeflate_free_decompressor(ld);
#endif
}

} // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    if (only == "streams") {
        if (argc != 3)
            fail("usage: flate_bench streams FILE");
        bench_streams(argv[2]);
        return 0;
    }
    if (only.empty() || only == "text")
        bench_input("text pages (3000)", make_text_pages(3000));
    if (only.empty() || only == "png")
        bench_input("png rows (1024x1024 RGBA)", make_png_rows(1024, 1024));
    if (only.empty() || only == "random")
        bench_input("random (16 MiB)", make_random(16u << 20));
    if (only.empty() || only == "small") {
        Bytes page = make_text_pages(1);
        page.resize(2048);
        bench_small_calls("2048-byte page content stream", page);
        bench_small_calls("2048 random bytes", make_random(2048));
    }
    return 0;
}
