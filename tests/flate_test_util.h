// flate_test_util.h: inputs and zlib oracles shared by the flate and inflate tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A zlib stream found in a corpus file together with what zlib inflates it to.
struct CorpusStream {
    std::string origin;
    Bytes zlib;
    Bytes raw;
};

Bytes random_bytes(size_t n, unsigned seed);

// Page-content-like text: text operators with varied words and numbers.
Bytes content_text(size_t n, unsigned seed);

// Raw deflate (window_bits -15) or zlib (15) from zlib itself, with a flush of the given kind
// after every `flush_every` input bytes (0: none).
Bytes zlib_compress(const Bytes& in, int level, int strategy, int window_bits, size_t flush_every,
                    int flush);

// zlib's verdict on a zlib stream (raw == false) or raw deflate data: true and the output when
// the stream ends properly within `cap` output bytes.
bool zlib_inflate(const uint8_t* src, size_t len, bool raw, size_t cap, Bytes& out);

// FlateDecode streams of the corpus PDFs and the image data of the corpus PNGs.
const std::vector<CorpusStream>& corpus_streams();

// Bits packed least significant first, as deflate stores them.
class BitWriter {
  public:
    void put(uint32_t value, int n);
    void put_code(uint32_t code, int len); // a Huffman code, most significant bit first
    void align();
    Bytes finish();

  private:
    Bytes bytes_;
    uint64_t acc_ = 0;
    int n_ = 0;
};

// Canonical codes for the given lengths (0: no code), as deflate assigns them.
std::vector<uint32_t> canonical_codes(const std::vector<int>& lengths);

// A code-length symbol with its extra bits, for writing dynamic block headers by hand.
struct ClSym {
    int sym;
    int extra;
};

// Writes a dynamic block header: HLIT, HDIST, the given code-length code (19 lengths in symbol
// order, trailing zeros in transmission order dropped) and the code-length symbols.
void put_dynamic_header(BitWriter& w, bool final, int nlit, int ndist,
                        const std::vector<int>& cl_lens, const std::vector<ClSym>& seq);

// The complete code-length code used by put_dynamic_lengths.
std::vector<int> standard_cl_lens();

// Writes a dynamic block header for the literal/length and distance lengths, one code-length
// symbol per length.
void put_dynamic_lengths(BitWriter& w, bool final, const std::vector<int>& lit,
                         const std::vector<int>& dist);
