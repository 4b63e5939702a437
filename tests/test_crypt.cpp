// The hashes and ciphers of crypt/: the FIPS and RFC vectors, and OpenSSL on random keys, lengths
// and chunkings. AES runs both through the processor's instructions (when present) and through
// the lookup tables.
#include "crypt/crypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

enum class Hash { md5, sha256, sha384, sha512 };

size_t digest_size(Hash h) {
    switch (h) {
    case Hash::md5:
        return 16;
    case Hash::sha256:
        return 32;
    case Hash::sha384:
        return 48;
    case Hash::sha512:
        return 64;
    }
    return 0;
}

// Hashes `data` fed in pieces of the given sizes (cycled), through the streaming calls.
std::string hash_chunked(Hash h, const uint8_t* data, size_t n, const std::vector<size_t>& pieces) {
    uint8_t out[64];
    Md5 m;
    Sha256 s2;
    Sha512 s5;
    switch (h) {
    case Hash::md5:
        ko_md5_init(m);
        break;
    case Hash::sha256:
        ko_sha256_init(s2);
        break;
    case Hash::sha384:
        ko_sha384_init(s5);
        break;
    case Hash::sha512:
        ko_sha512_init(s5);
        break;
    }
    size_t at = 0, k = 0;
    while (at < n) {
        size_t take = std::min(n - at, pieces.empty() ? n : pieces[k++ % pieces.size()]);
        switch (h) {
        case Hash::md5:
            ko_md5_update(m, data + at, take);
            break;
        case Hash::sha256:
            ko_sha256_update(s2, data + at, take);
            break;
        default:
            ko_sha512_update(s5, data + at, take);
            break;
        }
        at += take;
    }
    switch (h) {
    case Hash::md5:
        ko_md5_final(m, out);
        break;
    case Hash::sha256:
        ko_sha256_final(s2, out);
        break;
    case Hash::sha384:
        ko_sha384_final(s5, out);
        break;
    case Hash::sha512:
        ko_sha512_final(s5, out);
        break;
    }
    return to_hex(out, digest_size(h));
}

std::string hash_oneshot(Hash h, const uint8_t* data, size_t n) {
    uint8_t out[64];
    switch (h) {
    case Hash::md5:
        ko_md5(data, n, out);
        break;
    case Hash::sha256:
        ko_sha256(data, n, out);
        break;
    case Hash::sha384:
        ko_sha384(data, n, out);
        break;
    case Hash::sha512:
        ko_sha512(data, n, out);
        break;
    }
    return to_hex(out, digest_size(h));
}

std::string hash_openssl(Hash h, const uint8_t* data, size_t n) {
    const EVP_MD* md = h == Hash::md5      ? EVP_md5()
                       : h == Hash::sha256 ? EVP_sha256()
                       : h == Hash::sha384 ? EVP_sha384()
                                           : EVP_sha512();
    uint8_t out[64];
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(data, n, out, &len, md, nullptr), 1);
    return to_hex(out, len);
}

TEST(Hash, PublishedVectors) {
    const std::string a80 =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string four_blocks = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
                                    "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
    struct Case {
        Hash hash;
        std::string message;
        const char* digest;
    } cases[] = {
        // RFC 1321, appendix A.5
        {Hash::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {Hash::md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {Hash::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {Hash::md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {Hash::md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {Hash::md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {Hash::md5, a80, "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180-4 examples
        {Hash::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Hash::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Hash::sha256, two_blocks,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {Hash::sha384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baec"
         "a134c825a7"},
        {Hash::sha384, four_blocks,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9"
         "fa91746039"},
        {Hash::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
         "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {Hash::sha512, four_blocks,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99"
         "dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(hash_oneshot(c.hash, bytes_of(c.message), c.message.size()), c.digest);
        EXPECT_EQ(hash_chunked(c.hash, bytes_of(c.message), c.message.size(), {1, 3, 7}), c.digest);
    }
    // A million 'a' (FIPS 180-4 long messages), fed in uneven pieces.
    const std::string million(1000000, 'a');
    EXPECT_EQ(hash_chunked(Hash::sha256, bytes_of(million), million.size(), {4095, 1, 64}),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(
        hash_chunked(Hash::sha512, bytes_of(million), million.size(), {127, 129}),
        "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb04"
        "32ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

// Every length around the block and padding boundaries, then random ones, against OpenSSL.
TEST(Hash, AgainstOpenSsl) {
    std::mt19937 rng(1);
    Bytes data(70000);
    for (auto& b : data)
        b = uint8_t(rng());
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 260; n++)
        lengths.push_back(n);
    for (int i = 0; i < 40; i++)
        lengths.push_back(rng() % data.size());
    for (Hash h : {Hash::md5, Hash::sha256, Hash::sha384, Hash::sha512}) {
        for (size_t n : lengths) {
            SCOPED_TRACE(n);
            std::string want = hash_openssl(h, data.data(), n);
            ASSERT_EQ(hash_oneshot(h, data.data(), n), want);
            ASSERT_EQ(hash_chunked(h, data.data(), n, {1 + rng() % 200, 1 + rng() % 3}), want);
        }
    }
}

TEST(Rc4, PublishedVectorsAndOpenSsl) {
    // RFC 6229: the key stream at offsets 0 and 16 for two of its keys.
    struct Case {
        const char* key;
        const char* stream;
    } cases[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708090a0b0c0d0e0f10",
         "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
    };
    for (const Case& c : cases) {
        Bytes key = from_hex(c.key), buf(32, 0);
        Rc4 r;
        ko_rc4_init(r, key.data(), key.size());
        ko_rc4_apply(r, buf.data(), buf.data(), 10); // in place, in two calls
        ko_rc4_apply(r, buf.data() + 10, buf.data() + 10, 22);
        EXPECT_EQ(to_hex(buf.data(), buf.size()), c.stream) << c.key;
    }

    // OpenSSL keeps RC4 in its legacy provider; without it only the vectors above run.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* rc4 = legacy ? EVP_CIPHER_fetch(nullptr, "RC4", nullptr) : nullptr;
    if (rc4) {
        std::mt19937 rng(2);
        for (int t = 0; t < 200; t++) {
            size_t key_len = 1 + rng() % 32, n = rng() % 3000;
            Bytes key(key_len), in(n), ours(n), theirs(n + 16);
            for (auto& b : key)
                b = uint8_t(rng());
            for (auto& b : in)
                b = uint8_t(rng());
            Rc4 r;
            ko_rc4_init(r, key.data(), key_len);
            ko_rc4_apply(r, in.data(), ours.data(), n);
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            ASSERT_EQ(EVP_EncryptInit_ex(ctx, rc4, nullptr, nullptr, nullptr), 1);
            ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, int(key_len)), 1);
            ASSERT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr), 1);
            int len = 0;
            ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &len, in.data(), int(n)), 1);
            EVP_CIPHER_CTX_free(ctx);
            theirs.resize(size_t(len));
            ASSERT_EQ(ours, theirs) << "key length " << key_len << ", " << n << " bytes";
        }
        EVP_CIPHER_free(rc4);
    }
    if (legacy)
        OSSL_PROVIDER_unload(legacy);
    if (deflt)
        OSSL_PROVIDER_unload(deflt);
}

// The two block implementations: the processor's instructions when present, and the tables.
std::vector<bool> aes_paths() {
    Aes probe;
    uint8_t key[16] = {};
    EXPECT_TRUE(ko_aes_init(probe, key, 16));
    if (probe.use_aesni)
        return {true, false};
    return {false};
}

Aes make_aes(const Bytes& key, bool aesni) {
    Aes a;
    EXPECT_TRUE(ko_aes_init(a, key.data(), key.size()));
    a.use_aesni = aesni;
    return a;
}

TEST(Aes, PublishedVectors) {
    // FIPS 197, appendix C.
    struct Block {
        const char* key;
        const char* cipher;
    } blocks[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    // SP 800-38A, F.2: CBC with the same four plaintext blocks.
    const Bytes plain =
        from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
    struct Cbc {
        const char* key;
        const char* cipher;
    } cbcs[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e"
         "222295163ff1caa1681fac09120eca307586e1a7"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac"
         "3df102e008b0e27988598881d920a9e64f5615cd"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e263"
         "04231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (bool aesni : aes_paths()) {
        SCOPED_TRACE(aesni ? "aes instructions" : "tables");
        const Bytes in = from_hex("00112233445566778899aabbccddeeff");
        for (const Block& b : blocks) {
            Aes a = make_aes(from_hex(b.key), aesni);
            uint8_t out[16], back[16];
            ko_aes_encrypt_block(a, in.data(), out);
            EXPECT_EQ(to_hex(out, 16), b.cipher);
            ko_aes_decrypt_block(a, out, back);
            EXPECT_EQ(to_hex(back, 16), "00112233445566778899aabbccddeeff");
        }
        for (const Cbc& c : cbcs) {
            Aes a = make_aes(from_hex(c.key), aesni);
            Bytes buf = plain, chain = iv;
            ko_aes_cbc_encrypt(a, chain.data(), buf.data(), buf.data(), buf.size());
            EXPECT_EQ(to_hex(buf.data(), buf.size()), c.cipher);
            EXPECT_EQ(chain, Bytes(buf.end() - 16, buf.end())); // iv moves to the last block
            chain = iv;
            ko_aes_cbc_decrypt(a, chain.data(), buf.data(), buf.data(), buf.size());
            EXPECT_EQ(buf, plain);
        }
    }
}

TEST(Aes, RejectsOtherKeyLengths) {
    uint8_t key[33] = {};
    Aes a;
    for (size_t n : {0, 1, 8, 15, 17, 20, 31, 33})
        EXPECT_FALSE(ko_aes_init(a, key, n)) << n;
}

Bytes openssl_cbc(bool encrypt, bool pad, const Bytes& key, const Bytes& iv, const Bytes& in,
                  bool* ok = nullptr) {
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                                                  : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    Bytes out(in.size() + 32);
    int len = 0, tail = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(in.size()));
    int good = EVP_CipherFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    if (ok)
        *ok = good == 1;
    out.resize(size_t(len + tail));
    return out;
}

// Random keys of each size, messages of every length around the block size and random longer
// ones, both directions with and without padding, in place and in pieces.
TEST(Aes, AgainstOpenSsl) {
    std::mt19937 rng(3);
    auto random_bytes = [&rng](size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = uint8_t(rng());
        return b;
    };
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; n++)
        lengths.push_back(n);
    for (int i = 0; i < 20; i++)
        lengths.push_back(rng() % 20000);
    for (bool aesni : aes_paths()) {
        SCOPED_TRACE(aesni ? "aes instructions" : "tables");
        for (size_t key_len : {16, 24, 32}) {
            for (size_t n : lengths) {
                SCOPED_TRACE(std::to_string(key_len) + "-byte key, " + std::to_string(n) +
                             " bytes");
                Bytes key = random_bytes(key_len), iv = random_bytes(16), plain = random_bytes(n);
                Aes a = make_aes(key, aesni);

                Bytes padded(n + 16 - n % 16);
                ASSERT_EQ(ko_aes_cbc_encrypt_pkcs7(a, iv.data(), plain.data(), n, padded.data()),
                          padded.size());
                ASSERT_EQ(padded, openssl_cbc(true, true, key, iv, plain));
                Bytes back(padded.size());
                ASSERT_EQ(ko_aes_cbc_decrypt_pkcs7(a, iv.data(), padded.data(), padded.size(),
                                                   back.data()),
                          long(n));
                back.resize(n);
                ASSERT_EQ(back, plain);

                // Whole blocks without padding, in place, split at a random block boundary.
                size_t whole = n - n % 16, cut = whole ? 16 * (rng() % (whole / 16 + 1)) : 0;
                Bytes buf(plain.begin(), plain.begin() + long(whole)), chain = iv;
                Bytes want = openssl_cbc(true, false, key, iv, buf);
                ko_aes_cbc_encrypt(a, chain.data(), buf.data(), buf.data(), cut);
                ko_aes_cbc_encrypt(a, chain.data(), buf.data() + cut, buf.data() + cut,
                                   whole - cut);
                ASSERT_EQ(buf, want);
                chain = iv;
                ko_aes_cbc_decrypt(a, chain.data(), buf.data(), buf.data(), cut);
                ko_aes_cbc_decrypt(a, chain.data(), buf.data() + cut, buf.data() + cut,
                                   whole - cut);
                ASSERT_EQ(buf, Bytes(plain.begin(), plain.begin() + long(whole)));
            }
        }
    }
}

// Ciphertexts whose padding is bad are refused, as OpenSSL refuses them; so are lengths that are
// not a positive multiple of the block.
TEST(Aes, BadPaddingAndLengths) {
    const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f"), iv(16, 7);
    struct Case {
        const char* name;
        const char* last_block; // plaintext of the last block, encrypted without padding
    } cases[] = {
        {"zero pad byte", "0102030405060708090a0b0c0d0e0f00"},
        {"pad byte above 16", "0102030405060708090a0b0c0d0e0f11"},
        {"pad bytes differ", "01020304050607080909090909090309"},
        {"first of sixteen differs", "0f101010101010101010101010101010"},
    };
    for (bool aesni : aes_paths()) {
        Aes a = make_aes(key, aesni);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes plain(16, 0x41), last = from_hex(c.last_block);
            plain.insert(plain.end(), last.begin(), last.end());
            Bytes cipher = openssl_cbc(true, false, key, iv, plain), out(cipher.size());
            bool openssl_ok = true;
            openssl_cbc(false, true, key, iv, cipher, &openssl_ok);
            EXPECT_FALSE(openssl_ok);
            EXPECT_EQ(
                ko_aes_cbc_decrypt_pkcs7(a, iv.data(), cipher.data(), cipher.size(), out.data()),
                -1);
        }
        Bytes junk(48, 0x5a), out(48);
        for (size_t n : {0, 1, 15, 17, 31, 47})
            EXPECT_EQ(ko_aes_cbc_decrypt_pkcs7(a, iv.data(), junk.data(), n, out.data()), -1) << n;
        // A full block of padding is good and leaves nothing.
        Bytes sixteen(16, 16), cipher = openssl_cbc(true, false, key, iv, sixteen);
        EXPECT_EQ(ko_aes_cbc_decrypt_pkcs7(a, iv.data(), cipher.data(), 16, out.data()), 0);
    }
}

TEST(Random, FillsWithFreshBytes) {
    Bytes a(1 << 20), b(1 << 20);
    ASSERT_TRUE(ko_random_bytes(a.data(), a.size()));
    ASSERT_TRUE(ko_random_bytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    size_t zeros = 0;
    for (uint8_t x : a)
        zeros += x == 0;
    EXPECT_LT(zeros, a.size() / 128); // about 1/256 expected
    EXPECT_TRUE(ko_random_bytes(nullptr, 0));
}

} // namespace
