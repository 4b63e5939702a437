// bytebuf.h: the growable byte buffer that page content and the output file are built in.
#pragma once

#include <cstddef>
#include <cstdint>

// Storage starts at 64 KiB and doubles. After every append the byte past the content is a
// NUL. A failed allocation drops the content and sets `failed`, which stays set until
// buf_free: an owner that keeps or writes the buffer checks it before using the content.
struct ByteBuf {
    uint8_t* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    bool failed = false;
};

void buf_reserve(ByteBuf& b, size_t n);
void buf_bytes(ByteBuf& b, const void* src, size_t n);
void buf_str(ByteBuf& b, const char* s);
// Appends printf-style text (formatted in a bounded buffer of `limit` bytes, cut silently).
void buf_fmt(ByteBuf& b, size_t limit, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Appends v with `prec` decimals as "%.*f" writes it in the C locale, whatever the host's
// locale is (a non-finite v is written as 0).
void buf_fixed(ByteBuf& b, double v, int prec);
// Appends a decimal integer.
void buf_int(ByteBuf& b, int64_t v);
// Releases the storage and clears the record, `failed` included.
void buf_free(ByteBuf& b);

// Owns a ByteBuf for one scope.
struct ScopedBuf {
    ByteBuf b;
    ScopedBuf() = default;
    ScopedBuf(const ScopedBuf&) = delete;
    ScopedBuf& operator=(const ScopedBuf&) = delete;
    ~ScopedBuf() { buf_free(b); }
};
