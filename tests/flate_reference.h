// flate_reference.h: the plain reference inflater the fast one is compared with.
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
