// flate_ref_deflate.cpp: the straightforward deflater whose output the fast one must match byte
// for byte.
#include "flate_reference.h"

#include <cstdlib>
#include <cstring>

namespace {

// Turns a buffer into a zlib stream: two header bytes, deflate blocks, then the Adler-32 of the
// input. Each block covers up to 65536 bytes and starts with empty hash chains, so no match
// reaches into an earlier block. Within a block the bytes first become tokens while symbol
// frequencies are counted; d_build then turns the frequencies into codes, and only after that can
// the header and the tokens be written. All output goes through ds_put, whose failure flag is
// never cleared, so ref_deflate tests it between blocks and at the end.
constexpr size_t k_block_size = 65536;
constexpr size_t k_first_capacity = 1048576;
constexpr int k_window = 32768;
constexpr int k_hash_size = 32768;
constexpr int k_max_candidates = 128;
constexpr int k_max_match = 258;
constexpr int k_heap_slots = 575;

constexpr uint16_t d_len_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                     15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                     67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t d_len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t d_dist_base[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t d_dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t d_bl_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                    11, 4,  12, 3, 13, 2, 14, 1, 15};

// Fewer than 8 bits are pending between calls of ds_put. The buffer belongs to ref_deflate, which
// frees it on failure and hands it to the caller on success.
struct DeflateOut {
    uint32_t bit_buf;
    int bit_count;
    uint8_t* data;
    size_t length;
    size_t capacity;
    bool failed; // a growth of the buffer failed; the stream is lost
};

// A match when len is 3 to 258; when len is 0, dist holds the literal byte instead of a distance.
struct LzToken {
    uint16_t len;
    uint16_t dist;
};

// Symbols come first in a tree array and d_build numbers the inner nodes from nsym up, so an array
// needs room for 2 * nsym - 1 nodes.
struct HuffNode {
    uint32_t freq;
    uint16_t len;
    uint16_t code;
    uint16_t parent;
};

// Slots 1 to heap_len form a binary heap with the rarest node on top, while slots from heap_max up
// collect the removed nodes. The root is removed last and ends lowest, so reading upwards meets
// each parent before its children.
struct TreeHeap {
    int32_t heap[k_heap_slots];
    int16_t depth[k_heap_slots];
    int heap_len;
    int heap_max;
    int max_code;
};

// Everything one call needs besides the output: the hash chains and the token array.
struct DeflateState {
    // Positions count from the start of the block, and 0 marks an empty bucket or the end of a
    // chain.
    int32_t head[k_hash_size];
    int32_t prev[k_window];
    LzToken* tokens;
};

void ds_put(DeflateOut& o, uint32_t value, int n) {
    if (o.failed)
        return;
    // value is not masked, so it must have no bits set above its low n.
    o.bit_buf |= value << o.bit_count;
    o.bit_count += n;
    while (o.bit_count >= 8) {
        if (o.length + 1 > o.capacity) {
            size_t grown = o.capacity ? o.capacity * 2 : k_first_capacity;
            auto* p = static_cast<uint8_t*>(std::realloc(o.data, grown));
            // A failed realloc leaves the old buffer valid, so o.data stays set for ref_deflate to
            // free.
            if (!p) {
                o.failed = true;
                o.bit_count = 0;
                o.bit_buf = 0;
                return;
            }
            o.data = p;
            o.capacity = grown;
        }
        o.data[o.length++] = uint8_t(o.bit_buf);
        o.bit_buf >>= 8;
        o.bit_count -= 8;
    }
}

// Orders nodes by frequency, then by subtree depth, the smaller first.
bool d_smaller(const HuffNode* tree, const TreeHeap& w, int n, int m) {
    return tree[n].freq < tree[m].freq ||
           (tree[n].freq == tree[m].freq && w.depth[n] <= w.depth[m]);
}

// Sinks the node at slot k to its place. The tie rules shape the tree and so the output bytes: the
// left child is taken unless the right one is strictly smaller, and the sinking node stays on a
// full tie.
void d_pqdown(TreeHeap& w, const HuffNode* tree, int k) {
    int v = w.heap[k];
    while (2 * k <= w.heap_len) {
        int j = 2 * k;
        if (j < w.heap_len) {
            int r = w.heap[j + 1], l = w.heap[j];
            if (tree[r].freq < tree[l].freq ||
                (tree[r].freq == tree[l].freq && w.depth[r] < w.depth[l]))
                j++;
        }
        if (d_smaller(tree, w, v, w.heap[j]))
            break;
        w.heap[k] = w.heap[j];
        k = j;
    }
    w.heap[k] = v;
}

// Fills in len and code from the freq fields, with no code longer than max_len, and returns the
// highest symbol that has a code.
int d_build(TreeHeap& w, HuffNode* tree, int nsym, int max_len) {
    std::memset(&w, 0, sizeof w);
    w.heap_max = k_heap_slots;
    w.max_code = -1;
    for (int n = 0; n < nsym; n++) {
        if (tree[n].freq != 0) {
            w.heap[++w.heap_len] = n;
            w.depth[n] = 0;
            w.max_code = n;
        } else {
            tree[n].len = 0;
        }
    }
    // At least two symbols get a code. A block without matches uses no distance symbol, so 0 and 1
    // are added and get one bit each; if only symbol 256 occurs, symbol 0 joins it.
    while (w.heap_len < 2) {
        int node = w.max_code < 2 ? ++w.max_code : 0;
        w.heap[++w.heap_len] = node;
        tree[node].freq = 1;
        w.depth[node] = 0;
    }
    for (int k = w.heap_len / 2; k >= 1; k--)
        d_pqdown(w, tree, k);

    int node = nsym;
    // Each round removes the rarest node n and overwrites the next rarest, m, with their parent,
    // so the heap shrinks by one. Frequencies 1, 1, 2 first give a parent of 2; the leaf of 2 then
    // goes before it because its depth is smaller.
    while (w.heap_len >= 2) {
        int n = w.heap[1];
        w.heap[1] = w.heap[w.heap_len--];
        d_pqdown(w, tree, 1);
        int m = w.heap[1];
        w.heap[--w.heap_max] = n;
        w.heap[--w.heap_max] = m;
        tree[node].freq = tree[n].freq + tree[m].freq;
        w.depth[node] = int16_t((w.depth[n] >= w.depth[m] ? w.depth[n] : w.depth[m]) + 1);
        tree[n].parent = tree[m].parent = uint16_t(node);
        w.heap[1] = node++;
        d_pqdown(w, tree, 1);
    }
    w.heap[--w.heap_max] = w.heap[1];

    int bl_count[16] = {};
    int overflow = 0;
    tree[w.heap[w.heap_max]].len = 0;
    for (int h = w.heap_max + 1; h < k_heap_slots; h++) {
        int n = w.heap[h];
        int bits = tree[tree[n].parent].len + 1;
        // The children of a clamped inner node overflow too. overflow counts leaves and inner
        // nodes alike, bl_count only leaves.
        if (bits > max_len) {
            bits = max_len;
            overflow++;
        }
        tree[n].len = uint16_t(bits);
        if (n <= w.max_code)
            bl_count[bits]++;
    }
    if (overflow > 0) {
        // Each pass moves a leaf one level down and puts an overflowing leaf beside it. With
        // max_len 7 and the deepest shorter leaf at 5 bits, level 5 loses one, level 6 gains two
        // and level 7 loses one: the number of leaves is unchanged.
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
        // Deals the corrected lengths out again. From the top slot down the nodes come rarest
        // first, so the rarest symbols take the longest codes.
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
    // Lengths 1, 2, 3, 3 give the first codes 0, 2 and 6, hence the codes 0, 10, 110 and 111.
    int next_code[16] = {};
    for (int b = 2; b <= 15; b++)
        next_code[b] = (next_code[b - 1] + count[b - 1]) << 1;
    for (int n = 0; n <= w.max_code; n++) {
        int len = tree[n].len;
        if (len == 0) {
            tree[n].code = 0;
            continue;
        }
        unsigned c = unsigned(next_code[len]++);
        // ds_put sends the low bit first, but a Huffman code goes out from its top bit, so 110 is
        // stored as 011.
        unsigned r = 0;
        for (int i = 0; i < len; i++, c >>= 1)
            r = (r << 1) | (c & 1);
        tree[n].code = uint16_t(r);
    }
    return w.max_code;
}

// One walk over the code lengths of a tree, shared by counting and by writing the runs.
template <class Emit> void d_walk_tree(const HuffNode* tree, int max_code, Emit emit) {
    int prevlen = -1;
    int count = 0;
    int nextlen = tree[0].len;
    // A new nonzero length is sent once and then repeated by symbol 16 for 3 to 6 more, hence 7; a
    // continued run needs no first copy, hence 6. Eight 9s after another length give 9, a repeat
    // of 6, and 9 again. Zeros use 17 for 3 to 10 and 18 for 11 to 138.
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

// Must run for both trees before bl_tree is built. d_send_tree repeats the same walk, so each
// symbol it sends was counted here and has a code.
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

int d_len_index(int len) {
    // 258 has its own entry, although 227 with 5 extra bits would reach it too. Length 20 gives
    // index 12, base 19, leaving 1 for the 2 extra bits.
    if (len == 258)
        return 28;
    int k = 27;
    while (d_len_base[k] > len)
        k--;
    return k;
}

int d_dist_index(int dist) {
    int j = 29;
    while (d_dist_base[j] > dist)
        j--;
    return j;
}

// Different triples can share a bucket: 0, 1, 0 and 0, 0, 31 both give 31. The search therefore
// compares the bytes themselves.
uint32_t d_hash(const uint8_t* b) { return ((uint32_t(b[0]) * 31 + b[1]) * 31 + b[2]) & 0x7FFF; }

void d_emit_block(DeflateOut& o, DeflateState& st, const uint8_t* b, size_t n, bool last) {
    std::memset(st.head, 0, sizeof st.head);
    std::memset(st.prev, 0, sizeof st.prev);
    HuffNode lit[572] = {};
    HuffNode dist[61] = {};
    HuffNode bl[39] = {};
    TreeHeap w;
    std::memset(&w, 0, sizeof w);
    // The end-of-block symbol is sent once per block; counting it also keeps max_lit at 256 or
    // more, so max_lit - 256 below cannot be negative.
    lit[256].freq = 1;

    LzToken* tokens = st.tokens;
    size_t ntok = 0;
    size_t i = 0;
    while (i < n) {
        int best = 0, best_dist = 0;
        if (i + 3 <= n) {
            uint32_t h = d_hash(b + i);
            // Candidates must lie above limit, so distances stay below 32768 and position 0 is
            // never matched. In a block of eight equal bytes the first two become literals, and
            // the third matches the remaining 6 at distance 1.
            long limit = i >= size_t(k_window) ? long(i) - k_window : 0;
            int max_len = n - i < size_t(k_max_match) ? int(n - i) : k_max_match;
            long p = st.head[h];
            for (int cand = 0; cand < k_max_candidates && p > limit; cand++) {
                if (b[p] == b[i] && b[p + 1] == b[i + 1] && b[p + 2] == b[i + 2]) {
                    int len = 3;
                    while (len < max_len && b[p + len] == b[i + len])
                        len++;
                    // Chains run from the newest position to the oldest, so asking for a strictly
                    // longer match keeps the nearest of equal ones.
                    if (len > best && len > 2) {
                        best = len;
                        best_dist = int(long(i) - p);
                        if (best == k_max_match)
                            break;
                    }
                }
                // The slot still belongs to p: the position 32768 further on, which would reuse
                // it, has not been entered yet.
                p = st.prev[p & 0x7FFF];
            }
        }
        size_t a;
        if (best >= 3) {
            tokens[ntok++] = LzToken{uint16_t(best), uint16_t(best_dist)};
            lit[257 + d_len_index(best)].freq++;
            dist[d_dist_index(best_dist)].freq++;
            a = i + size_t(best);
        } else {
            tokens[ntok++] = LzToken{0, b[i]};
            lit[b[i]].freq++;
            a = i + 1;
        }
        // Positions inside a match are entered too, so later matches can begin there. The last two
        // of the block have no full triple to hash.
        for (size_t q = i; q < a && q + 3 <= n; q++) {
            uint32_t h = d_hash(b + q);
            st.prev[q & 0x7FFF] = st.head[h];
            st.head[h] = int32_t(q);
        }
        i = a;
    }

    int max_lit = d_build(w, lit, 286, 15);
    int max_dist = d_build(w, dist, 30, 15);
    // d_walk_tree reads one entry past max_code, and a value no length can have makes it flush the
    // last run there. This must follow d_build, which may have used the slot for an inner node.
    lit[max_lit + 1].len = 0xFFFF;
    dist[max_dist + 1].len = 0xFFFF;
    d_scan_tree(lit, max_lit, bl);
    d_scan_tree(dist, max_dist, bl);
    // The limit is 7 because these lengths are sent in 3-bit fields.
    d_build(w, bl, 19, 7);
    int max_blindex = 3;
    for (int k = 18; k >= 4; k--) {
        if (bl[d_bl_order[k]].len != 0) {
            max_blindex = k;
            break;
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

    for (size_t t = 0; t < ntok; t++) {
        const LzToken& tok = tokens[t];
        if (tok.len == 0) {
            ds_put(o, lit[tok.dist].code, lit[tok.dist].len);
            continue;
        }
        int k = d_len_index(tok.len);
        ds_put(o, lit[257 + k].code, lit[257 + k].len);
        if (d_len_extra[k])
            ds_put(o, uint32_t(tok.len - d_len_base[k]), d_len_extra[k]);
        int j = d_dist_index(tok.dist);
        ds_put(o, dist[j].code, dist[j].len);
        if (d_dist_extra[j])
            ds_put(o, uint32_t(tok.dist - d_dist_base[j]), d_dist_extra[j]);
    }
    ds_put(o, lit[256].code, lit[256].len);
}

uint32_t d_adler32(const uint8_t* data, size_t size) {
    uint32_t a = 1, b = 0;
    while (size > 0) {
        // 5552 bytes is the longest run for which b cannot overflow 32 bits before it is reduced.
        size_t run = size < 5552 ? size : 5552;
        size -= run;
        while (run-- > 0) {
            a += *data++;
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return (b << 16) | a;
}

} // namespace

// Returns 0 and leaves *out for the caller to release with free, or returns -1 with *out and
// *out_len untouched.
long ref_deflate(const uint8_t* data, size_t size, uint8_t** out, size_t* out_len) {
    DeflateOut o{0,    0, static_cast<uint8_t*>(std::malloc(k_first_capacity)), 0, k_first_capacity,
                 false};
    if (!o.data)
        return -1;
    auto* st = static_cast<DeflateState*>(std::malloc(sizeof(DeflateState)));
    // A token covers at least one byte, so the block size bounds the token count; the 1 for empty
    // input avoids a zero-sized malloc.
    size_t ntokens = size < k_block_size ? (size ? size : 1) : k_block_size;
    LzToken* tokens = st ? static_cast<LzToken*>(std::malloc(ntokens * sizeof(LzToken))) : nullptr;
    if (!tokens) {
        std::free(st);
        std::free(o.data);
        return -1;
    }
    st->tokens = tokens;

    ds_put(o, 0x78, 8);
    ds_put(o, 0x01, 8);
    // Empty input still needs a final block. With n at 0, data is not read and may be null.
    if (size == 0) {
        d_emit_block(o, *st, data, 0, true);
    } else {
        for (size_t off = 0; off < size && !o.failed; off += k_block_size) {
            size_t n = size - off < k_block_size ? size - off : k_block_size;
            d_emit_block(o, *st, data + off, n, off + n == size);
        }
    }
    if (o.bit_count > 0) {
        // Pushes out the last partial byte padded with zeros: 3 pending bits become 11, one byte
        // is written, and the 3 zero bits left are dropped.
        ds_put(o, 0, 8);
        o.bit_buf = 0;
        o.bit_count = 0;
    }
    uint32_t adler = size ? d_adler32(data, size) : 1;
    ds_put(o, adler >> 24, 8);
    ds_put(o, (adler >> 16) & 0xFF, 8);
    ds_put(o, (adler >> 8) & 0xFF, 8);
    ds_put(o, adler & 0xFF, 8);
    std::free(tokens);
    std::free(st);
    if (o.failed) {
        std::free(o.data);
        return -1;
    }
    *out = o.data;
    *out_len = o.length;
    return 0;
}
