// crypt_bench.cpp: bytes per second of the hashes and ciphers the security handler uses, next
// to OpenSSL's on the same buffer. AES runs once through the path the processor picks (its AES
// instructions when present) and once through the lookup tables.
#include "crypt/crypt.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace {

constexpr size_t k_size = size_t(1) << 20;

std::vector<uint8_t>& buffer() {
    static std::vector<uint8_t> b(k_size, 0x5a);
    return b;
}

void aes_cbc(benchmark::State& state, size_t key_len, bool decrypt, bool tables) {
    uint8_t key[32] = {1, 2, 3}, iv[16] = {};
    Aes a;
    if (!ko_aes_init(a, key, key_len))
        state.SkipWithError("key");
    if (tables)
        a.use_aesni = false;
    auto& b = buffer();
    for (auto _ : state) {
        if (decrypt)
            ko_aes_cbc_decrypt(a, iv, b.data(), b.data(), b.size());
        else
            ko_aes_cbc_encrypt(a, iv, b.data(), b.data(), b.size());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
}

void openssl_cbc(benchmark::State& state, size_t key_len, bool decrypt) {
    uint8_t key[32] = {1, 2, 3}, iv[16] = {};
    const EVP_CIPHER* cipher = key_len == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, decrypt ? 0 : 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    auto& b = buffer();
    std::vector<uint8_t> out(k_size + 16);
    for (auto _ : state) {
        int n = 0;
        EVP_CipherUpdate(ctx, out.data(), &n, b.data(), int(b.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
}

void hash(benchmark::State& state, int which) {
    auto& b = buffer();
    uint8_t out[64];
    for (auto _ : state) {
        switch (which) {
        case 0:
            ko_md5(b.data(), b.size(), out);
            break;
        case 1:
            ko_sha256(b.data(), b.size(), out);
            break;
        default:
            ko_sha512(b.data(), b.size(), out);
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
}

void openssl_hash(benchmark::State& state, int which) {
    auto& b = buffer();
    const EVP_MD* md = which == 0 ? EVP_md5() : which == 1 ? EVP_sha256() : EVP_sha512();
    uint8_t out[64];
    unsigned n = 0;
    for (auto _ : state) {
        EVP_Digest(b.data(), b.size(), out, &n, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
}

void rc4(benchmark::State& state) {
    uint8_t key[16] = {9};
    Rc4 r;
    ko_rc4_init(r, key, sizeof key);
    auto& b = buffer();
    for (auto _ : state) {
        ko_rc4_apply(r, b.data(), b.data(), b.size());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
}

BENCHMARK_CAPTURE(aes_cbc, aes128_decrypt, 16, true, false);
BENCHMARK_CAPTURE(aes_cbc, aes128_decrypt_tables, 16, true, true);
BENCHMARK_CAPTURE(openssl_cbc, openssl_aes128_decrypt, 16, true);
BENCHMARK_CAPTURE(aes_cbc, aes256_decrypt, 32, true, false);
BENCHMARK_CAPTURE(aes_cbc, aes256_decrypt_tables, 32, true, true);
BENCHMARK_CAPTURE(openssl_cbc, openssl_aes256_decrypt, 32, true);
BENCHMARK_CAPTURE(aes_cbc, aes128_encrypt, 16, false, false);
BENCHMARK_CAPTURE(openssl_cbc, openssl_aes128_encrypt, 16, false);
BENCHMARK_CAPTURE(hash, md5, 0);
BENCHMARK_CAPTURE(openssl_hash, openssl_md5, 0);
BENCHMARK_CAPTURE(hash, sha256, 1);
BENCHMARK_CAPTURE(openssl_hash, openssl_sha256, 1);
BENCHMARK_CAPTURE(hash, sha512, 2);
BENCHMARK_CAPTURE(openssl_hash, openssl_sha512, 2);
BENCHMARK(rc4);

} // namespace

BENCHMARK_MAIN();
