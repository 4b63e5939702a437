// fuzz_inflate.cc: both inflaters on arbitrary bytes, against zlib and the plain reference
// decoder, and a deflate round trip of the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "flate/flate.h"
#include "inflate/inflate.h"
#include "tests/flate_reference.h"
#include "tests/flate_test_util.h"

namespace {

bool same_bytes(const uint8_t* a, const std::vector<uint8_t>& b) {
    return b.empty() || std::memcmp(a, b.data(), b.size()) == 0;
}

// ko_inflate must give exactly what the reference decoder gives.
long inflate_both(const uint8_t* src, size_t len, size_t cap, std::vector<uint8_t>& fast) {
    fast.assign(cap, 0);
    std::vector<uint8_t> plain(cap);
    const long n = ko_inflate(src, len, fast.data(), cap);
    const long r = ref_inflate(src, len, plain.data(), cap);
    if (n != r)
        __builtin_trap();
    if (n > 0 && std::memcmp(fast.data(), plain.data(), size_t(n)) != 0)
        __builtin_trap();
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 15))
        return 0;
    // The last byte picks the output capacity; the rest is the stream.
    static constexpr size_t k_caps[4] = {1u << 16, 300, 4096, 1u << 18};
    const size_t cap = k_caps[data[size - 1] & 3];
    const size_t len = size - 1;

    std::vector<uint8_t> ours, theirs;
    const long n = inflate_both(data, len, cap, ours);
    if (zlib_inflate(data, len, true, cap, theirs)) {
        // zlib is stricter (it refuses incomplete codes), so its successes are ours too.
        if (n != long(theirs.size()) || !same_bytes(ours.data(), theirs))
            __builtin_trap();
    }
    if (n >= 0) { // exactly the output fits; one byte less does not
        std::vector<uint8_t> again;
        if (inflate_both(data, len, size_t(n), again) != n)
            __builtin_trap();
        if (n > 0 && inflate_both(data, len, size_t(n) - 1, again) != -1)
            __builtin_trap();
    }

    // The secondary inflater reads the zlib wrapper but checks neither the header check bits
    // nor the trailer: give it the wrapper zlib accepts and compare on the deflate data.
    if (len >= 2) {
        std::vector<uint8_t> wrapped(data, data + len);
        wrapped[0] = 0x78;
        wrapped[1] = 0x9c;
        size_t out_len = 7;
        std::vector<uint8_t> second(cap);
        const int rc =
            inflate_decompress(wrapped.data(), wrapped.size(), second.data(), cap, &out_len);
        const bool z_ok = zlib_inflate(data + 2, len - 2, true, cap, theirs);
        if ((rc == 0) != z_ok)
            __builtin_trap();
        if (rc == 0 && (out_len != theirs.size() || !same_bytes(second.data(), theirs)))
            __builtin_trap();
        if (rc != 0 && out_len != 0)
            __builtin_trap();
    }

    // Whatever the bytes, they deflate and come back unchanged.
    uint8_t* z = nullptr;
    size_t z_len = 0;
    if (ko_deflate(data, size, &z, &z_len) != 0)
        __builtin_trap();
    std::vector<uint8_t> back(size);
    const long m = ko_inflate(z + 2, z_len - 2, back.data(), size);
    const bool back_ok = m == long(size) && std::memcmp(back.data(), data, size) == 0;
    std::free(z);
    if (!back_ok)
        __builtin_trap();
    return 0;
}
