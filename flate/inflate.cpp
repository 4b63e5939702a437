// inflate.cpp: raw deflate decoding into a caller-sized buffer, for PDF streams and PNG data.
//
// The decoder is table driven: a 64-bit bit accumulator refilled a word at a time, one look-up
// per code (two for codes longer than the first-level table), and matches copied a word at a
// time while the output has room to spare. Its results are exactly those of a plain decoder
// that reads one bit per code step: the same byte counts and the same failures, including
// incomplete codes, unassigned bit patterns and input that ends early.
#include "flate/flate.h"
#include "flate/rfc1951.h"

#include <cstring>

namespace {

// A table entry: bits 0-5 the code length (for a link, the bits of its second-level table),
// bits 8-11 the extra bits that follow the code, one kind flag in bits 12-15, and the value in
// bits 16-31. An entry of 0 is a bit pattern that no symbol has.
constexpr uint32_t k_literal = 0x1000;   // value: the byte
constexpr uint32_t k_value = 0x2000;     // value: length or distance base, code-length symbol
constexpr uint32_t k_end_block = 0x4000; // symbol 256
constexpr uint32_t k_link = 0x8000;      // value: offset of a second-level table
// The code length sits alone in the low six bits: a 64-bit shift by (entry & 63) is one
// instruction, which shortens the chain from one code to the next.
constexpr uint32_t k_len_mask = 63;

constexpr int k_lit_bits = 11;
constexpr int k_dist_bits = 9;
constexpr int k_cl_bits = 7;
// Each second-level table holds at most 2^(15 - first-level bits) entries and belongs to at
// least one symbol, which bounds the space even for incomplete codes.
constexpr int k_lit_entries = (1 << k_lit_bits) + 288 * (1 << (15 - k_lit_bits));
constexpr int k_dist_entries = (1 << k_dist_bits) + 30 * (1 << (15 - k_dist_bits));
constexpr int k_cl_entries = 1 << k_cl_bits;

enum class TableKind { literal_length, distance, code_length };

// Output of one match or three literals in the fast loop, with room for word-wide over-copy.
constexpr size_t k_fast_out_slack = 258 + 32;

// Input cursor and bit accumulator of one call. Bits are taken least significant first. Past
// the end of the input the accumulator is filled with zero bytes, counted in `phantom`: the
// input is exhausted as soon as a bit of one of them has been consumed, that is when fewer
// bits are held than the phantom bytes supplied.
struct InflateIn {
    const uint8_t* data;
    size_t pos; // next byte to load
    size_t size;
    uint64_t bitbuf; // bits above bitcnt are zero or the stream's next bits
    unsigned bitcnt;
    size_t phantom;

    bool exhausted() const { return bitcnt < 8 * phantom; }
};

uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Makes at least 49 bits available (some of them possibly phantom zeros).
inline void in_refill(InflateIn& in) {
    if (in.size - in.pos >= 8) {
        in.bitbuf |= load_le64(in.data + in.pos) << in.bitcnt;
        in.pos += (63 - in.bitcnt) >> 3;
        in.bitcnt |= 56;
        return;
    }
    while (in.bitcnt <= 48) {
        if (in.pos < in.size)
            in.bitbuf |= uint64_t(in.data[in.pos++]) << in.bitcnt;
        else
            in.phantom++;
        in.bitcnt += 8;
    }
}

inline void in_drop(InflateIn& in, unsigned n) {
    in.bitbuf >>= n;
    in.bitcnt -= n;
}

// n at most 32, and at least n bits held.
inline uint32_t in_take(InflateIn& in, unsigned n) {
    uint32_t v = uint32_t(in.bitbuf & ((uint64_t(1) << n) - 1));
    in_drop(in, n);
    return v;
}

// The next n bits (n at most 14), refilling first.
uint32_t in_bits(InflateIn& in, unsigned n) {
    if (in.bitcnt < n)
        in_refill(in);
    return in_take(in, n);
}

uint32_t make_entry(TableKind kind, int sym, int len) {
    uint32_t l = uint32_t(len);
    switch (kind) {
    case TableKind::literal_length:
        if (sym < 256)
            return k_literal | l | uint32_t(sym) << 16;
        if (sym == 256)
            return k_end_block | l;
        if (sym > 285)
            return 0; // 286 and 287 take part in the fixed code but mean nothing
        return k_value | l | uint32_t(k_len_extra[sym - 257]) << 8 |
               uint32_t(k_len_base[sym - 257]) << 16;
    case TableKind::distance:
        return k_value | l | uint32_t(k_dist_extra[sym]) << 8 | uint32_t(k_dist_base[sym]) << 16;
    case TableKind::code_length:
        break;
    }
    return k_value | l | uint32_t(sym) << 16;
}

uint32_t reverse_bits(uint32_t code, int n) {
    uint32_t r = 0;
    for (int i = 0; i < n; i++, code >>= 1)
        r = (r << 1) | (code & 1);
    return r;
}

// Builds the decoding table of a canonical code from its code lengths (0 to 15). Fails only
// for an over-subscribed code: incomplete codes are accepted, and their unassigned bit
// patterns stay 0 and fail when they are met.
bool huff_build(uint32_t* table, int first_bits, const uint8_t* lengths, int n, TableKind kind) {
    int count[16] = {};
    for (int i = 0; i < n; i++)
        count[lengths[i]]++;
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= 15; len++) {
        left = 2 * left - count[len];
        if (left < 0)
            return false;
    }
    // Symbols in canonical order (by length, then value) with their codes, most significant
    // bit first; the codes then increase when read left-aligned.
    int offset[16];
    uint32_t next_code[16];
    offset[1] = 0;
    next_code[1] = 0;
    for (int len = 1; len < 15; len++) {
        offset[len + 1] = offset[len] + count[len];
        next_code[len + 1] = (next_code[len] + uint32_t(count[len])) << 1;
    }
    uint16_t sorted[288];
    for (int i = 0; i < n; i++)
        if (lengths[i] != 0)
            sorted[offset[lengths[i]]++] = uint16_t(i);
    const int nsorted = offset[15];
    uint32_t codes[288];
    for (int k = 0; k < nsorted; k++)
        codes[k] = next_code[lengths[sorted[k]]]++;

    // A complete code fills every entry; only an incomplete one leaves patterns to clear.
    const bool incomplete = left > 0;
    const uint32_t first_size = 1u << first_bits;
    if (incomplete)
        std::memset(table, 0, first_size * sizeof(uint32_t));
    int k = 0;
    for (; k < nsorted && lengths[sorted[k]] <= first_bits; k++) {
        const int len = lengths[sorted[k]];
        const uint32_t e = make_entry(kind, sorted[k], len);
        for (uint32_t i = reverse_bits(codes[k], len); i < first_size; i += 1u << len)
            table[i] = e;
    }
    // Longer codes sharing their first first_bits bits are adjacent in canonical order and
    // share one second-level table, sized for the longest of them (the last).
    uint32_t next_table = first_size;
    while (k < nsorted) {
        const uint32_t prefix = codes[k] >> (lengths[sorted[k]] - first_bits);
        int end = k;
        while (end < nsorted && codes[end] >> (lengths[sorted[end]] - first_bits) == prefix)
            end++;
        const int sub_bits = lengths[sorted[end - 1]] - first_bits;
        const uint32_t sub_size = 1u << sub_bits;
        uint32_t* sub = table + next_table;
        if (incomplete)
            std::memset(sub, 0, sub_size * sizeof(uint32_t));
        table[reverse_bits(prefix, first_bits)] = k_link | uint32_t(sub_bits) | next_table << 16;
        next_table += sub_size;
        for (; k < end; k++) {
            const int len = lengths[sorted[k]];
            const int rest = len - first_bits;
            const uint32_t e = make_entry(kind, sorted[k], len);
            const uint32_t low = codes[k] & ((1u << rest) - 1);
            for (uint32_t i = reverse_bits(low, rest); i < sub_size; i += 1u << rest)
                sub[i] = e;
        }
    }
    return true;
}

// The entry of the next code; needs 15 bits held.
inline uint32_t huff_lookup(const uint32_t* table, int first_bits, uint64_t bits) {
    uint32_t e = table[bits & ((1u << first_bits) - 1)];
    if (e & k_link)
        e = table[(e >> 16) + ((bits >> first_bits) & ((1u << (e & k_len_mask)) - 1))];
    return e;
}

// Decodes one code-length symbol, or returns -1 for an unassigned pattern.
int huff_decode(InflateIn& in, const uint32_t* table, int first_bits) {
    if (in.bitcnt < 15)
        in_refill(in);
    uint32_t e = huff_lookup(table, first_bits, in.bitbuf);
    if (e == 0)
        return -1;
    in_drop(in, e & k_len_mask);
    return int(e >> 16);
}

struct FixedTables {
    uint32_t lit[1 << k_lit_bits];
    uint32_t dist[1 << k_dist_bits];
};

// The fixed codes have no code longer than the first-level tables, so no second level.
const FixedTables& fixed_tables() {
    static const FixedTables tables = [] {
        FixedTables t;
        uint8_t lens[288];
        for (int i = 0; i < 288; i++)
            lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        huff_build(t.lit, k_lit_bits, lens, 288, TableKind::literal_length);
        std::memset(lens, 5, 30);
        huff_build(t.dist, k_dist_bits, lens, 30, TableKind::distance);
        return t;
    }();
    return tables;
}

// Copies a match of len bytes from dist back, writing up to 31 bytes beyond its end. Most
// matches are short: the first 32 bytes go without a loop, which spares a mispredicted exit.
inline void copy_match_fast(uint8_t* out, size_t dist, size_t len) {
    const uint8_t* from = out - dist;
    uint8_t* const end = out + len;
    if (dist >= 16) {
        std::memcpy(out, from, 16);
        std::memcpy(out + 16, from + 16, 16);
        for (out += 32, from += 32; out < end; out += 16, from += 16)
            std::memcpy(out, from, 16);
        return;
    }
    if (dist >= 8) {
        do {
            std::memcpy(out, from, 8);
            out += 8;
            from += 8;
        } while (out < end);
        return;
    }
    if (dist == 1 || dist == 2 || dist == 4) { // periods that divide a word: store a pattern
        uint64_t v;
        if (dist == 1) {
            v = from[0] * 0x0101010101010101ull;
        } else if (dist == 2) {
            uint16_t u;
            std::memcpy(&u, from, 2);
            v = u * 0x0001000100010001ull;
        } else {
            uint32_t u;
            std::memcpy(&u, from, 4);
            v = u * 0x0000000100000001ull;
        }
        do {
            std::memcpy(out, &v, 8);
            out += 8;
        } while (out < end);
        return;
    }
    // Other short periods: the first eight bytes one by one, then whole words from a multiple of
    // the period that is at least eight bytes back.
    for (int i = 0; i < 8; i++)
        out[i] = from[i];
    const size_t step = dist * ((8 + dist - 1) / dist);
    for (uint8_t* p = out + 8; p < end; p += 8)
        std::memcpy(p, p - step, 8);
}

enum class FastResult { end_of_block, failed, near_end };

// The fast loop: runs while at least 8 input bytes and k_fast_out_slack output bytes remain,
// so that every refill loads a whole word and every match may be copied in whole words. The
// cursor and the output position are kept in locals: stores to the output could otherwise
// alias them and force reloads after every byte.
FastResult inflate_fast(InflateIn& in, const uint32_t* lit, const uint32_t* dist, uint8_t* out,
                        size_t& total, size_t cap) {
    if (in.size - in.pos < 8 || cap - total < k_fast_out_slack)
        return FastResult::near_end;
    const uint8_t* ip = in.data + in.pos;
    const uint8_t* const ip_last = in.data + in.size - 8;
    uint8_t* op = out + total;
    uint8_t* const op_last = out + cap - k_fast_out_slack;
    uint64_t bitbuf = in.bitbuf;
    unsigned bitcnt = in.bitcnt;
    FastResult result = FastResult::near_end;

    auto refill = [&] {
        bitbuf |= load_le64(ip) << bitcnt;
        ip += (63 - bitcnt) >> 3;
        bitcnt |= 56;
    };
    auto drop = [&](unsigned n) {
        bitbuf >>= n;
        bitcnt -= n;
    };
    // Each pass starts with at least 56 bits held and the entry of the next code looked up.
    refill();
    uint32_t e = huff_lookup(lit, k_lit_bits, bitbuf);
    for (;;) {
        if (e & k_literal) {
            drop(e & k_len_mask);
            *op++ = uint8_t(e >> 16);
            e = huff_lookup(lit, k_lit_bits, bitbuf);
            if (e & k_literal) {
                drop(e & k_len_mask);
                *op++ = uint8_t(e >> 16);
                e = huff_lookup(lit, k_lit_bits, bitbuf); // still 26 bits or more
                if (e & k_literal) {
                    drop(e & k_len_mask);
                    *op++ = uint8_t(e >> 16);
                    if (ip > ip_last || op > op_last)
                        break;
                    refill();
                    e = huff_lookup(lit, k_lit_bits, bitbuf);
                    continue;
                }
            }
            // A length or end code follows; the refill keeps the bits it was read from.
            if (ip > ip_last || op > op_last)
                break;
            refill();
        }
        if (e & k_value) {
            const unsigned code_len = e & k_len_mask, extra = (e >> 8) & 15;
            const size_t len = (e >> 16) + size_t((bitbuf >> code_len) & ((1u << extra) - 1));
            drop(code_len + extra);
            const uint32_t d = huff_lookup(dist, k_dist_bits, bitbuf);
            if (!(d & k_value)) {
                result = FastResult::failed;
                break;
            }
            const unsigned dcode_len = d & k_len_mask, dextra = (d >> 8) & 15;
            const size_t distance =
                (d >> 16) + size_t((bitbuf >> dcode_len) & ((1u << dextra) - 1));
            drop(dcode_len + dextra);
            if (distance > size_t(op - out)) {
                result = FastResult::failed;
                break;
            }
            // Look the next code up before the copy, so that the two overlap.
            if (ip > ip_last) {
                copy_match_fast(op, distance, len);
                op += len;
                break;
            }
            refill();
            e = huff_lookup(lit, k_lit_bits, bitbuf);
            copy_match_fast(op, distance, len);
            op += len;
            if (op > op_last)
                break;
            continue;
        }
        if (e & k_end_block) {
            drop(e & k_len_mask);
            result = FastResult::end_of_block;
        } else {
            result = FastResult::failed;
        }
        break;
    }
    in.pos = size_t(ip - in.data);
    in.bitbuf = bitbuf;
    in.bitcnt = bitcnt;
    total = size_t(op - out);
    return result;
}

// Decodes the symbols of one block until its end code: the fast loop while it can run, each
// symbol the careful way with exact checks near the end of the input or of the output.
bool inflate_symbols(InflateIn& in, const uint32_t* lit, const uint32_t* dist, uint8_t* out,
                     size_t& total, size_t cap) {
    for (;;) {
        const FastResult r = inflate_fast(in, lit, dist, out, total, cap);
        if (r != FastResult::near_end)
            return r == FastResult::end_of_block;

        in_refill(in);
        if (in.exhausted())
            return false;
        const uint32_t e = huff_lookup(lit, k_lit_bits, in.bitbuf);
        if (e & k_literal) {
            in_drop(in, e & k_len_mask);
            if (total >= cap || in.exhausted())
                return false;
            out[total++] = uint8_t(e >> 16);
            continue;
        }
        if (e & k_end_block) {
            in_drop(in, e & k_len_mask);
            return !in.exhausted();
        }
        if (!(e & k_value))
            return false;
        const unsigned code_len = e & k_len_mask, extra = (e >> 8) & 15;
        const size_t len = (e >> 16) + size_t((in.bitbuf >> code_len) & ((1u << extra) - 1));
        in_drop(in, code_len + extra);
        const uint32_t d = huff_lookup(dist, k_dist_bits, in.bitbuf);
        if (!(d & k_value))
            return false;
        const unsigned dcode_len = d & k_len_mask, dextra = (d >> 8) & 15;
        const size_t distance = (d >> 16) + size_t((in.bitbuf >> dcode_len) & ((1u << dextra) - 1));
        in_drop(in, dcode_len + dextra);
        if (in.exhausted() || distance > total || len > cap - total)
            return false;
        for (size_t k = 0; k < len; k++, total++)
            out[total] = out[total - distance];
    }
}

// Tables of one dynamic block; about 36 KiB, on the stack of the call.
struct DynamicTables {
    uint32_t lit[k_lit_entries];
    uint32_t dist[k_dist_entries];
    uint32_t cl[k_cl_entries];
};

bool inflate_block_dynamic(InflateIn& in, DynamicTables& t, uint8_t* out, size_t& total,
                           size_t cap) {
    in_refill(in);
    const int nlit = int(in_take(in, 5)) + 257;
    const int ndist = int(in_take(in, 5)) + 1;
    const int ncl = int(in_take(in, 4)) + 4;
    if (in.exhausted() || nlit > 286 || ndist > 30)
        return false;
    uint8_t cl_lens[19] = {};
    for (int i = 0; i < ncl; i++)
        cl_lens[k_code_length_order[i]] = uint8_t(in_bits(in, 3));
    if (in.exhausted() || !huff_build(t.cl, k_cl_bits, cl_lens, 19, TableKind::code_length))
        return false;

    // Literal/length and distance lengths form one sequence; repeats may cross between them.
    uint8_t lens[286 + 30];
    const int total_lens = nlit + ndist;
    int n = 0;
    while (n < total_lens) {
        const int sym = huff_decode(in, t.cl, k_cl_bits);
        if (sym < 0 || in.exhausted())
            return false;
        if (sym < 16) {
            lens[n++] = uint8_t(sym);
            continue;
        }
        uint8_t value = 0;
        int repeat;
        if (sym == 16) {
            if (n == 0)
                return false;
            value = lens[n - 1];
            repeat = 3 + int(in_bits(in, 2));
        } else if (sym == 17) {
            repeat = 3 + int(in_bits(in, 3));
        } else {
            repeat = 11 + int(in_bits(in, 7));
        }
        if (in.exhausted() || repeat > total_lens - n)
            return false;
        std::memset(lens + n, value, size_t(repeat));
        n += repeat;
    }
    if (!huff_build(t.lit, k_lit_bits, lens, nlit, TableKind::literal_length) ||
        !huff_build(t.dist, k_dist_bits, lens + nlit, ndist, TableKind::distance))
        return false;
    return inflate_symbols(in, t.lit, t.dist, out, total, cap);
}

// Stored block: skip to the byte boundary, hand back the whole bytes held, then copy.
bool inflate_block_stored(InflateIn& in, uint8_t* out, size_t& total, size_t cap) {
    in_drop(in, in.bitcnt & 7);
    if (in.exhausted())
        return false;
    in.pos -= in.bitcnt / 8 - in.phantom;
    in.bitbuf = 0;
    in.bitcnt = 0;
    in.phantom = 0;
    if (in.size - in.pos < 4)
        return false;
    const uint8_t* p = in.data + in.pos;
    const size_t len = p[0] | size_t(p[1]) << 8;
    const size_t nlen = p[2] | size_t(p[3]) << 8;
    in.pos += 4;
    if (nlen != (~len & 0xFFFF))
        return false;
    if (in.size - in.pos < len || len > cap - total)
        return false;
    if (len != 0)
        std::memcpy(out + total, in.data + in.pos, len);
    in.pos += len;
    total += len;
    return true;
}

} // namespace

long ko_inflate(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
    return ko_inflate_blocks(src, src_len, dst, dst_cap, nullptr);
}

long ko_inflate_until_end(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                          size_t* used) {
    InflateBlocks where{};
    long n = ko_inflate_blocks(src, src_len, dst, dst_cap, used ? &where : nullptr);
    // The last byte read is counted whole.
    if (n >= 0 && used)
        *used = size_t((where.end_bit + 7) / 8);
    return n;
}

long ko_inflate_blocks(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       InflateBlocks* blocks) {
    InflateIn in{src, 0, src_len, 0, 0, 0};
    DynamicTables tables;
    size_t total = 0;
    // Bits consumed so far: every byte loaded, phantom or real, less the bits still held.
    auto bit_offset = [&in] { return uint64_t(in.pos + in.phantom) * 8 - in.bitcnt; };
    for (;;) {
        const uint64_t header_bit = bit_offset();
        const uint32_t header = in_bits(in, 3);
        if (in.exhausted())
            return -1;
        const uint32_t type = header >> 1;
        bool ok;
        if (type == 0) {
            ok = inflate_block_stored(in, dst, total, dst_cap);
        } else if (type == 1) {
            const FixedTables& f = fixed_tables();
            ok = inflate_symbols(in, f.lit, f.dist, dst, total, dst_cap);
        } else if (type == 2) {
            ok = inflate_block_dynamic(in, tables, dst, total, dst_cap);
        } else {
            ok = false;
        }
        if (!ok)
            return -1;
        if (header & 1) {
            if (blocks)
                *blocks = InflateBlocks{header_bit, bit_offset()};
            return long(total);
        }
    }
}
