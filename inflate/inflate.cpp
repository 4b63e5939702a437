// inflate.cpp: a stand-alone zlib decoder with strict code checks, and an in-place PNG row
// unfilter for one-byte pixels.
#include "inflate/inflate.h"

#include "flate/rfc1951.h"

#include <cstring>

namespace {

// A capacity above this is taken as a caller's mistake rather than a real image or stream.
constexpr size_t k_max_capacity = 1073741824;

// All state of one decode. Running out of input sets `exhausted`; every reader returns 0 from
// then on and the decoding steps give up at their next check, so the call fails as a whole.
struct InflateState {
    uint8_t* out;
    size_t out_cap;
    size_t out_count;
    const uint8_t* in;
    size_t in_len;
    size_t in_count;
    int bit_buf;
    int bit_count;
    bool exhausted;
};

// count[len] codes of each length, symbols ordered by length and then by value.
struct HuffCode {
    const int16_t* count;
    const int16_t* symbols;
};

int bits(InflateState& s, int need) {
    long val = s.bit_buf;
    while (s.bit_count < need) {
        if (s.in_count == s.in_len) {
            s.exhausted = true;
            return 0;
        }
        val |= long(s.in[s.in_count++]) << s.bit_count;
        s.bit_count += 8;
    }
    s.bit_buf = int(val >> need);
    s.bit_count -= need;
    return int(val & ((1L << need) - 1));
}

// Fills count (16 entries) and symbols (n entries) of the code with the given lengths. Returns
// 0 for a complete code (or one without any symbol), a positive number of missing codes for
// an incomplete one, and a negative number for an over-subscribed one.
int construct(int16_t* count, int16_t* symbols, const int16_t* length, int n) {
    for (int len = 0; len <= 15; len++)
        count[len] = 0;
    for (int sym = 0; sym < n; sym++)
        count[length[sym]]++;
    if (count[0] == n)
        return 0;
    int left = 1;
    for (int len = 1; len <= 15; len++) {
        left <<= 1;
        left -= count[len];
        if (left < 0)
            return left;
    }
    int16_t offs[16];
    offs[1] = 0;
    for (int len = 1; len < 15; len++)
        offs[len + 1] = int16_t(offs[len] + count[len]);
    for (int sym = 0; sym < n; sym++)
        if (length[sym] != 0)
            symbols[offs[length[sym]]++] = int16_t(sym);
    return left;
}

// -1: no symbol has this bit pattern (or the input ran out).
int decode(InflateState& s, const HuffCode& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; len++) {
        code |= bits(s, 1);
        if (s.exhausted)
            return -1;
        int count = h.count[len];
        if (code - count < first)
            return h.symbols[index + (code - first)];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

// 0 at the end of the block, negative on a format error, exhausted input or full output.
int codes(InflateState& s, const HuffCode& lencode, const HuffCode& distcode) {
    for (;;) {
        int symbol = decode(s, lencode);
        if (symbol < 0)
            return -1;
        if (symbol < 256) {
            if (s.out_count == s.out_cap)
                return -1;
            s.out[s.out_count++] = uint8_t(symbol);
            continue;
        }
        if (symbol == 256)
            return 0;
        symbol -= 257;
        if (symbol >= 29)
            return -1;
        size_t len = size_t(k_len_base[symbol] + bits(s, k_len_extra[symbol]));
        symbol = decode(s, distcode);
        if (symbol < 0)
            return -1;
        size_t dist = size_t(k_dist_base[symbol] + bits(s, k_dist_extra[symbol]));
        if (s.exhausted || dist > s.out_count || len > s.out_cap - s.out_count)
            return -1;
        for (; len > 0; len--, s.out_count++)
            s.out[s.out_count] = s.out[s.out_count - dist];
    }
}

int stored(InflateState& s) {
    s.bit_buf = 0;
    s.bit_count = 0;
    if (s.in_len - s.in_count < 4)
        return -1;
    const uint8_t* p = s.in + s.in_count;
    size_t len = p[0] | size_t(p[1]) << 8;
    if (p[2] != (~p[0] & 0xFF) || p[3] != (~p[1] & 0xFF))
        return -1;
    s.in_count += 4;
    if (s.in_len - s.in_count < len || len > s.out_cap - s.out_count)
        return -1;
    if (len != 0)
        std::memcpy(s.out + s.out_count, s.in + s.in_count, len);
    s.in_count += len;
    s.out_count += len;
    return 0;
}

// The fixed codes never change, so they are built once; the static is initialised thread-safely.
struct FixedCodes {
    int16_t lencnt[16], lensym[288];
    int16_t distcnt[16], distsym[30];
    FixedCodes() {
        int16_t lengths[288];
        for (int sym = 0; sym < 288; sym++)
            lengths[sym] = sym < 144 ? 8 : sym < 256 ? 9 : sym < 280 ? 7 : 8;
        construct(lencnt, lensym, lengths, 288);
        for (int sym = 0; sym < 30; sym++)
            lengths[sym] = 5;
        construct(distcnt, distsym, lengths, 30);
    }
};

int fixed(InflateState& s) {
    static const FixedCodes f;
    return codes(s, HuffCode{f.lencnt, f.lensym}, HuffCode{f.distcnt, f.distsym});
}

int dynamic(InflateState& s) {
    int16_t lengths[316];
    int16_t lencnt[16], lensym[286];
    int16_t distcnt[16], distsym[30];
    HuffCode lencode{lencnt, lensym};
    HuffCode distcode{distcnt, distsym};

    int nlen = bits(s, 5) + 257;
    int ndist = bits(s, 5) + 1;
    int ncode = bits(s, 4) + 4;
    if (s.exhausted || nlen > 286 || ndist > 30)
        return -1;
    int index = 0;
    for (; index < ncode; index++)
        lengths[k_code_length_order[index]] = int16_t(bits(s, 3));
    for (; index < 19; index++)
        lengths[k_code_length_order[index]] = 0;
    if (s.exhausted || construct(lencnt, lensym, lengths, 19) != 0)
        return -1;

    index = 0;
    while (index < nlen + ndist) {
        int symbol = decode(s, lencode);
        if (symbol < 0)
            return -1;
        if (symbol < 16) {
            lengths[index++] = int16_t(symbol);
            continue;
        }
        int16_t len = 0;
        if (symbol == 16) {
            if (index == 0)
                return -1;
            len = lengths[index - 1];
            symbol = 3 + bits(s, 2);
        } else if (symbol == 17) {
            symbol = 3 + bits(s, 3);
        } else {
            symbol = 11 + bits(s, 7);
        }
        if (s.exhausted || index + symbol > nlen + ndist)
            return -1;
        while (symbol-- > 0)
            lengths[index++] = len;
    }
    if (lengths[256] == 0)
        return -1;
    // An incomplete code is allowed only as a single code of length 1 (or, for distances, none).
    int err = construct(lencnt, lensym, lengths, nlen);
    if (err < 0 || (err > 0 && nlen != lencnt[0] + lencnt[1]))
        return -1;
    err = construct(distcnt, distsym, lengths + nlen, ndist);
    if (err < 0 || (err > 0 && ndist != distcnt[0] + distcnt[1]))
        return -1;
    return codes(s, lencode, distcode);
}

uint8_t paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = p > a ? p - a : a - p;
    int pb = p > b ? p - b : b - p;
    int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc)
        return uint8_t(a);
    return uint8_t(pb <= pc ? b : c);
}

} // namespace

int inflate_decompress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       size_t* out_len) {
    if (!out_len)
        return -1;
    *out_len = 0;
    if (!src || src_len < 2 || dst_cap > k_max_capacity || (src[0] & 0x0F) != 8 ||
        (src[1] & 0x20) != 0)
        return -1;
    InflateState s{dst, dst_cap, 0, src + 2, src_len - 2, 0, 0, 0, false};
    int last;
    do {
        last = bits(s, 1);
        int type = bits(s, 2);
        if (s.exhausted)
            return -1;
        int err = type == 0 ? stored(s) : type == 1 ? fixed(s) : type == 2 ? dynamic(s) : -1;
        if (err != 0 || s.exhausted)
            return -1;
    } while (!last);
    *out_len = s.out_count;
    return 0;
}

int inflate_png_unfilter(uint8_t* buf, size_t len, int row_bytes) {
    if (row_bytes <= 0)
        return -1;
    if (len == 0)
        return 0;
    const size_t rb = size_t(row_bytes);
    size_t in = 0;  // filter byte of the next row, in the filtered layout
    size_t out = 0; // where that row goes once packed
    while (len - in >= rb + 1) {
        int type = buf[in];
        if (type > 4)
            return -1;
        // The packed row never reaches the row above it, so only this row has to move.
        std::memmove(buf + out, buf + in + 1, rb);
        uint8_t* row = buf + out;
        const uint8_t* up = out ? row - rb : nullptr;
        switch (type) {
        case 1:
            for (size_t i = 1; i < rb; i++)
                row[i] = uint8_t(row[i] + row[i - 1]);
            break;
        case 2:
            if (up)
                for (size_t i = 0; i < rb; i++)
                    row[i] = uint8_t(row[i] + up[i]);
            break;
        case 3:
            for (size_t i = 0; i < rb; i++) {
                int left = i ? row[i - 1] : 0;
                int above = up ? up[i] : 0;
                row[i] = uint8_t(row[i] + (left + above) / 2);
            }
            break;
        case 4:
            for (size_t i = 0; i < rb; i++) {
                int left = i ? row[i - 1] : 0;
                int above = up ? up[i] : 0;
                int corner = up && i ? up[i - 1] : 0;
                row[i] = uint8_t(row[i] + paeth(left, above, corner));
            }
            break;
        default:
            break;
        }
        in += rb + 1;
        out += rb;
    }
    return 0;
}
