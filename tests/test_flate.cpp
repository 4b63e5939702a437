// test_flate.cpp: the raw inflater and the zlib-stream deflater, checked against zlib.
#include "flate/flate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes deflate_ours(const Bytes& in) {
    uint8_t* z = nullptr;
    size_t z_len = 0;
    EXPECT_EQ(ko_deflate(in.data(), in.size(), &z, &z_len), 0);
    Bytes out(z, z + z_len);
    std::free(z);
    return out;
}

bool uncompress_zlib(const Bytes& z, size_t expect, Bytes& out) {
    out.assign(expect + 1, 0);
    uLongf len = out.size();
    if (uncompress(out.data(), &len, z.data(), z.size()) != Z_OK)
        return false;
    out.resize(len);
    return true;
}

Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b)
        c = uint8_t(rng());
    return b;
}

TEST(Deflate, EmptyInputIsTheKnownEighteenBytes) {
    Bytes z = deflate_ours({});
    Bytes expect = {0x78, 0x01, 0x05, 0xc1, 0x81, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x10, 0xff, 0xd5, 0x08, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(z, expect);
}

TEST(Deflate, RoundTripsThroughZlib) {
    std::vector<Bytes> inputs = {Bytes{}, Bytes{'x'}, Bytes(600, 'a'), random_bytes(65536, 1),
                                 random_bytes(65537, 2), random_bytes(200000, 3)};
    for (const Bytes& in : inputs) {
        Bytes back;
        ASSERT_TRUE(uncompress_zlib(deflate_ours(in), in.size(), back)) << in.size();
        EXPECT_EQ(back, in);
        Bytes z = deflate_ours(in);
        Bytes raw(in.size() + 1);
        long n = ko_inflate(z.data() + 2, z.size() - 2, raw.data(), raw.size());
        ASSERT_EQ(n, long(in.size()));
        raw.resize(size_t(n));
        EXPECT_EQ(raw, in);
    }
}

// Raw deflate from zlib with the given level and strategy, flushing every `flush_every` bytes.
Bytes deflate_zlib_raw(const Bytes& in, int level, int strategy, size_t flush_every, int flush) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&zs, in.size()) + 64 * (in.size() / (flush_every ? flush_every : 1) + 1));
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    size_t off = 0;
    do {
        size_t n = flush_every ? std::min(flush_every, in.size() - off) : in.size() - off;
        zs.next_in = const_cast<Bytes::value_type*>(in.data()) + off;
        zs.avail_in = uInt(n);
        off += n;
        int mode = off == in.size() ? Z_FINISH : flush;
        int rc = deflate(&zs, mode);
        EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END);
    } while (off < in.size());
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(Inflate, DecodesZlibOutputAtEveryLevelAndStrategy) {
    Bytes text;
    for (int i = 0; text.size() < 300000; i++) {
        std::string line = "BT /F1 12 Tf " + std::to_string(i % 977) + " 700 Td (word" +
                           std::to_string(i * 7919 % 1000) + ") Tj ET\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    std::vector<Bytes> inputs = {Bytes{}, Bytes{'x'}, Bytes(600, 'a'), random_bytes(70000, 4),
                                 text};
    for (const Bytes& in : inputs)
        for (int level : {0, 1, 6, 9})
            for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
                for (int flush : {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH}) {
                    Bytes z = deflate_zlib_raw(in, level, strategy, flush == Z_NO_FLUSH ? 0 : 40000,
                                               flush);
                    Bytes out(in.size());
                    long n = ko_inflate(z.data(), z.size(), out.data(), out.size());
                    ASSERT_EQ(n, long(in.size())) << level << " " << strategy << " " << flush;
                    EXPECT_EQ(out, in);
                }
}

} // namespace
