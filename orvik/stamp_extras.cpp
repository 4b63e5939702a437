// stamp_extras.cpp: placeholders, font codes and widths, the displayed page, and the layout of
// anchored and aligned stamps.
#include "orvik/stamp_extras.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "orvik/error.h"
#include "orvik/helvetica_widths.h"
#include "orvik/pdf_lex.h"
#include "orvik/stamp_text.h"

namespace {

// Bates numbers: START and the page's position stay well inside 64 bits.
constexpr int64_t k_max_bates_start = 999'999'999'999'999;
constexpr int k_max_bates_digits = 18;
// Deepest /Parent chain followed for inherited page attributes.
constexpr int k_max_ancestors = 64;

enum class Field { none, page, page_roman, page_roman_upper, pages, bates, date };

// One placeholder's parts: for bates the prefix, start and digits; for date the format.
struct Placeholder {
    Field field = Field::none;
    std::string_view prefix;
    int64_t start = 0;
    int digits = 0;
    std::string_view format;
    bool has_format = false;
};

bool parse_whole(std::string_view s, int64_t max, int64_t &out) {
    if (s.empty() || s.size() > 18)
        return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > max)
        return false;
    out = v;
    return true;
}

// The placeholder named by the text between the braces; Field::none when it is not one.
Placeholder parse_placeholder(std::string_view body) {
    Placeholder p;
    if (body == "page")
        p.field = Field::page;
    else if (body == "page:roman")
        p.field = Field::page_roman;
    else if (body == "page:ROMAN")
        p.field = Field::page_roman_upper;
    else if (body == "pages")
        p.field = Field::pages;
    else if (body == "date") {
        p.field = Field::date;
    } else if (body.substr(0, 5) == "date:") {
        p.field = Field::date;
        p.format = body.substr(5);
        p.has_format = true;
    } else if (body.substr(0, 6) == "bates:") {
        // PREFIX:START:DIGITS, read from the right so that the prefix may hold colons.
        std::string_view rest = body.substr(6);
        size_t c2 = rest.rfind(':');
        if (c2 == std::string_view::npos || c2 == 0)
            return p;
        size_t c1 = rest.rfind(':', c2 - 1);
        if (c1 == std::string_view::npos)
            return p;
        int64_t start = 0, digits = 0;
        if (!parse_whole(rest.substr(c1 + 1, c2 - c1 - 1), k_max_bates_start, start) ||
            !parse_whole(rest.substr(c2 + 1), k_max_bates_digits, digits) || digits < 1)
            return p;
        p.field = Field::bates;
        p.prefix = rest.substr(0, c1);
        p.start = start;
        p.digits = static_cast<int>(digits);
    }
    return p;
}

// Walks the text: literal bytes go to `lit`, placeholders to `ph`. False with the error text
// set at the first fault.
template <class Lit, class Ph> bool walk_text(std::string_view t, Lit &&lit, Ph &&ph) {
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '{' && i + 1 < t.size() && t[i + 1] == '{') {
            lit("{");
            i += 2;
        } else if (c == '}' && i + 1 < t.size() && t[i + 1] == '}') {
            lit("}");
            i += 2;
        } else if (c == '}') {
            set_error("unmatched \"}\" in stamp text (write \"}}\" for a brace)");
            return false;
        } else if (c == '{') {
            size_t close = t.find('}', i + 1);
            if (close == std::string_view::npos) {
                set_error("unclosed placeholder in stamp text (write \"{{\" for a brace)");
                return false;
            }
            std::string_view body = t.substr(i + 1, close - i - 1);
            Placeholder p = parse_placeholder(body);
            if (p.field == Field::none) {
                std::string name(body.substr(0, 64));
                set_error("unknown placeholder {%s} in stamp text", name.c_str());
                return false;
            }
            ph(p);
            i = close + 1;
        } else {
            size_t next = i + 1;
            while (next < t.size() && t[next] != '{' && t[next] != '}')
                ++next;
            lit(t.substr(i, next - i));
            i = next;
        }
    }
    return true;
}

std::string padded(int64_t v, int digits) {
    std::string s = std::to_string(v);
    if (s.size() < static_cast<size_t>(digits))
        s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
    return s;
}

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
size_t utf8_wide_char(const uint8_t *s, size_t i, size_t n, uint32_t &cp) {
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

void utf8_append(std::string &s, uint32_t cp) {
    if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (cp & 0x3F));
}

// A number at t[p]: optional sign, digits, optional fraction. False when there is none.
bool read_number(const uint8_t *t, int64_t &p, int64_t end, double &out) {
    bool neg = false;
    int64_t q = p;
    if (q < end && (t[q] == '+' || t[q] == '-'))
        neg = t[q++] == '-';
    bool any = false;
    double v = 0;
    while (q < end && is_digit(t[q])) {
        v = v * 10 + (t[q++] - '0');
        any = true;
    }
    if (q < end && t[q] == '.') {
        ++q;
        double scale = 0.1;
        while (q < end && is_digit(t[q])) {
            v += (t[q++] - '0') * scale;
            scale /= 10;
            any = true;
        }
    }
    if (!any || !std::isfinite(v))
        return false;
    p = q;
    out = neg ? -v : v;
    return true;
}

} // namespace

bool check_placeholders(std::string_view text) {
    return walk_text(
        text, [](std::string_view) {}, [](const Placeholder &) {});
}

bool placeholders_vary_by_page(std::string_view text) {
    bool varies = false;
    bool ok = walk_text(
        text, [](std::string_view) {},
        [&](const Placeholder &p) {
            varies = varies || p.field == Field::page || p.field == Field::page_roman ||
                     p.field == Field::page_roman_upper || p.field == Field::bates;
        });
    return ok && varies;
}

std::string expand_placeholders(std::string_view text, const PageNumbers &nums, time_t now) {
    std::string out;
    out.reserve(text.size());
    (void)walk_text(
        text, [&](std::string_view s) { out.append(s); },
        [&](const Placeholder &p) {
            switch (p.field) {
            case Field::page:
                out += std::to_string(nums.page);
                break;
            case Field::page_roman:
            case Field::page_roman_upper:
                out += roman_numeral(nums.page, p.field == Field::page_roman_upper);
                break;
            case Field::pages:
                out += std::to_string(nums.pages);
                break;
            case Field::bates:
                out.append(p.prefix);
                out += padded(p.start + nums.sequence - 1, p.digits);
                break;
            case Field::date: {
                std::string fmt(p.format);
                out += format_datetime(p.has_format ? fmt.c_str() : nullptr, now);
                break;
            }
            case Field::none:
                break;
            }
        });
    return out;
}

std::string roman_numeral(int64_t n, bool upper) {
    if (n < 1 || n > 3999)
        return std::to_string(n);
    static constexpr struct {
        int value;
        const char *lower;
        const char *upper;
    } s_parts[] = {{1000, "m", "M"}, {900, "cm", "CM"}, {500, "d", "D"}, {400, "cd", "CD"},
                   {100, "c", "C"},  {90, "xc", "XC"},  {50, "l", "L"},  {40, "xl", "XL"},
                   {10, "x", "X"},   {9, "ix", "IX"},   {5, "v", "V"},   {4, "iv", "IV"},
                   {1, "i", "I"}};
    std::string s;
    for (const auto &part : s_parts) {
        while (n >= part.value) {
            s += upper ? part.upper : part.lower;
            n -= part.value;
        }
    }
    return s;
}

bool line_codes(const uint8_t *s, size_t n, bool strict, std::vector<uint16_t> &codes,
                uint32_t *bad) {
    codes.clear();
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i];
        uint32_t cp = 0;
        size_t wide = strict && c >= 0xC4 ? utf8_wide_char(s, i, n, cp) : 0;
        if (wide) {
            const WinAnsiExtra *hit = nullptr;
            for (const WinAnsiExtra &x : s_winansi_extras)
                if (x.cp == cp)
                    hit = &x;
            if (!hit) {
                if (bad)
                    *bad = cp;
                return false;
            }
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

double codes_width(const std::vector<uint16_t> &codes, double size) {
    int64_t units = 0;
    for (uint16_t c : codes)
        units += c < 256 ? s_helvetica_widths[c] : 0;
    return static_cast<double>(units) * size / 1000.0;
}

bool check_text_font(std::string_view text) {
    std::vector<uint16_t> codes;
    for (std::string_view line : split_lines(text)) {
        uint32_t bad = 0;
        if (!line_codes(reinterpret_cast<const uint8_t *>(line.data()), line.size(), true, codes,
                        &bad)) {
            std::string ch;
            utf8_append(ch, bad);
            char cp[16];
            std::snprintf(cp, sizeof cp, "U+%04X", static_cast<unsigned>(bad));
            set_error("stamp text has a character the font cannot show: %s (%s)", cp, ch.c_str());
            return false;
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

int normalise_rotate(double v) {
    if (!std::isfinite(v) || std::fabs(v) > 1e9 || std::fmod(v, 90.0) != 0.0)
        return 0;
    auto r = static_cast<int64_t>(v) % 360;
    return static_cast<int>(r < 0 ? r + 360 : r);
}

PageViewFinder::Attrs PageViewFinder::read_attrs(int64_t num) const {
    Attrs a;
    const ObjEntry *e = find_obj(doc_, num);
    DictRange r;
    if (!e || !obj_dict_range(doc_, *e, r))
        return a;
    auto value_of = [&](const char *key) -> int64_t {
        int64_t at = find_name_top(r.text, r.end, r.start, r.end, key);
        if (at < 0)
            return -1;
        int64_t v = skip_ws(r.text, at + 1 + static_cast<int64_t>(std::strlen(key)), r.end);
        return v < r.end ? v : -1;
    };
    int64_t v = value_of("Parent");
    if (v >= 0 && is_digit(r.text[v])) {
        int64_t n = parse_int_at(r.text, r.end, &v);
        a.parent = n >= 1 ? n : -1;
    }
    v = value_of("Rotate");
    if (v >= 0 && read_number(r.text, v, r.end, a.rotate))
        a.has_rotate = true;
    for (int k = 0; k < 2; ++k) {
        Box &b = k == 0 ? a.crop : a.media;
        v = value_of(k == 0 ? "CropBox" : "MediaBox");
        if (v < 0 || r.text[v] != '[')
            continue;
        double num4[4];
        int count = 0;
        int64_t p = skip_ws(r.text, v + 1, r.end);
        while (p < r.end && count < 4 && r.text[p] != ']') {
            if (!read_number(r.text, p, r.end, num4[count]))
                break;
            ++count;
            p = skip_ws(r.text, p, r.end);
        }
        if (count != 4)
            continue;
        b.x0 = std::min(num4[0], num4[2]);
        b.x1 = std::max(num4[0], num4[2]);
        b.y0 = std::min(num4[1], num4[3]);
        b.y1 = std::max(num4[1], num4[3]);
        b.found = b.x1 > b.x0 && b.y1 > b.y0;
    }
    return a;
}

const PageViewFinder::Attrs &PageViewFinder::node(int64_t num) {
    auto it = nodes_.find(num);
    if (it != nodes_.end())
        return it->second;
    return nodes_.emplace(num, read_attrs(num)).first->second;
}

PageView PageViewFinder::view(const PageEntry &page) {
    Attrs own = read_attrs(page.page_obj);
    Attrs found = own;
    int64_t chain[k_max_ancestors + 1];
    int count = 0;
    chain[count++] = page.page_obj;
    int64_t up = page.parent_obj >= 1 ? page.parent_obj : own.parent;
    while (up >= 1 && count <= k_max_ancestors) {
        if (std::find(chain, chain + count, up) != chain + count)
            break;
        chain[count++] = up;
        const Attrs &a = node(up);
        if (!found.has_rotate && a.has_rotate) {
            found.has_rotate = true;
            found.rotate = a.rotate;
        }
        if (!found.crop.found)
            found.crop = a.crop;
        if (!found.media.found)
            found.media = a.media;
        up = a.parent;
    }
    PageView v;
    v.rotate = found.has_rotate ? normalise_rotate(found.rotate) : 0;
    Box box = found.media;
    if (!box.found)
        box = {true, 0, 0, 595, 842};
    if (found.crop.found) {
        Box c{true, std::max(box.x0, found.crop.x0), std::max(box.y0, found.crop.y0),
              std::min(box.x1, found.crop.x1), std::min(box.y1, found.crop.y1)};
        if (c.x1 > c.x0 && c.y1 > c.y0) // a crop box outside the media box shows the media box
            box = c;
    }
    v.x = box.x0;
    v.y = box.y0;
    v.w = box.x1 - box.x0;
    v.h = box.y1 - box.y0;
    return v;
}

Affine affine_multiply(const Affine &o, const Affine &i) {
    return {i.a * o.a + i.b * o.c, i.a * o.b + i.b * o.d,       i.c * o.a + i.d * o.c,
            i.c * o.b + i.d * o.d, i.e * o.a + i.f * o.c + o.e, i.e * o.b + i.f * o.d + o.f};
}

std::string compact_number(double v) {
    if (!std::isfinite(v) || std::fabs(v) < 0.00005)
        return "0";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    if (ec != std::errc())
        return "0";
    std::string s(buf, end);
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s == "-0" ? "0" : s;
}

bool stamp_goes_under(const StampJob &job) {
    return job.features.under && !job.features.blend_multiply;
}

bool job_has_layout(const StampJob &job) {
    const StampFeatures &f = job.features;
    return f.upright || f.anchor != StampAnchor::none ||
           (job.kind == 0 && (f.align != StampAlign::left || f.strict_text));
}

void plan_layout(const StampJob &job, const PageEntry &page, PageViewFinder &views,
                 std::string_view text, StampLayout &out) {
    const StampFeatures &f = job.features;
    // The frame of the page as the reader sees it: origin at the displayed lower-left corner.
    Affine frame{1, 0, 0, 1, page.box_x, page.box_y};
    double bw = page.box_w, bh = page.box_h;
    if (f.upright) {
        PageView v = views.view(page);
        switch (v.rotate) {
        case 90:
            frame = {0, 1, -1, 0, v.x + v.w, v.y};
            break;
        case 180:
            frame = {-1, 0, 0, -1, v.x + v.w, v.y + v.h};
            break;
        case 270:
            frame = {0, -1, 1, 0, v.x, v.y + v.h};
            break;
        default:
            frame = {1, 0, 0, 1, v.x, v.y};
            break;
        }
        bool turned = v.rotate == 90 || v.rotate == 270;
        bw = turned ? v.h : v.w;
        bh = turned ? v.w : v.h;
    }

    // The block in its own frame: text from the first baseline, an image from its corner.
    double left = 0, right = 0, bottom = 0, top = 0;
    out.line_dx.clear();
    if (job.kind == 1) {
        double s = job.scale > 0 ? job.scale : 1.0;
        right = job.width * s;
        top = job.height * s;
    } else {
        double size = job.font_size > 0 ? job.font_size : 24;
        double leading = job.font_size > 0 ? static_cast<float>(job.font_size) * 1.2f : 28.8;
        std::vector<std::string_view> lines = split_lines(text);
        std::vector<double> widths;
        std::vector<uint16_t> codes;
        for (std::string_view line : lines) {
            line_codes(reinterpret_cast<const uint8_t *>(line.data()), line.size(), f.strict_text,
                       codes, nullptr);
            widths.push_back(codes_width(codes, size));
            right = std::max(right, widths.back());
        }
        size_t n = std::max<size_t>(lines.size(), 1);
        top = size * k_helvetica_ascender / 1000.0;
        bottom = -static_cast<double>(n - 1) * leading + size * k_helvetica_descender / 1000.0;
        for (double w : widths)
            out.line_dx.push_back(f.align == StampAlign::center  ? (right - w) / 2
                                  : f.align == StampAlign::right ? right - w
                                                                 : 0);
    }

    out.left = left;
    out.bottom = bottom;
    out.right = right;
    out.top = top;

    // The point of the box the block is aligned to, and the matching point of the block.
    double ax = 0, ay = 0, rx = 0, ry = 0;
    if (f.anchor != StampAnchor::none) {
        double mx = f.margin_percent ? bw * f.margin / 100.0 : f.margin;
        double my = f.margin_percent ? bh * f.margin / 100.0 : f.margin;
        int col = 0, row = 0; // -1 left/bottom, 0 centre, 1 right/top
        switch (f.anchor) {
        case StampAnchor::top_left:
            col = -1, row = 1;
            break;
        case StampAnchor::top:
            row = 1;
            break;
        case StampAnchor::top_right:
            col = 1, row = 1;
            break;
        case StampAnchor::left:
            col = -1;
            break;
        case StampAnchor::right:
            col = 1;
            break;
        case StampAnchor::bottom_left:
            col = -1, row = -1;
            break;
        case StampAnchor::bottom:
            row = -1;
            break;
        case StampAnchor::bottom_right:
            col = 1, row = -1;
            break;
        default:
            break;
        }
        ax = col < 0 ? mx : col > 0 ? bw - mx : bw / 2;
        ay = row < 0 ? my : row > 0 ? bh - my : bh / 2;
        rx = col < 0 ? left : col > 0 ? right : (left + right) / 2;
        ry = row < 0 ? bottom : row > 0 ? top : (bottom + top) / 2;
    }

    // Block -> display: move the block's point to the origin, turn it (text only), move it to
    // the box's point plus the job's offset.
    double theta =
        job.kind == 0 ? static_cast<double>(job.rotation) * 3.141592653589793 / 180.0 : 0;
    double sn = std::sin(theta), cs = std::cos(theta);
    Affine turn{cs, sn, -sn, cs, ax + job.x, ay + job.y};
    Affine block = affine_multiply(turn, Affine{1, 0, 0, 1, -rx, -ry});
    out.m = affine_multiply(frame, block);
}
