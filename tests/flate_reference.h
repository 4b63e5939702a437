// flate_reference.h: plain reference implementations the fast codecs are compared with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One decoded token: a literal (len 0, value = byte) or a match (len 3..258, value = distance).
struct RefToken {
    int len;
    int value;
};

// One block as decoded: its final flag, its type and its tokens.
struct RefBlock {
    bool final;
    int type;
    std::vector<RefToken> tokens;
};

// Raw deflate decoder that reads one bit per code step, with the same results as ko_inflate.
// When trace is given, the blocks and tokens met are appended to it.
long ref_inflate(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                 std::vector<RefBlock>* trace = nullptr);

// The deflater in its straightforward form; ko_deflate must produce the same bytes.
long ref_deflate(const uint8_t* data, size_t size, uint8_t** out, size_t* out_len);
