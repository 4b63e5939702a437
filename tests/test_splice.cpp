// test_splice.cpp: a stamped page's new content stream built around the stored deflate blocks of
// its content streams: it decodes to what the page drew before plus the stamp, exactly as the
// compressing path writes it; zlib inflates it with its checksum checked; and every stream that
// cannot be taken over sends the page down the compressing path, with the same bytes as before.
#include "include/orvik.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flate/flate.h"
#include "png/png_codec.h"
#include "test_support.h"

namespace {

// A zlib stream of data from zlib itself, with a sync flush after every `flush_every` bytes.
std::string zlib_stream(const std::string& data, int level, int strategy, size_t flush_every = 0,
                        int window_bits = 15) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
    std::string out(deflateBound(&zs, uLong(data.size())) + 64 + data.size() / 10, '\0');
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    size_t pos = 0;
    do {
        size_t n = flush_every ? std::min(flush_every, data.size() - pos) : data.size() - pos;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
        zs.avail_in = uInt(n);
        pos += n;
        deflate(&zs, pos == data.size() ? Z_FINISH : Z_SYNC_FLUSH);
    } while (pos < data.size());
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Page operators of about n bytes, varied with the seed.
std::string page_ops(size_t n, unsigned seed) {
    std::string s;
    for (unsigned k = seed; s.size() < n; ++k)
        s += "BT /F1 " + std::to_string(9 + k % 7) + " Tf " + std::to_string(72 + k % 300) + " " +
             std::to_string(700 - k % 650) + " Td (Line " + std::to_string(k * 7919 % 1000) +
             ") Tj ET\n";
    return s; // whole lines: n bytes or a little more
}

struct Stream {
    std::string decoded; // what it draws
    std::string dict;    // its dictionary entries besides /Length
    std::string data;    // its stored data
    long length_delta = 0;
};

Stream flate(const std::string& ops, int level = 6, int strategy = Z_DEFAULT_STRATEGY,
             size_t flush_every = 0) {
    return {ops, "/Filter /FlateDecode", zlib_stream(ops, level, strategy, flush_every)};
}

// A one-page document whose /Contents names the streams (an array when `array`).
std::string page_pdf(const std::vector<Stream>& streams, bool array) {
    std::vector<std::string> o = {"<< /Type /Catalog /Pages 2 0 R >>",
                                  "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", ""};
    std::string contents = array ? "[" : "";
    for (size_t k = 0; k < streams.size(); ++k) {
        const Stream& s = streams[k];
        if (k)
            contents += " ";
        contents.append(std::to_string(4 + k)).append(" 0 R");
        o.push_back("<< " + s.dict + " /Length " +
                    std::to_string(long(s.data.size()) + s.length_delta) + " >>\nstream\n" +
                    s.data + "\nendstream");
    }
    contents += array ? "]" : "";
    o[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << >> /Contents " +
           contents + " >>";
    return ts::make_pdf(o);
}

// The same page with every stream stored as its plain operators.
std::string plain_twin(std::vector<Stream> streams, bool array) {
    for (Stream& s : streams)
        s = {s.decoded, "", s.decoded};
    return page_pdf(streams, array);
}

enum class Stamp { text, image, datetime, pages };

// Stamps the file and returns the stored data of page 1's new content stream ("" on failure).
std::string stamp_content(const ts::TempDir& dir, const std::string& pdf, Stamp how,
                          std::string* out_pdf = nullptr) {
    ts::write_file(dir.file("in.pdf"), pdf);
    const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    int ok = 0;
    const int32_t page1[] = {1};
    switch (how) {
    case Stamp::text:
        ok = orvik_text(in.c_str(), out.c_str(), "Spliced (1)\nsecond", 50, 60, 14, 200, 10, 10,
                        0.4f, 15);
        break;
    case Stamp::image: {
        const std::string png = dir.file("p.png");
        const uint8_t rgba[2 * 2 * 4] = {255, 0, 0,   255, 0, 255, 0, 128,
                                         0,   0, 255, 0,   9, 9,   9, 255};
        EXPECT_EQ(ko_png_write(png.c_str(), 2, 2, rgba), 1);
        ok = orvik_image(in.c_str(), out.c_str(), png.c_str(), 10, 20, 0.25f, 0.7f);
        break;
    }
    case Stamp::datetime:
        ok = orvik_datetime(in.c_str(), out.c_str(), "%Y", 30, 30, 10);
        break;
    case Stamp::pages:
        ok = orvik_text_pages(in.c_str(), out.c_str(), "P", 5, 5, 8, 1, page1, 1);
        break;
    }
    EXPECT_EQ(ok, 1) << orvik_last_error();
    std::string result = ts::read_file(out);
    if (out_pdf)
        *out_pdf = result;
    std::string page = ts::object_text(result, 3);
    size_t at = page.find("/Contents ");
    if (at == std::string::npos)
        return "";
    long num = std::stol(page.substr(at + 10));
    std::string obj = ts::object_text(result, num);
    size_t s = obj.find("stream\n"), e = obj.rfind("\nendstream");
    if (s == std::string::npos || e == std::string::npos || e < s + 7)
        return "";
    return obj.substr(s + 7, e - s - 7);
}

// Whether the new stream holds the stored blocks of `s` as they are: all of its deflate data
// but the byte with the final block's header and the last, partly filled, byte.
bool holds_blocks_of(const std::string& z, const Stream& s) {
    const auto* d = reinterpret_cast<const uint8_t*>(s.data.data()) + 2;
    std::vector<uint8_t> tmp(s.decoded.size() + 1);
    InflateBlocks where{};
    if (ko_inflate_blocks(d, s.data.size() - 2, tmp.data(), tmp.size(), &where) < 0)
        return false;
    const char* raw = s.data.data() + 2;
    auto holds = [&](size_t from, size_t to) {
        return to <= from || z.find(std::string(raw + from, to - from)) != std::string::npos;
    };
    return holds(0, size_t(where.final_header_bit / 8)) &&
           holds(size_t(where.final_header_bit / 8) + 1, size_t(where.end_bit / 8));
}

struct Case {
    const char* name;
    std::vector<Stream> streams;
    bool array;
    Stamp how = Stamp::text;
};

TEST(Splice, TakenOverBlocksDecodeToTheCompressedPathsBytes) {
    std::vector<Case> cases = {
        {"one dynamic stream", {flate(page_ops(5000, 1))}, false},
        {"many blocks", {flate(page_ops(200000, 2), 6, Z_DEFAULT_STRATEGY, 7000)}, false},
        {"stored blocks", {flate(page_ops(70000, 3), 0)}, false},
        {"array with an empty stream",
         {flate(page_ops(1500, 4)), flate(""), flate("q 1 w Q")},
         true},
        {"array of one", {flate(page_ops(1500, 5), 9, Z_FIXED)}, true},
        {"unbalanced drawing",
         {flate(page_ops(1500, 5)), flate("Q\nQ\nq 2 0 0 2 0 0 cm\nBT /F1 9 Tf (open) Tj")},
         true},
        {"image stamp", {flate(page_ops(3000, 6))}, false, Stamp::image},
        {"date stamp", {flate(page_ops(3000, 7))}, true, Stamp::datetime},
        {"listed pages", {flate(page_ops(3000, 8), 1)}, false, Stamp::pages},
    };
    // Fixed codes ending at every bit position of their last byte.
    bool ends[8] = {};
    for (unsigned n = 1; n < 200 && std::count(ends, ends + 8, true) < 8; ++n) {
        Stream s = flate(page_ops(n * 11, n), 6, Z_FIXED);
        const auto* d = reinterpret_cast<const uint8_t*>(s.data.data()) + 2;
        std::vector<uint8_t> tmp(s.decoded.size() + 1);
        InflateBlocks where{};
        ASSERT_GE(ko_inflate_blocks(d, s.data.size() - 2, tmp.data(), tmp.size(), &where), 0);
        if (ends[where.end_bit % 8])
            continue;
        ends[where.end_bit % 8] = true;
        cases.push_back({"fixed codes", {s, flate(page_ops(1100, n + 1), 6, Z_FIXED)}, true});
    }
    ASSERT_EQ(std::count(ends, ends + 8, true), 8);

    ts::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out_pdf;
        const std::string spliced =
            stamp_content(dir, page_pdf(c.streams, c.array), c.how, &out_pdf);
        const std::string compressed = stamp_content(dir, plain_twin(c.streams, c.array), c.how);
        std::string got, want;
        ASSERT_TRUE(ts::zlib_uncompress_exact(spliced, got));
        ASSERT_TRUE(ts::zlib_uncompress_exact(compressed, want));
        EXPECT_EQ(got, want);
        EXPECT_NE(spliced, compressed);
        for (const Stream& s : c.streams)
            EXPECT_TRUE(holds_blocks_of(spliced, s));
        ts::write_file(dir.file("check.pdf"), out_pdf);
        std::string report;
        EXPECT_TRUE(ts::qpdf_clean(dir.file("check.pdf"), &report)) << report;
    }
}

TEST(Splice, StreamsThatCannotBeTakenOverKeepTheCompressedPath) {
    const std::string ops = page_ops(4000, 9);
    Stream good = flate(ops);
    Stream wrong_sum = good;
    wrong_sum.data[wrong_sum.data.size() - 1] ^= 0x55;
    Stream no_sum = good;
    no_sum.data.resize(no_sum.data.size() - 4);
    Stream raw = {ops, "/Filter /FlateDecode", zlib_stream(ops, 6, Z_DEFAULT_STRATEGY, 0, -15)};
    Stream short_data = good;
    short_data.length_delta = 40; // /Length names more bytes than the stream holds
    // Rows of the PNG "None" predictor: a zero tag before every 8 bytes.
    std::string rows;
    std::string padded = ops + std::string((8 - ops.size() % 8) % 8, ' ');
    for (size_t k = 0; k < padded.size(); k += 8) {
        rows.push_back('\0');
        rows.append(padded, k, 8);
    }
    Stream predictor = {padded, "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 8 >>",
                        zlib_stream(rows, 6, Z_DEFAULT_STRATEGY)};
    Stream chain = {ops, "/Filter [/ASCIIHexDecode /FlateDecode]", ""};
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : good.data)
        chain.data += std::string{hex[c >> 4], hex[c & 15]};
    chain.data += '>';
    Stream plain = {ops, "", ops};

    const std::vector<Case> cases = {
        {"wrong checksum", {wrong_sum}, false},
        {"no checksum", {no_sum}, false},
        {"no zlib header", {raw}, false},
        {"shorter than its /Length", {short_data}, false},
        {"predictor", {predictor}, false},
        {"filter chain", {chain}, false},
        {"unfiltered", {plain}, false},
        {"one good stream, one not", {good, wrong_sum}, true},
        {"a small drawing", {flate(page_ops(900, 3))}, false},
    };
    ts::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = stamp_content(dir, page_pdf(c.streams, c.array), c.how);
        const std::string want = stamp_content(dir, plain_twin(c.streams, c.array), c.how);
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(got, want);
    }
}

// Data that does not inflate, and a stream that needs a preset dictionary, stay in the output
// as stored, the stamp drawn after them, as before.
TEST(Splice, UndecodableStreamsStayAsStored) {
    const std::string ops = page_ops(3000, 10);
    Stream broken = flate(ops);
    broken.data.resize(broken.data.size() / 2);
    Stream dict = {ops, "/Filter /FlateDecode", ""};
    {
        z_stream zs{};
        deflateInit(&zs, 6);
        const std::string words = page_ops(3000, 10);
        deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(words.data()), uInt(words.size()));
        dict.data.assign(deflateBound(&zs, uLong(ops.size())) + 64, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(ops.data()));
        zs.avail_in = uInt(ops.size());
        zs.next_out = reinterpret_cast<Bytef*>(dict.data.data());
        zs.avail_out = uInt(dict.data.size());
        ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        dict.data.resize(zs.total_out);
        deflateEnd(&zs);
        ASSERT_TRUE(dict.data[1] & 0x20); // the header asks for the dictionary
    }
    ts::TempDir dir;
    for (const Stream* sp : {&broken, &dict}) {
        const Stream& s = *sp;
        SCOPED_TRACE(sp == &broken ? "broken" : "dict");
        ts::write_file(dir.file("in.pdf"), page_pdf({s}, false));
        ASSERT_EQ(orvik_text(dir.file("in.pdf").c_str(), dir.file("out.pdf").c_str(), "X", 1, 1, 10,
                             0, 0, 0, 1, 0),
                  1)
            << orvik_last_error();
        std::string out = ts::read_file(dir.file("out.pdf"));
        std::string page = ts::object_text(out, 3);
        EXPECT_NE(page.find(" 4 0 R"), std::string::npos) << page;
        EXPECT_NE(ts::object_text(out, 4).find(s.data.substr(0, 64)), std::string::npos);
    }
}

} // namespace
