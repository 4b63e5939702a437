// stamp_font.cpp: the standard faces' codes and widths, and a font file's glyphs, subset and
// PDF objects.
#include "orvik/stamp/stamp_font.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "flate/flate.h"
#include "font/cff.h"
#include "orvik/base/error.h"
#include "orvik/base/file_io.h"
#include "orvik/stamp/font_find.h"
#include "orvik/stamp/font_metrics.h"
#include "orvik/stamp/standard_faces.h"

namespace {

// Fonts larger than this are not read: no real face comes near it.
constexpr size_t k_font_file_max = size_t{256} << 20;

// One UTF-8 character at s[i]: its code point and length. A byte that does not start a valid
// sequence stands for itself (a Latin-1 character), as single-byte text does elsewhere.
size_t next_char(const uint8_t* s, size_t i, size_t n, uint32_t& cp) {
    uint8_t c = s[i];
    size_t len = c < 0x80                 ? 1
                 : c >= 0xC2 && c <= 0xDF ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
    if (len > 1 && n - i >= len) {
        uint32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            ok = ok && (s[i + k] & 0xC0) == 0x80;
            v = (v << 6) | (s[i + k] & 0x3F);
        }
        static constexpr uint32_t k_min[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && v >= k_min[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
            cp = v;
            return len;
        }
    }
    cp = c;
    return 1;
}

bool is_control(uint32_t cp) { return cp < 0x20 || cp == 0x7F; }

// Scripts whose letters change shape with their neighbours or are reordered for display:
// Hebrew, Arabic, Syriac, Thaana, N'Ko, the Indic scripts, Tibetan, Myanmar, Khmer and
// Mongolian. Arabic presentation forms are already shaped and are not listed.
bool needs_shaping(uint32_t cp) {
    static constexpr uint32_t k_ranges[][2] = {
        {0x0590, 0x08FF}, {0x0900, 0x0DFF}, {0x0F00, 0x0FFF}, {0x1000, 0x109F},
        {0x1780, 0x17FF}, {0x1800, 0x18AF}, {0xA8E0, 0xA8FF}, {0xFB1D, 0xFB4F},
    };
    for (const auto& r : k_ranges)
        if (cp >= r[0] && cp <= r[1])
            return true;
    return false;
}

void append_utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string char_label(uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    std::string s = buf;
    s += " (";
    append_utf8(s, cp);
    s += ")";
    return s;
}

const BuiltinCode* builtin_codes(const StandardFace* face, size_t& n) {
    if (std::strcmp(face->name, "Symbol") == 0) {
        n = std::size(s_symbol_codes);
        return s_symbol_codes;
    }
    n = std::size(s_dingbats_codes);
    return s_dingbats_codes;
}

// The code of a character in a face's built-in encoding; -1 when the encoding lacks it.
int builtin_code(const StandardFace* face, uint32_t cp) {
    size_t n = 0;
    const BuiltinCode* t = builtin_codes(face, n);
    const BuiltinCode* hit =
        std::lower_bound(t, t + n, cp, [](const BuiltinCode& b, uint32_t v) { return b.cp < v; });
    return hit != t + n && hit->cp == cp ? hit->code : -1;
}

uint16_t glyph_of(StampFont& f, uint32_t cp) {
    auto [it, fresh] = f.glyph_cache.try_emplace(cp, 0);
    if (fresh)
        it->second = sfnt_glyph_of(f.sfnt, cp);
    return it->second;
}

uint16_t glyph_of(const StampFont& f, uint32_t cp) {
    auto it = f.glyph_cache.find(cp);
    return it != f.glyph_cache.end() ? it->second : sfnt_glyph_of(f.sfnt, cp);
}

// A six-letter tag for the subset's name, the same for the same glyphs of the same font.
std::string subset_tag(const StampFont& f) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint64_t v) {
        h ^= v;
        h *= 1099511628211ull;
    };
    for (char c : f.sfnt.postscript_name)
        mix(static_cast<uint8_t>(c));
    for (uint16_t g : f.subset_glyphs)
        mix(g);
    std::string tag;
    for (int k = 0; k < 6; ++k) {
        tag += static_cast<char>('A' + h % 26);
        h /= 26;
    }
    return tag;
}

std::string hex4(uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v & 0xFFFF));
    return buf;
}

void append_utf16_hex(std::string& s, uint32_t cp) {
    if (cp >= 0x10000) {
        uint32_t v = cp - 0x10000;
        s.append(hex4(0xD800 + (v >> 10))).append(hex4(0xDC00 + (v & 0x3FF)));
    } else {
        s.append(hex4(cp));
    }
}

// Clusters longer than this are left out of the map; their lines carry their own text.
constexpr size_t k_cluster_text_max = 32;

// The ToUnicode map: each subset glyph to the characters it was drawn for.
std::string to_unicode_cmap(const StampFont& f) {
    std::string s = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                    "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                    "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
                    "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<std::pair<uint32_t, const std::u32string*>> pairs;
    for (size_t i = 1; i < f.subset_glyphs.size(); ++i) {
        auto it = f.text_of_glyph.find(f.subset_glyphs[i]);
        if (it != f.text_of_glyph.end() && !it->second.empty())
            pairs.emplace_back(static_cast<uint32_t>(i), &it->second);
    }
    for (size_t at = 0; at < pairs.size(); at += 100) {
        size_t n = std::min<size_t>(100, pairs.size() - at);
        s.append(std::to_string(n)).append(" beginbfchar\n");
        for (size_t k = at; k < at + n; ++k) {
            s.append("<").append(hex4(pairs[k].first)).append("> <");
            for (char32_t cp : *pairs[k].second)
                append_utf16_hex(s, cp);
            s += ">\n";
        }
        s += "endbfchar\n";
    }
    s += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    return s;
}

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return std::strcmp(buf, "-0") == 0 ? "0" : buf;
}

bool compress(const uint8_t* p, size_t n, std::vector<HeapBytes>& scratch, FontObject& obj) {
    uint8_t* z = nullptr;
    size_t z_len = 0;
    if (ko_deflate(p, n, &z, &z_len) != 0)
        return false;
    scratch.emplace_back(z);
    obj.data = z;
    obj.len = z_len;
    obj.is_stream = true;
    return true;
}

} // namespace

bool open_stamp_font(const char* choice, StampFont& f, bool& is_default) {
    is_default = false;
    if (!choice || !*choice) {
        is_default = true;
        return true;
    }
    f.label = choice;
    const char* standard = choice;
    bool is_standard = false;
    for (const StandardFace& face : s_standard_faces)
        is_standard = is_standard || std::strcmp(face.name, choice) == 0;
    if (!is_standard)
        standard = standard_face_for(choice);
    for (const StandardFace& face : s_standard_faces) {
        if (standard && std::strcmp(face.name, standard) == 0) {
            is_default = std::strcmp(standard, "Helvetica") == 0;
            f.face = &face;
            return true;
        }
    }
    // A file, or "FILE:N" for face N of a collection when FILE itself names no file.
    std::string path = choice;
    uint32_t index = 0;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        size_t colon = path.rfind(':');
        if (colon != std::string::npos && colon + 1 < path.size() && colon + 6 >= path.size() &&
            path.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
            index = static_cast<uint32_t>(std::strtoul(path.c_str() + colon + 1, nullptr, 10));
            path.resize(colon);
        }
    }
    if (::stat(path.c_str(), &st) != 0) {
        if (path.find('/') != std::string::npos || has_font_file_name(path)) {
            set_error(ErrorCode::font, "font: no such font file: %s", path.c_str());
            return false;
        }
        // A name: the family and style of a font in the font folders.
        const FontIndex& fonts = system_font_index();
        const IndexedFace* found = nullptr;
        if (!find_indexed_face(fonts, choice, found)) {
            std::string list;
            for (const std::string& n : closest_font_names(fonts, choice, 4))
                list += (list.empty() ? "" : ", ") + n;
            if (list.empty())
                set_error(ErrorCode::font,
                          "font: no font is named %s; give a standard face, a font file or the "
                          "family of an installed font",
                          choice);
            else
                set_error(ErrorCode::font, "font: no font is named %s; the closest are %s", choice,
                          list.c_str());
            return false;
        }
        path = found->path;
        index = found->index;
        if (::stat(path.c_str(), &st) != 0) {
            set_error(ErrorCode::font, "font: cannot read %s: %s", path.c_str(),
                      std::strerror(errno));
            return false;
        }
    }
    f.path = path;
    f.face_index = index;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > k_font_file_max) {
        set_error(ErrorCode::font, "font: not a regular font file of at most 256 MB: %s",
                  path.c_str());
        return false;
    }
    int err = read_whole_file(path.c_str(), f.file, f.file_len);
    if (err != 0) {
        set_error(ErrorCode::font, "font: cannot read %s: %s", path.c_str(), std::strerror(err));
        return false;
    }
    std::string why;
    if (!sfnt_open(f.file.get(), f.file_len, index, f.sfnt, why)) {
        set_error(ErrorCode::font, "%s: %s", why.c_str(), path.c_str());
        return false;
    }
    f.used.assign(f.sfnt.num_glyphs, 0);
    f.used[0] = 1;
    return true;
}

bool font_is_embedded(const StampFont* f) { return f && !f->face; }

bool font_prepare_shaping(StampFont& f, const StampFeatures& features) {
    if (f.face)
        return true;
    if (features.vertical && !shaping_available()) {
        set_error(ErrorCode::font,
                  "font: vertical text needs text shaping; install libharfbuzz0b and libfribidi0");
        return false;
    }
    if (!shaping_parse_settings(features, f.shaping))
        return false;
    if (!f.shaper)
        f.shaper = shaping_face_open(f.file.get(), f.file_len, f.face_index);
    return true;
}

namespace {

// One glyph a character at a time, by the font's character map: text that needs no shaping
// when the shaping libraries are missing.
bool map_unshaped(StampFont& f, ShapedLine& sl) {
    for (size_t i = 0; i < sl.text.size(); ++i) {
        uint32_t cp = sl.text[i];
        if (needs_shaping(cp) && shaping_available()) {
            set_error(ErrorCode::font, "font: %s needs text shaping, which this font cannot do: %s",
                      char_label(cp).c_str(), f.path.c_str());
            return false;
        }
        if (needs_shaping(cp)) {
            set_error(ErrorCode::font,
                      "font: %s needs text shaping; install libharfbuzz0b and libfribidi0",
                      char_label(cp).c_str());
            return false;
        }
        ShapedGlyph g;
        g.gid = glyph_of(f, cp);
        g.x_advance = sfnt_advance(f.sfnt, g.gid);
        g.cluster = static_cast<uint32_t>(i);
        sl.advance += g.x_advance;
        sl.glyphs.push_back(g);
    }
    if (!sl.glyphs.empty())
        sl.runs.push_back({0, static_cast<uint32_t>(sl.glyphs.size()), 0,
                           static_cast<uint32_t>(sl.text.size()), false});
    return true;
}

// Marks the line's glyphs used and maps each glyph that stands alone in its cluster to the
// cluster's characters. The glyphs of a cluster that map cannot spell carry its text.
void note_line_glyphs(StampFont& f, ShapedLine& sl) {
    size_t n = sl.text.size();
    // The clusters: how many glyphs each has, where each ends.
    std::vector<uint32_t> glyphs_of(n, 0);
    for (const ShapedGlyph& g : sl.glyphs)
        ++glyphs_of[g.cluster];
    std::vector<uint32_t> end_of(n, static_cast<uint32_t>(n));
    for (size_t i = n, next = n; i-- > 0;) {
        end_of[i] = static_cast<uint32_t>(next);
        if (glyphs_of[i])
            next = i;
    }
    std::vector<uint8_t> own(n, 0);
    for (const ShapedGlyph& g : sl.glyphs) {
        f.used[g.gid] = 1;
        if (f.shaping.vertical)
            f.vertical_of_glyph.try_emplace(
                g.gid, StampFont::VerticalMetric{g.y_advance, g.x_offset, g.y_offset});
        size_t len = end_of[g.cluster] - g.cluster;
        if (glyphs_of[g.cluster] != 1 || g.gid == 0 || len > k_cluster_text_max) {
            own[g.cluster] = glyphs_of[g.cluster] != 1 || g.gid != 0 || len != 1;
            continue;
        }
        std::u32string_view cluster(sl.text.data() + g.cluster, len);
        auto [it, fresh] = f.text_of_glyph.try_emplace(g.gid, cluster);
        if (!fresh && it->second != cluster)
            own[g.cluster] = 1;
    }
    for (ShapedGlyph& g : sl.glyphs)
        g.own_text = own[g.cluster] != 0;
}

} // namespace

bool font_collect_text(StampFont& f, std::string_view text) {
    if (f.face)
        return true;
    for (std::string_view line : split_lines(text)) {
        if (f.lines.count(std::string(line)))
            continue;
        const auto* s = reinterpret_cast<const uint8_t*>(line.data());
        std::u32string chars;
        for (size_t i = 0; i < line.size();) {
            uint32_t cp = 0;
            i += next_char(s, i, line.size(), cp);
            if (!is_control(cp))
                chars += static_cast<char32_t>(cp);
        }
        ShapedLine sl;
        if (f.shaper) {
            if (!shape_text(f.shaper.get(), f.shaping, std::move(chars), sl))
                return false;
            for (ShapedGlyph& g : sl.glyphs)
                if (g.gid >= f.sfnt.num_glyphs)
                    g.gid = 0;
        } else {
            sl.text = std::move(chars);
            if (!map_unshaped(f, sl))
                return false;
        }
        note_line_glyphs(f, sl);
        f.lines.emplace(std::string(line), std::move(sl));
    }
    return true;
}

const ShapedLine* font_shaped_line(const StampFont* f, std::string_view line) {
    if (!f || f->face)
        return nullptr;
    auto it = f->lines.find(std::string(line));
    return it == f->lines.end() ? nullptr : &it->second;
}

bool font_is_vertical(const StampFont* f) { return font_is_embedded(f) && f->shaping.vertical; }

double font_vertical_advance(const StampFont* f, uint16_t code) {
    return font_is_vertical(f) && code < f->vertical_widths.size()
               ? f->vertical_widths[code].advance
               : -1000;
}

double font_line_width(const StampFont* f, std::string_view line, double size, bool strict) {
    if (font_is_embedded(f)) {
        const ShapedLine* sl = font_shaped_line(f, line);
        return sl ? static_cast<double>(sl->advance) * size / f->sfnt.units_per_em : 0;
    }
    std::vector<uint16_t> codes;
    font_line_codes(f, reinterpret_cast<const uint8_t*>(line.data()), line.size(), strict, codes,
                    nullptr);
    return font_codes_width(f, codes, size);
}

bool font_finish(StampFont& f) {
    if (f.face || f.finished)
        return true;
    f.subset_glyphs.clear();
    for (uint32_t g = 0; g < f.used.size(); ++g)
        if (f.used[g])
            f.subset_glyphs.push_back(static_cast<uint16_t>(g));
    std::string why;
    if (!sfnt_add_components(f.sfnt, f.subset_glyphs, why)) {
        set_error(ErrorCode::font, "%s: %s", why.c_str(), f.path.c_str());
        return false;
    }
    // Components follow the drawn glyphs; the order is kept so that the drawn glyphs' numbers
    // do not depend on their components.
    f.subset_of_glyph.assign(f.sfnt.num_glyphs, 0);
    for (size_t i = 0; i < f.subset_glyphs.size(); ++i)
        f.subset_of_glyph[f.subset_glyphs[i]] = static_cast<uint16_t>(i);
    f.widths.clear();
    for (uint16_t g : f.subset_glyphs)
        f.widths.push_back(static_cast<uint16_t>(std::min<uint64_t>(
            (uint64_t{sfnt_advance(f.sfnt, g)} * 1000 + f.sfnt.units_per_em / 2) /
                f.sfnt.units_per_em,
            0xFFFF)));
    bool ok = false;
    if (f.sfnt.is_cff) {
        SfntTable cff;
        ok = sfnt_find_table(f.sfnt, 0x43464620, cff) &&
             font_cff_subset(f.sfnt.data + cff.offset, cff.length, f.subset_glyphs, f.program, why);
        if (why.empty() && !ok)
            why = "font: no CFF table";
    } else {
        ok = sfnt_subset_truetype(f.sfnt, f.subset_glyphs, f.program, why);
    }
    if (!ok) {
        set_error(ErrorCode::font, "%s: %s", why.c_str(), f.path.c_str());
        return false;
    }
    f.vertical_widths.clear();
    if (f.shaping.vertical) {
        double k = 1000.0 / f.sfnt.units_per_em;
        for (size_t i = 0; i < f.subset_glyphs.size(); ++i) {
            auto it = f.vertical_of_glyph.find(f.subset_glyphs[i]);
            // A glyph never drawn down a line (.notdef, a component) gets the usual metrics.
            StampFont::VerticalMetric m{-1000, -f.widths[i] / 2, -880};
            if (it != f.vertical_of_glyph.end())
                m = {static_cast<int32_t>(std::lround(it->second.advance * k)),
                     static_cast<int32_t>(std::lround(it->second.x_offset * k)),
                     static_cast<int32_t>(std::lround(it->second.y_offset * k))};
            f.vertical_widths.push_back(m);
        }
    }
    std::string name = f.sfnt.postscript_name.empty() ? "Font" : f.sfnt.postscript_name;
    f.base_font = subset_tag(f) + "+" + name;
    f.finished = true;
    return true;
}

bool font_line_codes(const StampFont* f, const uint8_t* s, size_t n, bool strict,
                     std::vector<uint16_t>& codes, uint32_t* bad) {
    if (!f || (f->face && !f->face->builtin_encoding))
        return line_codes(s, n, strict, codes, bad); // WinAnsi
    codes.clear();
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        i += next_char(s, i, n, cp);
        if (is_control(cp))
            continue;
        if (f->face) {
            int code = builtin_code(f->face, cp);
            if (code < 0 && strict) {
                if (bad)
                    *bad = cp;
                return false;
            }
            if (code < 0 && cp > 0xFF)
                continue;
            codes.push_back(static_cast<uint16_t>(code < 0 ? cp : static_cast<uint32_t>(code)));
            continue;
        }
        uint16_t g = glyph_of(*f, cp);
        if (g == 0 && strict) {
            if (bad)
                *bad = cp;
            return false;
        }
        codes.push_back(f->finished ? f->subset_of_glyph[g] : 0);
    }
    return true;
}

double font_codes_width(const StampFont* f, const std::vector<uint16_t>& codes, double size) {
    int64_t units = 0;
    const uint16_t* widths = f && f->face ? f->face->widths : s_standard_faces[0].widths;
    for (uint16_t c : codes) {
        if (f && !f->face)
            units += c < f->widths.size() ? f->widths[c] : 0;
        else
            units += c < 256 ? widths[c] : 0;
    }
    return static_cast<double>(units) * size / 1000.0;
}

FontExtent font_extent(const StampFont* f) {
    FontExtent e;
    if (f && !f->face) {
        double k = 1000.0 / f->sfnt.units_per_em;
        e.ascender = f->sfnt.ascender * k;
        e.descender = f->sfnt.descender * k;
        for (int i = 0; i < 4; ++i)
            e.bbox[i] = f->sfnt.bbox[i] * k;
        return e;
    }
    const StandardFace& face = f ? *f->face : s_standard_faces[0];
    e.ascender = face.ascender;
    e.descender = face.descender;
    for (int i = 0; i < 4; ++i)
        e.bbox[i] = face.bbox[i];
    return e;
}

bool font_check_text(const StampFont* f, std::string_view text) {
    std::vector<uint16_t> codes;
    for (std::string_view line : split_lines(text)) {
        const auto* s = reinterpret_cast<const uint8_t*>(line.data());
        uint32_t bad = 0;
        bool ok = true;
        if (const ShapedLine* sl = font_shaped_line(f, line)) {
            for (const ShapedGlyph& g : sl->glyphs)
                if (g.gid == 0 && ok) {
                    bad = sl->text[g.cluster];
                    ok = false;
                }
        } else {
            for (size_t i = 0; i < line.size() && !font_is_embedded(f);) {
                uint32_t cp = 0;
                i += next_char(s, i, line.size(), cp);
                if (needs_shaping(cp)) {
                    set_error(ErrorCode::font,
                              "font: %s needs text shaping, which the standard faces cannot do; "
                              "use --font FILE",
                              char_label(cp).c_str());
                    return false;
                }
            }
            ok = font_line_codes(f, s, line.size(), true, codes, &bad);
        }
        if (!ok) {
            set_error(ErrorCode::font, "stamp text has a character the font cannot show: %s",
                      char_label(bad).c_str());
            return false;
        }
    }
    return true;
}

int font_extra_objects(const StampFont* f) { return font_is_embedded(f) ? (f->cidset ? 5 : 4) : 0; }

bool font_objects(const StampFont* f, int64_t font_obj, int64_t first, std::vector<FontObject>& out,
                  std::vector<HeapBytes>& scratch) {
    out.clear();
    if (!f || f->face) {
        const char* name = f ? f->face->name : "Helvetica";
        bool builtin = f && f->face->builtin_encoding;
        FontObject o;
        o.num = font_obj;
        o.dict = std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + name +
                 (builtin ? "" : " /Encoding /WinAnsiEncoding") + " >>";
        out.push_back(std::move(o));
        return true;
    }
    bool cff = f->sfnt.is_cff;
    std::string ref_cid = std::to_string(first) + " 0 R";
    std::string ref_desc = std::to_string(first + 1) + " 0 R";
    std::string ref_file = std::to_string(first + 2) + " 0 R";
    std::string ref_map = std::to_string(first + 3) + " 0 R";

    FontObject type0;
    type0.num = font_obj;
    type0.dict = "<< /Type /Font /Subtype /Type0 /BaseFont /" + f->base_font +
                 " /Encoding /Identity-" + (f->shaping.vertical ? "V" : "H") +
                 " /DescendantFonts [" + ref_cid + "] /ToUnicode " + ref_map + " >>";
    out.push_back(std::move(type0));

    FontObject cid;
    cid.num = first;
    cid.dict = std::string("<< /Type /Font /Subtype /") + (cff ? "CIDFontType0" : "CIDFontType2") +
               " /BaseFont /" + f->base_font +
               " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>"
               " /FontDescriptor " +
               ref_desc + " /DW 1000 /W [0 [";
    for (size_t i = 0; i < f->widths.size(); ++i)
        cid.dict.append(i ? " " : "").append(std::to_string(f->widths[i]));
    cid.dict += "]]";
    if (f->shaping.vertical) {
        // Each glyph's advance down the line and the vector from its horizontal origin to its
        // vertical one: the opposite of the offset the shaping gives the first.
        cid.dict += " /W2 [0 [";
        for (size_t i = 0; i < f->vertical_widths.size(); ++i) {
            const StampFont::VerticalMetric& m = f->vertical_widths[i];
            cid.dict.append(i ? " " : "")
                .append(std::to_string(m.advance))
                .append(" ")
                .append(std::to_string(-m.x_offset))
                .append(" ")
                .append(std::to_string(-m.y_offset));
        }
        cid.dict += "]]";
    }
    if (!cff)
        cid.dict += " /CIDToGIDMap /Identity";
    cid.dict += " >>";
    out.push_back(std::move(cid));

    FontExtent e = font_extent(f);
    int flags = 4; // symbolic: the glyphs are not in the standard Latin set
    if (f->sfnt.fixed_pitch)
        flags |= 1;
    if (f->sfnt.italic_angle != 0)
        flags |= 64;
    double cap = f->sfnt.cap_height * 1000.0 / f->sfnt.units_per_em;
    double stem = 50 + (f->sfnt.weight_class / 65.0) * (f->sfnt.weight_class / 65.0);
    char angle[32];
    std::snprintf(angle, sizeof angle, "%.2f", f->sfnt.italic_angle);
    FontObject desc;
    desc.num = first + 1;
    desc.dict = "<< /Type /FontDescriptor /FontName /" + f->base_font + " /Flags " +
                std::to_string(flags) + " /FontBBox [" + num(e.bbox[0]) + " " + num(e.bbox[1]) +
                " " + num(e.bbox[2]) + " " + num(e.bbox[3]) + "] /ItalicAngle " + angle +
                " /Ascent " + num(e.ascender) + " /Descent " + num(e.descender) + " /CapHeight " +
                num(cap) + " /StemV " + num(stem) + (cff ? " /FontFile3 " : " /FontFile2 ") +
                ref_file + (f->cidset ? " /CIDSet " + std::to_string(first + 4) + " 0 R" : "") +
                " >>";
    out.push_back(std::move(desc));

    FontObject file;
    file.num = first + 2;
    file.dict = cff ? "<< /Subtype /CIDFontType0C /Filter /FlateDecode"
                    : "<< /Length1 " + std::to_string(f->program.size()) + " /Filter /FlateDecode";
    if (!compress(f->program.data(), f->program.size(), scratch, file))
        return false;
    out.push_back(std::move(file));

    FontObject map;
    map.num = first + 3;
    map.dict = "<< /Filter /FlateDecode";
    std::string cmap = to_unicode_cmap(*f);
    if (!compress(reinterpret_cast<const uint8_t*>(cmap.data()), cmap.size(), scratch, map))
        return false;
    out.push_back(std::move(map));
    if (f->cidset) {
        // One bit per CID from 0, the high bit first: the subset's glyphs are CIDs 0 to n-1.
        std::vector<uint8_t> bits((f->widths.size() + 7) / 8, 0);
        for (size_t cid = 0; cid < f->widths.size(); ++cid)
            bits[cid / 8] |= static_cast<uint8_t>(0x80 >> (cid % 8));
        FontObject set;
        set.num = first + 4;
        set.dict = "<< /Filter /FlateDecode";
        if (!compress(bits.data(), bits.size(), scratch, set))
            return false;
        out.push_back(std::move(set));
    }
    return true;
}

namespace {

// Whether the font can show one character: the conversion of its UTF-8 bytes takes it.
bool font_shows(const StampFont* f, uint32_t cp) {
    if (f && !f->face)
        return glyph_of(*f, cp) != 0;
    std::string bytes;
    append_utf8(bytes, cp);
    std::vector<uint16_t> codes;
    return font_line_codes(f, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true,
                           codes, nullptr);
}

} // namespace

void font_missing_chars(const StampFont* f, std::string_view text, MissingChars& missing) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t i = 0; i < text.size() && missing.count < k_missing_counted;) {
        uint32_t cp = 0;
        i += next_char(s, i, text.size(), cp);
        if (is_control(cp) || missing.seen.count(cp) || font_shows(f, cp))
            continue;
        missing.seen.insert(cp);
        missing.count = missing.seen.size();
        if (missing.chars.size() < k_missing_listed)
            missing.chars.push_back(cp);
    }
}

std::string font_char_label(uint32_t cp) { return char_label(cp); }
