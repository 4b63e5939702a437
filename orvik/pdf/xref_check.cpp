// xref_check.cpp: whether the file's own cross-reference data would have found its objects.
// The reader never relies on it (objects are found by their headers); the answer only tells
// the job report that the output's table replaces one that was missing or wrong.
#include <algorithm>
#include <set>
#include <span>
#include <unordered_set>
#include <vector>

#include "orvik/pdf/doc.h"
#include "orvik/pdf/lex.h"

namespace {

// Sections followed through /Prev, and entries checked in all; past them the data is taken
// as it is.
constexpr int k_max_sections = 256;
constexpr int64_t k_max_checked_entries = int64_t{1} << 22;

struct XrefCheck {
    const PdfDoc& doc;
    std::unordered_set<int64_t> seen; // numbers a newer section already listed
    int64_t checked = 0;

    // Whether the header of object num starts at off.
    bool header_at(int64_t num, int64_t off) const {
        const uint8_t* t = doc.file_data.get();
        // A header is a few dozen bytes; looking no further keeps every entry's cost bounded.
        const int64_t end = std::min(doc.file_len, off + 96);
        int64_t number_at = -1;
        if (off < 0 || off >= end || find_obj_header(t, end, off, &number_at) < 0 ||
            number_at != off)
            return false;
        int64_t p = off;
        return parse_int_at(t, end, &p) == num;
    }

    // One in-use entry: the object at that offset, unless a newer section listed it.
    bool entry_ok(int64_t num, int64_t off) {
        if (++checked > k_max_checked_entries || !seen.insert(num).second)
            return true;
        const ObjEntry* e = find_obj(doc, num);
        if (!e)
            return header_at(num, off); // an object stream, read into the table and gone

        // An object found inside an object stream was redefined there; nothing to compare.
        return e->in_objstm || e->hdr_off == off;
    }
};

// The integer an entry of a section's dictionary starts with when it starts with a digit,
// or -1.
int64_t int_entry(const PdfValue& dict, const char* key) {
    PdfValue e = dict.get(key);
    int64_t v = -1;
    return !e.raw().empty() && is_digit(static_cast<uint8_t>(e.raw()[0])) && e.as_leading_int(v)
               ? v
               : -1;
}

// The leading non-negative integers of an array entry, at most `max` of them.
std::vector<int64_t> int_elements(const PdfValue& dict, const char* key, size_t max) {
    std::vector<int64_t> out;
    dict.get(key).each_element([&](const PdfValue& v) {
        int64_t n = -1;
        if (out.size() >= max || !v.as_int(n) || n < 0)
            return false;
        out.push_back(n);
        return true;
    });
    return out;
}

// A classic table at p ("xref"); false when an entry leads elsewhere. prev: its /Prev or -1.
bool check_table(XrefCheck& c, int64_t p, int64_t& prev) {
    const uint8_t* t = c.doc.file_data.get();
    const int64_t len = c.doc.file_len;
    p += 4;
    for (;;) {
        p = skip_ws(t, p, len);
        if (p >= len || !is_digit(t[p]))
            break;
        int64_t first = parse_int_at(t, len, &p);
        p = skip_ws(t, p, len);
        int64_t count = parse_int_at(t, len, &p);
        if (first < 0 || count < 0 || count > len)
            return false;
        for (int64_t k = 0; k < count; ++k) {
            p = skip_ws(t, p, len);
            int64_t off = parse_int_at(t, len, &p);
            p = skip_ws(t, p, len);
            int64_t gen = parse_int_at(t, len, &p);
            p = skip_ws(t, p, len);
            if (off < 0 || gen < 0 || p >= len || (t[p] != 'n' && t[p] != 'f'))
                return false;
            bool in_use = t[p++] == 'n';
            if (in_use && !c.entry_ok(first + k, off))
                return false;
        }
    }
    if (!kw_at(t, p, len, "trailer"))
        return false;
    int64_t d = skip_ws(t, p + 7, len);
    int64_t close = d < len && t[d] == '<' ? find_dict_close(t, len, d, -1) : -1;
    if (close < 0)
        return false;
    PdfValue trailer = PdfValue::dict_at(t, close, d);
    prev = int_entry(trailer, "Prev");
    return true;
}

// A cross-reference stream whose header is at p; false when it is not one or an entry leads
// elsewhere.
bool check_stream(XrefCheck& c, int64_t p, int64_t& prev) {
    const uint8_t* t = c.doc.file_data.get();
    int64_t q = p;
    const ObjEntry* e = find_obj(c.doc, parse_int_at(t, c.doc.file_len, &q));
    DictRange r;
    if (!e || e->in_objstm || e->hdr_off != p || !e->has_stream || !obj_dict_range(c.doc, *e, r))
        return false;
    PdfValue dict = range_dict(r);
    std::vector<int64_t> w = int_elements(dict, "W", 3);
    if (w.size() != 3 || w[0] > 8 || w[1] > 8 || w[2] > 8 || w[0] + w[1] + w[2] == 0)
        return false;
    std::vector<int64_t> index = int_elements(dict, "Index", 2 * 65536);
    if (index.empty())
        index = {0, int_entry(dict, "Size")};
    if (index.size() % 2 != 0 || index[1] < 0)
        return false;
    std::vector<uint8_t> scratch;
    std::span<const uint8_t> data;
    if (!decode_stream_filters(c.doc, *e, scratch, data))
        return false;
    const auto row = static_cast<size_t>(w[0] + w[1] + w[2]);
    size_t at = 0;
    auto field = [&](int64_t width, int64_t absent) {
        if (width == 0)
            return absent;
        int64_t v = 0;
        for (int64_t k = 0; k < width; ++k)
            v = (v << 8) | data[at++];
        return v;
    };
    for (size_t s = 0; s + 1 < index.size(); s += 2) {
        for (int64_t k = 0; k < index[s + 1]; ++k) {
            if (at + row > data.size())
                return false;
            int64_t type = field(w[0], 1), off = field(w[1], 0);
            field(w[2], 0);
            if (type == 1 && !c.entry_ok(index[s] + k, off))
                return false;
        }
    }
    prev = int_entry(dict, "Prev");
    return true;
}

} // namespace

bool xref_data_usable(const PdfDoc& doc) {
    const uint8_t* t = doc.file_data.get();
    const int64_t len = doc.file_len;
    if (!t)
        return false;
    XrefCheck c{doc, {}, 0};
    std::set<int64_t> visited;
    int64_t off = doc.startxref_off;
    if (off < 0)
        return false;
    for (int sections = 0; off >= 0 && sections < k_max_sections; ++sections) {
        if (off >= len || !visited.insert(off).second)
            return false;
        int64_t p = skip_ws(t, off, len), prev = -1;
        bool ok = kw_at(t, p, len, "xref") ? check_table(c, p, prev) : check_stream(c, p, prev);
        if (!ok)
            return false;
        off = prev;
    }
    return true;
}
