// bytebuf.cpp: the growable byte buffer: 64 KiB first, then doubling.
#include "orvik/base/bytebuf.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "orvik/base/mem.h"

namespace {
constexpr size_t k_first_capacity = 65536;

void drop_storage(ByteBuf& b) {
    std::free(b.data);
    b.data = nullptr;
    b.length = 0;
    b.capacity = 0;
    b.failed = true;
}
} // namespace

void buf_reserve(ByteBuf& b, size_t n) {
    if (!b.data) {
        // The first block already has the doubled size that the request needs, so a large
        // first reservation (a whole output file) costs one allocation and no copy.
        size_t first = k_first_capacity;
        while (first < n + 1 && first <= SIZE_MAX / 4)
            first *= 2;
        b.data = static_cast<uint8_t*>(first > k_first_capacity ? mem_alloc_large(first)
                                                                : mem_alloc(first));
        b.length = 0;
        b.capacity = b.data ? first : 0;
        if (!b.data) {
            b.failed = true;
            return;
        }
    }
    if (n > SIZE_MAX - 1 - b.length) {
        drop_storage(b);
        return;
    }
    size_t need = b.length + n + 1;
    if (b.capacity >= need)
        return;
    size_t cap = b.capacity;
    while (cap < need) {
        if (cap > SIZE_MAX / 2) {
            drop_storage(b);
            return;
        }
        cap *= 2;
    }
    auto* grown = static_cast<uint8_t*>(mem_realloc(b.data, cap));
    if (!grown) {
        drop_storage(b);
        return;
    }
    b.data = grown;
    b.capacity = cap;
}

void buf_bytes(ByteBuf& b, const void* src, size_t n) {
    if (!src || n == 0)
        return;
    buf_reserve(b, n);
    if (!b.data)
        return;
    std::memcpy(b.data + b.length, src, n);
    b.length += n;
    b.data[b.length] = 0;
}

void buf_str(ByteBuf& b, const char* s) {
    if (s)
        buf_bytes(b, s, std::strlen(s));
}

void buf_fmt(ByteBuf& b, size_t limit, const char* fmt, ...) {
    char piece[1024];
    if (limit > sizeof piece)
        limit = sizeof piece;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(piece, limit, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit - 1;
    buf_bytes(b, piece, len);
}

void buf_fixed(ByteBuf& b, double v, int prec) {
    if (!std::isfinite(v))
        v = 0;
    char piece[400]; // the largest double in fixed notation with a few decimals fits
    auto res = std::to_chars(piece, piece + sizeof piece, v, std::chars_format::fixed, prec);
    if (res.ec == std::errc())
        buf_bytes(b, piece, static_cast<size_t>(res.ptr - piece));
}

void buf_int(ByteBuf& b, int64_t v) {
    char piece[24];
    auto res = std::to_chars(piece, piece + sizeof piece, v);
    buf_bytes(b, piece, static_cast<size_t>(res.ptr - piece));
}

void buf_free(ByteBuf& b) {
    std::free(b.data);
    b = ByteBuf{};
}
