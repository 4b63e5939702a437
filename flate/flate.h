// flate.h: raw deflate decoding and zlib-stream encoding for PDF streams and PNG data.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes raw deflate data (no zlib header) into dst. Returns the number of bytes written once
// the final block is decoded, or -1 on any failure, including output beyond dst_cap.
long ko_inflate(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

// ko_inflate that also tells, in *used (when not null), how many bytes of src the data took up
// to the end of its final block, for a caller that reads what follows (a zlib checksum).
long ko_inflate_until_end(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                          size_t* used);

// Where the final block of raw deflate data lies, in bits from the start of the data (bit k is
// bit k % 8 of byte k / 8): its 3-bit header and the end of its end code or stored bytes.
struct InflateBlocks {
    uint64_t final_header_bit;
    uint64_t end_bit;
};

// ko_inflate that also tells, on success and when `blocks` is not null, where the final block
// lies. The decoding and its result are those of ko_inflate.
long ko_inflate_blocks(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       InflateBlocks* blocks);

// The Adler-32 of data continued from `adler` (1 for the start of a stream).
uint32_t ko_adler32(uint32_t adler, const uint8_t* data, size_t size);

// The Adler-32 of two byte runs one after the other, from the checksums of each and the
// length of the second.
uint32_t ko_adler32_combine(uint32_t first, uint32_t second, uint64_t second_len);

// Compresses data into a complete zlib stream in a heap block released with free().
// Returns 0 on success; on failure -1, with out and out_len untouched.
long ko_deflate(const uint8_t* data, size_t size, uint8_t** out, size_t* out_len);

// Work memory of the compressor, for a caller that compresses many inputs in a row: it grows
// to the largest block it has served and is reused by every call made with it, instead of
// being allocated and released by each one. One thread at a time.
struct DeflateWork;
DeflateWork* ko_deflate_work_new();
void ko_deflate_work_free(DeflateWork* work);

// ko_deflate with the given work memory (null: its own, as ko_deflate). Fails as ko_deflate
// does, also when the work memory cannot grow.
long ko_deflate_with(DeflateWork* work, const uint8_t* data, size_t size, uint8_t** out,
                     size_t* out_len);

// One piece of a spliced zlib stream: bytes to compress, or the deflate blocks of another
// stream taken over as they are. Blocks must start at bit 0 of `data`, end with the final
// block, and have been checked by decoding them (ko_inflate_blocks gives the two offsets);
// `adler` and `decoded_len` are the checksum and length of what they decode to.
struct SplicePiece {
    const uint8_t* data;
    size_t size; // bytes to compress; for blocks, at least (end_bit + 7) / 8
    bool blocks; // data holds deflate blocks rather than bytes to compress
    uint64_t final_header_bit;
    uint64_t end_bit;
    uint32_t adler;
    uint64_t decoded_len;
};

// A complete zlib stream whose decoded bytes are those of the pieces in order: bytes to
// compress become blocks of their own (stored, fixed or dynamic codes, whichever is
// shortest), taken-over blocks are copied with their final bit cleared and, when they end
// inside a byte, followed by an empty stored block that pads them to the byte. The last
// piece ends the stream; the Adler-32 is combined from the pieces' checksums. Results and
// ownership as ko_deflate_with.
long ko_deflate_splice(DeflateWork* work, const SplicePiece* pieces, size_t count, uint8_t** out,
                       size_t* out_len);
