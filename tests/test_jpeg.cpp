// test_jpeg.cpp: the JPEG header probe, decoder and encoder, with libjpeg-turbo as the oracle.
#include "jpeg/jpeg_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jpeg_oracle.h"

namespace {

namespace fs = std::filesystem;

// Buffers filled by malloc must go back through free, so the pointers returned by the decoder and
// encoder, and the malloc copies made below, are held in HeapBytes. unique_ptr skips the deleter
// for null, so a failed call needs no special handling.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using HeapBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

// Reads raw bytes up to the end of the stream. A file that cannot be opened gives an empty buffer,
// with no error reported here.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lists the corpus pictures. The extension match is case-sensitive, so a name ending in .JPG is
// passed over. An empty list is a normal result, on which the corpus tests skip themselves.
std::vector<fs::path> corpus_jpegs() {
    std::vector<fs::path> out;
    fs::path dir = fs::path(ORVIK_CORPUS) / "jpeg";
    // With an error_code argument is_directory reports a missing corpus as false and does not
    // throw.
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".jpg" || e.path().extension() == ".jpeg")
            out.push_back(e.path());
    // directory_iterator gives entries in no set order; sorting keeps the order of files, and so
    // of failure messages, the same between runs.
    std::sort(out.begin(), out.end());
    return out;
}

// ---- crafting JPEG byte streams ------------------------------------------------------------

void put16(Bytes& b, int v) {
    // JPEG headers store 16-bit numbers high byte first: 300 becomes 0x01, 0x2C. Bits above the
    // low 16 are dropped by the casts.
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A marker segment: FF code, the length (counting itself) and the payload.
Bytes seg(int code, const Bytes& payload) {
    Bytes b{0xFF, uint8_t(code)};
    // The stored length includes its own two bytes but not the marker. A 15-byte payload therefore
    // stores 17 and the whole segment takes 19 bytes.
    put16(b, int(payload.size()) + 2);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A frame header payload: 8-bit, n components with ids 1.., sampling hv and quant table 0.
Bytes sof_payload(int height, int width, int n, int hv = 0x11, int precision = 8) {
    Bytes p{uint8_t(precision)};
    // Height comes before width in a frame header, and the parameters keep that order. Most
    // expected values in the tests are written width first, so (30, 40) here is a picture 40 wide
    // and 30 high.
    put16(p, height);
    put16(p, width);
    p.push_back(uint8_t(n));
    for (int i = 0; i < n; ++i) {
        p.push_back(uint8_t(i + 1));
        // Only the first component takes hv, with the horizontal factor in the high four bits and
        // the vertical one in the low four. The rest stay at 1x1, so 0x22 describes 4:2:0 when
        // there are three components.
        p.push_back(uint8_t(i == 0 ? hv : 0x11));
        p.push_back(0);
    }
    return p;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

const Bytes k_soi{0xFF, 0xD8};
const Bytes k_eoi{0xFF, 0xD9};

// ---- the header probe ----------------------------------------------------------------------

struct ProbeCase {
    const char* name;
    Bytes data;
    // ok is the exact return value expected of the probe. The other three are compared only when
    // ok is 1, so the zeros in the failing rows carry no expectation.
    int ok, width, height, components;
};

// Builds the whole table of inputs for the probe. Several rows put a frame header that must be
// refused or passed over in front of a good one, so the result shows whether the probe stopped at
// the first or went on to the second.
std::vector<ProbeCase> probe_cases() {
    const Bytes sof = seg(0xC0, sof_payload(30, 40, 3));
    const Bytes app = seg(0xE0, Bytes{'J', 'F', 'I', 'F', 0});
    // A frame that declares no components has a 6-byte payload. The probe has to step over it and
    // take the next frame header, which is why that row expects 3 x 2 with four components and not
    // 9 x 7.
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
             // Dropping one byte leaves the frame's stored length pointing one byte past the data,
             // while the size fields themselves are still present. The probe must refuse it all
             // the same.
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
    for (const auto& c : probe_cases()) {
        SCOPED_TRACE(c.name);
        // No valid header can give -1, so an output still at -1 after a failed call proves that
        // the probe did not write to it.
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
    // The stream is 2 + 24 + 19 = 45 bytes and ends with the last byte of the frame header. Each
    // shorter prefix therefore lacks part of what the probe needs and must fail, while the full 45
    // bytes must pass.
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
    // Writes one file and returns its full path. The ofstream is a temporary, so it is flushed and
    // closed at the end of its statement, before the probe opens the file. The returned string
    // lives until the end of the calling expression, which keeps c_str() valid during the call.
    auto write = [&](const char* name, const Bytes& b) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), long(b.size()));
        return (dir / name).string();
    };
    int w = 0, h = 0, c = 0;
    EXPECT_EQ(ko_jpeg_info((dir / "missing.jpg").c_str(), &w, &h, &c), 0);
    EXPECT_EQ(ko_jpeg_info(write("empty.jpg", {}).c_str(), &w, &h, &c), 0);
    EXPECT_EQ(ko_jpeg_info(write("one.jpg", {0xFF}).c_str(), &w, &h, &c), 0);
    // Only a start and an end marker: well formed as far as it goes, but with no frame header to
    // measure.
    EXPECT_EQ(ko_jpeg_info(write("four.jpg", {0xFF, 0xD8, 0xFF, 0xD9}).c_str(), &w, &h, &c), 0);
    const Bytes good = cat({k_soi, seg(0xC0, sof_payload(30, 40, 1)), k_eoi});
    EXPECT_EQ(ko_jpeg_info(write("good.jpg", good).c_str(), &w, &h, &c), 1);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 30);
    EXPECT_EQ(c, 1);
    fs::remove_all(dir);
}

TEST(JpegInfo, AdobeSegment) {
    // An APP14 payload of 12 bytes: the tag, a two-byte version, two two-byte flag fields and the
    // colour transform, where 2 means YCCK.
    const Bytes adobe = seg(0xEE, Bytes{'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2});
    const Bytes sof = seg(0xC0, sof_payload(3, 4, 4));
    const Bytes sos = seg(0xDA, Bytes{1, 1, 0, 0, 63, 0});
    struct Case {
        const char* name;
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
    for (const auto& c : cases)
        EXPECT_EQ(ko_jpeg_has_adobe(c.data.data(), c.data.size()), c.adobe) << c.name;
}

// The probe agrees with libjpeg's header read on every JPEG of the corpus that libjpeg reads
// cleanly as an 8-bit Huffman-coded frame; whatever the probe accepts, libjpeg reads the same
// way. (Junk between segments, which libjpeg skips with a warning, fails the probe.)
TEST(JpegInfo, AgreesWithLibjpegOnCorpus) {
    auto files = corpus_jpegs();
    if (files.empty())
        GTEST_SKIP() << "no JPEG corpus at " << ORVIK_CORPUS;
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        Bytes data = read_file(f);
        OracleHeader ref = oracle_header(data);
        int w = 0, h = 0, c = 0;
        int ok = ko_jpeg_info_mem(data.data(), data.size(), &w, &h, &c);
        int wf = 0, hf = 0, cf = 0;
        // The entry point that takes a path must give the same verdict as the one that takes
        // memory, for accepted and refused files alike.
        EXPECT_EQ(ko_jpeg_info(f.c_str(), &wf, &hf, &cf), ok);
        if (ref.ok && ref.warnings == 0 && ref.precision == 8 && !ref.arithmetic) {
            EXPECT_EQ(ok, 1);
        }
        if (ok) {
            // This is the opposite direction to the check above: a file the probe accepts must
            // also be readable by libjpeg, even when libjpeg warned about it.
            ASSERT_TRUE(ref.ok);
            EXPECT_EQ(w, ref.width);
            EXPECT_EQ(h, ref.height);
            EXPECT_EQ(c, ref.components);
            EXPECT_EQ(wf, w);
        }
    }
}

// ---- test pictures and comparison ----------------------------------------------------------

// A picture with the traits of a photograph: smooth shading, soft edges, fine texture and
// some noise (a fixed pseudo-random sequence, so every run sees the same pixels).
Bytes make_photo(int w, int h, int channels, uint32_t seed = 1) {
    // Samples are interleaved: channel c of pixel (x, y) is at (y * w + x) * channels + c.
    Bytes px(size_t(w) * size_t(h) * size_t(channels));
    uint32_t state = seed * 2654435761u + 1;
    auto noise = [&] {
        // A linear congruential generator on unsigned arithmetic, where wrapping is well defined.
        // The low bits of such a generator repeat after a few steps, so the noise is taken from
        // the top three: state >> 29 is 0 to 7, which gives -4 to 3.
        state = state * 1664525u + 1013904223u;
        return int(state >> 29) - 4;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double fx = double(x) / std::max(w, 1), fy = double(y) / std::max(h, 1);
            double d = std::hypot(fx - 0.6, fy - 0.4);
            // A logistic step around radius 0.25: about 1 at the centre, exactly 0.5 at d = 0.25,
            // and 1 / (1 + e^4), about 0.018, at d = 0.35.
            double disc = 1.0 / (1.0 + std::exp((d - 0.25) * 40)); // a soft-edged disc
            double tex = 12 * std::sin(x * 0.7) * std::cos(y * 0.45);
            for (int c = 0; c < channels; ++c) {
                // Even channels get brighter downwards and odd ones to the right, and the disc
                // darkens channel 1 while it brightens the others. The channels thus differ from
                // each other, so a swapped or lost channel shows up in a comparison. One noise
                // value is drawn per sample, so changing the loop order changes the picture.
                double v = 40 + 150 * (c % 2 ? fx : fy) + 60 * disc * (c == 1 ? -1 : 1) + tex +
                           20 * c + noise();
                // The clamp has to come before the narrowing cast. In a fourth channel the sum can
                // come close to 40 + 150 + 12 + 60 + 3 = 265 at the right edge, which would
                // otherwise wrap round to nearly black.
                px[(size_t(y) * size_t(w) + size_t(x)) * size_t(channels) + size_t(c)] =
                    uint8_t(std::clamp(int(v), 0, 255));
            }
        }
    return px;
}

Bytes rgb_to_rgba(const Bytes& rgb) {
    Bytes out;
    out.reserve(rgb.size() / 3 * 4);
    // The i + 2 bound ignores an incomplete triple at the end, so the input is not read past its
    // last byte.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return out;
}

struct PixelDiff {
    // The largest difference of a single colour sample, and below it the average over all colour
    // samples.
    int max = 0;
    double mean = 0;
};

// Compares our RGBA with libjpeg's output: RGB as it is, CMYK through the conversion the
// decoder uses for four components.
PixelDiff diff_to_oracle(const uint8_t* rgba, const OracleImage& ref) {
    PixelDiff d;
    uint64_t sum = 0, n = 0;
    size_t pixels = size_t(ref.width) * size_t(ref.height);
    for (size_t i = 0; i < pixels; ++i) {
        int want[3];
        const uint8_t* r = ref.pixels.data() + i * size_t(ref.channels);
        if (ref.cmyk_like) {
            // This is (255 - c) * (255 - k) / 255 multiplied out. With c = 100 and k = 51 it gives
            // 155 - 51 + 20 = 124, the same as 155 * 204 / 255. The integer division must stay in
            // this form, since rounding elsewhere could shift the expected value by one.
            for (int c = 0; c < 3; ++c)
                want[c] = (255 - r[c]) - r[3] + r[c] * r[3] / 255;
        } else {
            // A gray reference has one sample per pixel, which is expected in all three colour
            // channels of the output.
            for (int c = 0; c < 3; ++c)
                want[c] = r[ref.channels == 1 ? 0 : c];
        }
        for (int c = 0; c < 3; ++c) {
            int e = std::abs(int(rgba[i * 4 + size_t(c)]) - want[c]);
            d.max = std::max(d.max, e);
            sum += uint64_t(e);
            ++n;
        }
        // Sample differences cannot exceed 255, so 999 survives the later max calls and breaks the
        // limit of 6 that the callers set. One wrong alpha byte is enough to fail the picture.
        if (rgba[i * 4 + 3] != 255)
            d.max = 999; // alpha is always opaque
    }
    // The count is three per pixel. It is zero only for an empty picture, where the mean is
    // reported as 0 and no division takes place.
    d.mean = n ? double(sum) / double(n) : 0;
    return d;
}

struct Decoded {
    HeapBytes px;
    // The sizes start at -1 so that a decoder call that stores nothing can be told from one that
    // stores 0.
    int width = -1, height = -1;
    std::string error;
};

Decoded decode(const Bytes& jpg) {
    Decoded d;
    const char* msg = nullptr;
    // reset takes ownership of the returned buffer at once, so it is released even when a later
    // assertion leaves the test early.
    d.px.reset(ko_jpeg_decode_impl(jpg.data(), jpg.size(), &d.width, &d.height, &msg));
    // A message pointer that was left null becomes the text (null). It then cannot be mistaken for
    // the empty message that goes with success.
    d.error = msg ? msg : "(null)";
    return d;
}

// Decodes with both decoders and checks the agreement the codec promises.
void expect_matches_oracle(const Bytes& jpg) {
    OracleImage ref = oracle_decode(jpg);
    // A failed ASSERT in a helper returns from the helper only. The caller goes on with its next
    // step, so code that relies on the decode having worked has to check again.
    ASSERT_TRUE(ref.ok);
    Decoded d = decode(jpg);
    ASSERT_NE(d.px, nullptr) << d.error;
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.width, ref.width);
    ASSERT_EQ(d.height, ref.height);
    PixelDiff diff = diff_to_oracle(d.px.get(), ref);
    // Two decoders may round differently, so exact equality is not asked for. The maximum alone
    // would still accept a picture that is 5 levels off everywhere; the limit on the mean catches
    // such an overall shift.
    EXPECT_LE(diff.max, 6);
    EXPECT_LE(diff.mean, 0.75);
}

// ---- the decoder against libjpeg -------------------------------------------------------------

TEST(JpegDecode, CorpusMatchesLibjpeg) {
    auto files = corpus_jpegs();
    if (files.empty())
        GTEST_SKIP() << "no JPEG corpus at " << ORVIK_CORPUS;
    // Counts the files that reached the pixel comparison. Without the final check on it, a corpus
    // in which each file took one of the continue branches would pass with nothing compared.
    int compared = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        Bytes data = read_file(f);
        OracleHeader h = oracle_header(data);
        int w = 0, ht = 0;
        const char* msg = nullptr;
        HeapBytes px{ko_jpeg_decode(f.c_str(), &w, &ht, &msg)};
        // The message pointer must be set on success as well as on failure.
        ASSERT_NE(msg, nullptr);
        // This test comes before the progressive one, because a file that is both progressive and,
        // say, arithmetic-coded only has to fail; which message it gives is left open.
        if (!h.ok || h.precision != 8 || h.arithmetic) {
            EXPECT_EQ(px, nullptr);
            continue;
        }
        if (h.progressive) {
            EXPECT_EQ(px, nullptr);
            EXPECT_STREQ(msg, "jpeg: progressive JPEG not supported");
            continue;
        }
        OracleImage ref = oracle_decode(data);
        if (!ref.ok || ref.warnings || h.warnings) {
            continue; // damaged data: decoding it must only be safe (the sanitizer run checks)
        }
        ASSERT_NE(px, nullptr) << msg;
        ASSERT_EQ(w, ref.width);
        ASSERT_EQ(ht, ref.height);
        PixelDiff diff = diff_to_oracle(px.get(), ref);
        EXPECT_LE(diff.max, 6);
        EXPECT_LE(diff.mean, 0.75);
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

struct GeneratedCase {
    const char* name;
    int width, height;
    // Besides the encoder settings, opt.in_components tells the test how many channels to generate
    // for the source picture.
    OracleEncode opt;
};

// Builds encoder settings from the sampling factors of the first component: 2, 2 is 4:2:0, 2, 1 is
// 4:2:2, 1, 2 is 4:4:0 and 1, 1 is no subsampling. A restart of 0 means no restart markers. For
// spaces other than gray, CMYK and YCCK the input format keeps the defaults of OracleEncode.
OracleEncode enc(int quality, J_COLOR_SPACE space, int luma_h, int luma_v, int restart = 0) {
    OracleEncode o;
    o.quality = quality;
    o.luma_h = luma_h;
    o.luma_v = luma_v;
    o.restart_interval = restart;
    o.jpeg_space = space;
    if (space == JCS_GRAYSCALE) {
        o.in_space = JCS_GRAYSCALE;
        o.in_components = 1;
    } else if (space == JCS_CMYK || space == JCS_YCCK) {
        // libjpeg produces YCCK from CMYK input, so both four-component spaces start from the same
        // kind of source pixels.
        o.in_space = JCS_CMYK;
        o.in_components = 4;
    }
    return o;
}

TEST(JpegDecode, GeneratedFilesMatchLibjpeg) {
    OracleEncode optimised = enc(95, JCS_YCbCr, 1, 1);
    optimised.optimize = true;
    OracleEncode cmyk_unmarked = enc(90, JCS_CMYK, 1, 1);
    cmyk_unmarked.adobe_marker = false;
    // The sizes are chosen against the MCU grid. At 4:2:0 an MCU covers 16 x 16 pixels, so 17 x 9
    // needs two MCUs in one row, both partly padding. The 70 x 50 picture has 5 x 4 MCUs, and with
    // a restart after every 3 the markers fall in the middle of rows.
    const GeneratedCase cases[] = {
        {"q50 4:4:4", 64, 48, enc(50, JCS_YCbCr, 1, 1)},
        {"q75 4:2:2", 64, 48, enc(75, JCS_YCbCr, 2, 1)},
        {"q90 4:2:0", 64, 48, enc(90, JCS_YCbCr, 2, 2)},
        {"q100 4:2:0", 40, 40, enc(100, JCS_YCbCr, 2, 2)},
        {"q100 4:4:4", 40, 40, enc(100, JCS_YCbCr, 1, 1)},
        {"4:4:0", 40, 40, enc(85, JCS_YCbCr, 1, 2)},
        {"grayscale", 50, 30, enc(85, JCS_GRAYSCALE, 1, 1)},
        {"restart 4:2:0", 70, 50, enc(80, JCS_YCbCr, 2, 2, 3)},
        {"restart every MCU gray", 30, 20, enc(80, JCS_GRAYSCALE, 1, 1, 1)},
        {"1 x 1", 1, 1, enc(75, JCS_YCbCr, 2, 2)},
        {"1 x 1 gray", 1, 1, enc(75, JCS_GRAYSCALE, 1, 1)},
        {"17 x 9", 17, 9, enc(75, JCS_YCbCr, 2, 2)},
        {"8 x 4096", 8, 4096, enc(75, JCS_YCbCr, 2, 1)},
        {"4096 x 8", 4096, 8, enc(75, JCS_YCbCr, 2, 2)},
        {"optimised tables", 33, 17, optimised},
        {"RGB", 33, 17, enc(90, JCS_RGB, 1, 1)},
        {"CMYK Adobe", 33, 17, enc(90, JCS_CMYK, 1, 1)},
        {"CMYK unmarked", 33, 17, cmyk_unmarked},
        {"YCCK", 40, 24, enc(90, JCS_YCCK, 2, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes jpg = oracle_encode(make_photo(c.width, c.height, c.opt.in_components), c.width,
                                  c.height, c.opt);
        ASSERT_FALSE(jpg.empty());
        expect_matches_oracle(jpg);
        // The comparison with libjpeg lets each channel differ by up to 6, so it would accept a
        // faint tint. Gray files are therefore also checked for three identical channels.
        if (c.opt.jpeg_space == JCS_GRAYSCALE) {
            Decoded d = decode(jpg);
            ASSERT_NE(d.px, nullptr);
            for (size_t i = 0; i < size_t(c.width) * size_t(c.height) * 4; i += 4) {
                EXPECT_EQ(d.px[i], d.px[i + 1]);
                EXPECT_EQ(d.px[i], d.px[i + 2]);
            }
        }
    }
}

TEST(JpegDecode, TwoComponentsGiveGrayFromTheFirst) {
    OracleEncode o;
    // JCS_UNKNOWN on both sides makes libjpeg store the two components as they are, with no colour
    // conversion, so the first input channel is the first component of the file.
    o.in_space = JCS_UNKNOWN;
    o.jpeg_space = JCS_UNKNOWN;
    o.in_components = 2;
    o.quality = 90;
    Bytes jpg = oracle_encode(make_photo(24, 16, 2), 24, 16, o);
    ASSERT_FALSE(jpg.empty());
    OracleImage ref = oracle_decode(jpg, true);
    ASSERT_TRUE(ref.ok);
    ASSERT_EQ(ref.channels, 2);
    Decoded d = decode(jpg);
    ASSERT_NE(d.px, nullptr) << d.error;
    int worst = 0;
    for (size_t i = 0; i < size_t(24 * 16); ++i) {
        EXPECT_EQ(d.px[i * 4], d.px[i * 4 + 1]);
        EXPECT_EQ(d.px[i * 4], d.px[i * 4 + 2]);
        // The reference holds two samples per pixel; index i * 2 is the first component, the one
        // that the decoder must show as gray.
        worst = std::max(worst, std::abs(int(d.px[i * 4]) - int(ref.pixels[i * 2])));
    }
    EXPECT_LE(worst, 6);
}

// ---- crafted streams -------------------------------------------------------------------------

// A JPEG file taken apart: its segments up to and including the scan header, and the bytes
// after the scan header (entropy-coded data and whatever follows).
struct JpegParts {
    std::vector<std::pair<int, Bytes>> segs; // marker code and payload
    Bytes tail;

    // Returns the nth payload with this marker code, counting from 0. The && leaves nth alone for
    // other codes, so only matching segments count down. The reference points into segs and must
    // not be kept across remove or insert_before.
    Bytes& payload(int code, int nth = 0) {
        for (auto& s : segs)
            if (s.first == code && nth-- == 0)
                return s.second;
        // A missing segment records a test failure but still has to return a reference. The static
        // buffer outlives the call and takes whatever the caller then does to it.
        static Bytes none;
        ADD_FAILURE() << "no segment " << code;
        return none;
    }
    void remove(int code) {
        // Removes all segments with this code, not only the first one, as is needed to leave a
        // file with no table of a kind.
        std::erase_if(segs, [&](const auto& s) { return s.first == code; });
    }
    void insert_before(int code, int new_code, Bytes payload) {
        // Inserts in front of the first segment with the given code. If there is none, find_if
        // returns the end and the new segment goes last.
        auto it =
            std::find_if(segs.begin(), segs.end(), [&](const auto& s) { return s.first == code; });
        segs.insert(it, {new_code, std::move(payload)});
    }
    Bytes build() const {
        Bytes b = k_soi;
        for (const auto& s : segs) {
            // Lengths are computed afresh from the payloads, so an edited payload still gets a
            // matching length field. Cases that need a wrong length have to write their bytes by
            // hand.
            Bytes one = seg(s.first, s.second);
            b.insert(b.end(), one.begin(), one.end());
        }
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    }
};

JpegParts split_jpeg(const Bytes& jpg) {
    JpegParts parts;
    // Position 2 is just behind the start marker. The loop expects segments that follow each other
    // directly, as in the encoder output it is given; it does not look for fill bytes or markers
    // without a length.
    size_t pos = 2;
    while (pos + 4 <= jpg.size()) {
        int code = jpg[pos + 1];
        size_t len = (size_t(jpg[pos + 2]) << 8) | jpg[pos + 3];
        // len includes the two length bytes, so the payload runs from pos + 4 to pos + 2 + len. A
        // JFIF header with length 16 gives 14 payload bytes, and the next marker is 18 bytes after
        // this one.
        parts.segs.push_back(
            {code, Bytes(jpg.begin() + long(pos + 4), jpg.begin() + long(pos + 2 + len))});
        pos += 2 + len;
        // Entropy-coded data follows the scan header and has no length field, so the walk has to
        // stop here and keep the rest as the tail.
        if (code == 0xDA)
            break;
    }
    parts.tail.assign(jpg.begin() + long(pos), jpg.end());
    return parts;
}

// A small colour file (4:2:0, two MCU rows) to take apart.
Bytes small_colour_jpeg(int restart = 0) {
    return oracle_encode(make_photo(32, 32, 3), 32, 32, enc(85, JCS_YCbCr, 2, 2, restart));
}

struct BadStream {
    const char* name;
    Bytes data;
    // The whole message is compared, so a case passes only when the intended check is the one that
    // fires.
    const char* message;
};

std::vector<BadStream> bad_streams() {
    const Bytes base = small_colour_jpeg();
    // Splits the good file anew for each case, so a change made for one case does not carry over
    // into the next.
    auto edit = [&](auto fn) {
        JpegParts p = split_jpeg(base);
        fn(p);
        return p.build();
    };
    // The quantisation and Huffman segments of the good file without its frame and scan. They
    // serve as valid filler behind or around the damage.
    const Bytes tables = [&] {
        Bytes t;
        JpegParts p = split_jpeg(base);
        for (auto& s : p.segs)
            if (s.first == 0xDB || s.first == 0xC4) {
                Bytes one = seg(s.first, s.second);
                t.insert(t.end(), one.begin(), one.end());
            }
        return t;
    }();
    // A scan header for component 1 alone with DC and AC table 0 and the full baseline range of
    // coefficients, 0 to 63.
    const Bytes sos1 = seg(0xDA, Bytes{1, 1, 0x00, 0, 63, 0});
    // A DC table whose only code (a single 0 bit) stands for category 17.
    Bytes dc17{0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17};
    // The matching AC table: class 1, id 0, with a single one-bit code for symbol 0, the end of
    // block. It is valid, so the failure can only come from the DC category.
    Bytes ac1{0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // An 8-bit quantisation table with id 0 and all 64 entries set to 1, which makes 65 bytes with
    // the id byte.
    Bytes dqt1{0x00};
    dqt1.resize(65, 1);
    Bytes overfull{0x00, 3}; // three codes of length 1
    // Pads to the id byte plus 16 length counts, 17 bytes; the three symbols follow. One bit can
    // tell only two codes apart, so a third code of length 1 cannot exist.
    overfull.resize(17, 0);
    overfull.insert(overfull.end(), {1, 2, 3});
    Bytes truncated_scan = edit([](JpegParts& p) { p.tail.resize(p.tail.size() / 2); });
    // Which message comes out depends on the order of the decoder's checks. The frame of exactly
    // 200,000,000 pixels shows this: it ends at the missing quantisation table, which proves that
    // the size was accepted, while 10001 x 20000 = 200,020,000 is stopped at the frame.
    return {
        {"five bytes", Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00}, "jpeg: no scan data"},
        {"segments without a scan", cat({k_soi, seg(0xE0, Bytes(14, 'J')), tables, k_eoi}),
         "jpeg: no scan data"},
        {"fill bytes to the end", Bytes{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "jpeg: no scan data"},
        {"length field cut off", Bytes{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xE0, 0x00},
         "jpeg: no scan data"},
        {"no marker at offset 2", cat({k_soi, Bytes{0x00}, seg(0xE0, Bytes(14, 0))}),
         "jpeg: corrupt stream"},
        {"junk between segments", cat({k_soi, seg(0xE0, Bytes(14, 0)), Bytes{0x12}, tables}),
         "jpeg: corrupt stream"},
        {"length 1", cat({k_soi, Bytes{0xFF, 0xE1, 0x00, 0x01}, tables}),
         "jpeg: bad segment length"},
        {"segment past the end", Bytes(base.begin(), base.begin() + 40), "jpeg: truncated segment"},
        {"frame payload of 6 bytes", cat({k_soi, seg(0xC0, Bytes{8, 0, 8, 0, 8, 1}), sos1}),
         "jpeg: bad SOF"},
        {"12-bit frame", cat({k_soi, seg(0xC0, sof_payload(8, 8, 1, 0x11, 12)), sos1}),
         "jpeg: only 8-bit samples supported"},
        {"five components", cat({k_soi, seg(0xC0, sof_payload(8, 8, 5)), sos1}),
         "jpeg: unsupported SOF"},
        {"zero width", cat({k_soi, seg(0xC0, sof_payload(8, 0, 1)), sos1}),
         "jpeg: unsupported SOF"},
        {"zero height", cat({k_soi, seg(0xC0, sof_payload(0, 8, 1)), sos1}),
         "jpeg: unsupported SOF"},
        {"200,000,001 pixels and more", cat({k_soi, seg(0xC0, sof_payload(10001, 20000, 1)), sos1}),
         "jpeg: unsupported SOF"},
        {"exactly 200,000,000 pixels pass the frame check",
         cat({k_soi, seg(0xC0, sof_payload(10000, 20000, 1)), sos1}), "jpeg: missing quant table"},
        {"frame shorter than its components",
         cat({k_soi, seg(0xC0, Bytes{8, 0, 8, 0, 8, 3, 1, 0x11, 0}), sos1}),
         "jpeg: bad frame header"},
        {"sampling factor 0", cat({k_soi, seg(0xC0, sof_payload(8, 8, 1, 0x01)), sos1}),
         "jpeg: bad component spec"},
        {"quant table id 4", cat({k_soi, seg(0xC0, Bytes{8, 0, 8, 0, 8, 1, 1, 0x11, 4}), sos1}),
         "jpeg: bad component spec"},
        {"DQT id 4", edit([](JpegParts& p) { p.payload(0xDB)[0] = 0x04; }),
         "jpeg: bad quant table id"},
        {"DQT cut short", edit([](JpegParts& p) { p.payload(0xDB).resize(64); }),
         "jpeg: truncated DQT"},
        {"DQT entry 0", edit([](JpegParts& p) { p.payload(0xDB)[10] = 0; }),
         "jpeg: bad quant value"},
        {"16-bit DQT entry 256", edit([](JpegParts& p) {
             // The high half of the first byte selects 16-bit entries, so the payload is 1 + 128
             // bytes. Only entry 5 is out of range: 256 is the first value that does not fit in 8
             // bits, and the other entries are harmless 20s.
             Bytes wide{0x10};
             for (int k = 0; k < 64; ++k)
                 put16(wide, k == 5 ? 256 : 20);
             p.payload(0xDB) = wide;
         }),
         "jpeg: bad quant value"},
        {"DHT class 2", edit([](JpegParts& p) { p.payload(0xC4)[0] = 0x20; }), "jpeg: bad DHT"},
        {"DHT id 4", edit([](JpegParts& p) { p.payload(0xC4)[0] = 0x04; }), "jpeg: bad DHT"},
        {"DHT counts cut short", edit([](JpegParts& p) { p.payload(0xC4).resize(10); }),
         "jpeg: truncated DHT"},
        {"DHT symbols cut short",
         edit([](JpegParts& p) { p.payload(0xC4).resize(p.payload(0xC4).size() - 1); }),
         "jpeg: truncated DHT"},
        {"DHT with more codes than lengths allow",
         edit([&](JpegParts& p) { p.payload(0xC4) = overfull; }), "jpeg: bad Huffman table"},
        {"empty scan header", edit([](JpegParts& p) { p.payload(0xDA).clear(); }), "jpeg: bad SOS"},
        {"five scan components", edit([](JpegParts& p) { p.payload(0xDA)[0] = 5; }),
         "jpeg: bad SOS count"},
        {"scan names an unknown component", edit([](JpegParts& p) { p.payload(0xDA)[3] = 9; }),
         "jpeg: unknown SOS component"},
        {"scan names fewer components than the frame",
         edit([](JpegParts& p) { p.payload(0xDA) = Bytes{1, 1, 0x00, 0, 63, 0}; }),
         "jpeg: bad scan header"},
        {"scan names one component twice", edit([](JpegParts& p) { p.payload(0xDA)[3] = 1; }),
         "jpeg: bad scan header"},
        {"scan header shorter than its components",
         edit([](JpegParts& p) { p.payload(0xDA).resize(4); }), "jpeg: bad scan header"},
        {"scan before any frame", edit([](JpegParts& p) { p.remove(0xC0); }),
         "jpeg: bad scan header"},
        {"no quant table", edit([](JpegParts& p) { p.remove(0xDB); }), "jpeg: missing quant table"},
        {"no Huffman table", edit([](JpegParts& p) { p.remove(0xC4); }),
         "jpeg: missing Huffman table"},
        {"scan selects table 4", edit([](JpegParts& p) { p.payload(0xDA)[2] = 0x44; }),
         "jpeg: missing Huffman table"},
        {"progressive frame", edit([](JpegParts& p) {
             // Only the marker code changes, from baseline to progressive; the payload has the
             // same layout, so the refusal must come from the code itself.
             for (auto& s : p.segs)
                 if (s.first == 0xC0)
                     s.first = 0xC2;
         }),
         "jpeg: progressive JPEG not supported"},
        {"DC category 17",
         cat({k_soi, seg(0xC0, sof_payload(8, 8, 1)), seg(0xDB, dqt1), seg(0xC4, dc17),
              seg(0xC4, ac1), sos1, Bytes{0x00, 0x00, 0x00}, k_eoi}),
         "jpeg: decode error in scan data"},
        {"restart interval without restart markers", edit([](JpegParts& p) {
             // Announces a restart after each MCU for data that was coded without any. The picture
             // has four MCUs, so the decoder looks for a marker after the first one and finds
             // ordinary scan data.
             p.insert_before(0xDA, 0xDD, Bytes{0, 1});
         }),
         "jpeg: decode error in scan data"},
        {"scan data cut off", truncated_scan, "jpeg: decode error in scan data"},
    };
}

TEST(JpegDecode, RejectsWithReason) {
    for (const auto& c : bad_streams()) {
        SCOPED_TRACE(c.name);
        // An exact-size copy, so that the sanitizer sees any read past the end.
        HeapBytes copy{static_cast<uint8_t*>(std::malloc(c.data.size() + 1))};
        std::memcpy(copy.get(), c.data.data(), c.data.size());
        // Starting from -1 shows that the decoder stores 0 in both sizes when it fails. The header
        // probe behaves differently and leaves its outputs alone.
        int w = -1, h = -1;
        const char* msg = nullptr;
        HeapBytes px{ko_jpeg_decode_impl(copy.get(), c.data.size(), &w, &h, &msg)};
        EXPECT_EQ(px, nullptr);
        ASSERT_NE(msg, nullptr);
        EXPECT_STREQ(msg, c.message);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
}

TEST(JpegDecode, FileErrors) {
    int w = -1, h = -1;
    const char* msg = nullptr;
    EXPECT_EQ(ko_jpeg_decode("/nonexistent/dir/x.jpg", &w, &h, &msg), nullptr);
    EXPECT_STREQ(msg, "jpeg: cannot read file");
    EXPECT_EQ(w, -1); // untouched when the file cannot be read
    // A null pointer with length 0 counts as an empty stream and gets the ordinary message. Here
    // the sizes are set to 0, unlike in the unreadable file case above.
    EXPECT_EQ(ko_jpeg_decode_impl(nullptr, 0, &w, &h, &msg), nullptr);
    EXPECT_STREQ(msg, "jpeg: no scan data");
    EXPECT_EQ(w, 0);
}

// Variations that must decode to exactly the pixels of the plain file.
TEST(JpegDecode, EquivalentCodings) {
    const Bytes base = small_colour_jpeg();
    Decoded want = decode(base);
    ASSERT_NE(want.px, nullptr) << want.error;
    // The variations change how the file is written but not its coefficients, so the output must
    // match to the byte, alpha included. No tolerance is needed, because the same decoder handles
    // both files.
    auto same_pixels = [&](const Bytes& jpg) {
        Decoded d = decode(jpg);
        ASSERT_NE(d.px, nullptr) << d.error;
        ASSERT_EQ(d.width, want.width);
        ASSERT_EQ(d.height, want.height);
        EXPECT_EQ(std::memcmp(d.px.get(), want.px.get(), size_t(d.width) * size_t(d.height) * 4),
                  0);
    };
    {
        SCOPED_TRACE("16-bit quantisation entries");
        JpegParts p = split_jpeg(base);
        for (auto& s : p.segs) {
            if (s.first != 0xDB)
                continue;
            Bytes wide;
            // One DQT segment may hold several tables of 65 bytes each, an id byte and 64 entries.
            // Each is rewritten as 129 bytes with the 16-bit flag set, so id byte 0x01 becomes
            // 0x11 and the entry values stay the same.
            for (size_t off = 0; off < s.second.size(); off += 65) {
                wide.push_back(uint8_t(0x10 | s.second[off]));
                for (int k = 0; k < 64; ++k)
                    put16(wide, s.second[off + 1 + size_t(k)]);
            }
            s.second = wide;
        }
        same_pixels(p.build());
    }
    {
        SCOPED_TRACE("fill bytes, comments and standalone markers between segments");
        JpegParts p = split_jpeg(base);
        p.insert_before(0xC0, 0xFE, Bytes{'h', 'i'});
        Bytes b = p.build();
        // The bytes go directly behind the start marker: two fill bytes, then the markers 0xFFD0
        // and 0xFF01, which have no length field. Reading a length after either of them would lose
        // the place in the file.
        b.insert(b.begin() + 2, {0xFF, 0xFF, 0xFF, 0xD0, 0xFF, 0x01});
        same_pixels(b);
    }
    {
        SCOPED_TRACE("restart markers, in and out of sequence");
        // An interval of 1 puts a marker between all MCUs. Restarts reset the DC prediction and so
        // change the coded bits, but not the coefficients.
        Bytes with_rst = small_colour_jpeg(1);
        same_pixels(with_rst);
        JpegParts p = split_jpeg(with_rst);
        // Gives all restart markers the same number, 5. A data byte of 0xFF is followed by 0x00 in
        // the scan, so this pattern matches real markers only. The decoder must accept a restart
        // marker whatever its number.
        for (size_t i = 0; i + 1 < p.tail.size(); ++i)
            if (p.tail[i] == 0xFF && p.tail[i + 1] >= 0xD0 && p.tail[i + 1] <= 0xD7)
                p.tail[i + 1] = 0xD5;
        same_pixels(p.build());
    }
    {
        SCOPED_TRACE("data after the scan");
        Bytes b = base;
        // These bytes come after the end marker, so a decoder that has finished its image must not
        // let them turn success into failure.
        b.insert(b.end(), {0x00, 0x12, 0xFF, 0xFF});
        same_pixels(b);
    }
}

// An EOI where a restart marker is due ends the image early and successfully; what was not
// decoded is black.
TEST(JpegDecode, EoiAtRestartPointEndsEarly) {
    for (J_COLOR_SPACE space : {JCS_YCbCr, JCS_GRAYSCALE, JCS_CMYK, JCS_YCCK}) {
        SCOPED_TRACE(int(space));
        OracleEncode o = enc(85, space, 1, 1, 2); // a restart marker every two MCUs
        Bytes full = oracle_encode(make_photo(32, 16, o.in_components), 32, 16, o);
        Decoded want = decode(full);
        ASSERT_NE(want.px, nullptr) << want.error;
        JpegParts p = split_jpeg(full);
        size_t i = 0;
        // Finds the first restart marker, which is numbered 0 and stands after two of the eight
        // MCUs. Byte stuffing keeps the pair 0xFF, 0xD0 from occurring inside coded data.
        while (i + 1 < p.tail.size() && !(p.tail[i] == 0xFF && p.tail[i + 1] == 0xD0))
            ++i;
        ASSERT_LT(i + 1, p.tail.size());
        // Cuts the tail at the marker and puts the end marker in its place, so the data stops
        // exactly on an MCU boundary.
        p.tail.resize(i);
        p.tail.insert(p.tail.end(), {0xFF, 0xD9});
        Decoded d = decode(p.build());
        ASSERT_NE(d.px, nullptr) << d.error;
        ASSERT_EQ(d.width, 32);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x) {
                const uint8_t* got = d.px.get() + (y * 32 + x) * 4;
                const uint8_t* full_px = want.px.get() + (y * 32 + x) * 4;
                // Without subsampling an MCU is 8 x 8 pixels, so two of them cover the top left 16
                // x 8. No chroma is shared with undecoded neighbours, which allows an exact
                // comparison.
                if (y < 8 && x < 16) { // the two MCUs before the EOI
                    EXPECT_EQ(std::memcmp(got, full_px, 4), 0) << x << "," << y;
                } else {
                    // The three values are unsigned bytes, so a sum of 0 means that each of them
                    // is 0.
                    EXPECT_EQ(got[0] + got[1] + got[2], 0) << x << "," << y;
                    EXPECT_EQ(got[3], 255);
                }
            }
    }
}

// Every prefix of a file, and the file with any single byte changed, decodes or fails
// without reading outside the data (the sanitizer build makes this a hard check).
TEST(JpegDecode, DamagedFilesAreSafe) {
    // Three different paths through the decoder: subsampled colour with restarts, plain grayscale,
    // and four components with a restart after each MCU.
    const Bytes files[] = {
        small_colour_jpeg(2),
        oracle_encode(make_photo(20, 12, 1), 20, 12, enc(70, JCS_GRAYSCALE, 1, 1)),
        oracle_encode(make_photo(20, 12, 4), 20, 12, enc(70, JCS_YCCK, 2, 1, 1))};
    for (const Bytes& full : files) {
        ASSERT_FALSE(full.empty());
        for (size_t n = 0; n <= full.size(); ++n) {
            // The block has exactly n bytes, so the sanitizer can catch a read of even one byte
            // too many. For n = 0 one byte is allocated, which avoids the zero-size malloc that
            // may return null.
            HeapBytes part{static_cast<uint8_t*>(std::malloc(n ? n : 1))};
            std::memcpy(part.get(), full.data(), n);
            int w = -1, h = -1;
            const char* msg = nullptr;
            HeapBytes px{ko_jpeg_decode_impl(part.get(), n, &w, &h, &msg)};
            ASSERT_NE(msg, nullptr);
            // A prefix may decode or fail, but the outputs must agree with each other: pixels go
            // with an empty message and a positive width, null goes with a message starting with
            // jpeg: and a width of 0.
            if (px) {
                EXPECT_STREQ(msg, "");
                EXPECT_GT(w, 0);
            } else {
                EXPECT_EQ(std::string_view(msg).substr(0, 6), "jpeg: ");
                EXPECT_EQ(w, 0);
            }
        }
        // A fixed start value makes the damage the same in each run, so a failure can be
        // reproduced.
        uint32_t state = 7;
        for (int round = 0; round < 3000; ++round) {
            Bytes bad = full;
            state = state * 1664525u + 1013904223u;
            // Flips one bit in one byte, leaving the two bytes of the start marker alone: the
            // index runs from 2 to size - 1. The low three bits of the state choose the bit, so a
            // value of 3 flips 0x08. They pass through all eight values in any eight steps, so the
            // 3000 rounds hit each bit position 375 times.
            bad[2 + (state >> 8) % (bad.size() - 2)] ^= uint8_t(1u << (state & 7));
            HeapBytes copy{static_cast<uint8_t*>(std::malloc(bad.size()))};
            std::memcpy(copy.get(), bad.data(), bad.size());
            int w = -1, h = -1;
            const char* msg = nullptr;
            HeapBytes px{ko_jpeg_decode_impl(copy.get(), bad.size(), &w, &h, &msg)};
            // Either outcome is fine for a flipped bit, since many flips still give a decodable
            // picture. The message must be set, and the sanitizer does the rest.
            ASSERT_NE(msg, nullptr);
        }
    }
}

// ---- the encoder ----------------------------------------------------------------------------

Bytes encode(const Bytes& rgba, int w, int h, int quality) {
    uint64_t len = 0;
    HeapBytes jpg{ko_jpeg_write_mem(w, h, rgba.data(), quality, &len)};
    // A refused picture gives an empty vector, which callers can test with empty(). On success the
    // bytes are copied and the encoder's own buffer is freed on return.
    if (!jpg)
        return {};
    return Bytes(jpg.get(), jpg.get() + len);
}

// Peak signal-to-noise ratio over the three colour channels. The strides are bytes per pixel, so
// RGB from libjpeg (3) can be compared with RGBA (4), and alpha does not enter the result.
double psnr(const uint8_t* a, size_t a_stride, const uint8_t* b, size_t b_stride, size_t pixels) {
    double se = 0;
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) {
            double d = double(a[i * a_stride + size_t(c)]) - double(b[i * b_stride + size_t(c)]);
            se += d * d;
        }
    double mse = se / double(pixels * 3);
    // Identical pictures have no error to divide by, so they score a fixed 99 dB. Otherwise a mean
    // squared error of 65.025 gives 65025 / 65.025 = 1000, which is 30 dB, or about 8 levels of
    // typical error per sample.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Picture {
    std::string name;
    int width, height;
    Bytes rgba;
};

// Photographs from the corpus (decoded by libjpeg) and a synthetic one.
std::vector<Picture> photographs() {
    std::vector<Picture> out;
    // 203 x 157 is not a multiple of 8 either way, so blocks at the right and bottom edges need
    // padding.
    out.push_back({"synthetic", 203, 157, rgb_to_rgba(make_photo(203, 157, 3, 5))});
    for (const char* name : {"plain-001.jpg", "plain-007.jpg", "s422-001.jpg", "plain-002.jpg"}) {
        fs::path f = fs::path(ORVIK_CORPUS) / "jpeg" / name;
        std::error_code ec;
        // A missing corpus file is left out. The synthetic picture is always in the list, so the
        // encoder test has at least one input.
        if (!fs::exists(f, ec))
            continue;
        OracleImage img = oracle_decode(read_file(f));
        // rgb_to_rgba expects three samples per pixel, so gray and four-component files are not
        // used.
        if (img.ok && img.channels == 3)
            out.push_back({name, img.width, img.height, rgb_to_rgba(img.pixels)});
    }
    return out;
}

TEST(JpegEncode, PhotographsDecodeWellWithLibjpegAndOurDecoder) {
    for (const auto& pic : photographs()) {
        // Higher quality must earn a higher score. 30 dB allows a root mean square error of about
        // 8 levels, 36 dB only about 4.
        for (auto [quality, min_db] : {std::pair{75, 30.0}, std::pair{90, 36.0}}) {
            SCOPED_TRACE(pic.name + " at quality " + std::to_string(quality));
            Bytes jpg = encode(pic.rgba, pic.width, pic.height, quality);
            ASSERT_FALSE(jpg.empty());
            OracleImage ref = oracle_decode(jpg);
            ASSERT_TRUE(ref.ok);
            EXPECT_EQ(ref.warnings, 0);
            ASSERT_EQ(ref.width, pic.width);
            ASSERT_EQ(ref.height, pic.height);
            size_t n = size_t(pic.width) * size_t(pic.height);
            EXPECT_GT(psnr(ref.pixels.data(), 3, pic.rgba.data(), 4, n), min_db);
            Decoded ours = decode(jpg);
            ASSERT_NE(ours.px, nullptr) << ours.error;
            EXPECT_GT(psnr(ours.px.get(), 4, pic.rgba.data(), 4, n), min_db);
        }
    }
}

TEST(JpegEncode, FileLayout) {
    // Width and height differ and neither is a multiple of 8, so swapped size fields or sizes
    // rounded up to whole blocks would show in the header.
    const int w = 37, h = 13;
    Bytes jpg = encode(rgb_to_rgba(make_photo(w, h, 3)), w, h, 75);
    ASSERT_GT(jpg.size(), 20u);
    // The start marker and a JFIF header: length 16, version 1.1, density given in dots per inch,
    // 48 (0x30) in both directions, and no thumbnail.
    const Bytes head{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                     0x00, 0x01, 0x01, 0x01, 0x00, 0x30, 0x00, 0x30, 0x00, 0x00};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), jpg.begin()));
    EXPECT_EQ(jpg[jpg.size() - 2], 0xFF);
    EXPECT_EQ(jpg[jpg.size() - 1], 0xD9);
    OracleHeader hdr = oracle_header(jpg);
    ASSERT_TRUE(hdr.ok);
    EXPECT_EQ(hdr.width, w); // the frame header holds the height first
    EXPECT_EQ(hdr.height, h);
    EXPECT_EQ(hdr.components, 3);
    EXPECT_FALSE(hdr.progressive);

    JpegParts parts = split_jpeg(jpg);
    std::vector<int> codes;
    for (const auto& sgm : parts.segs)
        codes.push_back(sgm.first);
    // The order matters as well as the set: JFIF header, two quantisation tables, baseline frame,
    // four Huffman tables, scan. The tables have to stand before the scan that uses them.
    EXPECT_EQ(codes, (std::vector<int>{0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
    // 8-bit samples, height 13, width 37 and three components, all sampled 1x1, so the encoder
    // does not subsample chroma. Component 1 uses quantisation table 0 and the other two share
    // table 1. The scan header below splits the Huffman tables in the same way.
    EXPECT_EQ(parts.payload(0xC0), (Bytes{8, 0, 13, 0, 37, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));
    EXPECT_EQ(parts.payload(0xDA), (Bytes{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));

    // The Huffman tables are the standard's examples, which libjpeg writes when it does not
    // optimise its tables.
    OracleEncode plain;
    Bytes ref = oracle_encode(make_photo(16, 16, 3), 16, 16, plain);
    JpegParts ref_parts = split_jpeg(ref);
    // Payloads are collected in file order and compared as lists, so the tables must also be
    // written in the same order as libjpeg writes them.
    std::vector<Bytes> ours_dht, ref_dht;
    for (const auto& sgm : parts.segs)
        if (sgm.first == 0xC4)
            ours_dht.push_back(sgm.second);
    for (const auto& sgm : ref_parts.segs)
        if (sgm.first == 0xC4)
            ref_dht.push_back(sgm.second);
    EXPECT_EQ(ours_dht, ref_dht);

    // In the entropy-coded data every 0xFF is followed by a stuffed 0x00.
    const Bytes& scan = parts.tail;
    ASSERT_GE(scan.size(), 2u);
    // The bound stops before the last two bytes, which are the end marker and the one place where
    // 0xFF is followed by something other than 0x00.
    for (size_t i = 0; i + 2 < scan.size(); ++i) {
        if (scan[i] == 0xFF) {
            EXPECT_EQ(scan[i + 1], 0x00) << i;
        }
    }
}

TEST(JpegEncode, NoisyPictureStuffsEveryFF) {
    const int w = 64, h = 64;
    Bytes rgba(size_t(w) * h * 4);
    uint32_t state = 3;
    for (auto& b : rgba) {
        state = state * 1664525u + 1013904223u;
        // The top byte of the state is used because the low bits of this generator follow a short
        // cycle and would give a regular pattern in place of noise.
        b = uint8_t(state >> 24);
    }
    Bytes jpg = encode(rgba, w, h, 100);
    JpegParts parts = split_jpeg(jpg);
    const Bytes& scan = parts.tail;
    size_t ff = 0;
    for (size_t i = 0; i + 2 < scan.size(); ++i)
        if (scan[i] == 0xFF) {
            ++ff;
            EXPECT_EQ(scan[i + 1], 0x00) << i;
        }
    // Proves that the stuffing check above had something to look at; a scan without any 0xFF would
    // pass the loop trivially.
    EXPECT_GT(ff, 0u);
    OracleImage ref = oracle_decode(jpg);
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(ref.warnings, 0);
}

TEST(JpegEncode, QualityPicksOneOfFourTables) {
    const int w = 24, h = 16;
    const Bytes rgba = rgb_to_rgba(make_photo(w, h, 3));
    // Encodes the picture at each quality, requires byte-identical files and returns one of them,
    // so that the groups can then be compared with each other.
    auto same = [&](std::initializer_list<int> qualities) {
        Bytes first = encode(rgba, w, h, *qualities.begin());
        for (int q : qualities)
            EXPECT_EQ(encode(rgba, w, h, q), first) << q;
        return first;
    };
    // The groups pin the steps on both sides: 57 and 58, 66 and 67, and 77 and 78 fall in
    // different tables. Values outside 1 to 100 are not errors; they take the nearest end table.
    Bytes lowest = same({-5, 0, 1, 30, 57});
    Bytes second = same({58, 66});
    Bytes third = same({67, 75, 77});
    Bytes highest = same({78, 90, 100, 1000});
    EXPECT_NE(lowest, second);
    EXPECT_NE(second, third);
    EXPECT_NE(third, highest);

    OracleHeader lo = oracle_header(lowest), hi = oracle_header(highest);
    ASSERT_TRUE(lo.ok && hi.ok && lo.has_quant[0] && hi.has_quant[1]);
    EXPECT_EQ(std::vector<int>(lo.quant[0], lo.quant[0] + 8),
              (std::vector<int>{18, 12, 11, 18, 27, 44, 57, 68}));
    EXPECT_EQ(std::vector<int>(hi.quant[1], hi.quant[1] + 8),
              (std::vector<int>{5, 5, 7, 14, 30, 30, 30, 30}));
    // Bounds all 64 entries of both tables at the two extremes. With none above 134, the entries
    // fit the 8-bit table format, and none can be 0, which the decoder rejects.
    for (const OracleHeader* q : {&lo, &hi})
        for (int t = 0; t < 2; ++t)
            for (int k = 0; k < 64; ++k) {
                EXPECT_GE(q->quant[t][k], 3);
                EXPECT_LE(q->quant[t][k], 134);
            }
}

TEST(JpegEncode, AlphaIsIgnored) {
    const int w = 19, h = 11;
    Bytes a = rgb_to_rgba(make_photo(w, h, 3));
    Bytes b = a;
    // Gives the alpha bytes changing values (21, 49, 77 and so on, wrapping at 256) while the
    // colours stay equal, so any use of alpha would change the file.
    for (size_t i = 3; i < b.size(); i += 4)
        b[i] = uint8_t(i * 7);
    EXPECT_EQ(encode(a, w, h, 75), encode(b, w, h, 75));
}

// Coefficients as libjpeg reads them back show how blocks were formed and coded.
TEST(JpegEncode, BlocksAsLibjpegReadsThem) {
    {
        SCOPED_TRACE("uniform mid-gray: every coefficient is zero");
        // Gray 128 converts to 128 in all three components, and the level shift of 128 before the
        // transform turns that into 0. The 20 x 12 picture takes 3 x 2 blocks, hence the expected
        // count of 3 * 2 * 64.
        Bytes rgba(20 * 12 * 4, 128);
        Bytes jpg = encode(rgba, 20, 12, 90);
        for (int c = 0; c < 3; ++c) {
            std::vector<int16_t> coef = oracle_coefficients(jpg, c);
            ASSERT_EQ(coef.size(), size_t(3 * 2 * 64));
            EXPECT_TRUE(std::all_of(coef.begin(), coef.end(), [](int16_t v) { return v == 0; }));
        }
        Decoded d = decode(jpg);
        ASSERT_NE(d.px, nullptr);
        for (size_t i = 0; i < 20 * 12 * 4; ++i)
            EXPECT_EQ(d.px[i], i % 4 == 3 ? 255 : 128);
    }
    {
        SCOPED_TRACE("9 x 9: the last row and column repeat into the second blocks");
        Bytes rgba = rgb_to_rgba(make_photo(9, 9, 3));
        Bytes jpg = encode(rgba, 9, 9, 90);
        int bx = 0;
        std::vector<int16_t> coef = oracle_coefficients(jpg, 0, &bx);
        ASSERT_EQ(bx, 2);
        ASSERT_EQ(coef.size(), size_t(4 * 64));
        for (int k = 0; k < 64; ++k) {
            // u is the horizontal frequency and v the vertical one. The blocks are stored row by
            // row, 64 values each, so block 1 is at the top right, block 2 at the bottom left and
            // block 3 at the bottom right.
            int u = k % 8, v = k / 8;
            if (u > 0) {
                EXPECT_EQ(coef[size_t(64 + k)], 0) << "block 1, " << k; // constant along rows
            }
            if (v > 0) {
                EXPECT_EQ(coef[size_t(128 + k)], 0) << "block 2, " << k;
            }
            // Block 3 holds nothing but copies of the corner pixel, so it is flat and only its
            // first coefficient may differ from 0.
            if (u > 0 || v > 0) {
                EXPECT_EQ(coef[size_t(192 + k)], 0) << "block 3, " << k;
            }
        }
    }
    {
        SCOPED_TRACE("1 x 1: one block per component");
        Bytes rgba{200, 30, 90, 255};
        Bytes jpg = encode(rgba, 1, 1, 100);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(oracle_coefficients(jpg, c).size(), 64u);
        OracleImage ref = oracle_decode(jpg);
        ASSERT_TRUE(ref.ok);
        ASSERT_EQ(ref.width, 1);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(ref.pixels[size_t(c)], rgba[size_t(c)], 4);
    }
    {
        SCOPED_TRACE("a fine checkerboard codes the last coefficient, without an end-of-block");
        // Neighbouring pixels alternate between 220 and 40 in both directions, the highest
        // frequency a block can hold, so coefficient 63 is not 0. An end-of-block code is written
        // only when zeros remain after the last value, and here none do.
        Bytes rgba(16 * 8 * 4, 255);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x)
                for (int c = 0; c < 3; ++c)
                    rgba[size_t((y * 16 + x) * 4 + c)] = (x + y) % 2 ? 40 : 220;
        Bytes jpg = encode(rgba, 16, 8, 100);
        std::vector<int16_t> coef = oracle_coefficients(jpg, 0);
        ASSERT_EQ(coef.size(), 128u);
        EXPECT_NE(coef[63], 0);
        EXPECT_NE(coef[127], 0);
        OracleImage ref = oracle_decode(jpg);
        ASSERT_TRUE(ref.ok);
        EXPECT_EQ(ref.warnings, 0);
        EXPECT_GT(psnr(ref.pixels.data(), 3, rgba.data(), 4, 128), 30.0);
    }
}

TEST(JpegEncode, RejectsBadArguments) {
    const Bytes px(4 * 4, 100);
    // Each row has a single fault: a zero or negative size, a size of 65536, which is one more
    // than a 16-bit header field can hold, no pixels, or nowhere to store the length. The pixel
    // buffer holds only 2 x 2 pixels, so the oversized rows must be refused before any pixel is
    // read.
    struct Case {
        int w, h;
        const uint8_t* rgba;
        bool has_len;
    } cases[] = {{0, 1, px.data(), true},  {1, 0, px.data(), true},     {-3, 1, px.data(), true},
                 {1, -1, px.data(), true}, {65536, 1, px.data(), true}, {1, 65536, px.data(), true},
                 {2, 2, nullptr, true},    {2, 2, px.data(), false}};
    for (const auto& c : cases) {
        // 777 is a marker value: finding it unchanged shows that a refused call does not touch the
        // length.
        uint64_t len = 777;
        EXPECT_EQ(ko_jpeg_write_mem(c.w, c.h, c.rgba, 75, c.has_len ? &len : nullptr), nullptr)
            << c.w << "x" << c.h;
        EXPECT_EQ(len, 777u);
    }
}

TEST(JpegEncode, WritesFiles) {
    // The process id keeps test runs that go on at the same time out of each other's directories.
    fs::path dir = fs::temp_directory_path() / ("orvik_jpeg_write_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const int w = 30, h = 20;
    const Bytes rgba = rgb_to_rgba(make_photo(w, h, 3));
    std::string path = (dir / "out.jpg").string();
    EXPECT_EQ(ko_jpeg_write(path.c_str(), w, h, rgba.data()), 1);
    // The file writer takes no quality argument; its output must be byte for byte what the memory
    // encoder gives at quality 75.
    EXPECT_EQ(read_file(path), encode(rgba, w, h, 75));

    EXPECT_EQ(ko_jpeg_write((dir / "no" / "such.jpg").c_str(), w, h, rgba.data()), 0);
    EXPECT_EQ(ko_jpeg_write((dir / "bad.jpg").c_str(), 0, h, rgba.data()), 0);
    // Refused arguments must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(dir / "bad.jpg"));
    EXPECT_EQ(ko_jpeg_write(nullptr, w, h, rgba.data()), 0);
    if (fs::exists("/dev/full")) {
        // On Linux this device can be opened but fails writes for lack of space, so the error
        // appears only after the open has succeeded.
        EXPECT_EQ(ko_jpeg_write("/dev/full", w, h, rgba.data()), 0);
        EXPECT_TRUE(fs::exists("/dev/full")); // a device is never removed
    }

    // A write cut short by the file size limit leaves no partial file behind. The limit is
    // set in a child process so that it binds nothing else.
    std::string partial = (dir / "partial.jpg").string();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Passing the file size limit raises SIGXFSZ, which kills the process by default. With the
        // signal ignored the write returns an error, and the writer gets the chance to clean up.
        std::signal(SIGXFSZ, SIG_IGN);
        // 100 bytes is less than the Huffman tables alone take, so the write is sure to be cut
        // short after some data has reached the file.
        rlimit lim{100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        // _exit ends the child without running the exit handlers or flushing the buffered output
        // it inherited from the test runner. Status 0 means that the writer reported the failure
        // as it should.
        _exit(ko_jpeg_write(partial.c_str(), w, h, rgba.data()) == 0 ? 0 : 1);
    }
    int status = 0;
    // Waiting comes before the check for the file, since until the child has ended the partial
    // file may still be there.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first; it also
    // catches a child killed by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(partial));
    fs::remove_all(dir);
}

} // namespace
