// crypt.h: the hashes and ciphers of the PDF security handler: MD5, SHA-256/384/512, RC4,
// AES-128/192/256 (block, CBC and CBC with PKCS#7 padding) and random bytes from the system.
// Plain functions over caller-owned state; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5 {
    uint32_t h[4];
    uint64_t total; // bytes hashed so far
    uint8_t block[64];
    size_t fill;
};
void ko_md5_init(Md5& m);
void ko_md5_update(Md5& m, const uint8_t* data, size_t n);
void ko_md5_final(Md5& m, uint8_t out[16]);
void ko_md5(const uint8_t* data, size_t n, uint8_t out[16]);

struct Sha256 {
    uint32_t h[8];
    uint64_t total;
    uint8_t block[64];
    size_t fill;
};
void ko_sha256_init(Sha256& s);
void ko_sha256_update(Sha256& s, const uint8_t* data, size_t n);
void ko_sha256_final(Sha256& s, uint8_t out[32]);
void ko_sha256(const uint8_t* data, size_t n, uint8_t out[32]);

// SHA-384 is SHA-512 with other initial values, cut to 48 bytes: one state serves both.
struct Sha512 {
    uint64_t h[8];
    uint64_t total;
    uint8_t block[128];
    size_t fill;
};
void ko_sha384_init(Sha512& s);
void ko_sha512_init(Sha512& s);
void ko_sha512_update(Sha512& s, const uint8_t* data, size_t n);
void ko_sha384_final(Sha512& s, uint8_t out[48]);
void ko_sha512_final(Sha512& s, uint8_t out[64]);
void ko_sha384(const uint8_t* data, size_t n, uint8_t out[48]);
void ko_sha512(const uint8_t* data, size_t n, uint8_t out[64]);

struct Rc4 {
    uint8_t s[256];
    uint8_t i, j;
};
// key_len 1..256 bytes; a longer key uses its first 256 bytes, an empty one is treated as {0}.
void ko_rc4_init(Rc4& r, const uint8_t* key, size_t key_len);
// Encrypts or decrypts n bytes (the same operation); in may equal out.
void ko_rc4_apply(Rc4& r, const uint8_t* in, uint8_t* out, size_t n);

// An expanded AES key: the encryption round keys and those of the equivalent inverse cipher,
// each round key 16 bytes in the order the block is laid out.
struct Aes {
    alignas(16) uint8_t enc[15 * 16];
    alignas(16) uint8_t dec[15 * 16];
    int rounds;     // 10, 12 or 14
    bool use_aesni; // the processor's AES instructions are used
};
// key_len 16, 24 or 32; false (and the key unusable) for any other length.
bool ko_aes_init(Aes& a, const uint8_t* key, size_t key_len);
void ko_aes_encrypt_block(const Aes& a, const uint8_t in[16], uint8_t out[16]);
void ko_aes_decrypt_block(const Aes& a, const uint8_t in[16], uint8_t out[16]);

// CBC over n bytes, n a multiple of 16 (a trailing partial block is left untouched). iv is
// updated to the last ciphertext block, so consecutive calls continue one message; in may
// equal out.
void ko_aes_cbc_encrypt(const Aes& a, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t n);
void ko_aes_cbc_decrypt(const Aes& a, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t n);

// CBC with PKCS#7 padding. out has room for n + 16 - n % 16 bytes; returns the bytes written.
size_t ko_aes_cbc_encrypt_pkcs7(const Aes& a, const uint8_t iv[16], const uint8_t* in, size_t n,
                                uint8_t* out);
// Returns the plain length, or -1 when n is not a positive multiple of 16 or the padding is
// bad. out has room for n bytes; in may equal out.
long ko_aes_cbc_decrypt_pkcs7(const Aes& a, const uint8_t iv[16], const uint8_t* in, size_t n,
                              uint8_t* out);

// Fills out with n bytes from the system's random source; false when it gives none.
bool ko_random_bytes(uint8_t* out, size_t n);
