// xref.cpp: the file's cross-reference chain, read in one walk from startxref back through
// /Prev and /XRefStm. An update continues the chain, so for appending it must hold together
// and every in-use entry must lead to its own object's header; the job report tells whether
// the chain would have found the objects the reader found by their headers (the reader never
// relies on it). Both read the sections alike and differ only in the check of an entry.
#include "orvik/pdf/xref.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <unordered_set>
#include <vector>

#include "orvik/pdf/lex.h"
#include "orvik/pdf/object.h"

namespace {

// Sections followed at most: a file updated this often is not one anybody appends to.
constexpr int k_max_sections = 100000;
// Object numbers beyond this are not valid in a PDF file.
constexpr int64_t k_max_object_number = 8388607;

// Whether an in-use entry (object num, generation gen, at offset off) holds.
using EntryCheck = std::function<bool(int64_t num, int64_t gen, int64_t off)>;

struct Reader {
    const PdfDoc& doc;
    const uint8_t* t;
    int64_t len;
    XrefChain& out;
    const EntryCheck& check;
    std::unordered_set<int64_t> seen; // offsets of the /Prev chain's sections already read
    // Sections still to read: their offset, and whether a table's /XRefStm named it (a stream
    // that only adds to its table: its own /Prev is not followed, and meeting it again is no
    // loop).
    std::vector<std::pair<int64_t, bool>> pending;
    std::unordered_set<int64_t> side_seen;
    bool newest = true;

    bool entry_ok(int64_t num, int64_t gen, int64_t off) const {
        // Object 0 heads the free list whatever it says; an entry at offset 0 names no place in
        // the file, so it stands for a deleted object.
        if (num < 1 || off == 0)
            return true;
        return off > 0 && off < len && check(num, gen, off);
    }

    // The integer an entry of a section's dictionary starts with, or -1.
    static int64_t int_of(const PdfValue& dict, const char* key) {
        int64_t v = -1;
        return dict.get(key).as_leading_int(v) ? v : -1;
    }

    // Takes the trailer keys this section's dictionary has and the older ones lack, and
    // queues the sections it names. False when a named section lies outside the file.
    bool take_trailer(const PdfValue& dict, bool with_xrefstm, bool with_prev) {
        auto keep = [&](const char* key, std::string& dst) {
            if (dst.empty())
                dst = dict.get(key).raw();
        };
        keep("Root", out.root);
        keep("Info", out.info);
        keep("ID", out.id);
        keep("Encrypt", out.encrypt);
        int64_t size = int_of(dict, "Size");
        if (size > out.size)
            out.size = size;
        for (const char* key : {"Prev", "XRefStm"}) {
            const bool side = key[0] == 'X';
            if ((side && !with_xrefstm) || (!side && !with_prev) || !dict.get(key).present())
                continue;
            int64_t off = int_of(dict, key);
            if (off < 0 || off >= len)
                return false;
            pending.emplace_back(off, side);
        }
        return true;
    }

    bool classic(int64_t p) {
        p += 4; // "xref"
        for (;;) {
            p = skip_ws(t, p, len);
            if (p >= len)
                return false;
            if (kw_at(t, p, len, "trailer"))
                break;
            if (!is_digit(t[p]))
                return false;
            int64_t first = parse_int_at(t, len, &p);
            int64_t count = parse_int_at(t, len, &p);
            // Each entry takes at least 18 bytes, which bounds the count by the file.
            if (first < 0 || count < 0 || count > (len - p) / 18 + 1 ||
                first > k_max_object_number + 1 - count)
                return false;
            for (int64_t k = 0; k < count; ++k) {
                int64_t off = parse_int_at(t, len, &p);
                int64_t gen = parse_int_at(t, len, &p);
                p = skip_ws(t, p, len);
                if (off < 0 || gen < 0 || p >= len)
                    return false;
                uint8_t kind = t[p++];
                if (kind == 'n') {
                    if (!entry_ok(first + k, gen, off))
                        return false;
                } else if (kind != 'f') {
                    return false;
                }
            }
        }
        PdfValue dict = closed_dict_at(p + 7);
        return dict.is_dict() && take_trailer(dict, true, true);
    }

    // Big-endian field of w bytes; a width of 0 gives the default.
    static int64_t field(const uint8_t* row, int w, int64_t dflt) {
        if (w == 0)
            return dflt;
        uint64_t v = 0;
        for (int k = 0; k < w; ++k)
            v = (v << 8) | row[k];
        return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }

    // A section's dictionary at pos: it must close, and its keys are read up to its close as
    // damaged dictionaries are read.
    PdfValue closed_dict_at(int64_t pos) const {
        int64_t d = skip_ws(t, pos, len);
        if (d + 1 >= len || t[d] != '<' || t[d + 1] != '<')
            return {};
        int64_t close = find_dict_close(t, len, d, -1);
        return close < 0 ? PdfValue() : PdfValue::dict_at(t, close, d);
    }

    // The data of the stream whose keyword is at s: after the end of line that ends the
    // keyword, as long as /Length (n) says when endstream follows it there, else up to
    // endstream. False when there is no endstream.
    bool stream_data(int64_t s, int64_t n, int64_t& data, int64_t& data_end) const {
        data = s + 6;
        while (data < len && (t[data] == ' ' || t[data] == '\t'))
            ++data;
        if (data < len && t[data] == '\r')
            ++data;
        if (data < len && t[data] == '\n')
            ++data;
        data_end = -1;
        if (n >= 0 && n <= len - data && kw_at(t, skip_ws(t, data + n, len), len, "endstream"))
            data_end = data + n;
        if (data_end >= 0)
            return true;
        int64_t es = find_kw(t, len, data, "endstream");
        if (es < 0)
            return false;
        data_end = es;
        if (data_end > data && t[data_end - 1] == '\n')
            --data_end;
        if (data_end > data && t[data_end - 1] == '\r')
            --data_end;
        return true;
    }

    bool stream(int64_t p, bool side) {
        int64_t num = parse_int_at(t, len, &p);
        int64_t gen = parse_int_at(t, len, &p);
        p = skip_ws(t, p, len);
        if (num < 1 || gen < 0 || !kw_at(t, p, len, "obj"))
            return false;
        PdfValue dict = closed_dict_at(p + 3);
        if (!dict.is_dict() || !dict.get("Type").is_name("XRef"))
            return false;
        const int64_t d = dict.begin(), end = dict.end();
        int64_t s = skip_ws(t, end, len);
        int64_t data = -1, data_end = -1;
        if (!kw_at(t, s, len, "stream") || !stream_data(s, int_of(dict, "Length"), data, data_end))
            return false;
        ObjEntry e;
        e.num = num;
        e.gen = gen;
        e.hdr_off = p;
        e.dict_off = d;
        e.stream_kw_off = s;
        e.range_end = s;
        e.data_off = data;
        e.data_end = data_end;
        e.has_stream = 1;
        std::vector<uint8_t> scratch;
        std::span<const uint8_t> rows;
        if (!decode_stream_filters(doc, e, scratch, rows))
            return false;

        int w[3] = {0, 0, 0};
        PdfValue wv = dict.get("W");
        for (int k = 0; k < 3; ++k) {
            int64_t v = -1;
            if (!wv.element(k).as_int(v) || v < 0 || v > 8)
                return false;
            w[k] = static_cast<int>(v);
        }
        if (w[1] == 0)
            return false;
        const int64_t row = w[0] + w[1] + w[2];
        const auto total = static_cast<int64_t>(rows.size());
        int64_t size = int_of(dict, "Size");
        if (size < 0)
            return false;
        // /Index pairs of first number and count; [0 Size] when absent.
        std::vector<std::pair<int64_t, int64_t>> index;
        PdfValue iv = dict.get("Index");
        if (iv.is_array()) {
            std::vector<int64_t> numbers;
            bool integers = true;
            iv.each_element([&](const PdfValue& v) {
                int64_t n = -1;
                integers = v.as_int(n) && n >= 0;
                numbers.push_back(n);
                return integers;
            });
            if (!integers || numbers.size() % 2 != 0)
                return false;
            for (size_t k = 0; k < numbers.size(); k += 2)
                index.emplace_back(numbers[k], numbers[k + 1]);
        } else {
            index.emplace_back(0, size);
        }
        int64_t at = 0;
        for (auto [first, count] : index) {
            if (count > (total - at) / row || first > k_max_object_number + 1 - count)
                return false;
            for (int64_t k = 0; k < count; ++k, at += row) {
                const uint8_t* r = rows.data() + at;
                int64_t kind = field(r, w[0], 1);
                if (kind == 1 &&
                    !entry_ok(first + k, field(r + w[0] + w[1], w[2], 0), field(r + w[0], w[1], 0)))
                    return false;
            }
        }
        return take_trailer(dict, false, !side);
    }

    bool section(int64_t off, bool side) {
        if (off < 0 || off >= len ||
            static_cast<int>(seen.size() + side_seen.size()) > k_max_sections)
            return false;
        if (side && !side_seen.insert(off).second)
            return true; // that stream was read already
        if (!side && !seen.insert(off).second)
            return false; // the /Prev chain comes back to a section: a loop
        // Writers that count an end of line too many point at the blank before the keyword
        // or the object header; readers look past it.
        int64_t p = skip_ws(t, off, len);
        bool is_stream = p < len && is_digit(t[p]);
        if (newest) {
            out.last_is_stream = is_stream;
            newest = false;
        }
        if (kw_at(t, p, len, "xref"))
            return !side && classic(p);
        return is_stream && stream(p, side);
    }
};

// The offset that the file's last startxref gives, or -1; where its keyword stands in *at.
int64_t last_startxref(const uint8_t* t, int64_t len, int64_t* at) {
    *at = find_last_kw(t, len, "startxref");
    if (*at < 0)
        return -1;
    int64_t p = *at + 9;
    return parse_int_at(t, len, &p);
}

// Reads every section of the chain that starts at `start`, checking each in-use entry. False
// when a section cannot be read, the chain loops or leaves the file, or an entry fails.
bool walk_chain(const PdfDoc& doc, int64_t start, XrefChain& out, const EntryCheck& check) {
    const uint8_t* t = doc.file_data.get();
    Reader r{doc, t, doc.file_len, out, check, {}, {{start, false}}, {}};
    while (!r.pending.empty()) {
        auto [off, side] = r.pending.back();
        r.pending.pop_back();
        if (!r.section(off, side))
            return false;
    }
    return true;
}

// An entry that an update may keep: "num gen obj" at its offset (blanks before it allowed).
bool header_matches(const uint8_t* t, int64_t len, int64_t num, int64_t gen, int64_t off) {
    int64_t p = skip_ws(t, off, len);
    if (p >= len || !is_digit(t[p]))
        return false;
    int64_t n = parse_int_at(t, len, &p);
    if (p >= len || !is_pdf_ws(t[p]))
        return false;
    int64_t g = parse_int_at(t, len, &p);
    p = skip_ws(t, p, len);
    return n == num && g == gen && kw_at(t, p, len, "obj");
}

// Entries the reader's table agrees with: the newest entry of each number, checked against
// where the table found that object (at most k_max_checked entries; past them the data is taken
// as it is).
struct TableCheck {
    static constexpr int64_t k_max_checked = int64_t{1} << 22;
    const PdfDoc& doc;
    std::unordered_set<int64_t> seen; // numbers a newer section already listed
    int64_t checked = 0;

    bool operator()(int64_t num, int64_t gen, int64_t off) {
        if (++checked > k_max_checked || !seen.insert(num).second)
            return true;
        const ObjEntry* e = find_obj(doc, num);
        if (!e) // an object stream, read into the table and gone
            return header_matches(doc.file_data.get(), doc.file_len, num, gen, off);
        // An object found inside an object stream was redefined there; nothing to compare.
        return e->in_objstm || e->hdr_off == off;
    }
};

} // namespace

XrefChain read_xref_chain(const PdfDoc& doc) {
    XrefChain out;
    const uint8_t* t = doc.file_data.get();
    int64_t len = doc.file_len;
    if (!t || len < 9)
        return out;
    int64_t keyword = -1;
    int64_t start = last_startxref(t, len, &keyword);
    if (start < 0 || start >= len)
        return out;
    // An object after the last startxref belongs to an update that lost its cross-reference
    // data: a section appended to the chain would leave that object out.
    for (const ObjEntry& e : doc.objs)
        if (!e.in_objstm && e.hdr_off > keyword)
            return out;
    const EntryCheck own_header = [&](int64_t num, int64_t gen, int64_t off) {
        return header_matches(t, len, num, gen, off);
    };
    if (!walk_chain(doc, start, out, own_header))
        return XrefChain{};
    if (out.root.empty() || out.size < 1 || out.size > k_max_object_number + 1)
        return XrefChain{};
    out.last_off = start;
    out.usable = true;
    return out;
}

bool xref_data_usable(const PdfDoc& doc) {
    if (!doc.file_data || doc.startxref_off < 0 || doc.startxref_off >= doc.file_len)
        return false;
    XrefChain out;
    TableCheck table{doc, {}, 0};
    const EntryCheck agrees = [&](int64_t num, int64_t gen, int64_t off) {
        return table(num, gen, off);
    };
    return walk_chain(doc, doc.startxref_off, out, agrees);
}
