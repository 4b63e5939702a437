// error.cpp: the last-error text, one per thread so that overlapping calls keep their own.
#include "orvik/base/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
thread_local char g_err[1024];
thread_local ErrorCode g_code = ErrorCode::none;
} // namespace

void set_error(ErrorCode code, const char* fmt, ...) {
    g_code = code;
    // One byte more than is kept, to see whether the cut splits a UTF-8 character.
    char full[sizeof g_err + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(full, sizeof full, fmt, ap);
    va_end(ap);
    size_t keep = n < 0 ? 0 : static_cast<size_t>(n);
    if (keep >= sizeof g_err) {
        keep = sizeof g_err - 1;
        // Back off to the lead byte of a character the cut would split.
        while (keep > 0 && (static_cast<unsigned char>(full[keep]) & 0xC0) == 0x80)
            --keep;
    }
    std::memcpy(g_err, full, keep);
    g_err[keep] = '\0';
}

void clear_error() {
    g_err[0] = '\0';
    g_code = ErrorCode::none;
}

const char* error_text() { return g_err; }

ErrorCode error_code() { return g_err[0] ? g_code : ErrorCode::none; }
