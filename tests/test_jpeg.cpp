// test_jpeg.cpp: the JPEG header probe, decoder and encoder, with libjpeg-turbo as the oracle.
#include "jpeg/jpeg_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

Bytes read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<fs::path> corpus_jpegs() {
    std::vector<fs::path> out;
    fs::path dir = fs::path(ORVIK_CORPUS) / "jpeg";
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ".jpg" || e.path().extension() == ".jpeg")
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// ---- crafting JPEG byte streams ------------------------------------------------------------

void put16(Bytes &b, int v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A marker segment: FF code, the length (counting itself) and the payload.
Bytes seg(int code, const Bytes &payload) {
    Bytes b{0xFF, uint8_t(code)};
    put16(b, int(payload.size()) + 2);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A frame header payload: 8-bit, n components with ids 1.., sampling hv and quant table 0.
Bytes sof_payload(int height, int width, int n, int hv = 0x11, int precision = 8) {
    Bytes p{uint8_t(precision)};
    put16(p, height);
    put16(p, width);
    p.push_back(uint8_t(n));
    for (int i = 0; i < n; ++i) {
        p.push_back(uint8_t(i + 1));
        p.push_back(uint8_t(i == 0 ? hv : 0x11));
        p.push_back(0);
    }
    return p;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

const Bytes k_soi{0xFF, 0xD8};
const Bytes k_eoi{0xFF, 0xD9};

// ---- libjpeg as the oracle -----------------------------------------------------------------

struct OracleError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    int warnings;
};

void oracle_error_exit(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<OracleError *>(cinfo->err)->jump, 1);
}
void oracle_emit(j_common_ptr cinfo, int level) {
    if (level < 0)
        reinterpret_cast<OracleError *>(cinfo->err)->warnings++;
}
void oracle_output(j_common_ptr) {}

struct OracleHeader {
    bool ok = false;
    int width = 0, height = 0, components = 0, precision = 0;
    bool progressive = false, arithmetic = false;
    int warnings = 0; // libjpeg skipped junk or damage on its way to the frame
};

// libjpeg's own reading of the header (jpeg_read_header), or ok = false when it refuses.
OracleHeader oracle_header(const Bytes &data) {
    OracleHeader h;
    jpeg_decompress_struct cinfo{};
    OracleError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = oracle_error_exit;
    err.mgr.emit_message = oracle_emit;
    err.mgr.output_message = oracle_output;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return OracleHeader{};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
        h.ok = true;
        h.width = int(cinfo.image_width);
        h.height = int(cinfo.image_height);
        h.components = cinfo.num_components;
        h.precision = cinfo.data_precision;
        h.progressive = cinfo.progressive_mode;
        h.arithmetic = cinfo.arith_code;
        h.warnings = err.warnings;
    }
    jpeg_destroy_decompress(&cinfo);
    return h;
}

// ---- the header probe ----------------------------------------------------------------------

struct ProbeCase {
    const char *name;
    Bytes data;
    int ok, width, height, components;
};

std::vector<ProbeCase> probe_cases() {
    const Bytes sof = seg(0xC0, sof_payload(30, 40, 3));
    const Bytes app = seg(0xE0, Bytes{'J', 'F', 'I', 'F', 0});
    Bytes zero_count = sof_payload(7, 9, 0);
    return {
        {"baseline", cat({k_soi, app, sof, k_eoi}), 1, 40, 30, 3},
        {"progressive", cat({k_soi, seg(0xC2, sof_payload(5, 6, 1)), k_eoi}), 1, 6, 5, 1},
        {"extended sequential", cat({k_soi, seg(0xC1, sof_payload(5, 6, 1)), k_eoi}), 0, 0, 0, 0},
        {"fill bytes", cat({k_soi, Bytes{0xFF, 0xFF, 0xFF}, app, Bytes{0xFF, 0xFF}, sof}), 1, 40,
         30, 3},
        {"standalone markers before frame",
         cat({k_soi, Bytes{0xFF, 0xD0, 0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0x01}, sof}), 1, 40, 30, 3},
        {"byte 2 not a marker", cat({k_soi, Bytes{0x00}, sof}), 0, 0, 0, 0},
        {"bytes 0 and 1 not examined", cat({Bytes{0x12, 0x34}, sof, k_eoi}), 1, 40, 30, 3},
        {"marker code 0x00", cat({k_soi, Bytes{0xFF, 0x00}, sof}), 0, 0, 0, 0},
        {"frame length 8 stepped over", cat({k_soi, seg(0xC0, Bytes{8, 0, 1, 0, 1, 3}), sof}), 1,
         40, 30, 3},
        {"zero components passed over",
         cat({k_soi, seg(0xC0, zero_count), seg(0xC2, sof_payload(2, 3, 4)), k_eoi}), 1, 3, 2, 4},
        {"width 0 fails at once", cat({k_soi, seg(0xC0, sof_payload(5, 0, 3)), sof, k_eoi}), 0, 0,
         0, 0},
        {"height 0 fails", cat({k_soi, seg(0xC0, sof_payload(0, 5, 3)), k_eoi}), 0, 0, 0, 0},
        {"five components fail", cat({k_soi, seg(0xC0, sof_payload(5, 5, 5)), k_eoi}), 0, 0, 0, 0},
        {"12-bit measured like 8-bit",
         cat({k_soi, seg(0xC0, sof_payload(9, 11, 1, 0x11, 12)), k_eoi}), 1, 11, 9, 1},
        {"segment past the end",
         [&] {
             Bytes b = cat({k_soi, app, sof});
             b.resize(b.size() - 1);
             return b;
         }(),
         0, 0, 0, 0},
        {"frame shorter than its components",
         cat({k_soi, seg(0xC0, Bytes{8, 0, 5, 0, 5, 3, 1, 0x11, 0}), k_eoi}), 0, 0, 0, 0},
        {"scan before frame",
         cat({k_soi, seg(0xDA, Bytes{1, 1, 0, 0, 63, 0}), Bytes{0x12, 0x34}, sof}), 0, 0, 0, 0},
        {"no frame header", cat({k_soi, app, k_eoi, app}), 0, 0, 0, 0},
        {"five bytes", Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00}, 0, 0, 0, 0},
    };
}

TEST(JpegInfo, CraftedHeaders) {
    for (const auto &c : probe_cases()) {
        SCOPED_TRACE(c.name);
        int w = -1, h = -1, n = -1;
        EXPECT_EQ(ko_jpeg_info_mem(c.data.data(), c.data.size(), &w, &h, &n), c.ok);
        if (c.ok) {
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.height);
            EXPECT_EQ(n, c.components);
        } else {
            EXPECT_EQ(w, -1); // nothing stored on failure
            EXPECT_EQ(h, -1);
            EXPECT_EQ(n, -1);
        }
    }
}

TEST(JpegInfo, TruncationNeverReadsPastTheEnd) {
    const Bytes full = cat({k_soi, seg(0xE0, Bytes(20, 7)), seg(0xC0, sof_payload(3, 4, 3))});
    for (size_t n = 0; n < full.size(); ++n) {
        // A copy of exactly n bytes, so ASan sees any read past it.
        std::unique_ptr<uint8_t[]> part(new uint8_t[n ? n : 1]);
        std::copy(full.begin(), full.begin() + long(n), part.get());
        int w = 0, h = 0, c = 0;
        EXPECT_EQ(ko_jpeg_info_mem(part.get(), n, &w, &h, &c), 0) << n;
    }
    int w = 0, h = 0, c = 0;
    EXPECT_EQ(ko_jpeg_info_mem(full.data(), full.size(), &w, &h, &c), 1);
}

TEST(JpegInfo, FileLoading) {
    fs::path dir = fs::temp_directory_path() / "orvik_jpeg_info";
    fs::create_directories(dir);
    auto write = [&](const char *name, const Bytes &b) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(b.data()), long(b.size()));
        return (dir / name).string();
    };
    int w = 0, h = 0, c = 0;
    EXPECT_EQ(ko_jpeg_info((dir / "missing.jpg").c_str(), &w, &h, &c), 0);
    EXPECT_EQ(ko_jpeg_info(write("empty.jpg", {}).c_str(), &w, &h, &c), 0);
    EXPECT_EQ(ko_jpeg_info(write("one.jpg", {0xFF}).c_str(), &w, &h, &c), 0);
    EXPECT_EQ(ko_jpeg_info(write("four.jpg", {0xFF, 0xD8, 0xFF, 0xD9}).c_str(), &w, &h, &c), 0);
    const Bytes good = cat({k_soi, seg(0xC0, sof_payload(30, 40, 1)), k_eoi});
    EXPECT_EQ(ko_jpeg_info(write("good.jpg", good).c_str(), &w, &h, &c), 1);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 30);
    EXPECT_EQ(c, 1);
    fs::remove_all(dir);
}

TEST(JpegInfo, AdobeSegment) {
    const Bytes adobe = seg(0xEE, Bytes{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2});
    const Bytes sof = seg(0xC0, sof_payload(3, 4, 4));
    const Bytes sos = seg(0xDA, Bytes{1, 1, 0, 0, 63, 0});
    struct Case {
        const char *name;
        Bytes data;
        bool adobe;
    } cases[] = {
        {"before frame", cat({k_soi, adobe, sof, sos, k_eoi}), true},
        {"after frame", cat({k_soi, sof, adobe, sos, k_eoi}), true},
        {"after scan", cat({k_soi, sof, sos, k_eoi, adobe}), false},
        {"none", cat({k_soi, sof, sos, k_eoi}), false},
        {"other APP14", cat({k_soi, seg(0xEE, Bytes{'A', 'd', 'o', 'b'}), sof, sos}), false},
        {"truncated", Bytes(adobe.begin(), adobe.begin() + 8), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ko_jpeg_has_adobe(c.data.data(), c.data.size()), c.adobe) << c.name;
}

// The probe agrees with libjpeg's header read on every JPEG of the corpus that libjpeg reads
// cleanly as an 8-bit Huffman-coded frame; whatever the probe accepts, libjpeg reads the same
// way. (Junk between segments, which libjpeg skips with a warning, fails the probe.)
TEST(JpegInfo, AgreesWithLibjpegOnCorpus) {
    auto files = corpus_jpegs();
    if (files.empty())
        GTEST_SKIP() << "no JPEG corpus at " << ORVIK_CORPUS;
    for (const auto &f : files) {
        SCOPED_TRACE(f.filename().string());
        Bytes data = read_file(f);
        OracleHeader ref = oracle_header(data);
        int w = 0, h = 0, c = 0;
        int ok = ko_jpeg_info_mem(data.data(), data.size(), &w, &h, &c);
        int wf = 0, hf = 0, cf = 0;
        EXPECT_EQ(ko_jpeg_info(f.c_str(), &wf, &hf, &cf), ok);
        if (ref.ok && ref.warnings == 0 && ref.precision == 8 && !ref.arithmetic) {
            EXPECT_EQ(ok, 1);
        }
        if (ok) {
            ASSERT_TRUE(ref.ok);
            EXPECT_EQ(w, ref.width);
            EXPECT_EQ(h, ref.height);
            EXPECT_EQ(c, ref.components);
            EXPECT_EQ(wf, w);
        }
    }
}

} // namespace
