// content.cpp: the content-stream operators that draw a text or image stamp.
#include "orvik/stamp/stamp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "orvik/pdf/lex.h"
#include "orvik/stamp/layout.h"
#include "orvik/stamp/stamp_font.h"

namespace {

void put_line_text(ByteBuf& out, const uint8_t* s, size_t n) {
    // UTF-8 up to U+00FF becomes the font's single-byte WinAnsi codes; other bytes of 0x80 and
    // above pass as octal escapes; control bytes are dropped.
    char esc[8];
    size_t run_start = 0;
    auto flush = [&](size_t upto) {
        if (upto > run_start)
            buf_bytes(out, s + run_start, upto - run_start);
    };
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i];
        if (c >= 0x20 && c <= 0x7E && c != '(' && c != ')' && c != '\\') {
            ++i;
            continue;
        }
        flush(i);
        if (c == '(' || c == ')' || c == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(c);
            buf_bytes(out, esc, 2);
            ++i;
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < n && s[i + 1] >= 0x80) {
            unsigned code = s[i + 1] + (c == 0xC3 ? 64u : 0u);
            std::snprintf(esc, sizeof esc, "\\%03o", code);
            buf_str(out, esc);
            i += 2;
        } else if (c >= 0x80) {
            std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned>(c));
            buf_str(out, esc);
            ++i;
        } else {
            ++i; // 0x00 to 0x1F and 0x7F
        }
        run_start = i;
    }
    flush(n);
}

void put_text_lines(ByteBuf& out, const char* text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    size_t len = std::strlen(text);
    size_t pos = 0;
    bool first = true;
    while (pos < len) {
        const void* lf = std::memchr(s + pos, '\n', len - pos);
        size_t end = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - s) : len;
        size_t line_end = end;
        if (line_end > pos && s[line_end - 1] == '\r')
            --line_end;
        if (!first)
            buf_str(out, "T* ");
        buf_str(out, "(");
        put_line_text(out, s + pos, line_end - pos);
        buf_str(out, ") Tj\n");
        first = false;
        if (!lf)
            break;
        pos = end + 1; // a final LF adds no empty line
    }
}

float colour_component(int32_t v) {
    if (v < 0)
        return 0.0f;
    if (v > 255)
        return 1.0f;
    return static_cast<float>(v) / 255.0f;
}

// Opens the stamp's saved state and sets its transparency state when there is one.
void put_stamp_open(ByteBuf& out, bool has_gs, const StampNames& names) {
    buf_str(out, "\nq\n");
    if (has_gs) {
        buf_str(out, "/");
        buf_str(out, names.gs.c_str());
        buf_str(out, " gs\n");
    }
}

// "BT", the font and the line distance (1.2 times the size; 24 points when the size is not
// positive). Returns the line distance.
float put_text_head(ByteBuf& out, const StampJob& job, const StampNames& names) {
    int size = job.font_size > 0 ? job.font_size : 24;
    float leading = job.font_size > 0 ? static_cast<float>(job.font_size) * 1.2f : 28.8f;
    buf_str(out, "BT\n/");
    buf_str(out, names.font.c_str());
    buf_str(out, " ");
    buf_int(out, size);
    buf_str(out, " Tf\n");
    buf_fixed(out, leading, 2);
    buf_str(out, " TL\n");
    return leading;
}

// One colour in the space the features ask for: its operands and its fill and stroke
// operators. A gray is "v g" where the space allows it; CMYK is converted plainly (K = 1 -
// max, each other ink what is left of its complement), as a CMYK output intent expects.
struct DeviceColour {
    float v[4] = {0, 0, 0, 0};
    int n = 3;
    const char* fill = "rg";
    const char* stroke = "RG";
};

DeviceColour device_colour(int32_t r, int32_t g, int32_t b, StampColourSpace space) {
    DeviceColour c;
    float rgb[3] = {colour_component(r), colour_component(g), colour_component(b)};
    for (int k = 0; k < 3; ++k)
        c.v[k] = rgb[k];
    if (space != StampColourSpace::rgb && r == g && g == b) {
        c.n = 1;
        c.fill = "g";
        c.stroke = "G";
    } else if (space == StampColourSpace::gray_or_cmyk) {
        float k = 1 - std::max(rgb[0], std::max(rgb[1], rgb[2]));
        for (int i = 0; i < 3; ++i)
            c.v[i] = k < 1 ? (1 - rgb[i] - k) / (1 - k) : 0;
        c.v[3] = k;
        c.n = 4;
        c.fill = "k";
        c.stroke = "K";
    }
    return c;
}

// "V... OP\n" with four decimals, as the text's colours are written.
void put_device_colour(ByteBuf& out, const DeviceColour& c, bool stroke) {
    for (int k = 0; k < c.n; ++k) {
        if (k)
            buf_str(out, " ");
        buf_fixed(out, c.v[k], 4);
    }
    buf_str(out, " ");
    buf_str(out, stroke ? c.stroke : c.fill);
    buf_str(out, "\n");
}

// The text colour for filling and stroking alike: "R G B rg" and "R G B RG".
void put_colours(ByteBuf& out, const StampJob& job) {
    DeviceColour c = device_colour(job.r, job.g, job.b, job.features.colour_space);
    put_device_colour(out, c, false);
    put_device_colour(out, c, true);
}

// The outline of the text: the stroke's colour and width (in the text's own units, which
// the placing map scales by `scale`), round joins, and the mode that strokes the glyphs
// (after filling them, or alone for hollow letters). Nothing without an outline.
void put_outline(ByteBuf& out, const StampJob& job, double scale) {
    const StampFeatures& f = job.features;
    if (f.outline <= 0)
        return;
    if (f.outline_r >= 0)
        put_device_colour(out, device_colour(f.outline_r, f.outline_g, f.outline_b, f.colour_space),
                          true);
    buf_fixed(out, f.outline / (scale > 0 ? scale : 1.0), 4);
    buf_str(out, " w 1 j\n");
}

void put_render_mode(ByteBuf& out, const StampJob& job) {
    if (job.features.outline > 0)
        buf_str(out, job.features.no_fill ? "1 Tr\n" : "2 Tr\n");
}

} // namespace

void compose_stamp(ByteBuf& out, const StampJob& job, double x0, double y0, bool has_gs,
                   const StampNames& names) {
    float px = static_cast<float>(x0) + job.x;
    float py = static_cast<float>(y0) + job.y;
    put_stamp_open(out, has_gs, names);
    if (job.kind == StampKind::image) {
        float s = job.scale > 0 ? job.scale : 1.0f;
        float w = static_cast<float>(job.width) * s;
        float h = static_cast<float>(job.height) * s;
        buf_fixed(out, w, 4);
        buf_str(out, " 0 0 ");
        buf_fixed(out, h, 4);
        buf_str(out, " ");
        buf_fixed(out, px, 2);
        buf_str(out, " ");
        buf_fixed(out, py, 2);
        buf_str(out, " cm\n/");
        buf_str(out, names.image.c_str());
        buf_str(out, " Do\nQ\n");
        return;
    }
    put_colours(out, job);
    double theta = static_cast<double>(job.rotation) * 3.141592653589793 / 180.0;
    double sn = 0, cs = 1;
    ::sincos(theta, &sn, &cs);
    const double m[4] = {cs, sn, -sn, cs};
    for (double v : m) {
        buf_fixed(out, v, 6);
        buf_str(out, " ");
    }
    buf_fixed(out, px, 2);
    buf_str(out, " ");
    buf_fixed(out, py, 2);
    buf_str(out, " cm\n");
    put_outline(out, job, 1);
    put_text_head(out, job, names);
    put_render_mode(out, job);
    if (job.text && job.text[0])
        put_text_lines(out, job.text);
    buf_str(out, "ET\nQ\n");
}

namespace {

void put_matrix(ByteBuf& out, const Affine& m) {
    for (double v : {m.a, m.b, m.c, m.d}) {
        buf_fixed(out, v, 6);
        buf_str(out, " ");
    }
    buf_fixed(out, m.e, 2);
    buf_str(out, " ");
    buf_fixed(out, m.f, 2);
    buf_str(out, " cm\n");
}

// A string of font codes, escaped the way put_line_text writes the same line.
void put_codes(ByteBuf& out, const std::vector<uint16_t>& codes) {
    char esc[8];
    buf_str(out, "(");
    for (uint16_t c : codes) {
        if (c == '(' || c == ')' || c == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(c);
            buf_bytes(out, esc, 2);
        } else if (c >= 0x80) {
            std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned>(c));
            buf_str(out, esc);
        } else {
            esc[0] = static_cast<char>(c);
            buf_bytes(out, esc, 1);
        }
    }
    buf_str(out, ") Tj\n");
}

void put_hex4(std::string& s, uint32_t v) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4)
        s += k_hex[(v >> shift) & 0xF];
}

// UTF-16BE hex digits of the characters, for /ActualText.
void put_utf16_hex(std::string& s, std::u32string_view chars) {
    for (char32_t cp : chars) {
        if (cp >= 0x10000) {
            put_hex4(s, 0xD800 + ((cp - 0x10000) >> 10));
            put_hex4(s, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put_hex4(s, cp);
        }
    }
}

// A stretch of a line's glyphs drawn inside /Span << /ActualText ... >> BDC ... EMC.
struct TextSpan {
    uint32_t first_glyph = 0, end_glyph = 0;
    std::u32string text;
};

bool is_space_char(char32_t c) { return c == 0x20 || c == 0xA0 || c == 0x3000; }

// The span of a run whose glyphs' ToUnicode entries do not spell it; false when they do.
// Extraction lays a span's characters over its glyphs from left to right and reads
// right-to-left stretches of the page backwards, so a right-to-left run's span holds its
// characters in the order they are displayed. Every right-to-left run has its span: taken
// glyph by glyph, its marks would be read with the wrong letter and its words in display
// order. A left-to-right run needs one only where a cluster's glyphs do not spell its
// characters (reordered or merged). Spaces at a run's ends stay outside its span, drawn as
// spaces, so that a number or a word of the other direction beside it keeps its place.
bool run_span(const StampFont& f, const ShapedLine& sl, const ShapedRun& run, TextSpan& span) {
    bool needs_span = run.rtl;
    for (uint32_t i = run.first_glyph; i < run.end_glyph && !needs_span; ++i)
        needs_span = sl.glyphs[i].own_text;
    if (!needs_span || run.first_char >= run.end_char || run.end_char > sl.text.size() ||
        run.first_glyph >= run.end_glyph || run.end_glyph > sl.glyphs.size())
        return false;
    // A glyph that ToUnicode maps to one space, the whole of its cluster.
    auto is_space_glyph = [&](uint32_t i) {
        const ShapedGlyph& g = sl.glyphs[i];
        if (g.own_text)
            return false;
        auto it = f.text_of_glyph.find(g.gid);
        return it != f.text_of_glyph.end() && it->second.size() == 1 &&
               is_space_char(it->second[0]);
    };
    uint32_t first = run.first_glyph, end = run.end_glyph;
    while (first < end && is_space_glyph(first))
        ++first;
    while (end > first && is_space_glyph(end - 1))
        --end;
    if (first == end)
        return false;
    // Each space left out is one character at the run's start or end: the left end of a
    // right-to-left run is its last character.
    uint32_t left = first - run.first_glyph, right = run.end_glyph - end;
    uint32_t skip_start = run.rtl ? right : left, skip_end = run.rtl ? left : right;
    if (uint64_t{skip_start} + skip_end >= run.end_char - run.first_char)
        return false;
    span.first_glyph = first;
    span.end_glyph = end;
    const auto* from = sl.text.data() + run.first_char + skip_start;
    span.text = std::u32string(from, run.end_char - run.first_char - skip_start - skip_end);
    if (run.rtl)
        std::reverse(span.text.begin(), span.text.end());
    return true;
}

// A shaped line in an embedded font: its glyphs' codes in TJ arrays whose numbers move each
// glyph from the width the font's /W gives it to its shaped advance and horizontal offset; a
// vertical offset (a mark above or below its base) sets the text rise for the glyphs it
// moves. A run whose glyphs do not spell its characters carries them as /ActualText.
void put_shaped_line(ByteBuf& out, const StampFont* f, std::string_view line, double size) {
    const ShapedLine* sl = font_shaped_line(f, line);
    if (!sl || sl->glyphs.empty())
        return;
    const double k = 1000.0 / f->sfnt.units_per_em;
    bool plain = true; // nothing but the codes: written as one string, as unshaped text was
    std::string s;
    double rise = 0, pending = 0;
    bool open = false, in_hex = false;
    auto close_array = [&] {
        if (open)
            s += in_hex ? ">] TJ " : "] TJ ";
        open = in_hex = false;
    };
    const std::vector<ShapedGlyph>& gs = sl->glyphs;
    std::vector<TextSpan> spans; // in drawing order, apart
    for (const ShapedRun& run : sl->runs) {
        TextSpan span;
        if (run_span(*f, *sl, run, span))
            spans.push_back(std::move(span));
    }
    size_t next_span = 0;
    uint32_t span_end = 0; // the glyph the open span ends before; 0: none open
    for (size_t i = 0; i < gs.size(); ++i) {
        const ShapedGlyph& g = gs[i];
        if (next_span < spans.size() && spans[next_span].first_glyph == i) {
            const TextSpan& span = spans[next_span++];
            close_array();
            s += "/Span << /ActualText <FEFF";
            put_utf16_hex(s, span.text);
            s += "> >> BDC ";
            span_end = span.end_glyph;
            plain = false;
        }
        double want_rise = g.y_offset * size / f->sfnt.units_per_em;
        if (std::abs(want_rise - rise) > 0.0005) {
            close_array();
            s += compact_number(want_rise) + " Ts ";
            rise = want_rise;
            plain = false;
        }
        if (!open) {
            s += '[';
            open = true;
        }
        pending -= g.x_offset * k;
        if (std::abs(pending) > 0.0005) {
            if (in_hex)
                s += "> ";
            in_hex = false;
            s += compact_number(pending) + " ";
            plain = false;
        }
        uint16_t code = f->subset_of_glyph[g.gid];
        if (!in_hex) {
            s += '<';
            in_hex = true;
        }
        put_hex4(s, code);
        double width = code < f->widths.size() ? f->widths[code] : 0;
        pending = width + g.x_offset * k - g.x_advance * k;
        if (span_end != 0 && i + 1 == span_end) {
            close_array();
            s += "EMC ";
            span_end = 0;
        }
    }
    if (plain) {
        s = s.substr(1) + "> Tj"; // "<...>" without the array's bracket
    } else {
        close_array();
        if (rise != 0)
            s += "0 Ts ";
        s.pop_back();
    }
    s += "\n";
    buf_bytes(out, s.data(), s.size());
}

// Vertical lines: each starts one line distance left of the one before, line_dx[k] down
// from the top; in each, glyphs go down by the font's /W2 advances, TJ numbers making up the
// difference to their shaped ones.
void put_vertical_lines(ByteBuf& out, const StampJob& job, std::string_view text,
                        const StampLayout& layout, float leading) {
    const StampFont* f = job.font;
    const double k = 1000.0 / f->sfnt.units_per_em;
    double at_x = 0, at_y = 0;
    size_t n = 0;
    for (std::string_view line : split_lines(text)) {
        double x = -static_cast<double>(n) * leading;
        double y = n < layout.line_dx.size() ? -layout.line_dx[n] : 0;
        ++n;
        if (x != at_x || y != at_y) {
            std::string td = compact_number(x - at_x);
            td += ' ';
            td += compact_number(y - at_y);
            td += " Td ";
            buf_bytes(out, td.data(), td.size());
            at_x = x;
            at_y = y;
        }
        const ShapedLine* sl = font_shaped_line(f, line);
        if (!sl || sl->glyphs.empty())
            continue;
        std::string s = "[";
        for (const ShapedGlyph& g : sl->glyphs) {
            uint16_t code = f->subset_of_glyph[g.gid];
            s += '<';
            put_hex4(s, code);
            s += '>';
            // A positive number moves down in vertical text.
            double move = font_vertical_advance(f, code) - g.y_advance * k;
            if (std::abs(move) > 0.0005) {
                s += ' ';
                s += compact_number(move);
                s += ' ';
            }
        }
        s += "] TJ\n";
        buf_bytes(out, s.data(), s.size());
    }
}

} // namespace

void compose_placed_stamp(ByteBuf& out, const StampJob& job, std::string_view text,
                          const StampLayout& layout, bool has_gs, const StampNames& names) {
    put_stamp_open(out, has_gs, names);
    if (job.kind == StampKind::image) {
        // The layout's block is the picture's size on the page (its pixels at the scale,
        // --width and --height, or fitted).
        float s = job.scale > 0 ? job.scale : 1.0f;
        double w = static_cast<double>(static_cast<float>(job.width) * s);
        double h = static_cast<double>(static_cast<float>(job.height) * s);
        if (job_sizes_picture(job)) {
            w = layout.right - layout.left;
            h = layout.top - layout.bottom;
        }
        const Affine& m = layout.m;
        put_matrix(out, {m.a * w, m.b * w, m.c * h, m.d * h, m.e, m.f});
        buf_str(out, "/");
        buf_str(out, names.image.c_str());
        buf_str(out, " Do\nQ\n");
        return;
    }
    put_colours(out, job);
    put_matrix(out, layout.m);
    // The map's scale, so that a fitted text's outline keeps its width in points.
    put_outline(out, job, std::sqrt(std::fabs(layout.m.a * layout.m.d - layout.m.b * layout.m.c)));
    float leading = put_text_head(out, job, names);
    put_render_mode(out, job);
    std::vector<uint16_t> codes;
    if (font_is_vertical(job.font)) {
        put_vertical_lines(out, job, text, layout, leading);
        buf_str(out, "ET\nQ\n");
        return;
    }
    double at = 0; // the current line's horizontal offset
    size_t k = 0;
    for (std::string_view line : split_lines(text)) {
        double dx = k < layout.line_dx.size() ? layout.line_dx[k] : 0;
        if (dx != at) {
            // Lines that do not all start at the left edge move by Td: across and one down.
            buf_fixed(out, dx - at, 3);
            buf_str(out, " ");
            if (k > 0)
                buf_fixed(out, -static_cast<double>(leading), 2);
            else
                buf_str(out, "0");
            buf_str(out, " Td ");
            at = dx;
        } else if (k > 0) {
            buf_str(out, "T* ");
        }
        if (font_is_embedded(job.font)) {
            put_shaped_line(out, job.font, line, job.font_size > 0 ? job.font_size : 24);
        } else {
            font_line_codes(job.font, reinterpret_cast<const uint8_t*>(line.data()), line.size(),
                            job.features.strict_text, codes, nullptr);
            put_codes(out, codes);
        }
        ++k;
    }
    buf_str(out, "ET\nQ\n");
}

namespace {

bool content_ws(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

bool content_delim(uint8_t c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}

// The offset after the inline image data that starts at p: past the first "EI" that stands
// between whitespace (or at the end).
size_t skip_inline_image(const uint8_t* t, size_t p, size_t n) {
    for (size_t i = p; i + 1 < n; ++i) {
        if (t[i] == 'E' && t[i + 1] == 'I' && (i == 0 || content_ws(t[i - 1])) &&
            (i + 2 == n || content_ws(t[i + 2])))
            return i + 2;
    }
    return n;
}

} // namespace

ContentState scan_content_state(const uint8_t* t, size_t n) {
    ContentState st;
    int64_t depth = 0;
    size_t i = 0;
    while (i < n) {
        uint8_t c = t[i];
        if (content_ws(c)) {
            ++i;
        } else if (c == '%') {
            while (i < n && t[i] != '\r' && t[i] != '\n')
                ++i;
        } else if (c == '(') {
            i = static_cast<size_t>(
                skip_string_body(t, static_cast<int64_t>(i), static_cast<int64_t>(n)));
        } else if (c == '<' && i + 1 < n && t[i + 1] != '<') {
            while (i < n && t[i] != '>')
                ++i;
            ++i;
        } else if (c == '/') {
            for (++i; i < n && !content_ws(t[i]) && !content_delim(t[i]); ++i) {
            }
        } else if (content_delim(c)) {
            ++i;
        } else {
            size_t s = i;
            while (i < n && !content_ws(t[i]) && !content_delim(t[i]))
                ++i;
            size_t len = i - s;
            if (len == 1 && t[s] == 'q') {
                ++depth;
            } else if (len == 1 && t[s] == 'Q') {
                st.min_depth = std::min(st.min_depth, --depth);
            } else if (len == 2 && t[s] == 'B' && t[s + 1] == 'T') {
                st.in_text = true;
            } else if (len == 2 && t[s] == 'E' && t[s + 1] == 'T') {
                st.in_text = false;
            } else if (len == 2 && t[s] == 'I' && t[s + 1] == 'D') {
                i = skip_inline_image(t, i + 1, n);
            }
        }
    }
    st.end_depth = depth;
    return st;
}

namespace {

// A colour of the box, "V... OP\n" in short numbers.
void put_box_colour(std::string& out, int32_t r, int32_t g, int32_t b, StampColourSpace space,
                    bool stroke) {
    DeviceColour c = device_colour(r, g, b, space);
    for (int k = 0; k < c.n; ++k)
        out.append(compact_number(c.v[k])).append(" ");
    out.append(stroke ? c.stroke : c.fill).append("\n");
}

} // namespace

std::string box_state_dict(const StampJob& job) {
    const StampFeatures& f = job.features;
    float fill = std::clamp(f.box_opacity, 0.0f, 1.0f);
    std::string d = "<< /Type /ExtGState /ca " + compact_number(fill) + " /CA " +
                    compact_number(std::clamp(job.opacity, 0.0f, 1.0f));
    if (f.blend_multiply)
        d += " /BM /Multiply";
    return d + " >>";
}

void compose_box(std::string& out, const StampJob& job, const Affine& m, bool place, double x0,
                 double y0, double x1, double y1, const StampNames& names) {
    const StampFeatures& f = job.features;
    // Points on the page into the frame's units.
    double scale = std::sqrt(std::fabs(m.a * m.d - m.b * m.c));
    double unit = scale > 1e-9 ? 1 / scale : 1;
    double pad = f.padding * unit;
    x0 -= pad, y0 -= pad, x1 += pad, y1 += pad;
    double w = std::max(x1 - x0, 0.0), h = std::max(y1 - y0, 0.0);
    double r = std::min({static_cast<double>(f.radius) * unit, w / 2, h / 2});
    out.append("q\n");
    if (!names.box_gs.empty())
        out.append("/").append(names.box_gs).append(" gs\n");
    if (place) {
        for (double v : {m.a, m.b, m.c, m.d, m.e, m.f})
            out.append(compact_number(v)).append(" ");
        out.append("cm\n");
    }
    put_box_colour(out, f.box_r, f.box_g, f.box_b, f.colour_space, false);
    bool stroke = f.border > 0;
    if (stroke) {
        put_box_colour(out, f.border_r, f.border_g, f.border_b, f.colour_space, true);
        out.append(compact_number(f.border * unit)).append(" w\n");
    }
    auto pt = [&](double x, double y) {
        out.append(compact_number(x)).append(" ").append(compact_number(y)).append(" ");
    };
    if (r <= 0) {
        pt(x0, y0);
        pt(w, h);
        out.append("re\n");
    } else {
        // Each corner a quarter circle of four-point curves; 0.5523 places their handles.
        double k = r * (1 - 0.5523);
        pt(x0 + r, y0);
        out.append("m ");
        pt(x1 - r, y0);
        out.append("l ");
        pt(x1 - k, y0), pt(x1, y0 + k), pt(x1, y0 + r);
        out.append("c ");
        pt(x1, y1 - r);
        out.append("l ");
        pt(x1, y1 - k), pt(x1 - k, y1), pt(x1 - r, y1);
        out.append("c ");
        pt(x0 + r, y1);
        out.append("l ");
        pt(x0 + k, y1), pt(x0, y1 - k), pt(x0, y1 - r);
        out.append("c ");
        pt(x0, y0 + r);
        out.append("l ");
        pt(x0, y0 + k), pt(x0 + k, y0), pt(x0 + r, y0);
        out.append("c h\n");
    }
    out.append(stroke ? "B\nQ\n" : "f\nQ\n");
}
