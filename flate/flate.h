// flate.h: raw deflate decoding and zlib-stream encoding for PDF streams and PNG data.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes raw deflate data (no zlib header) into dst. Returns the number of bytes written once
// the final block is decoded, or -1 on any failure, including output beyond dst_cap.
long ko_inflate(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

// Compresses data into a complete zlib stream in a heap block released with free().
// Returns 0 on success; on failure -1, with out and out_len untouched.
long ko_deflate(const uint8_t* data, size_t size, uint8_t** out, size_t* out_len);
