// inflate.h: a stand-alone zlib decoder and an in-place PNG row unfilter.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes a zlib stream into dst. Returns 0 with *out_len set, or -1 (then *out_len is 0).
int inflate_decompress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       size_t* out_len);

// Unfilters rows of one filter byte plus row_bytes bytes in place, packing them together.
// Returns 0, or -1 for a non-positive row_bytes or an unknown filter type.
int inflate_png_unfilter(uint8_t* buf, size_t len, int row_bytes);
