// flate_ref_inflate.cpp: the plain bit-at-a-time raw inflater the fast one must match on every
// input, optionally recording the block structure it decodes.
#include "flate_reference.h"

#include <cstring>

namespace {

// Input cursor and bit accumulator of one call. Bits are taken least significant first and a
// byte is loaded only when more bits are needed than are held.
struct InflateIn {
    const uint8_t* data;
    size_t pos;
    size_t size;
    // Once set, it stays set for the rest of the call, so one test can cover several reads made
    // before it.
    int error;
    uint64_t bitbuf;
    int bitcnt;
    std::vector<RefBlock>* trace;
};

void trace_token(InflateIn& in, int len, int value) {
    if (in.trace && !in.trace->empty())
        in.trace->back().tokens.push_back(RefToken{len, value});
}

// A canonical code by length: count holds the number of codes, first the lowest code, and index
// where the symbols of that length start in symbols.
struct HuffTable {
    int32_t count[16];
    int32_t first[16];
    int32_t index[16];
    uint16_t symbols[288];
};

constexpr uint16_t k_len_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                     15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                     67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t k_len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t k_dist_base[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t k_dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t k_decode_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

bool in_bits_ok(InflateIn& in, int n, uint32_t& v);

uint32_t in_bits(InflateIn& in, int n) {
    uint32_t v;
    return in_bits_ok(in, n, v) ? v : 0;
}

// Loads bytes until n bits are held; on exhaustion sets the error flag and keeps what it loaded.
bool in_bits_ok(InflateIn& in, int n, uint32_t& out) {
    // Loading only on demand leaves fewer than 8 bits after each successful read, and ref_inflate
    // relies on this when it aligns to a byte for stored blocks.
    while (in.bitcnt < n) {
        if (in.pos >= in.size) {
            in.error = 1;
            return false;
        }
        in.bitbuf |= uint64_t(in.data[in.pos++]) << in.bitcnt;
        in.bitcnt += 8;
    }
    out = uint32_t(in.bitbuf & ((uint64_t(1) << n) - 1));
    in.bitbuf >>= n;
    in.bitcnt -= n;
    return true;
}

// Incomplete codes are accepted; an unassigned bit pattern fails only when it is met.
bool huff_build(InflateIn& in, HuffTable& t, const int32_t* lengths, int n) {
    std::memset(t.count, 0, sizeof t.count);
    for (int i = 0; i < n; i++)
        t.count[lengths[i]]++;
    t.count[0] = 0;
    // left is the number of codes still free at each length. Three codes of length 1 give 2 - 3 =
    // -1, more than can exist, and are refused.
    int32_t left = 1;
    for (int len = 1; len <= 15; len++) {
        left = 2 * left - t.count[len];
        if (left < 0) {
            in.error = 1;
            return false;
        }
    }
    t.first[1] = 0;
    t.index[1] = 0;
    // Lengths 1, 2, 3, 3 give first = 0, 2, 6 and index = 0, 1, 2 for lengths 1 to 3.
    for (int len = 1; len < 15; len++) {
        t.first[len + 1] = (t.first[len] + t.count[len]) * 2;
        t.index[len + 1] = t.index[len] + t.count[len];
    }
    int32_t next[16];
    std::memcpy(next, t.index, sizeof next);
    // Going through the symbols in ascending order gives equal lengths ascending codes, as the
    // canonical numbering requires.
    for (int i = 0; i < n; i++)
        if (lengths[i] != 0)
            t.symbols[next[lengths[i]]++] = uint16_t(i);
    return true;
}

// Returns the symbol, or -1 with in.error set when the input ends or 15 bits match no code. With
// lengths 1, 2, 3, 3 the bits 1, 1, 0 make code 1, then 3, then 6; only 6 falls in the range of
// its length, and symbols[2 + 6 - 6] is symbol 2.
int huff_decode(InflateIn& in, const HuffTable& t) {
    int32_t code = 0;
    for (int len = 1; len <= 15; len++) {
        uint32_t bit;
        if (!in_bits_ok(in, 1, bit))
            return -1;
        code = 2 * code + int32_t(bit);
        if (code >= t.first[len] && code < t.first[len] + t.count[len])
            return t.symbols[t.index[len] + code - t.first[len]];
    }
    in.error = 1;
    return -1;
}

// Decodes until the end-of-block symbol. Some failures return false without setting in.error, so
// the return value is what counts; output written before a failure stays in out.
bool inflate_symbols(InflateIn& in, const HuffTable& lit, const HuffTable& dist, uint8_t* out,
                     size_t& total, size_t cap) {
    for (;;) {
        int sym = huff_decode(in, lit);
        if (sym < 0)
            return false;
        if (sym < 256) {
            if (total >= cap)
                return false;
            out[total++] = uint8_t(sym);
            trace_token(in, 0, sym);
            continue;
        }
        if (sym == 256)
            return true;
        if (sym > 285)
            return false;
        size_t len = k_len_base[sym - 257] + in_bits(in, k_len_extra[sym - 257]);
        int dsym = huff_decode(in, dist);
        if (dsym < 0 || dsym > 29)
            return false;
        size_t d = k_dist_base[dsym] + in_bits(in, k_dist_extra[dsym]);
        // Covers the extra bits of both the length and the distance, before either is used.
        if (in.error)
            return false;
        // total counts the output of all blocks so far, so a distance may reach back into earlier
        // blocks but not before the start of out. total never exceeds cap, so cap - total cannot
        // wrap.
        if (d > total || len > cap - total)
            return false;
        trace_token(in, int(len), int(d));
        // Must go byte by byte and forwards, because source and target overlap when d < len:
        // distance 1 with length 4 repeats the last byte four times.
        for (size_t k = 0; k < len; k++, total++)
            out[total] = out[total - d];
    }
}

bool inflate_block_fixed(InflateIn& in, uint8_t* out, size_t& total, size_t cap) {
    int32_t lit_lens[288];
    int32_t dist_lens[30];
    // Symbols 286 and 287 get lengths because the fixed code is complete only with them;
    // inflate_symbols rejects them if they turn up.
    for (int i = 0; i < 288; i++)
        lit_lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    // 30 of the 32 five-bit patterns are assigned, so the other two make huff_decode fail.
    for (int i = 0; i < 30; i++)
        dist_lens[i] = 5;
    HuffTable lit, dist;
    if (!huff_build(in, lit, lit_lens, 288) || !huff_build(in, dist, dist_lens, 30))
        return false;
    return inflate_symbols(in, lit, dist, out, total, cap);
}

bool inflate_block_dynamic(InflateIn& in, uint8_t* out, size_t& total, size_t cap) {
    int nlit = int(in_bits(in, 5)) + 257;
    int ndist = int(in_bits(in, 5)) + 1;
    int ncl = int(in_bits(in, 4)) + 4;
    if (in.error || nlit > 286 || ndist > 30)
        return false;
    int32_t cl_lens[19] = {};
    // Lengths that are not sent stay 0 and so have no code.
    for (int i = 0; i < ncl; i++)
        cl_lens[k_decode_order[i]] = int32_t(in_bits(in, 3));
    if (in.error)
        return false;
    HuffTable cl;
    if (!huff_build(in, cl, cl_lens, 19))
        return false;
    // Literal and distance lengths are read as one sequence, so a repeat may run from the first
    // table into the second; they are split only when the tables are built.
    int32_t all_lens[318];
    int n = 0;
    while (n < nlit + ndist) {
        int sym = huff_decode(in, cl);
        if (sym < 0)
            return false;
        if (sym < 16) {
            all_lens[n++] = sym;
            continue;
        }
        int32_t value = 0;
        int repeat;
        if (sym == 16) {
            // Symbol 16 copies the previous length, and at the start there is none.
            if (n == 0)
                return false;
            value = all_lens[n - 1];
            repeat = 3 + int(in_bits(in, 2));
        } else if (sym == 17) {
            repeat = 3 + int(in_bits(in, 3));
        } else {
            repeat = 11 + int(in_bits(in, 7));
        }
        // A repeat must end within the announced lengths, which also keeps the writes inside
        // all_lens.
        if (in.error || repeat > nlit + ndist - n)
            return false;
        while (repeat-- > 0)
            all_lens[n++] = value;
    }
    HuffTable lit, dist;
    if (!huff_build(in, lit, all_lens, nlit) || !huff_build(in, dist, all_lens + nlit, ndist))
        return false;
    return inflate_symbols(in, lit, dist, out, total, cap);
}

} // namespace

// Returns the number of bytes written to dst, or -1 on bad or truncated input or when dst_cap is
// too small. Input after the final block is ignored.
long ref_inflate(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                 std::vector<RefBlock>* trace) {
    InflateIn in{src, 0, src_len, 0, 0, 0, trace};
    size_t total = 0;
    for (;;) {
        uint32_t header = in_bits(in, 3);
        if (in.error)
            return -1;
        uint32_t type = header >> 1;
        // Recorded before the body is decoded, so a block that fails, even one of the invalid type
        // 3, is still in the trace. Stored blocks get no tokens.
        if (trace)
            trace->push_back(RefBlock{(header & 1) != 0, int(type), {}});
        if (type == 0) {
            // A stored block begins on a byte boundary. The bits still held are the rest of the
            // current byte, so dropping them is enough and pos is already right.
            in.bitbuf = 0;
            in.bitcnt = 0;
            if (in.size - in.pos < 4)
                return -1;
            const uint8_t* p = in.data + in.pos;
            uint32_t len = p[0] | uint32_t(p[1]) << 8;
            uint32_t nlen = p[2] | uint32_t(p[3]) << 8;
            in.pos += 4;
            if (nlen != (~len & 0xFFFF))
                return -1;
            // Both tests subtract on the side that cannot wrap, since pos <= size and total <=
            // dst_cap.
            if (in.size - in.pos < len || len > dst_cap - total)
                return -1;
            if (len != 0)
                std::memcpy(dst + total, in.data + in.pos, len);
            in.pos += len;
            total += len;
        } else if (type == 1) {
            if (!inflate_block_fixed(in, dst, total, dst_cap))
                return -1;
        } else if (type == 2) {
            if (!inflate_block_dynamic(in, dst, total, dst_cap))
                return -1;
        } else {
            return -1;
        }
        if (header & 1)
            return long(total);
    }
}
