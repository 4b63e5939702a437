// charconv_compat.h: the floating-point std::to_chars (fixed, with a precision) and
// std::from_chars the library uses, for a standard library that lacks them (the libc++ of
// Debian's emscripten). Included before every source of the WebAssembly build only; where the
// standard library has them (__cpp_lib_to_chars) this header adds nothing.
#ifndef ORVIK_CHARCONV_COMPAT_H
#define ORVIK_CHARCONV_COMPAT_H

#ifdef __cplusplus
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <version>

#if !defined(__cpp_lib_to_chars)
namespace std {

// Fixed notation with `precision` decimals, as "%.*f" writes it (the C locale: a WebAssembly
// module has no other).
inline to_chars_result to_chars(char* first, char* last, double value, chars_format fmt,
                                int precision) {
    if (fmt != chars_format::fixed || precision < 0 || precision > 100 || last <= first)
        return {last, errc::value_too_large};
    char piece[512];
    int n = std::snprintf(piece, sizeof piece, "%.*f", precision, value);
    if (n < 0 || static_cast<size_t>(n) >= sizeof piece || n > last - first)
        return {last, errc::value_too_large};
    for (int k = 0; k < n; ++k)
        first[k] = piece[k];
    return {first + n, errc()};
}

inline to_chars_result to_chars(char* first, char* last, float value, chars_format fmt,
                                int precision) {
    return to_chars(first, last, static_cast<double>(value), fmt, precision);
}

// A decimal number in the general format: an optional '-', digits with an optional point, an
// optional exponent. No leading blank or '+' and no hexadecimal, as std::from_chars.
inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
    char piece[512];
    size_t n = 0;
    const char* p = first;
    if (p < last && *p == '-')
        piece[n++] = *p++;
    bool digits = false;
    while (p < last && n < sizeof piece - 1 && *p >= '0' && *p <= '9') {
        piece[n++] = *p++;
        digits = true;
    }
    if (p < last && n < sizeof piece - 1 && *p == '.') {
        piece[n++] = *p++;
        while (p < last && n < sizeof piece - 1 && *p >= '0' && *p <= '9') {
            piece[n++] = *p++;
            digits = true;
        }
    }
    if (!digits)
        return {first, errc::invalid_argument};
    // An exponent counts only with digits after it.
    if (p < last && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        size_t m = n;
        char exp[512];
        size_t e = 0;
        exp[e++] = 'e';
        if (q < last && (*q == '-' || *q == '+'))
            exp[e++] = *q++;
        bool exp_digits = false;
        while (q < last && e < sizeof exp - 1 && *q >= '0' && *q <= '9') {
            exp[e++] = *q++;
            exp_digits = true;
        }
        if (exp_digits && m + e < sizeof piece - 1) {
            for (size_t k = 0; k < e; ++k)
                piece[n++] = exp[k];
            p = q;
        }
    }
    piece[n] = '\0';
    errno = 0;
    double v = std::strtod(piece, nullptr);
    if (errno == ERANGE)
        return {p, errc::result_out_of_range};
    value = v;
    return {p, errc()};
}

} // namespace std
#endif
#endif
#endif
