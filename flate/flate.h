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
