// sfnt_names.cpp: the face names in a font file's name tables. Only the file's directory and
// its name tables are read, through a source that reads ranges, so listing the faces of a
// large collection costs a few small reads. Every offset is checked against what was read.
#include "font/sfnt_names.h"

#include <cstring>

namespace {

constexpr uint32_t k_tag_ttcf = 0x74746366; // 'ttcf'
constexpr uint32_t k_tag_name = 0x6E616D65; // 'name'
constexpr uint32_t k_max_tables = 4096;
constexpr size_t k_max_name_bytes = 255; // longer names are cut at a character boundary

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool fail(std::string& error, const char* what) {
    error = std::string("font: ") + what;
    return false;
}

void append_utf8(std::string& s, uint32_t cp) {
    char b[4];
    size_t n = 0;
    if (cp < 0x80) {
        b[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
        b[n++] = static_cast<char>(0xC0 | (cp >> 6));
        b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        b[n++] = static_cast<char>(0xE0 | (cp >> 12));
        b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        b[n++] = static_cast<char>(0xF0 | (cp >> 18));
        b[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    if (s.size() + n <= k_max_name_bytes)
        s.append(b, n);
}

// A UTF-16BE name; a lone surrogate becomes U+FFFD, control characters are dropped.
std::string utf16_name(const uint8_t* p, uint32_t len) {
    std::string s;
    for (uint32_t k = 0; k + 1 < len && s.size() < k_max_name_bytes; k += 2) {
        uint32_t u = be16(p + k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 3 < len && be16(p + k + 2) >= 0xDC00 &&
            be16(p + k + 2) <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (be16(p + k + 2) - 0xDC00);
            k += 2;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        if (u >= 0x20 && u != 0x7F)
            append_utf8(s, u);
    }
    return s;
}

// A Macintosh name: kept only when it is plain ASCII, the one part of its encodings that
// needs no table.
std::string mac_name(const uint8_t* p, uint32_t len) {
    std::string s;
    for (uint32_t k = 0; k < len && s.size() < k_max_name_bytes; ++k) {
        if (p[k] >= 0x80)
            return {};
        if (p[k] >= 0x20 && p[k] != 0x7F)
            s += static_cast<char>(p[k]);
    }
    return s;
}

// How well a record's language suits a name to match by: English first, Windows before
// Unicode before Macintosh; 0 for a record that is not used.
int record_rank(uint16_t platform, uint16_t encoding, uint16_t language) {
    if (platform == 3 && encoding <= 10) {
        if (language == 0x409)
            return 6;
        return (language & 0x3FF) == 0x09 ? 5 : 2;
    }
    if (platform == 0)
        return 4;
    if (platform == 1 && encoding == 0 && language == 0)
        return 3;
    return 0;
}

// The names of one face from the bytes of its name table.
void read_name_table(const std::vector<uint8_t>& t, SfntFaceNames& face) {
    if (t.size() < 6)
        return;
    const uint32_t count = be16(&t[2]), storage = be16(&t[4]);
    // Slot by name id: 1 family, 2 style, 4 full name, 6 PostScript name, 16 and 17 typographic.
    constexpr uint16_t ids[] = {1, 2, 4, 6, 16, 17};
    std::string best[6];
    int best_rank[6] = {0, 0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = 6 + uint64_t{12} * i;
        if (at + 12 > t.size())
            break;
        const uint8_t* r = &t[at];
        const uint16_t platform = be16(r), encoding = be16(r + 2), language = be16(r + 4);
        const uint16_t id = be16(r + 6), n = be16(r + 8), off = be16(r + 10);
        int slot = -1;
        for (int k = 0; k < 6; ++k)
            if (ids[k] == id)
                slot = k;
        const int rank = record_rank(platform, encoding, language);
        if (slot < 0 || rank <= best_rank[slot])
            continue;
        const uint64_t start = uint64_t{storage} + off;
        if (start > t.size() || n > t.size() - start)
            continue;
        std::string s = platform == 1 ? mac_name(&t[start], n) : utf16_name(&t[start], n);
        if (s.empty())
            continue;
        best[slot] = std::move(s);
        best_rank[slot] = rank;
    }
    face.family = !best[4].empty() ? best[4] : best[0];
    face.style = !best[4].empty() && !best[5].empty() ? best[5] : best[1];
    if (best[4].empty() && face.style.empty())
        face.style = best[5];
    face.full_name = best[2];
    face.postscript_name = best[3];
}

bool read_range(const SfntSource& src, uint64_t offset, uint64_t len, std::vector<uint8_t>& out) {
    if (offset > src.size || len > src.size - offset || len > UINT32_MAX)
        return false;
    out.clear();
    return src.read(src.ctx, offset, static_cast<uint32_t>(len), out) && out.size() == len;
}

// The names of the face whose table directory starts at `dir`; false when the directory is
// not a font's or lies outside the file.
bool read_face(const SfntSource& src, uint64_t dir, SfntFaceNames& face) {
    std::vector<uint8_t> head;
    if (!read_range(src, dir, 12, head))
        return false;
    const uint32_t version = be32(head.data());
    if (version != 0x00010000 && version != 0x4F54544F /* OTTO */ &&
        version != 0x74727565 /* true */)
        return false;
    const uint32_t tables = be16(&head[4]);
    if (tables == 0 || tables > k_max_tables)
        return false;
    std::vector<uint8_t> records;
    if (!read_range(src, dir + 12, uint64_t{16} * tables, records))
        return false;
    for (uint32_t i = 0; i < tables; ++i) {
        const uint8_t* r = &records[16 * size_t{i}];
        if (be32(r) != k_tag_name)
            continue;
        const uint64_t off = be32(r + 8), len = be32(r + 12);
        if (off > src.size || len > src.size - off)
            return true; // no usable names: the face is left out by its caller
        std::vector<uint8_t> table;
        if (read_range(src, off, len < k_sfnt_max_name_table ? len : k_sfnt_max_name_table, table))
            read_name_table(table, face);
        return true;
    }
    return true;
}

struct MemorySource {
    const uint8_t* data;
    size_t len;
};

bool read_memory(void* ctx, uint64_t offset, uint32_t len, std::vector<uint8_t>& out) {
    const auto* m = static_cast<const MemorySource*>(ctx);
    if (offset > m->len || len > m->len - offset)
        return false;
    out.assign(m->data + offset, m->data + offset + len);
    return true;
}

} // namespace

bool sfnt_list_faces(const SfntSource& src, std::vector<SfntFaceNames>& faces, std::string& error) {
    faces.clear();
    std::vector<uint8_t> head;
    if (!src.read || !read_range(src, 0, 12, head))
        return fail(error, "too short to be a font file");
    std::vector<uint64_t> dirs;
    if (be32(head.data()) == k_tag_ttcf) {
        const uint32_t count = be32(&head[8]);
        if (count == 0)
            return fail(error, "font collection without faces");
        const uint32_t listed = count < k_sfnt_max_faces ? count : k_sfnt_max_faces;
        std::vector<uint8_t> offsets;
        if (!read_range(src, 12, uint64_t{4} * listed, offsets))
            return fail(error, "font collection is shorter than its face list");
        for (uint32_t i = 0; i < listed; ++i)
            dirs.push_back(be32(&offsets[4 * size_t{i}]));
    } else {
        dirs.push_back(0);
    }
    bool any_face = false;
    for (size_t i = 0; i < dirs.size(); ++i) {
        SfntFaceNames face;
        face.index = static_cast<uint32_t>(i);
        if (!read_face(src, dirs[i], face))
            continue;
        any_face = true;
        if (!face.family.empty())
            faces.push_back(std::move(face));
    }
    if (!any_face)
        return fail(error, "not a TrueType or OpenType font");
    return true;
}

bool sfnt_list_faces_in(const uint8_t* data, size_t len, std::vector<SfntFaceNames>& faces,
                        std::string& error) {
    MemorySource m{data, data ? len : 0};
    SfntSource src{read_memory, &m, m.len};
    return sfnt_list_faces(src, faces, error);
}
