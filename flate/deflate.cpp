// deflate.cpp: zlib-stream compression with greedy hash-chain matching and per-block codes.
#include "flate/flate.h"
#include "flate/rfc1951.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t k_block_size = 65536;
constexpr size_t k_first_capacity = 1048576;
constexpr int k_window = 32768;
constexpr int k_hash_size = 32768;
constexpr int k_max_candidates = 128;
constexpr int k_max_match = 258;
constexpr int k_heap_slots = 575;

// The format's tables under the names the compressor uses.
constexpr const auto& d_len_base = k_len_base;
constexpr const auto& d_len_extra = k_len_extra;
constexpr const auto& d_dist_base = k_dist_base;
constexpr const auto& d_dist_extra = k_dist_extra;
constexpr const auto& d_bl_order = k_code_length_order;

// The growing output and its bit writer. Bits gather least significant first in a 64-bit
// accumulator and leave four bytes at a time; every block first makes room for its worst case,
// so the writes themselves need no check.
struct DeflateOut {
    uint64_t bit_buf;
    int bit_count; // below 32 between writes
    uint8_t* data;
    size_t length;
    size_t capacity;
};

struct LzToken {
    uint16_t len;
    uint16_t dist;
};

struct HuffNode {
    uint32_t freq;
    uint16_t len;
    uint16_t code;
    uint16_t parent;
};

// Work area of one code construction. Nodes are ordered by frequency and then by depth;
// `slot_key` holds both for the node in each heap slot as one number (frequency above, depth
// in the low 16 bits), so that each ordering test is one comparison without an indirection.
struct TreeHeap {
    int32_t heap[k_heap_slots];
    int16_t depth[k_heap_slots];
    uint64_t slot_key[k_heap_slots];
    int heap_len;
    int heap_max;
    int max_code;
};

// The hash chains of one call, in one allocation with the token array that every block reuses.
// The tables hold block positions (below 65536), 0 meaning none: `prev` links each position to
// the nearest earlier one with the same hash value, and `head` is the scratch table that builds
// the links of a block.
struct DeflateState {
    uint16_t* head;  // k_hash_size entries
    uint16_t* prev;  // one per byte of a block
    uint16_t* hash;  // one per byte of a block: the hash value of the three bytes there
    LzToken* tokens; // one per byte of a block
};

void store_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// n at most 32.
inline void ds_put(DeflateOut& o, uint32_t value, int n) {
    o.bit_buf |= uint64_t(value) << o.bit_count;
    o.bit_count += n;
    if (o.bit_count >= 32) {
        store_le32(o.data + o.length, uint32_t(o.bit_buf));
        o.length += 4;
        o.bit_buf >>= 32;
        o.bit_count -= 32;
    }
}

// Writes the pending bits as whole bytes, the last one padded with zero bits.
void ds_flush(DeflateOut& o) {
    while (o.bit_count > 0) {
        o.data[o.length++] = uint8_t(o.bit_buf);
        o.bit_buf >>= 8;
        o.bit_count -= 8;
    }
    o.bit_buf = 0;
    o.bit_count = 0;
}

// Makes room for `more` bytes beyond the current length, doubling the capacity.
bool ds_reserve(DeflateOut& o, size_t more) {
    if (o.capacity - o.length >= more)
        return true;
    size_t grown = o.capacity;
    while (grown - o.length < more) {
        if (grown > SIZE_MAX / 2)
            return false;
        grown *= 2;
    }
    auto* p = static_cast<uint8_t*>(std::realloc(o.data, grown));
    if (!p)
        return false;
    o.data = p;
    o.capacity = grown;
    return true;
}

// Each byte with its bits in reverse order.
constexpr auto k_reverse8 = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; v++)
        for (unsigned b = 0; b < 8; b++)
            t[v] |= uint8_t(((v >> b) & 1) << (7 - b));
    return t;
}();

uint64_t d_key(const TreeHeap& w, const HuffNode* tree, int n) {
    return uint64_t(tree[n].freq) << 16 | uint16_t(w.depth[n]);
}

void d_put_slot(TreeHeap& w, int slot, int n, uint64_t key) {
    w.heap[slot] = n;
    w.slot_key[slot] = key;
}

// Sifts the node in slot k down. A child moves up only when it orders strictly before the
// node; of two equal children the left one is taken.
void d_pqdown(TreeHeap& w, int k) {
    const int v = w.heap[k];
    const uint64_t vkey = w.slot_key[k];
    const int len = w.heap_len;
    while (2 * k <= len) {
        int j = 2 * k;
        uint64_t child = w.slot_key[j];
        if (j < len && w.slot_key[j + 1] < child) {
            j++;
            child = w.slot_key[j];
        }
        if (vkey <= child)
            break;
        d_put_slot(w, k, w.heap[j], child);
        k = j;
    }
    d_put_slot(w, k, v, vkey);
}

int d_build(TreeHeap& w, HuffNode* tree, int nsym, int max_len) {
    // Every slot and node of the work area is written before it is read.
    w.heap_len = 0;
    w.heap_max = k_heap_slots;
    w.max_code = -1;
    for (int n = 0; n < nsym; n++) {
        if (tree[n].freq != 0) {
            w.depth[n] = 0;
            ++w.heap_len;
            d_put_slot(w, w.heap_len, n, d_key(w, tree, n));
            w.max_code = n;
        } else {
            tree[n].len = 0;
        }
    }
    while (w.heap_len < 2) {
        int node = w.max_code < 2 ? ++w.max_code : 0;
        tree[node].freq = 1;
        w.depth[node] = 0;
        ++w.heap_len;
        d_put_slot(w, w.heap_len, node, d_key(w, tree, node));
    }
    for (int k = w.heap_len / 2; k >= 1; k--)
        d_pqdown(w, k);

    int node = nsym;
    while (w.heap_len >= 2) {
        int n = w.heap[1];
        d_put_slot(w, 1, w.heap[w.heap_len], w.slot_key[w.heap_len]);
        w.heap_len--;
        d_pqdown(w, 1);
        int m = w.heap[1];
        w.heap[--w.heap_max] = n;
        w.heap[--w.heap_max] = m;
        tree[node].freq = tree[n].freq + tree[m].freq;
        w.depth[node] = int16_t((w.depth[n] >= w.depth[m] ? w.depth[n] : w.depth[m]) + 1);
        tree[n].parent = tree[m].parent = uint16_t(node);
        d_put_slot(w, 1, node, d_key(w, tree, node));
        node++;
        d_pqdown(w, 1);
    }
    w.heap[--w.heap_max] = w.heap[1];

    int bl_count[16] = {};
    int overflow = 0;
    tree[w.heap[w.heap_max]].len = 0;
    for (int h = w.heap_max + 1; h < k_heap_slots; h++) {
        int n = w.heap[h];
        int bits = tree[tree[n].parent].len + 1;
        if (bits > max_len) {
            bits = max_len;
            overflow++;
        }
        tree[n].len = uint16_t(bits);
        if (n <= w.max_code)
            bl_count[bits]++;
    }
    if (overflow > 0) {
        do {
            int bits = max_len - 1;
            while (bl_count[bits] == 0)
                bits--;
            bl_count[bits]--;
            bl_count[bits + 1] += 2;
            bl_count[max_len]--;
            overflow -= 2;
        } while (overflow > 0);
        int h = k_heap_slots;
        for (int bits = max_len; bits != 0; bits--) {
            int left = bl_count[bits];
            while (left != 0) {
                int m = w.heap[--h];
                if (m > w.max_code)
                    continue;
                tree[m].len = uint16_t(bits);
                left--;
            }
        }
    }

    int count[16] = {};
    for (int n = 0; n <= w.max_code; n++)
        if (tree[n].len != 0)
            count[tree[n].len]++;
    int next_code[16] = {};
    for (int b = 2; b <= 15; b++)
        next_code[b] = (next_code[b - 1] + count[b - 1]) << 1;
    for (int n = 0; n <= w.max_code; n++) {
        int len = tree[n].len;
        if (len == 0) {
            tree[n].code = 0;
            continue;
        }
        const unsigned c = unsigned(next_code[len]++);
        const unsigned r = unsigned(k_reverse8[c & 0xFF]) << 8 | k_reverse8[(c >> 8) & 0xFF];
        tree[n].code = uint16_t(r >> (16 - len));
    }
    return w.max_code;
}

// One walk over the code lengths of a tree, shared by counting and by writing the runs.
template <class Emit> void d_walk_tree(const HuffNode* tree, int max_code, Emit emit) {
    int prevlen = -1;
    int count = 0;
    int nextlen = tree[0].len;
    int max_count = 7, min_count = 4;
    if (nextlen == 0) {
        max_count = 138;
        min_count = 3;
    }
    for (int n = 0; n <= max_code; n++) {
        int curlen = nextlen;
        nextlen = tree[n + 1].len;
        if (++count < max_count && curlen == nextlen)
            continue;
        if (count < min_count) {
            for (int k = 0; k < count; k++)
                emit(curlen, 0, 0);
        } else if (curlen != 0) {
            if (curlen != prevlen) {
                emit(curlen, 0, 0);
                count--;
            }
            emit(16, count - 3, 2);
        } else if (count <= 10) {
            emit(17, count - 3, 3);
        } else {
            emit(18, count - 11, 7);
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0) {
            max_count = 138;
            min_count = 3;
        } else if (curlen == nextlen) {
            max_count = 6;
            min_count = 3;
        } else {
            max_count = 7;
            min_count = 4;
        }
    }
}

void d_scan_tree(const HuffNode* tree, int max_code, HuffNode* bl_tree) {
    d_walk_tree(tree, max_code, [&](int sym, int, int) { bl_tree[sym].freq++; });
}

void d_send_tree(DeflateOut& o, const HuffNode* tree, int max_code, const HuffNode* bl_tree) {
    d_walk_tree(tree, max_code, [&](int sym, int extra, int nbits) {
        ds_put(o, bl_tree[sym].code, bl_tree[sym].len);
        if (nbits)
            ds_put(o, uint32_t(extra), nbits);
    });
}

// Length 3..258 to its index in d_len_base (the literal/length symbol minus 257).
constexpr auto k_len_index = [] {
    std::array<uint8_t, k_max_match + 1> t{};
    for (int len = 3; len <= k_max_match; len++) {
        int k = 27;
        while (d_len_base[k] > len)
            k--;
        t[size_t(len)] = uint8_t(len == k_max_match ? 28 : k);
    }
    return t;
}();

// Distance codes: directly for distances up to 256, by (distance - 1) / 128 above, where every
// code starts on a multiple of 128 (plus one).
constexpr auto k_dist_index = [] {
    std::array<uint8_t, 512> t{};
    for (int d = 1; d <= k_window; d++) {
        int j = 29;
        while (d_dist_base[j] > d)
            j--;
        t[size_t(d <= 256 ? d - 1 : 256 + ((d - 1) >> 7))] = uint8_t(j);
    }
    return t;
}();

inline int d_dist_index(int dist) {
    return k_dist_index[size_t(dist <= 256 ? dist - 1 : 256 + ((dist - 1) >> 7))];
}

uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint16_t load_le16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Number of equal bytes from a and b, given that the first three are equal, up to max_len.
// Both ranges lie within the block: a is before b and b + max_len is at most its end.
inline int d_match_length(const uint8_t* a, const uint8_t* b, int max_len) {
    int len = 3;
    while (len + 8 <= max_len) {
        const uint64_t x = load_le64(a + len) ^ load_le64(b + len);
        if (x != 0)
            return len + (__builtin_ctzll(x) >> 3);
        len += 8;
    }
    while (len < max_len && a[len] == b[len])
        len++;
    return len;
}

uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The longest match for position i of the block: the nearest of the longest among at most
// k_max_candidates chain entries within the window. Returns its length (0 if none).
inline int d_longest_match(const DeflateState& st, const uint8_t* b, size_t n, size_t i,
                           int& best_dist) {
    const int32_t limit = i >= size_t(k_window) ? int32_t(i) - k_window : 0;
    const int max_len = n - i < size_t(k_max_match) ? int(n - i) : k_max_match;
    const uint8_t* cur = b + i;
    const uint32_t cur3 = uint32_t(cur[0]) | uint32_t(cur[1]) << 8 | uint32_t(cur[2]) << 16;
    // The four-byte loads at a candidate stay within the block: p + 3 is at most i + 2.
    const uint16_t* prev = st.prev;
    int32_t p = prev[i];
    int cand = 0;
    // Up to the first candidate with the same three bytes; another hash value shares the chain
    // only rarely.
    for (;;) {
        if (cand >= k_max_candidates || p <= limit)
            return 0;
        cand++;
        if ((load_le32(b + p) & 0xFFFFFF) == cur3)
            break;
        p = prev[p];
    }
    int best = d_match_length(b + p, cur, max_len);
    best_dist = int(i) - p;
    if (best == max_len)
        return best;
    uint32_t tail = load_le16(cur + best - 1);
    for (p = prev[p]; cand < k_max_candidates && p > limit; cand++, p = prev[p]) {
        const uint8_t* m = b + p;
        // A candidate can only do better if it also matches at the current best length.
        if (load_le16(m + best - 1) != tail || (load_le32(m) & 0xFFFFFF) != cur3)
            continue;
        const int len = d_match_length(m, cur, max_len);
        if (len > best) {
            best = len;
            best_dist = int(cur - m);
            if (best == max_len) // nothing can be longer; 258 at most
                break;
            tail = load_le16(cur + best - 1);
        }
    }
    return best;
}

// Links every position of the block with three bytes left to the nearest earlier position of
// the same hash value (0 for none). Every position enters the chains in order, whatever the
// parse, so the links are made in one pass before the search: at position i the chain starts
// at prev[i].
void d_link_block(DeflateState& st, const uint8_t* b, size_t n) {
    if (n < 3)
        return;
    const size_t count = n - 2;
    uint16_t* hash = st.hash;
    // The low 15 bits of the hash depend only on the low 16 bits of its terms, so 16-bit
    // arithmetic gives the same values and lets the loop run on vectors.
    for (size_t q = 0; q < count; q++)
        hash[q] = uint16_t((b[q] * 961u + b[q + 1] * 31u + b[q + 2]) & 0x7FFF);
    uint16_t* head = st.head;
    if (count < 2048) {
        for (size_t q = 0; q < count; q++)
            head[hash[q]] = 0;
    } else {
        std::memset(head, 0, sizeof(uint16_t) * size_t(k_hash_size));
    }
    uint16_t* prev = st.prev;
    for (size_t q = 0; q < count; q++) {
        const uint32_t h = hash[q];
        prev[q] = head[h];
        head[h] = uint16_t(q);
    }
}

// Writes a block's tokens and its end code in the given codes.
void d_put_tokens(DeflateOut& o, const LzToken* tokens, size_t ntok, const HuffNode* lit,
                  const HuffNode* dist) {
    for (size_t t = 0; t < ntok; t++) {
        const LzToken tok = tokens[t];
        if (tok.len == 0) {
            ds_put(o, lit[tok.dist].code, lit[tok.dist].len);
            continue;
        }
        const int k = k_len_index[tok.len];
        const HuffNode& ls = lit[257 + k];
        ds_put(o, ls.code | uint32_t(tok.len - d_len_base[k]) << ls.len, ls.len + d_len_extra[k]);
        const int j = d_dist_index(tok.dist);
        const HuffNode& dsym = dist[j];
        ds_put(o, dsym.code | uint32_t(tok.dist - d_dist_base[j]) << dsym.len,
               dsym.len + d_dist_extra[j]);
    }
    ds_put(o, lit[256].code, lit[256].len);
}

// Which codes a block may take: dynamic codes always (the compressor's own streams), or the
// shortest of stored, fixed and dynamic, counting for a block that must end on a byte boundary
// the empty stored block that would pad it.
enum class BlockCodes { dynamic_only, shortest, shortest_aligned };

// The fixed literal/length and distance codes, bit-reversed as the writer takes them.
struct FixedCodes {
    HuffNode lit[288];
    HuffNode dist[30];
};

const FixedCodes& d_fixed_codes() {
    static const FixedCodes codes = [] {
        FixedCodes c{};
        auto assign = [](HuffNode* t, int n, uint32_t first, int len, int from, int to) {
            for (int s = from; s <= to && s < n; s++) {
                uint32_t v = first + uint32_t(s - from), r = 0;
                for (int k = 0; k < len; k++, v >>= 1)
                    r = (r << 1) | (v & 1);
                t[s].code = uint16_t(r);
                t[s].len = uint16_t(len);
            }
        };
        assign(c.lit, 288, 0x30, 8, 0, 143);
        assign(c.lit, 288, 0x190, 9, 144, 255);
        assign(c.lit, 288, 0x00, 7, 256, 279);
        assign(c.lit, 288, 0xC0, 8, 280, 287);
        assign(c.dist, 30, 0, 5, 0, 29);
        return c;
    }();
    return codes;
}

// Bits of the block's symbols under the given code lengths, extra bits included.
uint64_t d_symbol_bits(const uint32_t* lit_freq, const uint32_t* dist_freq, const HuffNode* lit,
                       const HuffNode* dist) {
    uint64_t bits = 0;
    for (int s = 0; s < 286; s++)
        bits += uint64_t(lit_freq[s]) * (lit[s].len + (s >= 257 ? d_len_extra[s - 257] : 0));
    for (int j = 0; j < 30; j++)
        bits += uint64_t(dist_freq[j]) * (dist[j].len + d_dist_extra[j]);
    return bits;
}

// Bits from the start of the output stream to the end of a block of `bits` bits written at
// `at`, with the pad that the block may need after it.
uint64_t d_block_end(uint64_t at, uint64_t bits, bool aligned) {
    uint64_t end = at + bits;
    if (aligned && end % 8 != 0)
        end = (end + 3 + 7) / 8 * 8 + 32;
    return end;
}

// Writes the bits pending up to the next byte boundary, padded with zero bits.
void ds_align(DeflateOut& o) {
    const int pad = (8 - o.bit_count % 8) % 8;
    if (pad)
        ds_put(o, 0, pad);
    ds_flush(o);
}

// A stored block of n bytes (at most 65535); room for n + 16 bytes must have been made.
void d_emit_stored(DeflateOut& o, const uint8_t* b, size_t n, bool last) {
    ds_put(o, last ? 1 : 0, 3);
    ds_align(o);
    const uint8_t head[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)};
    std::memcpy(o.data + o.length, head, 4);
    o.length += 4;
    if (n)
        std::memcpy(o.data + o.length, b, n);
    o.length += n;
}

// Compresses one block of n bytes (n at most k_block_size), in dynamic codes unless `codes`
// lets it choose.
bool d_emit_block(DeflateOut& o, DeflateState& st, const uint8_t* b, size_t n, bool last,
                  BlockCodes codes = BlockCodes::dynamic_only) {
    HuffNode lit[572] = {};
    HuffNode dist[61] = {};
    HuffNode bl[39] = {};
    TreeHeap w;
    lit[256].freq = 1;

    d_link_block(st, b, n);
    LzToken* tokens = st.tokens;
    size_t ntok = 0;
    size_t i = 0;
    while (i < n) {
        int best = 0, best_dist = 0;
        if (i + 3 <= n)
            best = d_longest_match(st, b, n, i, best_dist);
        if (best >= 3) {
            tokens[ntok++] = LzToken{uint16_t(best), uint16_t(best_dist)};
            lit[257 + k_len_index[size_t(best)]].freq++;
            dist[d_dist_index(best_dist)].freq++;
            i += size_t(best);
        } else {
            tokens[ntok++] = LzToken{0, b[i]};
            lit[b[i]].freq++;
            i++;
        }
    }

    // The code construction adds made-up symbols to codes with fewer than two; the block's
    // cost is counted from the real frequencies.
    uint32_t lit_freq[286], dist_freq[30];
    if (codes != BlockCodes::dynamic_only) {
        for (int k = 0; k < 286; k++)
            lit_freq[k] = lit[k].freq;
        for (int k = 0; k < 30; k++)
            dist_freq[k] = dist[k].freq;
    }

    int max_lit = d_build(w, lit, 286, 15);
    int max_dist = d_build(w, dist, 30, 15);
    lit[max_lit + 1].len = 0xFFFF;
    dist[max_dist + 1].len = 0xFFFF;
    d_scan_tree(lit, max_lit, bl);
    d_scan_tree(dist, max_dist, bl);
    d_build(w, bl, 19, 7);
    int max_blindex = 3;
    for (int k = 18; k >= 4; k--) {
        if (bl[d_bl_order[k]].len != 0) {
            max_blindex = k;
            break;
        }
    }

    // Worst case: the header, 16 bits per input byte (a match costs at most 48 bits for at
    // least three bytes, a literal at most 15) and the end code.
    if (!ds_reserve(o, 2 * n + 1024))
        return false;
    if (codes != BlockCodes::dynamic_only) {
        const bool aligned = codes == BlockCodes::shortest_aligned;
        const uint64_t at = uint64_t(o.length) * 8 + uint64_t(o.bit_count);
        uint64_t header = 3 + 14 + 3 * uint64_t(max_blindex + 1);
        auto count_runs = [&](int sym, int, int nbits) { header += bl[sym].len + uint64_t(nbits); };
        d_walk_tree(lit, max_lit, count_runs);
        d_walk_tree(dist, max_dist, count_runs);
        const uint64_t dynamic_end =
            d_block_end(at, header + d_symbol_bits(lit_freq, dist_freq, lit, dist), aligned);
        const FixedCodes& fc = d_fixed_codes();
        const uint64_t fixed_end =
            d_block_end(at, 3 + d_symbol_bits(lit_freq, dist_freq, fc.lit, fc.dist), aligned);
        const uint64_t stored_end =
            n <= 65535 ? (at + 3 + 7) / 8 * 8 + 32 + 8 * uint64_t(n) : UINT64_MAX;
        if (stored_end <= fixed_end && stored_end <= dynamic_end) {
            d_emit_stored(o, b, n, last);
            return true;
        }
        if (fixed_end < dynamic_end) {
            ds_put(o, last ? 3 : 2, 3);
            d_put_tokens(o, tokens, ntok, fc.lit, fc.dist);
            return true;
        }
    }
    ds_put(o, last ? 1 : 0, 1);
    ds_put(o, 2, 2);
    ds_put(o, uint32_t(max_lit - 256), 5);
    ds_put(o, uint32_t(max_dist), 5);
    ds_put(o, uint32_t(max_blindex - 3), 4);
    for (int k = 0; k <= max_blindex; k++)
        ds_put(o, bl[d_bl_order[k]].len, 3);
    d_send_tree(o, lit, max_lit, bl);
    d_send_tree(o, dist, max_dist, bl);
    d_put_tokens(o, tokens, ntok, lit, dist);
    return true;
}

uint32_t d_adler32(uint32_t adler, const uint8_t* data, size_t size) {
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    while (size > 0) {
        size_t run = size < 5552 ? size : 5552; // the largest run whose sums fit in 32 bits
        size -= run;
#if defined(__SSE2__)
        // 32 bytes a step with the sums kept in vector lanes for the whole run: b takes 32
        // times a for each step (a grown by the steps before it) and each byte weighted by how
        // many of the step's 32 running sums it enters. The lanes are added up once per run;
        // the arithmetic is modulo 2^32 like the scalar sums, whose run length keeps the true
        // totals below it.
        if (const size_t steps = run / 32) {
            const __m128i zero = _mm_setzero_si128();
            const __m128i w0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
            const __m128i w1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
            const __m128i w2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
            const __m128i w3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
            __m128i sums = zero, before = zero, weighted = zero;
            for (size_t k = 0; k < steps; ++k, data += 32) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16));
                before = _mm_add_epi32(before, sums);
                sums = _mm_add_epi32(sums,
                                     _mm_add_epi32(_mm_sad_epu8(x, zero), _mm_sad_epu8(y, zero)));
                weighted = _mm_add_epi32(
                    weighted,
                    _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(x, zero), w0),
                                                _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), w1)),
                                  _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(y, zero), w2),
                                                _mm_madd_epi16(_mm_unpackhi_epi8(y, zero), w3))));
            }
            auto total = [](__m128i v) {
                v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
                v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
                return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
            };
            b += 32 * (a * static_cast<uint32_t>(steps) + total(before)) + total(weighted);
            a += total(sums);
            run -= steps * 32;
        }
#endif
        // 32 bytes at a time: b takes 32 times a and each byte weighted by how many of the
        // 32 running sums it enters.
        for (; run >= 32; run -= 32, data += 32) {
            uint32_t sum = 0, weighted = 0;
            for (uint32_t k = 0; k < 32; k++) {
                sum += data[k];
                weighted += (32 - k) * data[k];
            }
            b += 32 * a + weighted;
            a += sum;
        }
        for (; run >= 8; run -= 8, data += 8) {
            a += data[0];
            b += a;
            a += data[1];
            b += a;
            a += data[2];
            b += a;
            a += data[3];
            b += a;
            a += data[4];
            b += a;
            a += data[5];
            b += a;
            a += data[6];
            b += a;
            a += data[7];
            b += a;
        }
        for (; run > 0; run--) {
            a += *data++;
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return (b << 16) | a;
}

} // namespace

// A small piece of a spliced stream as it was last coded from a byte boundary: its bytes, how
// it ended, and its code (whole bytes, then the bits of a last partial byte). The pieces that
// pages add around their drawing are mostly the same from page to page.
struct PieceCode {
    uint8_t* mem = nullptr; // the piece's bytes, then its code
    size_t size = 0;
    size_t code_len = 0;
    uint64_t tail = 0;
    int tail_bits = 0;
    int ending = 0; // 1 + the piece's last flag + 2 * its block choice
};

struct DeflateWork {
    uint8_t* mem = nullptr;
    size_t block = 0; // the longest block the memory holds
    PieceCode pieces[2];
    int next_piece = 0;

    DeflateWork() = default;
    DeflateWork(const DeflateWork&) = delete;
    DeflateWork& operator=(const DeflateWork&) = delete;
    ~DeflateWork() {
        std::free(mem);
        for (PieceCode& p : pieces)
            std::free(p.mem);
    }
};

namespace {

// Lays the chains and tokens of blocks up to `block` bytes out in the work memory, growing it
// when it is smaller: to exactly that size for a single call, else with room to spare, so that
// a run of slightly growing inputs does not regrow it each time. False when it cannot grow.
bool d_prepare(DeflateWork& work, size_t block, bool single, DeflateState& st) {
    const size_t head_bytes = sizeof(uint16_t) * size_t(k_hash_size);
    if (work.block < block) {
        size_t want = single || block + block / 2 > k_block_size ? block : block + block / 2;
        const size_t prev_bytes = (sizeof(uint16_t) * want + 3) & ~size_t(3);
        void* grown = std::malloc(head_bytes + 2 * prev_bytes + sizeof(LzToken) * want);
        if (!grown)
            return false;
        std::free(work.mem);
        work.mem = static_cast<uint8_t*>(grown);
        work.block = want;
    }
    const size_t prev_bytes = (sizeof(uint16_t) * work.block + 3) & ~size_t(3);
    uint8_t* bytes = work.mem;
    st = DeflateState{reinterpret_cast<uint16_t*>(bytes),
                      reinterpret_cast<uint16_t*>(bytes + head_bytes),
                      reinterpret_cast<uint16_t*>(bytes + head_bytes + prev_bytes),
                      reinterpret_cast<LzToken*>(bytes + head_bytes + 2 * prev_bytes)};
    return true;
}

} // namespace

namespace {

// The output of one call, released on every path that does not hand it to the caller.
struct OutputOwner {
    DeflateOut& o;
    ~OutputOwner() { std::free(o.data); }
};

// Ends the stream: the last bits padded to a byte, the Adler-32 most significant byte first;
// then hands the output to the caller.
long d_finish(DeflateOut& o, uint32_t adler, uint8_t** out, size_t* out_len) {
    if (!ds_reserve(o, 16))
        return -1;
    ds_flush(o);
    for (int shift = 24; shift >= 0; shift -= 8)
        o.data[o.length++] = uint8_t(adler >> shift);
    *out = o.data;
    *out_len = o.length;
    o.data = nullptr;
    return 0;
}

} // namespace

DeflateWork* ko_deflate_work_new() { return new (std::nothrow) DeflateWork; }

void ko_deflate_work_free(DeflateWork* work) { delete work; }

long ko_deflate(const uint8_t* data, size_t size, uint8_t** out, size_t* out_len) {
    return ko_deflate_with(nullptr, data, size, out, out_len);
}

long ko_deflate_with(DeflateWork* work, const uint8_t* data, size_t size, uint8_t** out,
                     size_t* out_len) {
    // A first buffer sized for the usual outcome, at most 1 MiB; it doubles when needed.
    const size_t first =
        size < (k_first_capacity - 1024) / 9 * 8 ? size + size / 8 + 1024 : k_first_capacity;
    DeflateOut o{0, 0, static_cast<uint8_t*>(std::malloc(first)), 0, first};
    if (!o.data)
        return -1;
    // Any later failure releases everything and leaves out and out_len untouched.
    OutputOwner output_owner{o};

    // Without work memory of the caller's, the call has its own.
    DeflateWork own;
    const size_t block = size < k_block_size ? (size ? size : 1) : k_block_size;
    DeflateState st{};
    if (!d_prepare(work ? *work : own, block, work == nullptr, st))
        return -1;

    o.data[o.length++] = 0x78;
    o.data[o.length++] = 0x01;
    if (size == 0) {
        if (!d_emit_block(o, st, data, 0, true))
            return -1;
    }
    for (size_t off = 0; off < size; off += k_block_size) {
        const size_t n = size - off < k_block_size ? size - off : k_block_size;
        if (!d_emit_block(o, st, data + off, n, off + n == size))
            return -1;
    }
    return d_finish(o, d_adler32(1, data, size), out, out_len);
}

uint32_t ko_adler32(uint32_t adler, const uint8_t* data, size_t size) {
    return d_adler32(adler, data, size);
}

uint32_t ko_adler32_combine(uint32_t first, uint32_t second, uint64_t second_len) {
    // With A = 1 + the sum of the bytes and B = the sum of the running A values, the joined run
    // has A = A1 + A2 - 1 and B = B1 + B2 + len2 * (A1 - 1), all modulo 65521.
    constexpr uint64_t mod = 65521;
    const uint64_t a1 = first & 0xFFFF, b1 = first >> 16;
    const uint64_t a2 = second & 0xFFFF, b2 = second >> 16;
    const uint64_t a = (a1 + a2 + mod - 1) % mod;
    const uint64_t b = (b1 + b2 + (second_len % mod) * ((a1 + mod - 1) % mod)) % mod;
    return uint32_t(b << 16 | a);
}

namespace {

constexpr size_t k_max_cached_piece = 4096;

// One small piece in one block, its code taken from the work memory when the same bytes were
// last coded the same way from a byte boundary; the code of a block depends on nothing else.
bool d_emit_piece(DeflateOut& o, DeflateState& st, DeflateWork& work, const uint8_t* b, size_t n,
                  bool last, BlockCodes codes) {
    if (!ds_reserve(o, 2 * n + 1024))
        return false;
    const int ending = 1 + (last ? 1 : 0) + 2 * int(codes);
    const bool aligned = o.bit_count % 8 == 0;
    if (aligned) {
        ds_flush(o);
        for (const PieceCode& c : work.pieces) {
            if (c.ending != ending || c.size != n || std::memcmp(c.mem, b, n) != 0)
                continue;
            std::memcpy(o.data + o.length, c.mem + n, c.code_len);
            o.length += c.code_len;
            o.bit_buf = c.tail;
            o.bit_count = c.tail_bits;
            return true;
        }
    }
    const size_t start = o.length;
    if (!d_emit_block(o, st, b, n, last, codes))
        return false;
    if (!aligned)
        return true;
    PieceCode& c = work.pieces[work.next_piece];
    const size_t code_len = o.length - start;
    auto* mem = static_cast<uint8_t*>(std::realloc(c.mem, n + code_len));
    if (!mem)
        return true; // only not kept
    work.next_piece = (work.next_piece + 1) % 2;
    c.mem = mem;
    std::memcpy(c.mem, b, n);
    std::memcpy(c.mem + n, o.data + start, code_len);
    c.size = n;
    c.code_len = code_len;
    c.tail = o.bit_buf;
    c.tail_bits = o.bit_count;
    c.ending = ending;
    return true;
}

} // namespace

long ko_deflate_splice(DeflateWork* work, const SplicePiece* pieces, size_t count, uint8_t** out,
                       size_t* out_len) {
    // The longest block of bytes to compress sizes the work memory, and the output starts with
    // room for the taken-over blocks and a little more.
    size_t block = 1;
    size_t first = 1024;
    for (size_t k = 0; k < count; k++) {
        const SplicePiece& p = pieces[k];
        if (p.blocks) {
            if (p.end_bit > uint64_t(p.size) * 8 || p.final_header_bit + 3 > p.end_bit)
                return -1;
        } else if (p.size > block) {
            block = p.size < k_block_size ? p.size : k_block_size;
        }
        if (first < SIZE_MAX / 2 - p.size)
            first += p.size + p.size / 8;
    }
    if (first > k_first_capacity)
        first = k_first_capacity;
    DeflateOut o{0, 0, static_cast<uint8_t*>(std::malloc(first)), 0, first};
    if (!o.data)
        return -1;
    OutputOwner output_owner{o};
    DeflateWork own;
    DeflateState st{};
    if (!d_prepare(work ? *work : own, block, work == nullptr, st))
        return -1;

    o.data[o.length++] = 0x78;
    o.data[o.length++] = 0x01;
    uint32_t adler = 1;
    bool ended = false;
    for (size_t k = 0; k < count && !ended; k++) {
        const SplicePiece& p = pieces[k];
        const bool last = k + 1 == count;
        if (!p.blocks) {
            // Bytes to compress end on a byte boundary when taken-over blocks follow them.
            const bool before_blocks = !last && pieces[k + 1].blocks;
            if (work && p.size > 0 && p.size <= k_max_cached_piece) {
                const BlockCodes codes =
                    before_blocks ? BlockCodes::shortest_aligned : BlockCodes::shortest;
                if (!d_emit_piece(o, st, *work, p.data, p.size, last, codes))
                    return -1;
                adler = ko_adler32_combine(adler, d_adler32(1, p.data, p.size), p.size);
                ended = last;
                continue;
            }
            for (size_t off = 0; off < p.size; off += k_block_size) {
                const size_t n = p.size - off < k_block_size ? p.size - off : k_block_size;
                const bool final_chunk = off + n == p.size;
                if (!d_emit_block(o, st, p.data + off, n, last && final_chunk,
                                  final_chunk && before_blocks ? BlockCodes::shortest_aligned
                                                               : BlockCodes::shortest))
                    return -1;
            }
            if (p.size) {
                adler = ko_adler32_combine(adler, d_adler32(1, p.data, p.size), p.size);
                ended = last;
            }
            continue;
        }
        // Taken-over blocks start on a byte boundary.
        if (!ds_reserve(o, 16 + (p.end_bit + 7) / 8))
            return -1;
        if (o.bit_count % 8 != 0)
            d_emit_stored(o, nullptr, 0, false);
        ds_flush(o);
        const size_t whole = size_t(p.end_bit / 8);
        const uint8_t* const src = p.data;
        std::memcpy(o.data + o.length, src, whole);
        const int rest = int(p.end_bit % 8);
        uint32_t tail = rest ? src[whole] & ((1u << rest) - 1) : 0;
        // The final bit is cleared unless these blocks end the stream.
        if (!last) {
            const uint64_t f = p.final_header_bit;
            if (f / 8 < whole)
                o.data[o.length + f / 8] &= uint8_t(~(1u << (f % 8)));
            else
                tail &= ~(1u << (f % 8));
        }
        o.length += whole;
        if (rest)
            ds_put(o, tail, rest);
        // The sync point: an empty stored block pads the blocks' end to a byte.
        if (!last && rest)
            d_emit_stored(o, nullptr, 0, false);
        adler = ko_adler32_combine(adler, p.adler, p.decoded_len);
        ended = last;
    }
    if (!ended) {
        // No final block yet (no pieces, or only empty ones): an empty one in fixed codes.
        if (!ds_reserve(o, 16))
            return -1;
        ds_put(o, 3, 3);
        ds_put(o, 0, 7);
    }
    return d_finish(o, adler, out, out_len);
}
