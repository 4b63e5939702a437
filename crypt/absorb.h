// absorb.h: the block buffering shared by the hashes of this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Feeds n bytes to a hash state with members h, total, block and fill: whole blocks go straight
// to `block_fn(s.h, p)`, the rest waits in s.block.
template <class State, size_t Block, class Fn>
inline void absorb(State& s, const uint8_t* data, size_t n, Fn block_fn) {
    if (n == 0)
        return;
    s.total += n;
    if (s.fill) {
        size_t take = Block - s.fill < n ? Block - s.fill : n;
        memcpy(s.block + s.fill, data, take);
        s.fill += take;
        data += take;
        n -= take;
        if (s.fill < Block)
            return;
        block_fn(s.h, s.block);
        s.fill = 0;
    }
    for (; n >= Block; data += Block, n -= Block)
        block_fn(s.h, data);
    if (n) {
        memcpy(s.block, data, n);
        s.fill = n;
    }
}

// The final padding of a hash with 64-byte blocks: 0x80, zeros, and the length in bits in eight
// bytes, little-endian for MD5 and big-endian for SHA-256.
template <class State, class Fn> inline void pad_block64(State& s, bool big_endian, Fn block_fn) {
    uint64_t bits = s.total * 8;
    uint8_t pad[72] = {0x80};
    size_t pad_len = (s.fill < 56 ? 56 : 120) - s.fill;
    for (int i = 0; i < 8; i++)
        pad[pad_len + i] = uint8_t(bits >> (big_endian ? 56 - 8 * i : 8 * i));
    absorb<State, 64>(s, pad, pad_len + 8, block_fn);
}
