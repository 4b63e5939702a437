// lex.cpp: tokens of PDF syntax, scanned from the whole file in memory. The reader decides
// everything (where objects start, where dictionaries end, which value follows a key) with
// these few functions; their character classes and boundaries decide which files open.
#include "orvik/pdf/lex.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint8_t k_space = lex_classes::space;
constexpr uint8_t k_delim = lex_classes::delim;

// A name or keyword ends at the range's end or before a byte that could continue it.
bool ends_name(const uint8_t* t, int64_t at, int64_t end) {
    if (at >= end)
        return true;
    uint8_t c = t[at];
    return !is_alnum(c) && c != '+' && c != '-' && c != '_';
}

// Skips a literal string whose "(" is at pos. Returns the offset after the balancing ")", or
// -1 when the string does not close before end (a backslash in the last byte included).
int64_t skip_literal_string(const uint8_t* t, int64_t pos, int64_t end) {
    int depth = 1;
    int64_t i = pos + 1;
    while (i < end) {
        uint8_t c = t[i];
        if (c == '\\') {
            if (i + 1 >= end)
                return -1;
            i += 2;
            continue;
        }
        if (c == '(')
            ++depth;
        else if (c == ')' && --depth == 0)
            return i + 1;
        ++i;
    }
    return -1;
}

// Offset of the first byte at or after from (before end) that ends a name or bare token.
int64_t token_end(const uint8_t* t, int64_t from, int64_t end) {
    int64_t i = from;
    while (i < end && !lex_classes::has(t[i], k_space | k_delim))
        ++i;
    return i;
}

// The offset of the first byte at or after i (before end) that is a, b or c; end when none is.
// Nested values are mostly bytes between their brackets: they are stepped over 16 at a time.
int64_t next_of(const uint8_t* t, int64_t i, int64_t end, uint8_t a, uint8_t b, uint8_t c) {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    const __m128i vc = _mm_set1_epi8(static_cast<char>(c));
    while (i + 16 <= end) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                   _mm_cmpeq_epi8(v, vc));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask)
            return i + __builtin_ctz(mask);
        i += 16;
    }
#endif
    while (i < end && t[i] != a && t[i] != b && t[i] != c)
        ++i;
    return i;
}

const uint8_t* find_byte(const uint8_t* t, int64_t from, int64_t end, uint8_t c) {
    if (from >= end)
        return nullptr;
    return static_cast<const uint8_t*>(std::memchr(t + from, c, static_cast<size_t>(end - from)));
}

} // namespace

int hex_digit_value(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int64_t skip_ws(const uint8_t* t, int64_t pos, int64_t len) {
    if (pos < 0)
        pos = 0;
    while (pos < len) {
        uint8_t c = t[pos];
        if (is_pdf_ws(c)) {
            ++pos;
        } else if (c == '%') {
            // A comment runs up to the next CR or LF, which is then skipped as whitespace.
            while (pos < len && t[pos] != '\r' && t[pos] != '\n')
                ++pos;
        } else {
            return pos;
        }
    }
    return pos > len ? pos : len;
}

int64_t parse_int_at(const uint8_t* t, int64_t len, int64_t* pos) {
    int64_t p = skip_ws(t, *pos, len);
    if (p >= len) {
        *pos = p;
        return -1;
    }
    bool negative = false;
    if (t[p] == '+' || t[p] == '-') {
        negative = t[p] == '-';
        ++p;
        if (p >= len) {
            *pos = p;
            return -1;
        }
    }
    if (!is_digit(t[p])) {
        *pos = p;
        return -1;
    }
    // Saturates at INT64_MAX instead of overflowing; the digits are consumed all the same.
    int64_t v = 0;
    while (p < len && is_digit(t[p])) {
        int d = t[p] - '0';
        if (v > (INT64_MAX - d) / 10)
            v = INT64_MAX;
        else
            v = v * 10 + d;
        ++p;
    }
    *pos = p;
    return negative ? -v : v;
}

int kw_at(const uint8_t* t, int64_t pos, int64_t len, const char* kw) {
    int64_t n = static_cast<int64_t>(std::strlen(kw));
    if (pos < 0 || pos > len || n > len - pos)
        return 0;
    if (std::memcmp(t + pos, kw, static_cast<size_t>(n)) != 0)
        return 0;
    return ends_name(t, pos + n, len) ? 1 : 0;
}

int64_t find_kw(const uint8_t* t, int64_t len, int64_t from, const char* kw) {
    int64_t n = static_cast<int64_t>(std::strlen(kw));
    if (from < 0)
        from = 0;
    if (n == 0 || n > len)
        return -1;
    int64_t last = len - n; // the last offset where the keyword fits
    int64_t i = from;
    while (i <= last) {
        const uint8_t* hit = find_byte(t, i, last + 1, static_cast<uint8_t>(kw[0]));
        if (!hit)
            return -1;
        i = hit - t;
        if (std::memcmp(t + i, kw, static_cast<size_t>(n)) == 0 &&
            (i == 0 || !is_alnum(t[i - 1])) &&
            (i + n >= len || (!is_alnum(t[i + n]) && t[i + n] != '_')))
            return i;
        ++i;
    }
    return -1;
}

int64_t find_last_kw(const uint8_t* t, int64_t len, const char* kw) {
    const auto n = static_cast<int64_t>(std::strlen(kw));
    if (n == 0 || n > len)
        return -1;
    // k + 1 bytes are left to search: the keyword's first letter lies in t[0, k].
    for (int64_t k = len - n; k >= 0; --k) {
        const void* hit = memrchr(t, kw[0], static_cast<size_t>(k + 1));
        if (!hit)
            return -1;
        k = static_cast<const uint8_t*>(hit) - t;
        if (kw_at(t, k, len, kw))
            return k;
    }
    return -1;
}

int64_t dict_entries_begin(const uint8_t* t, int64_t len, int64_t from) {
    int64_t p = skip_ws(t, from, len);
    return p + 1 < len && t[p] == '<' && t[p + 1] == '<' ? p + 2 : (from < 0 ? 0 : from);
}

bool next_dict_entry(const uint8_t* t, int64_t len, int64_t& pos, DictEntry& out) {
    for (;;) {
        int64_t p = skip_ws(t, pos, len);
        if (p >= len) {
            pos = len;
            return false;
        }
        if (t[p] == '>') {
            pos = p + 1;
            if (p + 1 < len && t[p + 1] == '>') {
                pos = p + 2;
                return false;
            }
            continue; // a stray ">"
        }
        if (t[p] != '/') {
            // A value where a key belongs (damaged text): stepped over as a whole.
            int64_t q = skip_pdf_value(t, len, p);
            pos = q > p ? q : p + 1;
            continue;
        }
        out.key_at = p;
        out.key_end = token_end(t, p + 1, len);
        int64_t v = skip_ws(t, out.key_end, len);
        if (v >= len || (t[v] == '>' && v + 1 < len && t[v + 1] == '>')) {
            out.value_at = out.value_end = out.key_end;
            pos = v;
            return true;
        }
        int64_t e = skip_pdf_value(t, len, v);
        out.value_at = v;
        out.value_end = e < 0 ? len : e; // an unclosed value runs to the end
        pos = out.value_end > out.key_end ? out.value_end : out.key_end;
        return true;
    }
}

int64_t skip_pdf_value(const uint8_t* t, int64_t len, int64_t pos) {
    int64_t p = skip_ws(t, pos, len);
    if (p >= len)
        return -1;
    uint8_t c = t[p];
    if (c == '<' && p + 1 < len && t[p + 1] == '<') {
        int depth = 0;
        int64_t i = p;
        while (i + 1 < len) {
            i = next_of(t, i, len - 1, '<', '>', '(');
            if (i + 1 >= len)
                break;
            if (t[i] == '<' && t[i + 1] == '<') {
                ++depth;
                i += 2;
            } else if (t[i] == '>' && t[i + 1] == '>') {
                i += 2;
                if (--depth == 0)
                    return i;
            } else if (t[i] == '(') {
                i = skip_literal_string(t, i, len);
                if (i < 0)
                    return -1;
            } else {
                ++i;
            }
        }
        return -1;
    }
    if (c == '<') {
        const uint8_t* close = find_byte(t, p + 1, len, '>');
        return close ? close - t + 1 : -1;
    }
    if (c == '[') {
        int depth = 0;
        int64_t i = p;
        while (i < len) {
            i = next_of(t, i, len, '[', ']', '(');
            if (i >= len)
                break;
            uint8_t d = t[i];
            if (d == '[') {
                ++depth;
            } else if (d == ']') {
                if (--depth == 0)
                    return i + 1;
            } else if (d == '(') {
                i = skip_literal_string(t, i, len);
                if (i < 0)
                    return -1;
                continue;
            }
            ++i;
        }
        return -1;
    }
    if (c == '(') {
        int64_t e = skip_literal_string(t, p, len);
        return e < 0 ? len : e; // an unterminated string runs to the end of the range
    }
    if (c == '/')
        return token_end(t, p + 1, len);
    int64_t first_end = token_end(t, p, len);
    if (c == '+' || c == '-' || is_digit(c)) {
        // "12 0 R": a number, a generation run of digits and R make one reference value.
        int64_t q = skip_ws(t, first_end, len);
        if (q < len && is_digit(t[q])) {
            while (q < len && is_digit(t[q]))
                ++q;
            q = skip_ws(t, q, len);
            if (q < len && t[q] == 'R') {
                int64_t after = q + 1;
                if (after >= len || is_space(t[after]) || t[after] == '/' || t[after] == '<' ||
                    t[after] == '>' || t[after] == ']')
                    return after;
            }
        }
    }
    return first_end;
}

int64_t skip_string_body(const uint8_t* t, int64_t pos, int64_t limit) {
    int64_t nest = 1;
    int64_t i = pos + 1;
    while (i < limit && nest > 0) {
#if defined(__SSE2__)
        // Text of a content stream is mostly string bytes: step over 16 at a time up to the
        // next parenthesis or backslash.
        const __m128i open = _mm_set1_epi8('('), close = _mm_set1_epi8(')');
        const __m128i escape = _mm_set1_epi8('\\');
        while (i + 16 <= limit) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
            __m128i paren = _mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, close));
            __m128i hit = _mm_or_si128(paren, _mm_cmpeq_epi8(v, escape));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
            if (mask) {
                i += __builtin_ctz(mask);
                break;
            }
            i += 16;
        }
        if (i >= limit)
            break;
#endif
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '(')
            ++nest;
        else if (t[i] == ')')
            --nest;
        ++i;
    }
    return std::min(i, limit);
}

int64_t find_dict_close(const uint8_t* t, int64_t len, int64_t pos, int64_t limit) {
    if (limit <= pos || limit > len)
        limit = len;
    if (pos < 0)
        return -1;
    int depth = 0;
    int64_t i = pos;
    while (i + 1 < limit) {
        uint8_t c = t[i];
        if (c == '<' && t[i + 1] == '<') {
            ++depth;
            i += 2;
        } else if (c == '>' && t[i + 1] == '>') {
            if (--depth == 0)
                return i + 2;
            i += 2;
        } else if (c == '(') {
            i = skip_string_body(t, i, limit);
        } else if (c == '<') {
            // A hex string: its closing ">" must not pair with the dictionary's own ">".
            const uint8_t* close = find_byte(t, i + 1, limit, '>');
            if (!close)
                return -1;
            i = close - t + 1;
        } else {
            ++i;
        }
    }
    return -1;
}

bool dict_text_at(const uint8_t* t, int64_t len, int64_t pos, std::string& out) {
    int64_t e = find_dict_close(t, len, pos, -1);
    if (e < 0)
        return false;
    out.assign(reinterpret_cast<const char*>(t + pos), static_cast<size_t>(e - pos));
    return true;
}
