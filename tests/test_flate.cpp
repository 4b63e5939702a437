// test_flate.cpp: the raw inflater, checked against zlib and the plain reference inflater; the
// zlib-stream deflater, checked against zlib and the recorded digests of its output; the
// stand-alone zlib decoder and the PNG row unfilter, checked against zlib and libpng.
#include "crypt/crypt.h"
#include "flate/flate.h"
#include "inflate/inflate.h"

#include "flate_reference.h"
#include "flate_test_util.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace {

Bytes deflate_ours(const Bytes& in) {
    uint8_t* z = nullptr;
    size_t z_len = 0;
    EXPECT_EQ(ko_deflate(in.data(), in.size(), &z, &z_len), 0);
    Bytes out(z, z + z_len);
    std::free(z);
    return out;
}

// ko_inflate and the reference decoder must agree on the result and, on success, the bytes.
long inflate_checked(const uint8_t* src, size_t len, size_t cap, Bytes* out = nullptr) {
    Bytes fast(cap), plain(cap);
    long n = ko_inflate(src, len, fast.data(), cap);
    long r = ref_inflate(src, len, plain.data(), cap);
    EXPECT_EQ(n, r) << "fast and reference inflaters disagree, input length " << len;
    if (n >= 0 && n == r) {
        fast.resize(size_t(n));
        plain.resize(size_t(n));
        EXPECT_EQ(fast, plain);
        if (out)
            *out = fast;
    }
    return n;
}

// The block structure of one of our zlib streams.
std::vector<RefBlock> blocks_of(const Bytes& z, size_t raw_len) {
    std::vector<RefBlock> trace;
    Bytes out(raw_len);
    EXPECT_EQ(ref_inflate(z.data() + 2, z.size() - 2, out.data(), out.size(), &trace),
              long(raw_len));
    return trace;
}

// No match reaches into an earlier block, to the block's first byte or 32768 bytes back.
void expect_matches_stay_in_block(const std::vector<RefBlock>& blocks) {
    for (const RefBlock& b : blocks) {
        EXPECT_EQ(b.type, 2);
        long pos = 0;
        for (const RefToken& t : b.tokens) {
            if (t.len) {
                EXPECT_LT(t.value, pos) << "match source before the block's second byte";
                EXPECT_LE(t.value, 32767);
            }
            pos += t.len ? t.len : 1;
        }
        EXPECT_LE(pos, 65536);
    }
}

std::vector<Bytes> sample_inputs() {
    std::vector<Bytes> in = {Bytes{},
                             Bytes{'x'},
                             Bytes{'a', 'a', 'a', 'a', 'a'},
                             Bytes(600, 'a'),
                             random_bytes(65536, 1),
                             random_bytes(65537, 2),
                             content_text(200000, 3),
                             Bytes(300000, 0)};
    Bytes half = random_bytes(40000, 4); // repeats exactly 32768 bytes back
    std::copy(half.begin(), half.begin() + 7232, half.begin() + 32768);
    in.push_back(half);
    Bytes mixed = content_text(150000, 5); // text with binary runs and long repeats
    for (size_t i = 0; i + 5000 < mixed.size(); i += 17000)
        std::fill(mixed.begin() + long(i), mixed.begin() + long(i + 3000), uint8_t(i));
    std::copy(mixed.begin(), mixed.begin() + 20000, mixed.begin() + 100000);
    in.push_back(mixed);
    return in;
}

TEST(Deflate, EmptyInputIsTheKnownEighteenBytes) {
    Bytes expect = {0x78, 0x01, 0x05, 0xc1, 0x81, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x10, 0xff, 0xd5, 0x08, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(deflate_ours({}), expect);
}

struct ShapeCase {
    const char* name;
    Bytes input;
    std::vector<RefToken> tokens; // of the single block
};

TEST(Deflate, SmallInputsHaveTheDesignedTokens) {
    const std::vector<ShapeCase> cases = {
        {"aaaaa", Bytes(5, 'a'), {{0, 'a'}, {0, 'a'}, {3, 1}}},
        {"aaaa", Bytes(4, 'a'), {{0, 'a'}, {0, 'a'}, {0, 'a'}, {0, 'a'}}},
        {"600 a", Bytes(600, 'a'), {{0, 'a'}, {0, 'a'}, {258, 1}, {258, 1}, {82, 1}}},
        {"empty", Bytes{}, {}},
    };
    for (const ShapeCase& c : cases) {
        std::vector<RefBlock> blocks = blocks_of(deflate_ours(c.input), c.input.size());
        ASSERT_EQ(blocks.size(), 1u) << c.name;
        EXPECT_TRUE(blocks[0].final) << c.name;
        EXPECT_EQ(blocks[0].type, 2) << c.name;
        ASSERT_EQ(blocks[0].tokens.size(), c.tokens.size()) << c.name;
        for (size_t k = 0; k < c.tokens.size(); k++) {
            EXPECT_EQ(blocks[0].tokens[k].len, c.tokens[k].len) << c.name << " token " << k;
            EXPECT_EQ(blocks[0].tokens[k].value, c.tokens[k].value) << c.name << " token " << k;
        }
    }
}

TEST(Deflate, BlocksHoldAtMost64KiBAndMatchesStayInside) {
    std::vector<RefBlock> one = blocks_of(deflate_ours(random_bytes(65536, 7)), 65536);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].final);

    // The second block repeats the end of the first; the repeat must not be matched.
    Bytes in = random_bytes(65537 + 99, 8);
    std::copy(in.begin() + 65436, in.begin() + 65536, in.begin() + 65536);
    std::vector<RefBlock> two = blocks_of(deflate_ours(in), in.size());
    ASSERT_EQ(two.size(), 2u);
    EXPECT_FALSE(two[0].final);
    EXPECT_TRUE(two[1].final);
    EXPECT_EQ(two[1].tokens.size(), 100u);

    std::vector<RefBlock> tail = blocks_of(deflate_ours(random_bytes(65537, 9)), 65537);
    ASSERT_EQ(tail.size(), 2u);
    ASSERT_EQ(tail[1].tokens.size(), 1u);
    EXPECT_EQ(tail[1].tokens[0].len, 0);

    for (const Bytes& s : sample_inputs())
        expect_matches_stay_in_block(blocks_of(deflate_ours(s), s.size()));
}

TEST(Deflate, RepeatsAWindowBackAreNotMatched) {
    Bytes in = random_bytes(40000, 10);
    std::copy(in.begin(), in.begin() + 7232, in.begin() + 32768);
    std::vector<RefBlock> blocks = blocks_of(deflate_ours(in), in.size());
    ASSERT_EQ(blocks.size(), 1u);
    for (const RefToken& t : blocks[0].tokens)
        EXPECT_LT(t.len, 8) << "a long match at distance " << t.value;
}

TEST(Deflate, RandomDataIsOneSlightlyLargerDynamicBlock) {
    Bytes in = random_bytes(65536, 11);
    Bytes z = deflate_ours(in);
    EXPECT_GT(z.size(), in.size());
    EXPECT_LT(z.size(), in.size() + in.size() / 50);
    EXPECT_EQ(blocks_of(z, in.size()).size(), 1u);
}

TEST(Deflate, EveryOutputInflatesWithZlibAndBothInflaters) {
    std::vector<Bytes> inputs = sample_inputs();
    for (const CorpusStream& s : corpus_streams())
        inputs.push_back(s.raw);
    ASSERT_GT(inputs.size(), 40u) << "corpus streams missing";
    for (const Bytes& in : inputs) {
        Bytes z = deflate_ours(in);
        Bytes back;
        ASSERT_TRUE(zlib_inflate(z.data(), z.size(), false, in.size(), back)) << in.size();
        EXPECT_EQ(back, in);
        Bytes ours;
        EXPECT_EQ(inflate_checked(z.data() + 2, z.size() - 2, in.size(), &ours), long(in.size()));
        EXPECT_EQ(ours, in);
    }
}

// ---- the deflater's exact output --------------------------------------------------------

// Inputs made here from std::mt19937, whose sequence the language fixes, so that they are the
// same bytes on every machine and stay so whatever the shared test helpers become.
Bytes fixed_random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b)
        c = uint8_t(rng() >> 24);
    return b;
}

// Page-content-like text: operators, numbers and words, as most streams the library writes.
Bytes fixed_text(size_t n, unsigned seed) {
    static const char* const words[] = {"stamp",   "page", "total",  "Draft", "of",      "the",
                                        "invoice", "2027", "report", "and",   "section", "Q"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += "q 1 0 0 1 " + std::to_string(rng() % 600) + " " + std::to_string(rng() % 800) +
             " cm BT /F" + std::to_string(rng() % 3) + " " + std::to_string(6 + rng() % 20) +
             " Tf (";
        for (unsigned k = 0, nw = 1 + rng() % 7; k < nw; k++)
            s += std::string(k ? " " : "") + words[rng() % 12];
        s += ") Tj ET Q\n";
    }
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

struct FixedInput {
    std::string name;
    Bytes bytes;
};

// Sizes at the edges of what the deflater fixes: its 64 KiB blocks, its 32 KiB window, the
// longest match (258), the shortest one worth coding, and an output past the first 1 MiB of
// its buffer; contents from runs to text to noise.
std::vector<FixedInput> fixed_inputs() {
    std::vector<FixedInput> v;
    v.push_back({"empty", {}});
    v.push_back({"one byte", {'x'}});
    v.push_back({"two bytes", {'a', 'b'}});
    v.push_back({"run of 4", Bytes(4, 'a')});
    v.push_back({"run of 5", Bytes(5, 'a')});
    v.push_back({"run of 259", Bytes(259, 'a')});
    v.push_back({"run of 600", Bytes(600, 'a')});
    v.push_back({"zeros 300000", Bytes(300000, 0)});
    Bytes values;
    for (int k = 0; k < 300; k++)
        for (int b = 0; b < 256; b++)
            values.push_back(uint8_t(b));
    v.push_back({"byte values 0-255 x300", values});
    for (size_t n : {size_t(1000), size_t(65535), size_t(65536), size_t(65537), size_t(131072),
                     size_t(131073), size_t(1100000)})
        v.push_back({"random " + std::to_string(n), fixed_random(n, unsigned(n))});
    for (size_t n : {size_t(100), size_t(1000), size_t(65535), size_t(65536), size_t(65537),
                     size_t(200000), size_t(2000000)})
        v.push_back({"text " + std::to_string(n), fixed_text(n, unsigned(n))});
    for (size_t back : {size_t(32767), size_t(32768)}) {
        Bytes b = fixed_random(40000, 7);
        std::copy(b.begin(), b.begin() + 7000, b.begin() + long(back));
        v.push_back({"repeat " + std::to_string(back) + " back", b});
    }
    // Three-byte cycles with a changed byte now and then: hash chains far longer than the
    // deflater follows.
    Bytes cycle(100000);
    std::mt19937 rng(11);
    for (size_t i = 0; i < cycle.size(); i++)
        cycle[i] = rng() % 50 == 0 ? uint8_t(rng()) : uint8_t("abc"[i % 3]);
    v.push_back({"cycles with changes", cycle});
    // Zeros with a random byte every 97: many short matches of equal length.
    Bytes sparse(150000, 0);
    for (size_t i = 0; i < sparse.size(); i += 97)
        sparse[i] = uint8_t(rng());
    v.push_back({"sparse", sparse});
    // Text with binary runs and a long repeat from farther back than the window.
    Bytes mixed = fixed_text(150000, 5);
    for (size_t i = 0; i + 5000 < mixed.size(); i += 17000)
        std::fill(mixed.begin() + long(i), mixed.begin() + long(i + 3000), uint8_t(i));
    std::copy(mixed.begin() + 50000, mixed.begin() + 70000, mixed.begin() + 100000);
    v.push_back({"text with runs", mixed});
    return v;
}

// SHA-256 of ko_deflate's output over each fixed input, in the order of fixed_inputs(). The
// compressor's bytes are part of what it promises: the same input gives the same output file
// from one release to the next. A change to the compressor that alters its output on purpose
// records this table anew (the failure message prints it) and says in its commit why the
// bytes changed.
const std::pair<const char*, const char*> k_deflate_digests[] = {
    {"empty", "9087fc2ff91db058e292c7e96c64daf3f9685886f4a3611ba97695e32f59ea4a"},
    {"one byte", "c574d2a568fc7de6c6039ea867fc8b9c70c9542b854a584001628003d22162f0"},
    {"two bytes", "0e5a909e9f3f67ae151c7c65c5dbe4849d1e2d964bc2e31f80c0db660c26da48"},
    {"run of 4", "76366e46ba853fa2776c9247e81f49105d73a1ed2c46d29cc13d2f60088482d5"},
    {"run of 5", "ecab7e4d12d188d99c777c853a453c4f09e488975a68de4e4eca33b4894fc517"},
    {"run of 259", "239b3e8c96bf1c6ca197fe2c13e394317cb319d6a90b2f4f3b7754070e1165dd"},
    {"run of 600", "7e56b5b980d146b2fed4a1c675a8e24c2aff45390959b382f3724ed394bae5a2"},
    {"zeros 300000", "5234f9ae05f9d41c82c09ffd57f9805c2986704450112f1fb916eff8858a7f1f"},
    {"byte values 0-255 x300", "73cca25ca1612d7357aee1763c6cbab4dfc8e14eb47ebc43589fa6e40d8058ca"},
    {"random 1000", "f522b90abc9b3d6d16ac900d2e39b026c3174b73238d0f6b49845733b077e77a"},
    {"random 65535", "6e141e4cda7fa5ef8c62cb33313b5ba03784ba844c7c5ca7c44554d269938a5c"},
    {"random 65536", "276a16a7dd76922c5001c3af6020c1adc4bd59c7175e55f20910becb80c57095"},
    {"random 65537", "d7c6915042621a93d69c63a6b5708832ff1935698e8337c148de8b2119146834"},
    {"random 131072", "5f48aca1bdd544b7b89a0df06897cbeefabb573715238a9dd960d1187396880c"},
    {"random 131073", "ff66dbb7a84c7f6512e2fb53b1f0217ca25f5a7aa64ee93be3a14805872725da"},
    {"random 1100000", "c70effd841a097b37d19b5696f533ba541630a74a96630fdd7ba262b41d7bb63"},
    {"text 100", "83adc7b19e2184b2e1a9e3983a704f00d33dc3366d9cb249474d59f9975d2076"},
    {"text 1000", "feb7f9d5b585cd4e4f3dfd3ffadbf22a515a0e49c51096282b88987d45c69933"},
    {"text 65535", "c25dde4559fdd364dc63460d1e0508d80cc72e46dd3ddc349f101020510efb9e"},
    {"text 65536", "0a3dd909b9c582b76001eb4dfa9c2143f2d731d36b55ab4811a468a2d5e17683"},
    {"text 65537", "8c6ac6656257193e8dd9119e9f8c395c4622c5b9c5bf73268c5f205d75a377dd"},
    {"text 200000", "dc365919dbb8c3a7d78e8a093b64bdc9a75c5e5050b70d14ceff8b1d31727d2f"},
    {"text 2000000", "1f800bf3cd0eb6f49ae24f06340fe75b546262ddf5e3a6bed649c2f6010b93f4"},
    {"repeat 32767 back", "c3422d0205b0c31a4936be47f314cff12efafb765ab35139dfad9ba48471b159"},
    {"repeat 32768 back", "c847104096170fe1474033c7471090c0cf6babcbb762325e62fcb7f0f2a1f91f"},
    {"cycles with changes", "3f0744cc58013773bb25cd24290328f49f6ece11c4f96bf6e41b2f02d0744967"},
    {"sparse", "0729d5414aa54f25f5b7e772b53d8d77c7df9e7960390841f521222a1799dbd2"},
    {"text with runs", "8cf88248256ab4037d0ee8cdb84f1975e7437c896ddbbc71023b56a6a91811a9"},
};

std::string hex_of(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

TEST(Deflate, FixedInputsGiveTheRecordedBytes) {
    const std::vector<FixedInput> inputs = fixed_inputs();
    std::string table;
    bool changed = inputs.size() != std::size(k_deflate_digests);
    DeflateWork* work = ko_deflate_work_new();
    ASSERT_NE(work, nullptr);
    for (size_t k = 0; k < inputs.size(); k++) {
        const FixedInput& in = inputs[k];
        SCOPED_TRACE(in.name);
        const Bytes z = deflate_ours(in.bytes);
        uint8_t digest[32];
        ko_sha256(z.data(), z.size(), digest);
        const std::string hex = hex_of(digest, 32);
        table += "    {\"" + in.name + "\", \"" + hex + "\"},\n";
        if (k >= std::size(k_deflate_digests) || in.name != k_deflate_digests[k].first ||
            hex != k_deflate_digests[k].second) {
            changed = true;
            ADD_FAILURE() << "ko_deflate's output over \"" << in.name << "\" (" << in.bytes.size()
                          << " bytes, " << z.size() << " compressed) is not the recorded one";
        }
        // The recorded bytes are a zlib stream of the input, the same with reused memory.
        Bytes back;
        ASSERT_TRUE(zlib_inflate(z.data(), z.size(), false, in.bytes.size(), back));
        EXPECT_EQ(back, in.bytes);
        uint8_t* again = nullptr;
        size_t again_len = 0;
        ASSERT_EQ(ko_deflate_with(work, in.bytes.data(), in.bytes.size(), &again, &again_len), 0);
        EXPECT_EQ(Bytes(again, again + again_len), z);
        std::free(again);
    }
    ko_deflate_work_free(work);
    if (changed)
        ADD_FAILURE() << "When the change is intended, the table reads:\n" << table;
}

TEST(Deflate, ReusedWorkMemoryGivesTheSameBytes) {
    // Work memory left by longer and different inputs, grown on the way, changes nothing: each
    // stream is the one a call with fresh memory gives.
    std::vector<Bytes> inputs = {content_text(7000, 21), content_text(9000, 22),
                                 random_bytes(100, 23),  Bytes{},
                                 Bytes(2, 'a'),          content_text(200000, 24),
                                 Bytes(3000, 'z'),       random_bytes(66000, 25),
                                 content_text(1500, 26)};
    DeflateWork* work = ko_deflate_work_new();
    ASSERT_NE(work, nullptr);
    for (size_t k = 0; k < inputs.size(); k++) {
        uint8_t* z = nullptr;
        size_t z_len = 0;
        ASSERT_EQ(ko_deflate_with(work, inputs[k].data(), inputs[k].size(), &z, &z_len), 0);
        EXPECT_EQ(Bytes(z, z + z_len), deflate_ours(inputs[k])) << "input " << k;
        std::free(z);
    }
    ko_deflate_work_free(work);
    ko_deflate_work_free(nullptr);
}

TEST(Deflate, ConcurrentCallsGiveTheSameBytes) {
    std::vector<Bytes> inputs = {content_text(300000, 12), random_bytes(200000, 13),
                                 Bytes(100000, 7), content_text(5000, 14)};
    std::vector<Bytes> expect;
    for (const Bytes& in : inputs)
        expect.push_back(deflate_ours(in));
    std::vector<int> ok(inputs.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < inputs.size(); t++)
        threads.emplace_back([&, t] {
            bool good = true;
            for (int round = 0; round < 3; round++) {
                uint8_t* z = nullptr;
                size_t z_len = 0;
                good = good && ko_deflate(inputs[t].data(), inputs[t].size(), &z, &z_len) == 0;
                good = good && Bytes(z, z + z_len) == expect[t];
                Bytes out(inputs[t].size());
                good = good &&
                       ko_inflate(z + 2, z_len - 2, out.data(), out.size()) ==
                           long(inputs[t].size()) &&
                       out == inputs[t];
                std::free(z);
            }
            ok[t] = good;
        });
    for (auto& th : threads)
        th.join();
    for (size_t t = 0; t < inputs.size(); t++)
        EXPECT_TRUE(ok[t]) << "thread " << t;
}

TEST(Inflate, DecodesZlibOutputOfEveryLevelStrategyAndFlush) {
    std::vector<Bytes> inputs = {Bytes{}, Bytes{'x'}, Bytes(600, 'a'), random_bytes(70000, 4),
                                 content_text(300000, 15)};
    for (const Bytes& in : inputs)
        for (int level : {0, 1, 6, 9})
            for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
                for (int flush : {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH}) {
                    Bytes z = zlib_compress(in, level, strategy, -15,
                                            flush == Z_NO_FLUSH ? 0 : 30000, flush);
                    Bytes out;
                    ASSERT_EQ(inflate_checked(z.data(), z.size(), in.size(), &out), long(in.size()))
                        << level << " " << strategy << " " << flush;
                    EXPECT_EQ(out, in);
                    Bytes wrapped = zlib_compress(in, level, strategy, 15,
                                                  flush == Z_NO_FLUSH ? 0 : 30000, flush);
                    Bytes second(in.size());
                    size_t n = 1;
                    ASSERT_EQ(inflate_decompress(wrapped.data(), wrapped.size(), second.data(),
                                                 second.size(), &n),
                              0)
                        << level << " " << strategy << " " << flush;
                    EXPECT_EQ(n, in.size());
                    EXPECT_EQ(second, in);
                }
}

TEST(Inflate, DecodesTheCorpusStreams) {
    const auto& streams = corpus_streams();
    ASSERT_GT(streams.size(), 40u);
    for (const CorpusStream& s : streams) {
        Bytes out;
        ASSERT_EQ(inflate_checked(s.zlib.data() + 2, s.zlib.size() - 2, s.raw.size(), &out),
                  long(s.raw.size()))
            << s.origin;
        EXPECT_EQ(out, s.raw) << s.origin;
        Bytes second(s.raw.size());
        size_t n = 0;
        EXPECT_EQ(
            inflate_decompress(s.zlib.data(), s.zlib.size(), second.data(), second.size(), &n), 0)
            << s.origin;
        EXPECT_EQ(n, s.raw.size());
        EXPECT_EQ(second, s.raw) << s.origin;
    }
}

// Fixed-code symbols, written as a fixed block expects them.
void fixed_lit(BitWriter& w, int sym) {
    if (sym < 144)
        w.put_code(uint32_t(0x30 + sym), 8);
    else if (sym < 256)
        w.put_code(uint32_t(0x190 + sym - 144), 9);
    else if (sym < 280)
        w.put_code(uint32_t(sym - 256), 7);
    else
        w.put_code(uint32_t(0xC0 + sym - 280), 8);
}

void fixed_dist(BitWriter& w, int code) { w.put_code(uint32_t(code), 5); }

void fixed_header(BitWriter& w, bool final) {
    w.put(final ? 1 : 0, 1);
    w.put(1, 2);
}

// A small complete dynamic code: 'a' and 'b' in 2 bits, end of block in 2, lengths 3 (257) and
// 227 + extra (284) in 3; two distance codes of one bit.
struct SmallCode {
    std::vector<int> lit = std::vector<int>(285, 0);
    std::vector<int> dist = {1, 1};
    std::vector<uint32_t> lit_codes, dist_codes;
    SmallCode() {
        lit['a'] = lit['b'] = lit[256] = 2;
        lit[257] = lit[284] = 3;
        lit_codes = canonical_codes(lit);
        dist_codes = canonical_codes(dist);
    }
    void header(BitWriter& w, bool final) const { put_dynamic_lengths(w, final, lit, dist); }
    void sym(BitWriter& w, int s) const { w.put_code(lit_codes[size_t(s)], lit[size_t(s)]); }
    void dsym(BitWriter& w, int s) const { w.put_code(dist_codes[size_t(s)], dist[size_t(s)]); }
};

struct HostileCase {
    const char* name;
    Bytes stream;
    size_t cap;
    long expect;
};

std::vector<HostileCase> hostile_cases() {
    std::vector<HostileCase> c;
    auto add = [&](const char* name, Bytes s, size_t cap, long expect) {
        c.push_back({name, std::move(s), cap, expect});
    };
    add("empty input", {}, 16, -1);
    add("final stored block of length 0", {0x01, 0x00, 0x00, 0xff, 0xff}, 0, 0);
    add("stored block exactly filling the output", {0x01, 3, 0, 0xfc, 0xff, 'x', 'y', 'z'}, 3, 3);
    add("stored block one byte over the output", {0x01, 3, 0, 0xfc, 0xff, 'x', 'y', 'z'}, 2, -1);
    add("stored LEN and NLEN disagree", {0x01, 3, 0, 0xfc, 0xfe, 'x', 'y', 'z'}, 8, -1);
    add("stored data cut short", {0x01, 3, 0, 0xfc, 0xff, 'x', 'y'}, 8, -1);
    add("stored header cut short", {0x01, 3, 0, 0xfc}, 8, -1);
    add("trailing bytes after the final block", {0x01, 1, 0, 0xfe, 0xff, 'q', 1, 2, 3, 4}, 8, 1);
    add("reserved block type", {0x07, 0, 0, 0}, 8, -1);
    add("non-final block and nothing after it", {0x00, 1, 0, 0xfe, 0xff, 'q'}, 8, -1);
    {
        BitWriter w; // a match copying from the previous block
        w.put(0, 3);
        w.align();
        for (uint32_t b : {2u, 0u, 0xfdu, 0xffu, uint32_t('a'), uint32_t('b')})
            w.put(b, 8);
        fixed_header(w, true);
        fixed_lit(w, 257);
        fixed_dist(w, 1);
        fixed_lit(w, 256);
        add("match reaching into an earlier block", w.finish(), 5, 5);
    }
    auto fixed_stream = [](std::initializer_list<int> prefix, int len_sym, int len_extra_bits,
                           uint32_t len_extra, int dist_code) {
        BitWriter w;
        fixed_header(w, true);
        for (int s : prefix)
            fixed_lit(w, s);
        if (len_sym >= 0) {
            fixed_lit(w, len_sym);
            w.put(len_extra, len_extra_bits);
            fixed_dist(w, dist_code);
        }
        fixed_lit(w, 256);
        return w.finish();
    };
    add("fixed: distance equal to the output so far", fixed_stream({'a', 'b'}, 257, 0, 0, 1), 5, 5);
    add("fixed: distance one beyond the output", fixed_stream({'a'}, 257, 0, 0, 1), 8, -1);
    add("fixed: match before any output", fixed_stream({}, 257, 0, 0, 0), 8, -1);
    add("fixed: length 284 with extra 31 copies 258", fixed_stream({'a'}, 284, 5, 31, 0), 259, 259);
    add("fixed: length 284 with extra 30 copies 257", fixed_stream({'a'}, 284, 5, 30, 0), 300, 258);
    add("fixed: match one byte over the output", fixed_stream({'a'}, 284, 5, 31, 0), 258, -1);
    add("fixed: literal one byte over the output", fixed_stream({'a', 'b'}, -1, 0, 0, 0), 1, -1);
    add("fixed: literal/length symbol 286", fixed_stream({'a', 286}, -1, 0, 0, 0), 8, -1);
    add("fixed: literal/length symbol 287", fixed_stream({'a', 287}, -1, 0, 0, 0), 8, -1);
    add("fixed: distance code 30", fixed_stream({'a'}, 257, 0, 0, 30), 8, -1);
    add("fixed: distance code 31", fixed_stream({'a'}, 257, 0, 0, 31), 8, -1);
    {
        BitWriter w; // 32768 bytes of stored data, then a match to the very first byte
        w.put(0, 3);
        w.align();
        w.put(0x8000, 16);
        w.put(0x7fff, 16);
        for (int i = 0; i < 32768; i++)
            w.put(uint32_t(i & 0xff), 8);
        fixed_header(w, true);
        fixed_lit(w, 257);
        fixed_dist(w, 29);
        w.put(8191, 13);
        fixed_lit(w, 256);
        add("fixed: distance 32768 to the first byte", w.finish(), 32771, 32771);
    }

    const SmallCode sc;
    {
        BitWriter w;
        sc.header(w, true);
        sc.sym(w, 'a');
        sc.sym(w, 'b');
        sc.sym(w, 257);
        sc.dsym(w, 1);
        sc.sym(w, 284);
        w.put(31, 5);
        sc.dsym(w, 0);
        sc.sym(w, 256);
        Bytes s = w.finish();
        add("dynamic: small complete code", s, 263, 263);
        add("dynamic: one byte short of the output", s, 262, -1);
    }
    {
        BitWriter w;
        std::vector<int> lit(287, 0);
        lit['a'] = lit[256] = 1;
        put_dynamic_lengths(w, true, lit, {1});
        add("dynamic: HLIT 30 (287 codes)", w.finish(), 8, -1);
    }
    {
        BitWriter w;
        std::vector<int> lit(257, 0);
        lit['a'] = lit[256] = 1;
        put_dynamic_lengths(w, true, lit, std::vector<int>(31, 5));
        add("dynamic: HDIST 30 (31 codes)", w.finish(), 8, -1);
    }
    {
        BitWriter w;
        put_dynamic_header(w, true, 257, 1, standard_cl_lens(), {{16, 0}});
        add("dynamic: code lengths start with a repeat", w.finish(), 8, -1);
    }
    {
        BitWriter w;
        put_dynamic_header(w, true, 257, 1, standard_cl_lens(), {{18, 127}, {18, 127}, {17, 7}});
        add("dynamic: zero run past the end of the lengths", w.finish(), 8, -1);
    }
    {
        BitWriter w;
        std::vector<ClSym> seq = {{18, 127}, {18, 106}, {1, 0}, {1, 0}, {16, 0}};
        put_dynamic_header(w, true, 257, 1, standard_cl_lens(), seq);
        add("dynamic: repeat past the end of the lengths", w.finish(), 8, -1);
    }
    {
        BitWriter w;
        put_dynamic_header(w, true, 257, 1, std::vector<int>(19, 1), {{1, 0}});
        add("dynamic: over-subscribed code-length code", w.finish(), 8, -1);
    }
    {
        BitWriter w;
        std::vector<int> lit(257, 0);
        lit['a'] = lit['b'] = lit[256] = 1;
        put_dynamic_lengths(w, true, lit, {1});
        add("dynamic: over-subscribed literal/length code", w.finish(), 8, -1);
    }
    {
        BitWriter w;
        std::vector<int> lit(258, 0);
        lit['a'] = lit[256] = lit[257] = 2;
        lit['b'] = 2;
        put_dynamic_lengths(w, true, lit, {2, 2, 2, 2, 2});
        add("dynamic: over-subscribed distance code", w.finish(), 8, -1);
    }
    auto single_dist = [&](int dist_bit) {
        BitWriter w; // distance code: one code of length 1, an incomplete code
        std::vector<int> lit(258, 0);
        lit['a'] = 1;
        lit[256] = lit[257] = 2;
        put_dynamic_lengths(w, true, lit, {1});
        std::vector<uint32_t> codes = canonical_codes(lit);
        w.put_code(codes['a'], 1);
        w.put_code(codes[257], 2);
        w.put(uint32_t(dist_bit), 1);
        w.put_code(codes[256], 2);
        return w.finish();
    };
    add("dynamic: single distance code used", single_dist(0), 8, 4);
    add("dynamic: unused pattern of a single distance code", single_dist(1), 8, -1);
    {
        BitWriter w; // literal/length code with 'a' (1 bit) and end of block (2 bits): incomplete
        std::vector<int> lit(257, 0);
        lit['a'] = 1;
        lit[256] = 2;
        put_dynamic_lengths(w, true, lit, {0});
        w.put_code(0, 1);
        w.put_code(2, 2);
        Bytes ok = w.finish();
        add("dynamic: incomplete literal code, used patterns only", ok, 8, 1);
        w = BitWriter();
        put_dynamic_lengths(w, true, lit, {0});
        w.put_code(3, 2);
        add("dynamic: incomplete literal code, unused pattern", w.finish(), 8, -1);
    }
    {
        BitWriter w; // no end-of-block code: the block can never end
        std::vector<int> lit(257, 0);
        lit['a'] = lit['b'] = 1;
        put_dynamic_lengths(w, true, lit, {1});
        for (int i = 0; i < 40; i++)
            w.put(0, 1);
        add("dynamic: no end-of-block code", w.finish(), 100, -1);
    }
    {
        BitWriter w; // a distance code without any code, and no match in the block
        std::vector<int> lit(257, 0);
        lit['a'] = lit[256] = 1;
        put_dynamic_lengths(w, true, lit, {0});
        w.put(0, 1);
        w.put(1, 1);
        add("dynamic: empty distance code, literals only", w.finish(), 8, 1);
    }
    {
        BitWriter w;
        std::vector<int> lit(258, 0);
        lit['a'] = 1;
        lit[256] = lit[257] = 2;
        std::vector<ClSym> seq;
        for (int l : lit)
            seq.push_back({l, 0});
        seq.push_back({0, 0});
        // The code-length code lacks symbol 16 onwards: an incomplete code is accepted here.
        std::vector<int> cl(19, 0);
        cl[0] = 1;
        cl[1] = cl[2] = 3;
        put_dynamic_header(w, true, 258, 1, cl, seq);
        w.put_code(0, 1);
        w.put_code(2, 2);
        add("dynamic: incomplete code-length code", w.finish(), 8, 1);
    }
    return c;
}

TEST(Inflate, HostileInputsFailOrSucceedAsDesigned) {
    for (const HostileCase& c : hostile_cases()) {
        EXPECT_EQ(inflate_checked(c.stream.data(), c.stream.size(), c.cap), c.expect) << c.name;
        bool has_trailer = std::string_view(c.name).find("trailing") != std::string_view::npos;
        if (c.expect >= 0 && !has_trailer && c.stream.size() < 1000) { // any cut inside fails
            for (size_t n = 0; n + 1 < c.stream.size(); n++)
                EXPECT_EQ(inflate_checked(c.stream.data(), n, c.cap), -1) << c.name << " cut " << n;
        }
    }
}

TEST(Inflate, TruncationAndCapacityOnRealStreams) {
    std::vector<Bytes> streams;
    for (const Bytes& in : {content_text(3000, 16), random_bytes(2000, 17)}) {
        streams.push_back(zlib_compress(in, 6, Z_DEFAULT_STRATEGY, -15, 0, Z_NO_FLUSH));
        streams.push_back(zlib_compress(in, 0, Z_DEFAULT_STRATEGY, -15, 0, Z_NO_FLUSH));
        streams.push_back(zlib_compress(in, 6, Z_FIXED, -15, 0, Z_NO_FLUSH));
        Bytes z = deflate_ours(in);
        streams.push_back(Bytes(z.begin() + 2, z.end() - 4));
    }
    for (const Bytes& s : streams) {
        Bytes raw;
        ASSERT_TRUE(zlib_inflate(s.data(), s.size(), true, 1 << 20, raw));
        EXPECT_EQ(inflate_checked(s.data(), s.size(), raw.size()), long(raw.size()));
        EXPECT_EQ(inflate_checked(s.data(), s.size(), raw.size() - 1), -1);
        for (size_t n = 0; n < s.size(); n++)
            EXPECT_EQ(inflate_checked(s.data(), n, raw.size()), -1) << "cut at " << n;
    }
}

TEST(Inflate, AgreesWithTheReferenceOnDamagedStreams) {
    std::mt19937 rng(18);
    std::vector<Bytes> seeds;
    for (const Bytes& in : {content_text(4000, 19), Bytes(3000, 'z'), random_bytes(500, 20)}) {
        seeds.push_back(zlib_compress(in, 9, Z_DEFAULT_STRATEGY, -15, 0, Z_NO_FLUSH));
        seeds.push_back(zlib_compress(in, 1, Z_FIXED, -15, 0, Z_NO_FLUSH));
        Bytes z = deflate_ours(in);
        seeds.push_back(Bytes(z.begin() + 2, z.end()));
    }
    for (int round = 0; round < 3000; round++) {
        Bytes s = seeds[size_t(round) % seeds.size()];
        for (int k = 0, flips = 1 + int(rng() % 4); k < flips; k++)
            s[rng() % s.size()] ^= uint8_t(1u << (rng() % 8));
        size_t cap = round % 2 ? 4000 : size_t(rng() % 5000);
        long n = inflate_checked(s.data(), s.size(), cap);
        Bytes z_out;
        if (n >= 0 && zlib_inflate(s.data(), s.size(), true, cap, z_out)) {
            Bytes ours(cap);
            ko_inflate(s.data(), s.size(), ours.data(), cap);
            ours.resize(size_t(n));
            EXPECT_EQ(ours, z_out);
        }
    }
}

// The stand-alone decoder on a zlib stream: its result and, on success, its output length.
long decompress_zlib(const Bytes& z, size_t cap, Bytes* out = nullptr) {
    Bytes dst(cap ? cap : 1);
    size_t n = 12345;
    int rc = inflate_decompress(z.data(), z.size(), dst.data(), cap, &n);
    if (rc != 0) {
        EXPECT_EQ(n, 0u) << "a failure must leave the output length at 0";
        return -1;
    }
    if (out)
        *out = Bytes(dst.begin(), dst.begin() + long(n));
    return long(n);
}

Bytes with_zlib_header(const Bytes& raw_deflate, uint8_t cmf = 0x78, uint8_t flg = 0x9c) {
    Bytes z(raw_deflate.size() + 2);
    z[0] = cmf;
    z[1] = flg;
    std::copy(raw_deflate.begin(), raw_deflate.end(), z.begin() + 2);
    return z;
}

struct SecondaryCase {
    const char* name;
    Bytes stream; // a complete zlib stream, trailer optional
    size_t cap;
    long expect;
};

std::vector<SecondaryCase> secondary_cases() {
    std::vector<SecondaryCase> c;
    auto add = [&](const char* name, Bytes s, size_t cap, long expect) {
        c.push_back({name, std::move(s), cap, expect});
    };
    const Bytes stored_empty = {0x01, 0x00, 0x00, 0xff, 0xff};
    const Bytes stored_xyz = {0x01, 3, 0, 0xfc, 0xff, 'x', 'y', 'z'};
    add("final stored block of length 0", with_zlib_header(stored_empty), 16, 0);
    add("no trailer needed", with_zlib_header(stored_xyz), 3, 3);
    add("header check bits and window size not examined", with_zlib_header(stored_xyz, 0xf8, 0), 8,
        3);
    add("preset dictionary flag", with_zlib_header(stored_xyz, 0x78, 0x20 | 0x1b), 8, -1);
    add("compression method other than 8", with_zlib_header(stored_xyz, 0x77, 0x9c), 8, -1);
    add("one byte only", {0x78}, 8, -1);
    add("header only", {0x78, 0x9c}, 8, -1);
    add("stored block one byte over the output", with_zlib_header(stored_xyz), 2, -1);
    add("stored LEN and NLEN disagree", with_zlib_header({0x01, 3, 0, 0xfc, 0xfe, 'x', 'y', 'z'}),
        8, -1);
    add("reserved block type", with_zlib_header({0x07, 0, 0, 0}), 8, -1);

    const SmallCode sc;
    {
        BitWriter w;
        sc.header(w, true);
        sc.sym(w, 'a');
        sc.sym(w, 'b');
        sc.sym(w, 257);
        sc.dsym(w, 1);
        sc.sym(w, 284);
        w.put(31, 5);
        sc.dsym(w, 0);
        sc.sym(w, 256);
        Bytes s = with_zlib_header(w.finish());
        add("dynamic: small complete code", s, 263, 263);
        add("dynamic: one byte short of the output", s, 262, -1);
    }
    auto single_dist = [&](std::vector<int> dist_lens) {
        BitWriter w; // 'a', then a match of length 3 at distance 1
        std::vector<int> lit(258, 0);
        lit['a'] = 1;
        lit[256] = lit[257] = 2;
        put_dynamic_lengths(w, true, lit, dist_lens);
        std::vector<uint32_t> codes = canonical_codes(lit);
        w.put_code(codes['a'], 1);
        w.put_code(codes[257], 2);
        w.put(0, uint32_t(dist_lens[0]));
        w.put_code(codes[256], 2);
        return with_zlib_header(w.finish());
    };
    add("dynamic: distance code of one code of length 1", single_dist({1}), 8, 4);
    add("dynamic: distance code of two codes of length 2", single_dist({2, 2}), 8, -1);
    {
        BitWriter w; // incomplete literal/length code that is not a single code: refused here
        std::vector<int> lit(257, 0);
        lit['a'] = 1;
        lit[256] = 2;
        put_dynamic_lengths(w, true, lit, {0});
        w.put_code(0, 1);
        w.put_code(2, 2);
        add("dynamic: incomplete literal/length code", with_zlib_header(w.finish()), 8, -1);
    }
    {
        BitWriter w; // a distance code without any code, and no match in the block
        std::vector<int> lit(257, 0);
        lit['a'] = lit[256] = 1;
        put_dynamic_lengths(w, true, lit, {0});
        w.put(0, 1);
        w.put(1, 1);
        add("dynamic: empty distance code, literals only", with_zlib_header(w.finish()), 8, 1);
    }
    {
        BitWriter w; // a complete code without the end-of-block symbol
        std::vector<int> lit(257, 0);
        lit['a'] = lit['b'] = 1;
        put_dynamic_lengths(w, true, lit, {1});
        w.put(0, 8);
        add("dynamic: no end-of-block code", with_zlib_header(w.finish()), 100, -1);
    }
    {
        BitWriter w;
        std::vector<int> lit(287, 0);
        lit['a'] = lit[256] = 1;
        put_dynamic_lengths(w, true, lit, {1});
        add("dynamic: HLIT 30 (287 codes)", with_zlib_header(w.finish()), 8, -1);
    }
    {
        BitWriter w;
        put_dynamic_header(w, true, 257, 1, standard_cl_lens(), {{16, 0}});
        add("dynamic: code lengths start with a repeat", with_zlib_header(w.finish()), 8, -1);
    }
    {
        BitWriter w; // code-length code lacking symbols 16 to 18: incomplete, refused here
        std::vector<int> lit(258, 0);
        lit['a'] = 1;
        lit[256] = lit[257] = 2;
        std::vector<ClSym> seq;
        for (int l : lit)
            seq.push_back({l, 0});
        seq.push_back({1, 0});
        std::vector<int> cl(19, 0);
        cl[0] = 1;
        cl[1] = cl[2] = 3;
        put_dynamic_header(w, true, 258, 1, cl, seq);
        add("dynamic: incomplete code-length code", with_zlib_header(w.finish()), 8, -1);
    }
    {
        BitWriter w;
        std::vector<int> lit(257, 0);
        lit['a'] = lit['b'] = lit[256] = 1;
        put_dynamic_lengths(w, true, lit, {1});
        add("dynamic: over-subscribed literal/length code", with_zlib_header(w.finish()), 8, -1);
    }
    {
        BitWriter w; // fixed codes: a match one byte too far back
        w.put(1, 1);
        w.put(1, 2);
        fixed_lit(w, 'a');
        fixed_lit(w, 257);
        fixed_dist(w, 1);
        fixed_lit(w, 256);
        add("fixed: distance beyond the output", with_zlib_header(w.finish()), 8, -1);
    }
    return c;
}

// Zlib streams whose final blocks are stored, fixed and dynamic and, for the two coded kinds,
// end at every bit position 0 to 7; some of many blocks, one of an empty input.
struct SpliceSource {
    Bytes raw;
    Bytes zlib;
    int last_type;
};

std::vector<SpliceSource> splice_sources() {
    std::vector<SpliceSource> out;
    bool seen[3][8] = {};
    auto add = [&](const Bytes& raw, int level, int strategy, size_t flush_every) {
        Bytes z = zlib_compress(raw, level, strategy, 15, flush_every, Z_SYNC_FLUSH);
        std::vector<RefBlock> trace;
        Bytes tmp(raw.size());
        EXPECT_EQ(ref_inflate(z.data() + 2, z.size() - 2, tmp.data(), tmp.size(), &trace),
                  long(raw.size()));
        int type = trace.back().type;
        InflateBlocks where{};
        ko_inflate_blocks(z.data() + 2, z.size() - 2, tmp.data(), tmp.size(), &where);
        bool& s = seen[type][where.end_bit % 8];
        if (!s || flush_every)
            out.push_back({raw, z, type});
        s = true;
    };
    add(Bytes{}, 6, Z_DEFAULT_STRATEGY, 0);
    add(content_text(70000, 9), 0, Z_DEFAULT_STRATEGY, 0);    // stored, two blocks
    add(content_text(300000, 8), 6, Z_DEFAULT_STRATEGY, 0);   // many dynamic blocks
    add(content_text(50000, 7), 6, Z_DEFAULT_STRATEGY, 9000); // flushed, many blocks
    for (unsigned n = 1; n < 400; ++n) {
        add(content_text(n * 7, n), 6, Z_FIXED, 0);
        add(content_text(n * 13, n), 9, Z_DEFAULT_STRATEGY, 0);
    }
    for (int type : {1, 2})
        for (int bit = 0; bit < 8; ++bit)
            EXPECT_TRUE(seen[type][bit])
                << "no stream of type " << type << " ending at bit " << bit;
    EXPECT_TRUE(seen[0][0]);
    return out;
}

TEST(InflateBlocks, FindsTheFinalBlockOfEveryKindAndEnd) {
    for (const SpliceSource& src : splice_sources()) {
        const uint8_t* d = src.zlib.data() + 2;
        const size_t n = src.zlib.size() - 2;
        Bytes out(src.raw.size() + 1);
        InflateBlocks where{};
        ASSERT_EQ(ko_inflate_blocks(d, n, out.data(), out.size(), &where), long(src.raw.size()));
        // The final block's header: BFINAL set and the block type the trace saw.
        const uint64_t h = where.final_header_bit;
        auto bit = [&](uint64_t k) { return (d[k / 8] >> (k % 8)) & 1; };
        EXPECT_EQ(bit(h), 1u);
        EXPECT_EQ(int(bit(h + 1) | bit(h + 2) << 1), src.last_type);
        // zlib writes its checksum right after the byte holding the final block's end, and
        // the data up to that byte is all the decoder needs.
        EXPECT_EQ((where.end_bit + 7) / 8 + 4, n);
        EXPECT_EQ(ko_inflate(d, (where.end_bit + 7) / 8, out.data(), out.size()),
                  long(src.raw.size()));
        if (where.end_bit > 8) {
            EXPECT_EQ(ko_inflate(d, (where.end_bit - 1) / 8, out.data(), out.size()), -1);
        }
    }
}

TEST(Adler32, CombinesAsZlibDoes) {
    Bytes data = random_bytes(200000, 3);
    for (size_t cut : {size_t(0), size_t(1), size_t(5551), size_t(5552), size_t(65521),
                       size_t(131042), size_t(199999), size_t(200000)}) {
        uint32_t a = ko_adler32(1, data.data(), cut);
        uint32_t b = ko_adler32(1, data.data() + cut, data.size() - cut);
        uLong whole = adler32(adler32(0, nullptr, 0), data.data(), uInt(data.size()));
        EXPECT_EQ(ko_adler32_combine(a, b, data.size() - cut), whole) << cut;
        EXPECT_EQ(ko_adler32(a, data.data() + cut, data.size() - cut), whole) << cut;
    }
    EXPECT_EQ(ko_adler32_combine(0xFFF0FFF0u, 0xFFF0FFF0u, 0xFFFFFFFFFFull),
              uint32_t(adler32_combine(0xFFF0FFF0u, 0xFFF0FFF0u, 0xFFFFFFFFFF)));
}

// The sums at their largest: bytes of 0xFF, a start value of 65520 in both halves, and runs
// that end on, before and after the 5552-byte reduction and the 32-byte step, from unaligned
// starts.
TEST(Adler32, MatchesZlibAtTheEdgesOfItsSums) {
    Bytes ones(40000, 0xFF);
    Bytes noise = random_bytes(40000, 7);
    for (const Bytes* data : {&ones, &noise}) {
        for (uint32_t start : {1u, 0xFFF0FFF0u, 0x00010000u}) {
            for (size_t off : {size_t(0), size_t(1), size_t(17)}) {
                for (size_t n :
                     {size_t(0), size_t(31), size_t(32), size_t(33), size_t(5551), size_t(5552),
                      size_t(5553), size_t(5584), size_t(11104), size_t(39983)}) {
                    uLong want = adler32(start, data->data() + off, uInt(n));
                    EXPECT_EQ(ko_adler32(start, data->data() + off, n), want)
                        << (data == &ones ? "0xFF" : "noise") << " start " << start << " off "
                        << off << " n " << n;
                }
            }
        }
    }
}

SplicePiece bytes_piece(const Bytes& b) { return {b.data(), b.size(), false, 0, 0, 0, 0}; }

SplicePiece blocks_piece(const SpliceSource& s) {
    const uint8_t* d = s.zlib.data() + 2;
    Bytes tmp(s.raw.size());
    InflateBlocks where{};
    EXPECT_EQ(ko_inflate_blocks(d, s.zlib.size() - 2, tmp.data(), tmp.size(), &where),
              long(s.raw.size()));
    uint32_t adler = ko_adler32(1, s.raw.data(), s.raw.size());
    return {d,
            size_t((where.end_bit + 7) / 8),
            true,
            where.final_header_bit,
            where.end_bit,
            adler,
            s.raw.size()};
}

// A spliced stream inflates with zlib, its checksum checked, to the pieces' bytes in order, and
// holds each taken-over stream's blocks as they were.
void expect_spliced(const std::vector<SplicePiece>& pieces, const Bytes& want) {
    uint8_t* z = nullptr;
    size_t z_len = 0;
    ASSERT_EQ(ko_deflate_splice(nullptr, pieces.data(), pieces.size(), &z, &z_len), 0);
    Bytes got(z, z + z_len);
    std::free(z);
    Bytes out;
    ASSERT_TRUE(zlib_inflate(got.data(), got.size(), false, want.size(), out));
    EXPECT_EQ(out, want);
    for (const SplicePiece& p : pieces) {
        if (!p.blocks || p.final_header_bit < 8)
            continue;
        const Bytes head(p.data, p.data + p.final_header_bit / 8);
        EXPECT_NE(std::search(got.begin(), got.end(), head.begin(), head.end()), got.end());
    }
}

TEST(DeflateSplice, TakesOverEveryKindOfFinalBlockBetweenBytes) {
    const std::vector<SpliceSource> sources = splice_sources();
    const Bytes open = {'q', '\n'};
    const Bytes close = content_text(300, 1);
    for (const SpliceSource& s : sources) {
        SCOPED_TRACE(testing::Message()
                     << s.raw.size() << " bytes, last block type " << s.last_type);
        Bytes want = open;
        want.insert(want.end(), s.raw.begin(), s.raw.end());
        want.insert(want.end(), close.begin(), close.end());
        expect_spliced({bytes_piece(open), blocks_piece(s), bytes_piece(close)}, want);
        // The blocks first, or last (their final block then ends the stream).
        Bytes first = s.raw;
        first.insert(first.end(), close.begin(), close.end());
        expect_spliced({blocks_piece(s), bytes_piece(close)}, first);
        Bytes last = open;
        last.insert(last.end(), s.raw.begin(), s.raw.end());
        expect_spliced({bytes_piece(open), blocks_piece(s)}, last);
    }
}

// Work memory kept over calls, as a page loop keeps it, reuses the code of a piece it has
// coded before: the streams stay byte for byte those of calls without it.
TEST(DeflateSplice, ReusedWorkMemoryGivesTheSameBytes) {
    const std::vector<SpliceSource> sources = splice_sources();
    const Bytes open = {'q', '\n'}, close = content_text(300, 1), other = content_text(301, 2);
    DeflateWork* work = ko_deflate_work_new();
    ASSERT_NE(work, nullptr);
    for (size_t k = 0; k < sources.size(); ++k) {
        const Bytes& tail = k % 3 ? close : other;
        const std::vector<SplicePiece> pieces = {bytes_piece(open), blocks_piece(sources[k]),
                                                 bytes_piece(tail)};
        uint8_t *a = nullptr, *b = nullptr;
        size_t a_len = 0, b_len = 0;
        ASSERT_EQ(ko_deflate_splice(work, pieces.data(), pieces.size(), &a, &a_len), 0);
        ASSERT_EQ(ko_deflate_splice(nullptr, pieces.data(), pieces.size(), &b, &b_len), 0);
        EXPECT_EQ(Bytes(a, a + a_len), Bytes(b, b + b_len)) << k;
        std::free(a);
        std::free(b);
    }
    ko_deflate_work_free(work);
}

TEST(DeflateSplice, JoinsManyPiecesOfAnySize) {
    const std::vector<SpliceSource> sources = splice_sources();
    const Bytes lf = {'\n'}, none, big = content_text(200000, 4), noise = random_bytes(70000, 5);
    std::vector<SplicePiece> pieces;
    Bytes want;
    auto add_bytes = [&](const Bytes& b) {
        pieces.push_back(bytes_piece(b));
        want.insert(want.end(), b.begin(), b.end());
    };
    // Stream after stream with and without bytes between them, an empty piece at the end.
    for (size_t k = 0; k < sources.size(); k += 3) {
        pieces.push_back(blocks_piece(sources[k]));
        want.insert(want.end(), sources[k].raw.begin(), sources[k].raw.end());
        if (k % 2)
            add_bytes(lf);
        if (k % 9 == 0)
            add_bytes(k % 2 ? big : noise);
    }
    add_bytes(none);
    expect_spliced(pieces, want);
    // Nothing at all, or only empty pieces, is still a complete stream.
    expect_spliced({}, Bytes{});
    expect_spliced({bytes_piece(none), bytes_piece(none)}, Bytes{});
}

TEST(SecondaryInflate, HostileAndEdgeStreamsAsDesigned) {
    for (const SecondaryCase& c : secondary_cases()) {
        EXPECT_EQ(decompress_zlib(c.stream, c.cap), c.expect) << c.name;
        if (c.expect >= 0)
            for (size_t n = 0; n + 1 < c.stream.size(); n++) {
                Bytes cut(c.stream.begin(), c.stream.begin() + long(n));
                EXPECT_EQ(decompress_zlib(cut, c.cap), -1) << c.name << " cut " << n;
            }
    }
}

TEST(SecondaryInflate, CapacityLimitIsOneGibibyte) {
    const Bytes z = with_zlib_header({0x01, 3, 0, 0xfc, 0xff, 'x', 'y', 'z'});
    uint8_t dst[8];
    size_t n = 0;
    // Only three bytes are ever written; the capacity is checked, not used.
    EXPECT_EQ(inflate_decompress(z.data(), z.size(), dst, size_t(1) << 30, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(inflate_decompress(z.data(), z.size(), dst, (size_t(1) << 30) + 1, &n), -1);
    EXPECT_EQ(n, 0u);
}

TEST(SecondaryInflate, TruncationAndCapacityOnRealStreams) {
    for (const Bytes& in : {content_text(3000, 21), random_bytes(2000, 22)}) {
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
            const Bytes z = zlib_compress(in, 6, strategy, 15, 0, Z_NO_FLUSH);
            Bytes out;
            EXPECT_EQ(decompress_zlib(z, in.size(), &out), long(in.size()));
            EXPECT_EQ(out, in);
            EXPECT_EQ(decompress_zlib(z, in.size() - 1), -1);
            Bytes no_trailer(z.begin(), z.end() - 4);
            EXPECT_EQ(decompress_zlib(no_trailer, in.size()), long(in.size()));
            for (size_t n = 0; n + 4 < z.size(); n++) {
                Bytes cut(z.begin(), z.begin() + long(n));
                EXPECT_EQ(decompress_zlib(cut, in.size()), -1) << "cut at " << n;
            }
        }
        const Bytes ours = deflate_ours(in);
        Bytes out;
        EXPECT_EQ(decompress_zlib(ours, in.size(), &out), long(in.size()));
        EXPECT_EQ(out, in);
    }
}

// zlib applies the same code checks, so on damaged deflate data both accept or both refuse.
TEST(SecondaryInflate, AgreesWithZlibOnDamagedStreams) {
    std::mt19937 rng(23);
    std::vector<Bytes> seeds;
    for (const Bytes& in : {content_text(4000, 24), Bytes(3000, 'z'), random_bytes(500, 25)}) {
        seeds.push_back(zlib_compress(in, 9, Z_DEFAULT_STRATEGY, -15, 0, Z_NO_FLUSH));
        seeds.push_back(zlib_compress(in, 1, Z_FIXED, -15, 0, Z_NO_FLUSH));
        Bytes z = deflate_ours(in);
        seeds.push_back(Bytes(z.begin() + 2, z.end()));
    }
    for (int round = 0; round < 3000; round++) {
        Bytes s = seeds[size_t(round) % seeds.size()];
        for (int k = 0, flips = 1 + int(rng() % 4); k < flips; k++)
            s[rng() % s.size()] ^= uint8_t(1u << (rng() % 8));
        const size_t cap = round % 2 ? 5000 : size_t(rng() % 5000);
        Bytes theirs, ours;
        const bool z_ok = zlib_inflate(s.data(), s.size(), true, cap, theirs);
        const long n = decompress_zlib(with_zlib_header(s), cap, &ours);
        EXPECT_EQ(n >= 0, z_ok) << "round " << round;
        if (n >= 0 && z_ok) {
            EXPECT_EQ(ours, theirs) << "round " << round;
        }
    }
}

TEST(SecondaryInflate, ConcurrentFixedAndDynamicDecodes) {
    const Bytes in = content_text(200000, 26);
    const std::vector<Bytes> streams = {
        zlib_compress(in, 6, Z_FIXED, 15, 0, Z_NO_FLUSH),
        zlib_compress(in, 6, Z_DEFAULT_STRATEGY, 15, 0, Z_NO_FLUSH)};
    std::vector<int> ok(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < ok.size(); t++)
        threads.emplace_back([&, t] {
            bool good = true;
            for (int round = 0; round < 3; round++) {
                Bytes out(in.size());
                size_t n = 0;
                const Bytes& z = streams[t % 2];
                good = good &&
                       inflate_decompress(z.data(), z.size(), out.data(), out.size(), &n) == 0 &&
                       n == in.size() && out == in;
            }
            ok[t] = good;
        });
    for (auto& th : threads)
        th.join();
    for (size_t t = 0; t < ok.size(); t++)
        EXPECT_TRUE(ok[t]) << "thread " << t;
}

[[noreturn]] void png_jump_on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore_warning(png_structp, png_const_charp) {}
void png_write_bytes(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
void png_flush_nothing(png_structp) {}

// libpng's filtered scan lines of an 8-bit gray picture, every row with the given filter.
Bytes libpng_filtered_rows(const Bytes& pixels, uint32_t w, uint32_t h, int filter) {
    Bytes file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_jump_on_error,
                                              png_ignore_warning);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &file, png_write_bytes, png_flush_nothing);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
    png_write_info(png, info);
    for (uint32_t y = 0; y < h; y++)
        png_write_row(png, pixels.data() + size_t(y) * w);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);

    Bytes z; // the IDAT chunks, then zlib's inflation of them
    for (size_t pos = 8; file.size() - pos >= 12;) {
        const uint32_t len = uint32_t(file[pos]) << 24 | uint32_t(file[pos + 1]) << 16 |
                             uint32_t(file[pos + 2]) << 8 | file[pos + 3];
        if (std::memcmp(&file[pos + 4], "IDAT", 4) == 0)
            z.insert(z.end(), file.begin() + long(pos + 8), file.begin() + long(pos + 8 + len));
        pos += 12 + len;
    }
    Bytes rows;
    EXPECT_TRUE(zlib_inflate(z.data(), z.size(), false, size_t(w + 1) * h, rows));
    return rows;
}

TEST(PngUnfilter, RestoresLibpngRowsOfEveryFilterType) {
    const uint32_t w = 37, h = 23; // odd sizes, so no row is a multiple of a word
    std::mt19937 rng(27);
    Bytes pixels(size_t(w) * h);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) // smooth with noise and hard edges: predictors differ
            pixels[size_t(y) * w + x] =
                uint8_t((x * 7 + y * 3) ^ (x > 20 ? 0xA5 : 0) ^ (rng() % 5));
    const struct {
        int libpng_flag;
        int type; // the filter byte libpng then writes; -1: its adaptive choice
    } filters[] = {{PNG_FILTER_NONE, 0}, {PNG_FILTER_SUB, 1},   {PNG_FILTER_UP, 2},
                   {PNG_FILTER_AVG, 3},  {PNG_FILTER_PAETH, 4}, {PNG_ALL_FILTERS, -1}};
    for (const auto& f : filters) {
        const int filter = f.libpng_flag;
        Bytes rows = libpng_filtered_rows(pixels, w, h, filter);
        ASSERT_EQ(rows.size(), size_t(w + 1) * h) << filter;
        for (uint32_t y = 1; f.type >= 0 && y < h; y++)
            ASSERT_EQ(rows[size_t(w + 1) * y], f.type) << "row " << y;
        ASSERT_EQ(inflate_png_unfilter(rows.data(), rows.size(), int(w)), 0) << filter;
        EXPECT_EQ(Bytes(rows.begin(), rows.begin() + long(pixels.size())), pixels) << filter;
    }
}

TEST(PngUnfilter, EdgeCases) {
    Bytes two = {0, 1, 2, 3, 0, 4, 5, 6};
    EXPECT_EQ(inflate_png_unfilter(two.data(), two.size(), 3), 0);
    EXPECT_EQ(Bytes(two.begin(), two.begin() + 6), (Bytes{1, 2, 3, 4, 5, 6}));

    // Sub, Up, Average and Paeth on two rows, worked by hand.
    Bytes mixed = {1, 10, 5, 250, 4, 1, 2, 3};
    EXPECT_EQ(inflate_png_unfilter(mixed.data(), mixed.size(), 3), 0);
    // Sub: 10, 15, 9 (265 mod 256). Paeth row: left 0/above 10 -> 10+1 = 11; a=11,b=15,c=10
    // -> p=16, picks 15 -> 17; a=17,b=9,c=15 -> p=11, picks 9 -> 12.
    EXPECT_EQ(Bytes(mixed.begin(), mixed.begin() + 6), (Bytes{10, 15, 9, 11, 17, 12}));

    Bytes avg = {3, 10, 20, 3, 1, 1};
    EXPECT_EQ(inflate_png_unfilter(avg.data(), avg.size(), 2), 0);
    // First row: 10, 20 + 10/2 = 25. Second: 1 + 10/2 = 6, 1 + (6 + 25)/2 = 16.
    EXPECT_EQ(Bytes(avg.begin(), avg.begin() + 4), (Bytes{10, 25, 6, 16}));

    Bytes up_first = {2, 7, 8};
    EXPECT_EQ(inflate_png_unfilter(up_first.data(), up_first.size(), 2), 0);
    EXPECT_EQ(Bytes(up_first.begin(), up_first.begin() + 2), (Bytes{7, 8})); // above is 0

    Bytes bad = {1, 1, 1, 5, 9, 9};
    EXPECT_EQ(inflate_png_unfilter(bad.data(), bad.size(), 2), -1);
    EXPECT_EQ(bad[0], 1); // the rows before the unknown type are already unfiltered
    EXPECT_EQ(bad[1], 2);

    // A trailing partial row is left alone; the whole rows before it are unfiltered.
    Bytes partial = {1, 1, 1, 1, 4, 4};
    EXPECT_EQ(inflate_png_unfilter(partial.data(), partial.size(), 3), 0);
    EXPECT_EQ(Bytes(partial.begin(), partial.begin() + 3), (Bytes{1, 2, 3}));
    Bytes shorter = {0, 9};
    EXPECT_EQ(inflate_png_unfilter(shorter.data(), shorter.size(), 3), 0);
    EXPECT_EQ(shorter, (Bytes{0, 9}));

    EXPECT_EQ(inflate_png_unfilter(two.data(), two.size(), 0), -1);
    EXPECT_EQ(inflate_png_unfilter(two.data(), two.size(), -3), -1);
    EXPECT_EQ(inflate_png_unfilter(nullptr, 0, 3), 0);
}

} // namespace
