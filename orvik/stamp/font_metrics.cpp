// font_metrics.cpp: the WinAnsi codes of a line of stamp text, and the lines of a text.
#include "orvik/stamp/font_metrics.h"

namespace {

// WinAnsi codes 0x80 to 0x9F of the characters above U+00FF that the encoding has.
struct WinAnsiExtra {
    uint32_t cp;
    uint16_t code;
};
constexpr WinAnsiExtra s_winansi_extras[] = {
    {0x0152, 0x8C}, {0x0153, 0x9C}, {0x0160, 0x8A}, {0x0161, 0x9A}, {0x0178, 0x9F}, {0x017D, 0x8E},
    {0x017E, 0x9E}, {0x0192, 0x83}, {0x02C6, 0x88}, {0x02DC, 0x98}, {0x2013, 0x96}, {0x2014, 0x97},
    {0x2018, 0x91}, {0x2019, 0x92}, {0x201A, 0x82}, {0x201C, 0x93}, {0x201D, 0x94}, {0x201E, 0x84},
    {0x2020, 0x86}, {0x2021, 0x87}, {0x2022, 0x95}, {0x2026, 0x85}, {0x2030, 0x89}, {0x2039, 0x8B},
    {0x203A, 0x9B}, {0x20AC, 0x80}, {0x2122, 0x99},
};

// A complete UTF-8 sequence of 3 or 4 bytes (or a 2-byte one above U+00FF) at s[i]: its code
// point and length; 0 when the bytes are not one.
size_t utf8_wide_char(const uint8_t* s, size_t i, size_t n, uint32_t& cp) {
    uint8_t c = s[i];
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC4 && c <= 0xDF ? 2 : 0;
    if (len == 0 || n - i < len)
        return 0;
    uint32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t k_min[5] = {0, 0, 0x100, 0x800, 0x10000};
    if (v < k_min[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    cp = v;
    return len;
}

} // namespace

bool line_codes(const uint8_t* s, size_t n, bool strict, std::vector<uint16_t>& codes,
                uint32_t* bad) {
    codes.clear();
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i];
        uint32_t cp = 0;
        size_t wide = c >= 0xC4 ? utf8_wide_char(s, i, n, cp) : 0;
        if (wide) {
            const WinAnsiExtra* hit = nullptr;
            for (const WinAnsiExtra& x : s_winansi_extras)
                if (x.cp == cp)
                    hit = &x;
            if (!hit && strict) {
                if (bad)
                    *bad = cp;
                return false;
            }
            // A character the encoding lacks is drawn blank: no code at all.
            if (hit)
                codes.push_back(hit->code);
            i += wide;
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < n && s[i + 1] >= 0x80) {
            codes.push_back(static_cast<uint16_t>(s[i + 1] + (c == 0xC3 ? 64u : 0u)));
            i += 2;
        } else {
            if (c >= 0x20 && c != 0x7F)
                codes.push_back(c);
            ++i;
        }
    }
    return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        size_t line_end = end;
        if (line_end > pos && text[line_end - 1] == '\r')
            --line_end;
        lines.push_back(text.substr(pos, line_end - pos));
        if (lf == std::string_view::npos)
            break;
        pos = lf + 1;
    }
    return lines;
}
