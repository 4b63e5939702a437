// aes.cpp: AES-128/192/256 (FIPS 197) and its CBC mode (SP 800-38A) with and without PKCS#7
// padding. Blocks go through the processor's AES instructions when it has them (checked once per
// key), else through 32-bit lookup tables built at compile time.
#include "crypt/crypt.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVIK_AESNI 1
#endif

namespace {

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint32_t ror8(uint32_t x) { return (x >> 8) | (x << 24); }

struct Tables {
    uint8_t sbox[256];
    uint8_t inv_sbox[256];
    uint32_t te[4][256]; // rounds of the cipher: SubBytes, ShiftRows' column, MixColumns
    uint32_t td[4][256]; // the same of the inverse cipher
};

constexpr Tables make_tables() {
    Tables t{};
    // Walk the multiplicative group with the generator 3: exp and log give the inverses.
    uint8_t exp[256] = {}, log[256] = {};
    uint8_t x = 1;
    for (int i = 0; i < 255; i++) {
        exp[i] = x;
        log[x] = uint8_t(i);
        x = uint8_t(x ^ xtime(x));
    }
    for (int i = 0; i < 256; i++) {
        uint8_t inv = i == 0 ? 0 : exp[(255 - log[i]) % 255];
        uint8_t s = inv;
        for (int k = 1; k <= 4; k++)
            s ^= uint8_t((inv << k) | (inv >> (8 - k)));
        s ^= 0x63;
        t.sbox[i] = s;
        t.inv_sbox[s] = uint8_t(i);
    }
    for (int i = 0; i < 256; i++) {
        uint8_t s = t.sbox[i];
        uint32_t e =
            uint32_t(gf_mul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | gf_mul(s, 3);
        uint8_t v = t.inv_sbox[i];
        uint32_t d = uint32_t(gf_mul(v, 14)) << 24 | uint32_t(gf_mul(v, 9)) << 16 |
                     uint32_t(gf_mul(v, 13)) << 8 | gf_mul(v, 11);
        for (int k = 0; k < 4; k++) {
            t.te[k][i] = e;
            t.td[k][i] = d;
            e = ror8(e);
            d = ror8(d);
        }
    }
    return t;
}

constexpr Tables s_tables = make_tables();

inline uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void store_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint32_t sub_word(uint32_t w) {
    const uint8_t* s = s_tables.sbox;
    return uint32_t(s[w >> 24]) << 24 | uint32_t(s[(w >> 16) & 0xff]) << 16 |
           uint32_t(s[(w >> 8) & 0xff]) << 8 | s[w & 0xff];
}

// InvMixColumns of one column, for the round keys of the equivalent inverse cipher.
void inv_mix_column(uint8_t* c) {
    uint8_t a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
    c[0] = gf_mul(a0, 14) ^ gf_mul(a1, 11) ^ gf_mul(a2, 13) ^ gf_mul(a3, 9);
    c[1] = gf_mul(a0, 9) ^ gf_mul(a1, 14) ^ gf_mul(a2, 11) ^ gf_mul(a3, 13);
    c[2] = gf_mul(a0, 13) ^ gf_mul(a1, 9) ^ gf_mul(a2, 14) ^ gf_mul(a3, 11);
    c[3] = gf_mul(a0, 11) ^ gf_mul(a1, 13) ^ gf_mul(a2, 9) ^ gf_mul(a3, 14);
}

void table_encrypt(const Aes& a, const uint8_t* in, uint8_t* out) {
    const auto& te = s_tables.te;
    const uint8_t* rk = a.enc;
    uint32_t s0 = load_be32(in) ^ load_be32(rk), s1 = load_be32(in + 4) ^ load_be32(rk + 4),
             s2 = load_be32(in + 8) ^ load_be32(rk + 8),
             s3 = load_be32(in + 12) ^ load_be32(rk + 12);
    for (int r = 1; r < a.rounds; r++) {
        rk += 16;
        uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xff] ^ te[2][(s2 >> 8) & 0xff] ^
                      te[3][s3 & 0xff] ^ load_be32(rk);
        uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xff] ^ te[2][(s3 >> 8) & 0xff] ^
                      te[3][s0 & 0xff] ^ load_be32(rk + 4);
        uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xff] ^ te[2][(s0 >> 8) & 0xff] ^
                      te[3][s1 & 0xff] ^ load_be32(rk + 8);
        uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xff] ^ te[2][(s1 >> 8) & 0xff] ^
                      te[3][s2 & 0xff] ^ load_be32(rk + 12);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 16;
    const uint8_t* sb = s_tables.sbox;
    auto last = [sb](uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
        return uint32_t(sb[a0 >> 24]) << 24 | uint32_t(sb[(a1 >> 16) & 0xff]) << 16 |
               uint32_t(sb[(a2 >> 8) & 0xff]) << 8 | sb[a3 & 0xff];
    };
    store_be32(out, last(s0, s1, s2, s3) ^ load_be32(rk));
    store_be32(out + 4, last(s1, s2, s3, s0) ^ load_be32(rk + 4));
    store_be32(out + 8, last(s2, s3, s0, s1) ^ load_be32(rk + 8));
    store_be32(out + 12, last(s3, s0, s1, s2) ^ load_be32(rk + 12));
}

void table_decrypt(const Aes& a, const uint8_t* in, uint8_t* out) {
    const auto& td = s_tables.td;
    const uint8_t* rk = a.dec;
    uint32_t s0 = load_be32(in) ^ load_be32(rk), s1 = load_be32(in + 4) ^ load_be32(rk + 4),
             s2 = load_be32(in + 8) ^ load_be32(rk + 8),
             s3 = load_be32(in + 12) ^ load_be32(rk + 12);
    for (int r = 1; r < a.rounds; r++) {
        rk += 16;
        uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xff] ^ td[2][(s2 >> 8) & 0xff] ^
                      td[3][s1 & 0xff] ^ load_be32(rk);
        uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xff] ^ td[2][(s3 >> 8) & 0xff] ^
                      td[3][s2 & 0xff] ^ load_be32(rk + 4);
        uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xff] ^ td[2][(s0 >> 8) & 0xff] ^
                      td[3][s3 & 0xff] ^ load_be32(rk + 8);
        uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xff] ^ td[2][(s1 >> 8) & 0xff] ^
                      td[3][s0 & 0xff] ^ load_be32(rk + 12);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 16;
    const uint8_t* ib = s_tables.inv_sbox;
    auto last = [ib](uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
        return uint32_t(ib[a0 >> 24]) << 24 | uint32_t(ib[(a1 >> 16) & 0xff]) << 16 |
               uint32_t(ib[(a2 >> 8) & 0xff]) << 8 | ib[a3 & 0xff];
    };
    store_be32(out, last(s0, s3, s2, s1) ^ load_be32(rk));
    store_be32(out + 4, last(s1, s0, s3, s2) ^ load_be32(rk + 4));
    store_be32(out + 8, last(s2, s1, s0, s3) ^ load_be32(rk + 8));
    store_be32(out + 12, last(s3, s2, s1, s0) ^ load_be32(rk + 12));
}

inline void xor_block(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < 16; i++)
        dst[i] = a[i] ^ b[i];
}

#ifdef ORVIK_AESNI

bool cpu_has_aesni() {
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return has;
}

__attribute__((target("aes,sse2"))) inline __m128i ni_key(const uint8_t* rk, int r) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * r));
}

__attribute__((target("aes,sse2"))) void ni_encrypt(const Aes& a, const uint8_t* in, uint8_t* out) {
    __m128i b =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), ni_key(a.enc, 0));
    for (int r = 1; r < a.rounds; r++)
        b = _mm_aesenc_si128(b, ni_key(a.enc, r));
    b = _mm_aesenclast_si128(b, ni_key(a.enc, a.rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

__attribute__((target("aes,sse2"))) void ni_decrypt(const Aes& a, const uint8_t* in, uint8_t* out) {
    __m128i b =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), ni_key(a.dec, 0));
    for (int r = 1; r < a.rounds; r++)
        b = _mm_aesdec_si128(b, ni_key(a.dec, r));
    b = _mm_aesdeclast_si128(b, ni_key(a.dec, a.rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

__attribute__((target("aes,sse2"))) void
ni_cbc_encrypt(const Aes& a, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (size_t i = 0; i < blocks; i++) {
        __m128i b =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)), c);
        b = _mm_xor_si128(b, ni_key(a.enc, 0));
        for (int r = 1; r < a.rounds; r++)
            b = _mm_aesenc_si128(b, ni_key(a.enc, r));
        c = _mm_aesenclast_si128(b, ni_key(a.enc, a.rounds));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), c);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), c);
}

// Decryption of CBC has no chain between the block ciphers, so four blocks share the pipeline.
__attribute__((target("aes,sse2"))) void
ni_cbc_decrypt(const Aes& a, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    const __m128i k0 = ni_key(a.dec, 0), kl = ni_key(a.dec, a.rounds);
    size_t i = 0;
    for (; i + 4 <= blocks; i += 4) {
        const __m128i* src = reinterpret_cast<const __m128i*>(in + 16 * i);
        __m128i c0 = _mm_loadu_si128(src), c1 = _mm_loadu_si128(src + 1),
                c2 = _mm_loadu_si128(src + 2), c3 = _mm_loadu_si128(src + 3);
        __m128i b0 = _mm_xor_si128(c0, k0), b1 = _mm_xor_si128(c1, k0), b2 = _mm_xor_si128(c2, k0),
                b3 = _mm_xor_si128(c3, k0);
        for (int r = 1; r < a.rounds; r++) {
            __m128i k = ni_key(a.dec, r);
            b0 = _mm_aesdec_si128(b0, k);
            b1 = _mm_aesdec_si128(b1, k);
            b2 = _mm_aesdec_si128(b2, k);
            b3 = _mm_aesdec_si128(b3, k);
        }
        b0 = _mm_xor_si128(_mm_aesdeclast_si128(b0, kl), prev);
        b1 = _mm_xor_si128(_mm_aesdeclast_si128(b1, kl), c0);
        b2 = _mm_xor_si128(_mm_aesdeclast_si128(b2, kl), c1);
        b3 = _mm_xor_si128(_mm_aesdeclast_si128(b3, kl), c2);
        __m128i* dst = reinterpret_cast<__m128i*>(out + 16 * i);
        _mm_storeu_si128(dst, b0);
        _mm_storeu_si128(dst + 1, b1);
        _mm_storeu_si128(dst + 2, b2);
        _mm_storeu_si128(dst + 3, b3);
        prev = c3;
    }
    for (; i < blocks; i++) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
        __m128i b = _mm_xor_si128(c, k0);
        for (int r = 1; r < a.rounds; r++)
            b = _mm_aesdec_si128(b, ni_key(a.dec, r));
        b = _mm_xor_si128(_mm_aesdeclast_si128(b, kl), prev);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), b);
        prev = c;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), prev);
}

#else
bool cpu_has_aesni() { return false; }
#endif

} // namespace

bool ko_aes_init(Aes& a, const uint8_t* key, size_t key_len) {
    memset(&a, 0, sizeof a);
    if (key_len != 16 && key_len != 24 && key_len != 32)
        return false;
    int nk = int(key_len / 4);
    a.rounds = nk + 6;
    int words = 4 * (a.rounds + 1);
    uint32_t w[60];
    for (int i = 0; i < nk; i++)
        w[i] = load_be32(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < words; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = sub_word((t << 8) | (t >> 24)) ^ (uint32_t(rcon) << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    for (int i = 0; i < words; i++)
        store_be32(a.enc + 4 * i, w[i]);
    // The equivalent inverse cipher: round keys in reverse, the inner ones through InvMixColumns.
    for (int r = 0; r <= a.rounds; r++) {
        memcpy(a.dec + 16 * r, a.enc + 16 * (a.rounds - r), 16);
        if (r > 0 && r < a.rounds)
            for (int c = 0; c < 4; c++)
                inv_mix_column(a.dec + 16 * r + 4 * c);
    }
    a.use_aesni = cpu_has_aesni();
    return true;
}

void ko_aes_encrypt_block(const Aes& a, const uint8_t in[16], uint8_t out[16]) {
#ifdef ORVIK_AESNI
    if (a.use_aesni)
        return ni_encrypt(a, in, out);
#endif
    table_encrypt(a, in, out);
}

void ko_aes_decrypt_block(const Aes& a, const uint8_t in[16], uint8_t out[16]) {
#ifdef ORVIK_AESNI
    if (a.use_aesni)
        return ni_decrypt(a, in, out);
#endif
    table_decrypt(a, in, out);
}

void ko_aes_cbc_encrypt(const Aes& a, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t n) {
    size_t blocks = n / 16;
    if (blocks == 0)
        return;
#ifdef ORVIK_AESNI
    if (a.use_aesni)
        return ni_cbc_encrypt(a, iv, in, out, blocks);
#endif
    for (size_t i = 0; i < blocks; i++) {
        uint8_t b[16];
        xor_block(b, in + 16 * i, iv);
        table_encrypt(a, b, out + 16 * i);
        memcpy(iv, out + 16 * i, 16);
    }
}

void ko_aes_cbc_decrypt(const Aes& a, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t n) {
    size_t blocks = n / 16;
    if (blocks == 0)
        return;
#ifdef ORVIK_AESNI
    if (a.use_aesni)
        return ni_cbc_decrypt(a, iv, in, out, blocks);
#endif
    for (size_t i = 0; i < blocks; i++) {
        uint8_t c[16], b[16];
        memcpy(c, in + 16 * i, 16); // in may be out
        table_decrypt(a, c, b);
        xor_block(out + 16 * i, b, iv);
        memcpy(iv, c, 16);
    }
}

size_t ko_aes_cbc_encrypt_pkcs7(const Aes& a, const uint8_t iv[16], const uint8_t* in, size_t n,
                                uint8_t* out) {
    uint8_t chain[16];
    memcpy(chain, iv, 16);
    size_t whole = n - n % 16;
    ko_aes_cbc_encrypt(a, chain, in, out, whole);
    uint8_t last[16];
    size_t rest = n - whole;
    if (rest)
        memcpy(last, in + whole, rest);
    memset(last + rest, int(16 - rest), 16 - rest);
    ko_aes_cbc_encrypt(a, chain, last, out + whole, 16);
    return whole + 16;
}

long ko_aes_cbc_decrypt_pkcs7(const Aes& a, const uint8_t iv[16], const uint8_t* in, size_t n,
                              uint8_t* out) {
    if (n == 0 || n % 16 != 0 || n > size_t(__LONG_MAX__))
        return -1;
    uint8_t chain[16];
    memcpy(chain, iv, 16);
    ko_aes_cbc_decrypt(a, chain, in, out, n);
    uint8_t pad = out[n - 1];
    if (pad == 0 || pad > 16)
        return -1;
    uint8_t diff = 0;
    for (size_t i = n - pad; i < n; i++)
        diff |= uint8_t(out[i] ^ pad);
    if (diff)
        return -1;
    return long(n - pad);
}
