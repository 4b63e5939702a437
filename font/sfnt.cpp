// sfnt.cpp: the table directory of a TrueType or OpenType face, its metrics, cmap lookup,
// advance widths and the TrueType subset. Every offset read from the file is checked against
// the file (or the table it lies in) before use.
#include "font/sfnt.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t tag_of(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
int16_t be16s(const uint8_t* p) { return static_cast<int16_t>(be16(p)); }
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, x >> 16);
    put16(v, x & 0xFFFF);
}
void set16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}
void set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    set16(v, at, x >> 16);
    set16(v, at + 2, x & 0xFFFF);
}

// A table's tag as text, without the spaces that pad short tags.
std::string tag_text(uint32_t tag) {
    std::string s;
    for (int k = 24; k >= 0; k -= 8) {
        char c = static_cast<char>((tag >> k) & 0xFF);
        s += (c >= 0x21 && c <= 0x7E) ? c : ' ';
    }
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s.empty() ? "?" : s;
}

bool fail(std::string& error, const std::string& what) {
    error = "font: " + what;
    return false;
}

// The table's bytes, when the face has it and it holds at least `min_len` bytes.
const uint8_t* table_at(const SfntFace& f, uint32_t tag, size_t min_len, uint32_t* len) {
    SfntTable t;
    if (!sfnt_find_table(f, tag, t) || t.length < min_len)
        return nullptr;
    if (len)
        *len = t.length;
    return f.data + t.offset;
}

// A PDF name's characters from a font's name: printable ASCII without delimiters.
void add_name_char(std::string& s, uint32_t c) {
    if (c > 0x20 && c < 0x7F && !std::strchr("()<>[]{}/%#", static_cast<int>(c)) && s.size() < 63)
        s += static_cast<char>(c);
}

void read_postscript_name(SfntFace& f) {
    uint32_t len = 0;
    const uint8_t* t = table_at(f, tag_of("name"), 6, &len);
    if (!t)
        return;
    uint32_t count = be16(t + 2), strings = be16(t + 4);
    std::string best;
    int best_rank = 0;
    for (uint32_t i = 0; i < count && 6 + 12 * (i + 1) <= len; ++i) {
        const uint8_t* r = t + 6 + 12 * i;
        uint16_t platform = be16(r), id = be16(r + 6), n = be16(r + 8), off = be16(r + 10);
        if (id != 6 || uint64_t{strings} + off + n > len)
            continue;
        const uint8_t* s = t + strings + off;
        std::string name;
        int rank = 0;
        if (platform == 3 || platform == 0) {
            for (uint32_t k = 0; k + 1 < n; k += 2)
                add_name_char(name, be16(s + k));
            rank = 2;
        } else if (platform == 1) {
            for (uint32_t k = 0; k < n; ++k)
                add_name_char(name, s[k]);
            rank = 1;
        }
        if (rank > best_rank && !name.empty()) {
            best = name;
            best_rank = rank;
        }
    }
    f.postscript_name = best;
}

// Picks the cmap subtable that maps Unicode: format 12 before format 4, Windows before Unicode
// platform. The subtable's stated length is checked against the table.
bool choose_cmap(SfntFace& f, std::string& error) {
    uint32_t len = 0;
    const uint8_t* t = table_at(f, tag_of("cmap"), 4, &len);
    if (!t)
        return fail(error, "no cmap table");
    uint32_t count = be16(t + 2);
    if (4 + uint64_t{count} * 8 > len)
        return fail(error, "cmap table is shorter than its subtable list");
    int best_rank = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = t + 4 + 8 * i;
        uint16_t platform = be16(r), encoding = be16(r + 2);
        uint32_t off = be32(r + 4);
        bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
        if (!unicode || uint64_t{off} + 8 > len)
            continue;
        const uint8_t* s = t + off;
        uint16_t format = be16(s);
        uint64_t sub_len = 0;
        if (format == 4) {
            sub_len = be16(s + 2);
            uint32_t seg2 = be16(s + 6);
            if (seg2 == 0 || seg2 % 2 || 16 + 4 * uint64_t{seg2} > sub_len)
                continue;
        } else if (format == 12) {
            if (uint64_t{off} + 16 > len)
                continue;
            sub_len = be32(s + 4);
            if (16 + uint64_t{be32(s + 12)} * 12 > sub_len)
                continue;
        } else {
            continue;
        }
        if (off + sub_len > len)
            continue; // a subtable longer than the table is not read
        int rank = (format == 12 ? 4 : 2) + (platform == 3 ? 1 : 0);
        if (rank > best_rank) {
            best_rank = rank;
            f.cmap_sub = static_cast<uint32_t>(t - f.data) + off;
            f.cmap_format = format;
        }
    }
    if (!best_rank)
        return fail(error, "cmap table has no Unicode subtable of format 4 or 12");
    return true;
}

// A glyph's bytes in the glyf table, from loca; false with `error` set when loca or glyf is
// inconsistent. An empty glyph (no outline) has n 0.
bool glyph_bytes(const SfntFace& f, uint16_t gid, const uint8_t*& p, size_t& n,
                 std::string& error) {
    SfntTable loca, glyf;
    if (!sfnt_find_table(f, tag_of("loca"), loca) || !sfnt_find_table(f, tag_of("glyf"), glyf))
        return fail(error, "no glyf or loca table");
    const uint8_t* l = f.data + loca.offset;
    uint64_t a = 0, b = 0;
    if (f.index_to_loc_format == 0) {
        a = uint64_t{be16(l + 2 * gid)} * 2;
        b = uint64_t{be16(l + 2 * gid + 2)} * 2;
    } else {
        a = be32(l + 4 * gid);
        b = be32(l + 4 * gid + 4);
    }
    if (a > b)
        return fail(error, "loca table gives glyph " + std::to_string(gid) + " a negative length");
    if (b > glyf.length)
        return fail(error, "glyph " + std::to_string(gid) + " runs past the end of the glyf table");
    p = f.data + glyf.offset + a;
    n = static_cast<size_t>(b - a);
    if (n > 0 && n < 10)
        return fail(error, "glyph " + std::to_string(gid) + " is shorter than its header");
    return true;
}

// Calls `fn(offset of the component's glyph index)` for each component of a composite glyph;
// false with `error` set when a component runs past the glyph or names a missing glyph.
template <class Fn>
bool for_each_component(const SfntFace& f, uint16_t gid, const uint8_t* p, size_t n,
                        std::string& error, Fn fn) {
    if (n == 0 || be16s(p) >= 0)
        return true;
    size_t at = 10;
    for (;;) {
        if (at + 4 > n)
            return fail(error, "composite glyph " + std::to_string(gid) + " is cut short");
        uint16_t flags = be16(p + at);
        uint16_t part = be16(p + at + 2);
        if (part >= f.num_glyphs)
            return fail(error, "composite glyph " + std::to_string(gid) + " uses glyph " +
                                   std::to_string(part) + ", which the font does not have");
        fn(at + 2, part);
        at += 4 + ((flags & 0x0001) ? 4 : 2);
        if (flags & 0x0008)
            at += 2;
        else if (flags & 0x0040)
            at += 4;
        else if (flags & 0x0080)
            at += 8;
        if (at > n)
            return fail(error, "composite glyph " + std::to_string(gid) + " is cut short");
        if (!(flags & 0x0020))
            return true;
    }
}

uint32_t table_checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 4) {
        uint8_t w[4] = {0, 0, 0, 0};
        std::memcpy(w, p + i, std::min<size_t>(4, n - i));
        sum += be32(w);
    }
    return sum;
}

} // namespace

bool sfnt_find_table(const SfntFace& face, uint32_t tag, SfntTable& out) {
    for (const SfntTable& t : face.tables) {
        if (t.tag == tag) {
            out = t;
            return true;
        }
    }
    return false;
}

bool sfnt_open(const uint8_t* data, size_t len, uint32_t index, SfntFace& f, std::string& error) {
    f = SfntFace{};
    f.data = data;
    f.len = len;
    if (!data || len < 12)
        return fail(error, "the file is too short to be a font");
    uint64_t off = 0;
    if (be32(data) == tag_of("ttcf")) {
        uint32_t faces = be32(data + 8);
        if (index >= faces)
            return fail(error, "the collection has " + std::to_string(faces) + " faces, no face " +
                                   std::to_string(index));
        if (12 + 4 * uint64_t{index} + 4 > len)
            return fail(error, "the collection's face list runs past the end of the file");
        off = be32(data + 12 + 4 * index);
    } else if (index != 0) {
        return fail(error, "the file is not a font collection; it has face 0 only");
    }
    if (off + 12 > len)
        return fail(error, "the face's table directory runs past the end of the file");
    uint32_t version = be32(data + off);
    if (version != 0x00010000 && version != tag_of("true") && version != tag_of("OTTO"))
        return fail(error, "not a TrueType or OpenType font");
    uint32_t count = be16(data + off + 4);
    if (off + 12 + 16 * uint64_t{count} > len)
        return fail(error, "the table directory runs past the end of the file");
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = data + off + 12 + 16 * i;
        SfntTable t{be32(r), be32(r + 8), be32(r + 12)};
        if (uint64_t{t.offset} + t.length > len)
            return fail(error, tag_text(t.tag) + " table runs past the end of the file");
        f.tables.push_back(t);
    }

    const uint8_t* head = table_at(f, tag_of("head"), 54, nullptr);
    const uint8_t* hhea = table_at(f, tag_of("hhea"), 36, nullptr);
    const uint8_t* maxp = table_at(f, tag_of("maxp"), 6, nullptr);
    if (!head)
        return fail(error, "no head table, or a short one");
    if (!hhea)
        return fail(error, "no hhea table, or a short one");
    if (!maxp)
        return fail(error, "no maxp table, or a short one");
    f.units_per_em = be16(head + 18);
    if (f.units_per_em < 16 || f.units_per_em > 16384)
        return fail(error, "head table gives " + std::to_string(f.units_per_em) + " units per em");
    for (int k = 0; k < 4; ++k)
        f.bbox[k] = be16s(head + 36 + 2 * k);
    f.index_to_loc_format = be16s(head + 50);
    f.num_glyphs = be16(maxp + 4);
    if (f.num_glyphs == 0)
        return fail(error, "maxp table lists no glyphs");
    f.ascender = be16s(hhea + 4);
    f.descender = be16s(hhea + 6);
    f.num_hmetrics = std::min(be16(hhea + 34), f.num_glyphs);
    if (f.num_hmetrics == 0)
        return fail(error, "hhea table lists no horizontal metrics");
    SfntTable hmtx;
    if (!sfnt_find_table(f, tag_of("hmtx"), hmtx))
        return fail(error, "no hmtx table");
    if (hmtx.length < 4 * uint32_t{f.num_hmetrics})
        return fail(error, "hmtx table is shorter than the metrics hhea lists");
    f.hmtx_off = hmtx.offset;
    f.hmtx_len = hmtx.length;

    SfntTable t;
    f.is_cff = sfnt_find_table(f, tag_of("CFF "), t);
    if (!f.is_cff) {
        SfntTable loca;
        if (!sfnt_find_table(f, tag_of("glyf"), t))
            return fail(error, "no glyf table and no CFF table: no outlines");
        if (!sfnt_find_table(f, tag_of("loca"), loca))
            return fail(error, "no loca table");
        if (f.index_to_loc_format != 0 && f.index_to_loc_format != 1)
            return fail(error, "head table gives an unknown loca format");
        uint64_t need = (uint64_t{f.num_glyphs} + 1) * (f.index_to_loc_format ? 4 : 2);
        if (loca.length < need)
            return fail(error, "loca table is shorter than the glyph count");
    }

    uint32_t os2_len = 0;
    if (const uint8_t* os2 = table_at(f, tag_of("OS/2"), 78, &os2_len)) {
        f.weight_class = be16(os2 + 4);
        if (f.ascender == 0 && f.descender == 0) {
            f.ascender = be16s(os2 + 68);
            f.descender = be16s(os2 + 70);
        }
        f.cap_height = (be16(os2) >= 2 && os2_len >= 90) ? be16s(os2 + 88) : 0;
    }
    if (f.cap_height == 0)
        f.cap_height = f.ascender;
    if (const uint8_t* post = table_at(f, tag_of("post"), 16, nullptr)) {
        f.italic_angle = static_cast<double>(static_cast<int32_t>(be32(post + 4))) / 65536.0;
        f.fixed_pitch = be32(post + 12) != 0;
    }
    read_postscript_name(f);
    return choose_cmap(f, error);
}

uint16_t sfnt_glyph_of(const SfntFace& f, uint32_t cp) {
    if (!f.cmap_sub)
        return 0;
    const uint8_t* s = f.data + f.cmap_sub;
    uint32_t gid = 0;
    if (f.cmap_format == 4) {
        if (cp > 0xFFFF)
            return 0;
        size_t sub_len = be16(s + 2);
        uint32_t segs = be16(s + 6) / 2;
        const uint8_t* ends = s + 14;
        const uint8_t* starts = ends + 2 * segs + 2;
        const uint8_t* deltas = starts + 2 * segs;
        const uint8_t* ranges = deltas + 2 * segs;
        uint32_t lo = 0, hi = segs;
        while (lo < hi) { // the first segment whose end is at or above cp
            uint32_t mid = (lo + hi) / 2;
            if (be16(ends + 2 * mid) < cp)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo >= segs || be16(starts + 2 * lo) > cp)
            return 0;
        uint16_t delta = be16(deltas + 2 * lo);
        uint16_t range = be16(ranges + 2 * lo);
        if (range == 0) {
            gid = (cp + delta) & 0xFFFF;
        } else {
            uint64_t at = static_cast<uint64_t>(ranges + 2 * lo - s) + range +
                          2 * uint64_t{cp - be16(starts + 2 * lo)};
            if (at + 2 > sub_len)
                return 0;
            gid = be16(s + at);
            if (gid)
                gid = (gid + delta) & 0xFFFF;
        }
    } else {
        uint32_t groups = be32(s + 12);
        const uint8_t* g = s + 16;
        uint32_t lo = 0, hi = groups;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (be32(g + 12 * mid + 4) < cp)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo >= groups || be32(g + 12 * lo) > cp)
            return 0;
        uint64_t v = uint64_t{be32(g + 12 * lo + 8)} + (cp - be32(g + 12 * lo));
        gid = v > 0xFFFF ? 0 : static_cast<uint32_t>(v);
    }
    return gid < f.num_glyphs ? static_cast<uint16_t>(gid) : 0;
}

uint16_t sfnt_advance(const SfntFace& f, uint16_t gid) {
    if (!f.hmtx_off || f.num_hmetrics == 0)
        return 0;
    uint32_t k = std::min<uint32_t>(gid, f.num_hmetrics - 1u);
    return be16(f.data + f.hmtx_off + 4 * k);
}

bool sfnt_add_components(const SfntFace& f, std::vector<uint16_t>& gids, std::string& error) {
    if (f.is_cff)
        return true;
    std::vector<uint8_t> seen(f.num_glyphs, 0);
    for (uint16_t g : gids)
        if (g < f.num_glyphs)
            seen[g] = 1;
    // The list grows while it is walked: each new component is looked at once, in turn.
    for (size_t i = 0; i < gids.size(); ++i) {
        uint16_t g = gids[i];
        if (g >= f.num_glyphs)
            return fail(error, "glyph " + std::to_string(g) + " is not in the font");
        const uint8_t* p = nullptr;
        size_t n = 0;
        if (!glyph_bytes(f, g, p, n, error))
            return false;
        bool ok = for_each_component(f, g, p, n, error, [&](size_t, uint16_t part) {
            if (!seen[part]) {
                seen[part] = 1;
                gids.push_back(part);
            }
        });
        if (!ok)
            return false;
    }
    return true;
}

bool sfnt_subset_truetype(const SfntFace& f, const std::vector<uint16_t>& gids,
                          std::vector<uint8_t>& out, std::string& error) {
    out.clear();
    if (f.is_cff || gids.empty() || gids[0] != 0 || gids.size() > 0xFFFF)
        return fail(error, "bad glyph list for a TrueType subset");
    std::vector<int32_t> new_of(f.num_glyphs, -1);
    for (size_t i = 0; i < gids.size(); ++i) {
        if (gids[i] >= f.num_glyphs)
            return fail(error, "glyph " + std::to_string(gids[i]) + " is not in the font");
        new_of[gids[i]] = static_cast<int32_t>(i);
    }
    auto n = static_cast<uint32_t>(gids.size());

    std::vector<uint8_t> glyf, loca, hmtx;
    for (uint16_t g : gids) {
        put32(loca, static_cast<uint32_t>(glyf.size()));
        const uint8_t* p = nullptr;
        size_t len = 0;
        if (!glyph_bytes(f, g, p, len, error))
            return false;
        size_t at = glyf.size();
        glyf.insert(glyf.end(), p, p + len);
        bool ok = true;
        bool missing = false;
        ok = for_each_component(f, g, p, len, error, [&](size_t idx, uint16_t part) {
            if (new_of[part] < 0)
                missing = true;
            else
                set16(glyf, at + idx, static_cast<uint32_t>(new_of[part]));
        });
        if (!ok)
            return false;
        if (missing)
            return fail(error, "subset lacks a component of glyph " + std::to_string(g));
        while (glyf.size() % 4)
            glyf.push_back(0);
        if (glyf.size() > 0xFFFFFFF0u)
            return fail(error, "subset too large");
        // Advance and left side bearing: from the long metrics, or the advance of the last of
        // them and the bearing from the list that follows.
        put16(hmtx, sfnt_advance(f, g));
        uint64_t lsb_at = g < f.num_hmetrics
                              ? 4 * uint64_t{g} + 2
                              : 4 * uint64_t{f.num_hmetrics} + 2 * (uint64_t{g} - f.num_hmetrics);
        put16(hmtx, lsb_at + 2 <= f.hmtx_len ? be16(f.data + f.hmtx_off + lsb_at) : 0);
    }
    put32(loca, static_cast<uint32_t>(glyf.size()));

    SfntTable t;
    sfnt_find_table(f, tag_of("head"), t);
    std::vector<uint8_t> head(f.data + t.offset, f.data + t.offset + 54);
    set32(head, 8, 0);  // checkSumAdjustment, set once the file is complete
    set16(head, 50, 1); // long loca offsets
    sfnt_find_table(f, tag_of("hhea"), t);
    std::vector<uint8_t> hhea(f.data + t.offset, f.data + t.offset + 36);
    set16(hhea, 34, n);
    sfnt_find_table(f, tag_of("maxp"), t);
    std::vector<uint8_t> maxp(f.data + t.offset,
                              f.data + t.offset + std::min<uint32_t>(t.length, 32));
    set16(maxp, 4, n);
    std::vector<uint8_t> post;
    put32(post, 0x00030000); // version 3: no glyph names
    if (const uint8_t* p = table_at(f, tag_of("post"), 32, nullptr))
        post.insert(post.end(), p + 4, p + 32);
    else
        post.resize(32, 0);

    struct OutTable {
        uint32_t tag;
        const uint8_t* p;
        size_t n;
    };
    std::vector<OutTable> tables = {
        {tag_of("glyf"), glyf.data(), glyf.size()}, {tag_of("head"), head.data(), head.size()},
        {tag_of("hhea"), hhea.data(), hhea.size()}, {tag_of("hmtx"), hmtx.data(), hmtx.size()},
        {tag_of("loca"), loca.data(), loca.size()}, {tag_of("maxp"), maxp.data(), maxp.size()},
        {tag_of("post"), post.data(), post.size()},
    };
    // Hinting programs and the OS/2 metrics travel unchanged.
    for (const char* name : {"cvt ", "fpgm", "prep", "OS/2"}) {
        uint32_t tag = be32(reinterpret_cast<const uint8_t*>(name));
        if (sfnt_find_table(f, tag, t) && t.length > 0)
            tables.push_back({tag, f.data + t.offset, t.length});
    }
    std::sort(tables.begin(), tables.end(),
              [](const OutTable& a, const OutTable& b) { return a.tag < b.tag; });

    auto count = static_cast<uint32_t>(tables.size());
    uint32_t pow2 = 1, log2 = 0;
    while (pow2 * 2 <= count) {
        pow2 *= 2;
        ++log2;
    }
    put32(out, 0x00010000);
    put16(out, count);
    put16(out, pow2 * 16);
    put16(out, log2);
    put16(out, count * 16 - pow2 * 16);
    size_t dir = out.size();
    out.resize(dir + 16 * count, 0);
    size_t head_at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const OutTable& ot = tables[i];
        size_t at = out.size();
        if (ot.tag == tag_of("head"))
            head_at = at;
        out.insert(out.end(), ot.p, ot.p + ot.n);
        while (out.size() % 4)
            out.push_back(0);
        set32(out, dir + 16 * i, ot.tag);
        set32(out, dir + 16 * i + 4, table_checksum(out.data() + at, ot.n));
        set32(out, dir + 16 * i + 8, static_cast<uint32_t>(at));
        set32(out, dir + 16 * i + 12, static_cast<uint32_t>(ot.n));
    }
    set32(out, head_at + 8, 0xB1B0AFBAu - table_checksum(out.data(), out.size()));
    return true;
}
