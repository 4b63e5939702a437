// load.cpp: builds the object table of a PDF by scanning the whole file for object
// headers, so that broken, stale or missing cross-reference data never stops a file from
// opening. The trailer found through startxref supplies only the catalogue and information
// references and the encryption test.
#include "orvik/pdf/doc.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <new>
#include <unordered_map>

#include "orvik/base/error.h"
#include "orvik/pdf/lex.h"

namespace {

// Object numbers at or above this are dropped from the final table.
constexpr int64_t k_num_limit = int64_t{1} << 23;

// The object number of the reference "N G R" whose R stands at p, or -1 when the R is no such
// reference (part of a word, or without two plain integers before it).
int64_t reference_at(const uint8_t* t, int64_t len, int64_t p) {
    if (p < 4 || (p + 1 < len && !is_pdf_ws(t[p + 1]) && !is_delim(t[p + 1])))
        return -1;
    int64_t q = p - 1;
    if (!is_pdf_ws(t[q]))
        return -1;
    while (q >= 0 && is_pdf_ws(t[q]))
        --q;
    const int64_t gen_end = q;
    while (q >= 0 && is_digit(t[q]))
        --q;
    if (q == gen_end || q < 0 || !is_pdf_ws(t[q]))
        return -1;
    while (q >= 0 && is_pdf_ws(t[q]))
        --q;
    const int64_t num_end = q + 1;
    while (q >= 0 && is_digit(t[q]) && num_end - q <= 10)
        --q;
    if (q + 1 == num_end ||
        (q >= 0 && (is_digit(t[q]) || is_alnum(t[q]) || t[q] == '.' || t[q] == '-' || t[q] == '+')))
        return -1;
    int64_t at = q + 1;
    return parse_int_at(t, num_end, &at);
}

// The keyword occurrences the extent rules search for, all found in one pass over the file,
// so that "the next endobj after this offset" is a binary search instead of a rescan.
struct KeywordIndex {
    std::vector<int64_t> endobj, endstream, obj, trailer;
    std::vector<int64_t> obj_text; // every "obj" in the bytes, word or not: the header candidates
    std::vector<int64_t> refs; // the R of each indirect reference "N G R", found in the same pass

    void build(const uint8_t* t, int64_t len) {
        // An occurrence counts where find_kw would find it: not inside a longer word.
        auto take = [&](int64_t p, const char* kw, int64_t n, std::vector<int64_t>& out) {
            // The second letter first: in stream data most first letters are chance.
            if (n <= len - p && t[p + 1] == static_cast<uint8_t>(kw[1]) &&
                std::memcmp(t + p, kw, static_cast<size_t>(n)) == 0 &&
                (p == 0 || !is_alnum(t[p - 1])) &&
                (p + n >= len || (!is_alnum(t[p + n]) && t[p + n] != '_')))
                out.push_back(p);
        };
        auto check = [&](int64_t p) {
            switch (t[p]) {
            case 'e':
                take(p, "endobj", 6, endobj);
                take(p, "endstream", 9, endstream);
                break;
            case 'o':
                if (3 <= len - p && t[p + 1] == 'b' && t[p + 2] == 'j')
                    obj_text.push_back(p);
                take(p, "obj", 3, obj);
                break;
            case 't':
                take(p, "trailer", 7, trailer);
                break;
            case 'R':
                if (reference_at(t, len, p) >= 1)
                    refs.push_back(p);
                break;
            default:
                break;
            }
        };
        int64_t i = 0;
#if defined(__SSE2__)
        // Sixteen bytes at a time: a byte is looked at when it starts "en", "ob" or "tr" (the
        // first two letters of the keywords) or is an R. In stream data that is one byte in
        // about 250, where the first letters alone would be one in 64.
        const __m128i e = _mm_set1_epi8('e'), n = _mm_set1_epi8('n'), o = _mm_set1_epi8('o'),
                      b = _mm_set1_epi8('b'), tt = _mm_set1_epi8('t'), r = _mm_set1_epi8('r'),
                      big_r = _mm_set1_epi8('R');
        for (; i + 17 <= len; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
            __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + 1));
            __m128i en = _mm_and_si128(_mm_cmpeq_epi8(v, e), _mm_cmpeq_epi8(w, n));
            __m128i ob = _mm_and_si128(_mm_cmpeq_epi8(v, o), _mm_cmpeq_epi8(w, b));
            __m128i tr = _mm_and_si128(_mm_cmpeq_epi8(v, tt), _mm_cmpeq_epi8(w, r));
            __m128i any =
                _mm_or_si128(_mm_or_si128(en, ob), _mm_or_si128(tr, _mm_cmpeq_epi8(v, big_r)));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(any));
            while (mask) {
                check(i + __builtin_ctz(mask));
                mask &= mask - 1;
            }
        }
#endif
        for (; i < len; ++i)
            check(i);
    }

    // The first occurrence at or after from, as find_kw would return it; -1 when none.
    static int64_t next(const std::vector<int64_t>& v, int64_t from) {
        auto it = std::lower_bound(v.begin(), v.end(), std::max<int64_t>(from, 0));
        return it == v.end() ? -1 : *it;
    }
};

// Where a trailer dictionary [pos, end) keeps its /Encrypt and /ID values; the first trailer
// read that names Encrypt gives both.
void read_encrypt_refs(PdfDoc& doc, const PdfValue& trailer) {
    PdfValue encrypt = trailer.get("Encrypt");
    if (!encrypt.present() || doc.encrypted)
        return;
    doc.encrypted = 1;
    doc.trailer_encrypt_at = encrypt.begin();
    // The file key is made with this trailer's /ID: never with another trailer's.
    PdfValue id = trailer.get("ID");
    doc.trailer_id_at = id.present() ? id.begin() : -1;
}

// The trailer dictionary at pos: its keys are looked up up to its close, or to the end of the
// file when it does not close.
void parse_trailer_dict(PdfDoc& doc, int64_t pos) {
    PdfValue trailer = PdfValue::dict_at(doc.file_data.get(), doc.file_len, pos);
    // /Root and /Info are taken wherever the trailer's text names them first, nested values
    // included, as the trailers of damaged files have always been read.
    const uint8_t* t = doc.file_data.get();
    int64_t close = find_dict_close(t, doc.file_len, pos, -1);
    int64_t end = close > 0 ? close : doc.file_len;
    auto take_number = [&](const char* key, int64_t& dst) {
        PdfValue v;
        int64_t n = -1;
        if (find_nested_name(t, end, pos, key, &v) >= 0 && dst < 0)
            dst = v.as_leading_int(n) ? n : -1;
    };
    take_number("Root", doc.trailer_root);
    take_number("Info", doc.trailer_info);
    read_encrypt_refs(doc, trailer);
    if (!doc.encrypted && doc.trailer_id_at < 0) {
        PdfValue id = trailer.get("ID");
        if (id.present())
            doc.trailer_id_at = id.begin();
    }
}

// Reads the trailer that the last startxref leads to. True when a trailer dictionary (a
// classic trailer or a cross-reference stream's dictionary) was read.
bool find_trailer(PdfDoc& doc) {
    const uint8_t* t = doc.file_data.get();
    int64_t len = doc.file_len;
    if (len < 9)
        return false;
    // Writers and transports pad files after their end (zero bytes, blank lines, mail
    // footers), so the last startxref is looked for through the whole tail.
    int64_t hit = find_last_kw(t, len, "startxref");
    if (hit < 0)
        return false;
    doc.startxref_seen = 1;
    int64_t p = hit + 9;
    while (p < len && !is_digit(t[p]) && t[p] != '+' && t[p] != '-')
        ++p;
    if (p >= len) {
        doc.startxref_off = -1;
        return false;
    }
    doc.startxref_off = parse_int_at(t, len, &p);
    if (doc.startxref_off < 0 || doc.startxref_off >= len)
        return false;
    int64_t q = skip_ws(t, doc.startxref_off, len);
    int64_t dict = -1;
    bool is_xref_table = kw_at(t, q, len, "xref");
    if (is_xref_table) {
        int64_t tr = find_kw(t, len, q, "trailer");
        if (tr < 0)
            return false;
        dict = skip_ws(t, tr + 7, len);
    } else if (q < len && is_digit(t[q])) {
        int64_t ob = find_kw(t, len, q, "obj");
        if (ob <= q)
            return false;
        dict = skip_ws(t, ob + 3, len);
    } else {
        return false;
    }
    if (dict >= len || t[dict] != '<')
        return false;
    parse_trailer_dict(doc, dict);
    if (!is_xref_table) {
        // An offset that lands on an ordinary object instead of a cross-reference stream
        // is a stale startxref: the file's real trailers are then searched for Encrypt too.
        // A cross-reference stream is known by the name XRef anywhere in its dictionary.
        int64_t close = find_dict_close(t, len, dict, -1);
        return find_nested_name(t, close > 0 ? close : len, dict, "XRef") >= 0;
    }
    return true;
}

// Without a trailer reached through startxref, an encrypted file still names Encrypt in its
// last classic trailer or in a cross-reference stream dictionary; either refuses the file.
void find_encrypt_fallback(PdfDoc& doc, const KeywordIndex& kws) {
    const uint8_t* t = doc.file_data.get();
    int64_t len = doc.file_len;
    int64_t tr = kws.trailer.empty() ? -1 : kws.trailer.back();
    if (tr >= 0) {
        PdfValue trailer = PdfValue::dict_at(t, len, skip_ws(t, tr + 7, len));
        if (trailer.present())
            read_encrypt_refs(doc, trailer);
    }
    for (size_t i = doc.objs.size(); i-- > 0;) {
        const ObjEntry& e = doc.objs[i];
        if (e.dict_off < 0 || !e.has_stream)
            continue;
        if (find_nested_name(t, e.stream_kw_off, e.dict_off, "XRef") >= 0 &&
            find_nested_name(t, e.stream_kw_off, e.dict_off, "Encrypt") >= 0)
            read_encrypt_refs(doc, PdfValue::dict_at(t, e.stream_kw_off, e.dict_off));
    }
}

// The first stream data byte after the keyword stream at s: past a run of spaces and tabs
// ending in an end of line, or past the end of line itself, else the byte after the keyword.
int64_t stream_data_start(const uint8_t* t, int64_t len, int64_t s) {
    int64_t p = s + 6;
    int64_t q = p;
    while (q < len && (t[q] == ' ' || t[q] == '\t'))
        ++q;
    if (q < len && (t[q] == '\r' || t[q] == '\n')) {
        if (t[q] == '\r' && q + 1 < len && t[q + 1] == '\n')
            return q + 2;
        return q + 1;
    }
    return p;
}

// Closes every header dictionary of the table. A scan from one dictionary records the close
// of every later header dictionary it steps over as "<<", so that nested or unclosed
// dictionaries are each scanned once, not once per header inside them.
void close_header_dicts(const uint8_t* t, int64_t len, std::vector<ObjEntry>& objs,
                        std::vector<int64_t>& closes) {
    closes.assign(objs.size(), -1);
    // Header dictionaries that open with "<<", in offset order (the table is in file order).
    std::vector<int64_t> starts;
    std::vector<size_t> owner;
    for (size_t i = 0; i < objs.size(); ++i) {
        int64_t d = objs[i].dict_off;
        if (d >= 0 && d + 1 < len && t[d + 1] == '<' && (starts.empty() || starts.back() < d)) {
            starts.push_back(d);
            owner.push_back(i);
        }
    }
    constexpr int64_t k_unknown = -2;
    std::vector<int64_t> known(starts.size(), k_unknown);
    auto start_index = [&](int64_t p) -> int64_t {
        auto it = std::lower_bound(starts.begin(), starts.end(), p);
        return (it != starts.end() && *it == p) ? it - starts.begin() : -1;
    };
    std::vector<int64_t> stack;
    // Header dictionaries inside the strings of others are walked again from their own "<<".
    // Once the walks have covered the file several times over (thousands of headers nested in
    // one another's strings), a walk stops at the next header dictionary: a dictionary still
    // open there is taken as unclosed.
    const uint64_t budget = 4 * static_cast<uint64_t>(len) + (uint64_t{16} << 20);
    uint64_t walked = 0;
    for (size_t s = 0; s < starts.size(); ++s) {
        if (known[s] != k_unknown)
            continue;
        // The same walk as find_dict_close, with the open "<<" offsets on a stack.
        stack.clear();
        int64_t i = starts[s];
        const int64_t end = walked > budget && s + 1 < starts.size() ? starts[s + 1] : len;
        bool done = false;
        while (i + 1 < end && !done) {
            uint8_t c = t[i];
            if (c == '<' && t[i + 1] == '<') {
                stack.push_back(i);
                i += 2;
            } else if (c == '>' && t[i + 1] == '>') {
                if (!stack.empty()) {
                    int64_t k = start_index(stack.back());
                    if (k >= 0)
                        known[k] = i + 2;
                    stack.pop_back();
                    done = stack.empty();
                }
                i += 2;
            } else if (c == '(') {
                i = skip_string_body(t, i, end);
            } else if (c == '<') {
                const uint8_t* gt = static_cast<const uint8_t*>(
                    std::memchr(t + i + 1, '>', static_cast<size_t>(end - i - 1)));
                if (!gt)
                    break;
                i = gt - t + 1;
            } else {
                ++i;
            }
        }
        walked += static_cast<uint64_t>(i - starts[s]);
        // Whatever is still open never closes.
        for (int64_t p : stack) {
            int64_t k = start_index(p);
            if (k >= 0)
                known[k] = -1;
        }
        if (known[s] == k_unknown)
            known[s] = -1;
    }
    for (size_t s = 0; s < starts.size(); ++s)
        closes[owner[s]] = known[s];
}

// The object header whose keyword obj stands at k: "N G obj" with line whitespace between
// the parts. The byte before N is not examined.
bool header_at(const uint8_t* t, int64_t len, int64_t k, ObjEntry& e) {
    if (!kw_at(t, k, len, "obj"))
        return false;
    int64_t p = k - 1;
    while (p >= 0 && is_line_ws(t[p]))
        --p;
    if (p < 0 || !is_digit(t[p]))
        return false;
    int64_t gen_end = p + 1;
    while (p >= 0 && is_digit(t[p]))
        --p;
    int64_t gen_start = p + 1;
    if (p < 0 || !is_line_ws(t[p]))
        return false;
    while (p >= 0 && is_line_ws(t[p]))
        --p;
    if (p < 0 || !is_digit(t[p]))
        return false;
    int64_t num_end = p + 1;
    while (p >= 0 && is_digit(t[p]))
        --p;
    int64_t num_start = p + 1;
    int64_t q = num_start;
    int64_t num = parse_int_at(t, num_end, &q);
    if (num < 1)
        return false;
    q = gen_start;
    e = ObjEntry{};
    e.num = num;
    e.gen = parse_int_at(t, gen_end, &q);
    e.hdr_off = num_start;
    // Only "<<" opens a dictionary: a single "<" is a hex string, a value like a number's.
    int64_t d = skip_ws(t, k + 3, len);
    if (d + 1 < len && t[d] == '<' && t[d + 1] == '<')
        e.dict_off = d;
    return true;
}

// The next object header whose keyword starts in [from, last]: the keyword's offset, with the
// header in e, or -1.
int64_t next_header(const uint8_t* t, int64_t len, int64_t from, int64_t last, ObjEntry& e) {
    for (int64_t k = from < 0 ? 0 : from; k <= last; ++k) {
        const void* hit = std::memchr(t + k, 'o', static_cast<size_t>(last + 1 - k));
        if (!hit)
            return -1;
        k = static_cast<const uint8_t*>(hit) - t;
        if (header_at(t, len, k, e))
            return k;
    }
    return -1;
}

// One entry per object header, in file order; object bodies are scanned like everything else.
// A keyword in the file's last three bytes opens nothing. The candidates are the places of
// "obj" that the keyword index found in its pass.
void scan_pass1(const uint8_t* t, int64_t len, const std::vector<int64_t>& obj_text,
                std::vector<ObjEntry>& objs) {
    ObjEntry e;
    for (int64_t k : obj_text)
        if (k <= len - 4 && header_at(t, len, k, e))
            objs.push_back(e);
}

// Where each dictionary ends, whether a stream follows it, and where the stream data starts.
void find_streams(const uint8_t* t, int64_t len, std::vector<ObjEntry>& objs,
                  const std::vector<int64_t>& closes) {
    for (size_t i = 0; i < objs.size(); ++i) {
        ObjEntry& e = objs[i];
        if (e.dict_off < 0 || closes[i] < 0)
            continue;
        int64_t s = skip_ws(t, closes[i], len);
        if (kw_at(t, s, len, "stream")) {
            e.stream_kw_off = s;
            e.has_stream = 1;
            e.data_off = stream_data_start(t, len, s);
        }
    }
}

// Object number -> position, as a flat array when the numbers are dense, else a hash map.
class NumMap {
  public:
    void reset(int64_t max_num, size_t count) {
        dense_ = max_num < int64_t{4} * static_cast<int64_t>(count) + 65536;
        flat_.clear();
        sparse_.clear();
        if (dense_)
            flat_.assign(static_cast<size_t>(max_num + 1), -1);
    }
    void set(int64_t num, int32_t pos) {
        if (dense_)
            flat_[static_cast<size_t>(num)] = pos;
        else
            sparse_[num] = pos;
    }
    int32_t get(int64_t num) const {
        if (dense_)
            return num >= 0 && num < static_cast<int64_t>(flat_.size())
                       ? flat_[static_cast<size_t>(num)]
                       : -1;
        auto it = sparse_.find(num);
        return it == sparse_.end() ? -1 : it->second;
    }

  private:
    bool dense_ = true;
    std::vector<int32_t> flat_;
    std::unordered_map<int64_t, int32_t> sparse_;
};

int64_t max_num_below_limit(const std::vector<ObjEntry>& objs) {
    int64_t m = 0;
    for (const ObjEntry& e : objs)
        if (e.num < k_num_limit)
            m = std::max(m, e.num);
    return m;
}

// The value of a plain number object, read from its header on.
int64_t number_value_at(const uint8_t* t, int64_t len, int64_t hdr) {
    int64_t p = hdr;
    parse_int_at(t, len, &p);
    p = skip_ws(t, p, len);
    if (p < len && is_digit(t[p]))
        parse_int_at(t, len, &p);
    p = skip_ws(t, p, len);
    if (kw_at(t, p, len, "obj"))
        p = skip_ws(t, p + 3, len);
    return parse_int_at(t, len, &p);
}

// The stream length named by /Length: a number, or a reference to a number object (its last
// direct definition, the one the table keeps). -1 when there is no usable length.
int64_t stream_length(const uint8_t* t, int64_t len, const ObjEntry& e,
                      const std::vector<ObjEntry>& objs, const NumMap& last_def) {
    // The first /Length of the dictionary's text at any depth, as the extents of damaged
    // streams have always been read.
    PdfValue v;
    int64_t n = -1, gen = 0;
    if (find_nested_name(t, e.stream_kw_off, e.dict_off, "Length", &v) < 0 || v.raw().empty() ||
        !is_digit(static_cast<uint8_t>(v.raw()[0])))
        return -1;
    if (!v.is_ref())
        return v.as_leading_int(n) ? n : -1;
    if (!v.as_ref(n, gen))
        return -1;
    int32_t k = last_def.get(n);
    if (k < 0 || objs[static_cast<size_t>(k)].has_stream)
        return -1;
    return number_value_at(t, len, objs[static_cast<size_t>(k)].hdr_off);
}

// Stream data ends, endobj keywords and object ends of every entry.
void fix_object_extents(const uint8_t* t, int64_t len, std::vector<ObjEntry>& objs,
                        const std::vector<int64_t>& closes, const KeywordIndex& kws) {
    NumMap last_def;
    last_def.reset(max_num_below_limit(objs), objs.size());
    for (size_t i = 0; i < objs.size(); ++i)
        if (objs[i].num < k_num_limit)
            last_def.set(objs[i].num, static_cast<int32_t>(i));

    for (size_t i = 0; i < objs.size(); ++i) {
        ObjEntry& e = objs[i];
        if (e.has_stream) {
            int64_t n = stream_length(t, len, e, objs, last_def);
            // A length whose end is not followed by endstream is wrong (an overrun would
            // swallow the keyword and the objects after it): the keyword then decides.
            bool length_ok = n >= 0 && n <= len - e.data_off &&
                             (kw_at(t, skip_ws(t, e.data_off + n, len), len, "endstream") ||
                              KeywordIndex::next(kws.endstream, e.data_off) < 0);
            int64_t search_from;
            if (length_ok) {
                e.data_end = e.data_off + n;
                e.stream_len = n;
                search_from = e.data_end;
            } else {
                int64_t es = KeywordIndex::next(kws.endstream, e.data_off);
                if (es < 0)
                    continue;
                e.data_end = es;
                if (es > e.data_off && (t[es - 1] == '\n' || t[es - 1] == '\r')) {
                    e.data_end = es - 1;
                    if (es > e.data_off + 1 && t[es - 2] == '\r' && t[es - 1] == '\n')
                        e.data_end = es - 2;
                }
                e.stream_len = e.data_end - e.data_off;
                search_from = es + 9;
            }
            int64_t eo = KeywordIndex::next(kws.endobj, search_from);
            if (eo >= 0) {
                e.endobj_off = eo;
                e.end_off = eo + 6;
            }
            continue;
        }
        if (e.dict_off < 0) {
            int64_t eo = KeywordIndex::next(kws.endobj, e.hdr_off);
            // An object whose endobj is missing ends with its own value when another object
            // header comes first, instead of swallowing the objects that follow.
            int64_t next_hdr = i + 1 < objs.size() ? objs[i + 1].hdr_off : -1;
            if (next_hdr > e.hdr_off && (eo < 0 || next_hdr < eo)) {
                int64_t ob = KeywordIndex::next(kws.obj, e.hdr_off);
                int64_t v = ob >= 0 ? skip_pdf_value(t, len, ob + 3) : -1;
                if (v >= 0 && v <= next_hdr)
                    eo = v;
            }
            e.endobj_off = eo;
        } else {
            int64_t eo = KeywordIndex::next(kws.endobj, e.dict_off);
            int64_t close = closes[i];
            if (eo >= 0) {
                if (close >= 0 && close <= eo) {
                    int64_t ob = KeywordIndex::next(kws.obj, close);
                    if (ob >= 0 && ob < eo)
                        eo = close;
                }
                e.endobj_off = eo;
            } else {
                e.endobj_off = close;
            }
        }
        if (e.endobj_off >= 0) {
            bool kw = e.endobj_off <= len - 6 && std::memcmp(t + e.endobj_off, "endobj", 6) == 0 &&
                      e.endobj_off + 5 < len;
            e.end_off = kw ? e.endobj_off + 6 : e.endobj_off;
        }
    }
}

// The end of each direct object's dictionary range. A dictionary that closes ends there:
// bytes after its ">>" (junk before a late endobj) are not its keys.
void set_range_ends(int64_t len, std::vector<ObjEntry>& objs, const std::vector<int64_t>& closes) {
    for (size_t i = 0; i < objs.size(); ++i) {
        ObjEntry& e = objs[i];
        if (e.dict_off < 0)
            continue;
        if (closes[i] > e.dict_off) {
            e.range_end = closes[i];
        } else if (e.stream_kw_off > 0) {
            e.range_end = e.stream_kw_off;
        } else if (e.endobj_off > 0) {
            e.range_end = e.endobj_off;
        } else {
            // The keys of an unclosed dictionary without endobj stop where the next object
            // begins, so that lookups in such objects do not each run to the end of the file.
            int64_t next = i + 1 < objs.size() ? objs[i + 1].hdr_off : len;
            e.range_end = std::max(e.dict_off, std::min(next, len));
        }
    }
}

// Drops the headers that stand inside the data of a stream whose end is confirmed by the
// keyword endstream: an embedded file or a "(3 0 obj)" text in a stream is data, not objects.
void drop_headers_in_streams(const uint8_t* t, int64_t len, std::vector<ObjEntry>& objs) {
    int64_t hidden_from = -1, hidden_to = -1;
    size_t w = 0;
    for (size_t i = 0; i < objs.size(); ++i) {
        const ObjEntry& e = objs[i];
        if (e.hdr_off >= hidden_from && e.hdr_off < hidden_to)
            continue;
        objs[w++] = e;
        if (e.has_stream && e.data_off >= 0 && e.data_end >= e.data_off) {
            int64_t s = skip_ws(t, e.data_end, len);
            if (kw_at(t, s, len, "endstream") && e.data_end > hidden_to) {
                hidden_from = e.data_off;
                hidden_to = e.data_end;
            }
        }
    }
    objs.resize(w);
}

// Drops the headers that stand inside an earlier object's own text, when the objects' texts
// overlap so much that writing each of them would multiply the file. A damaged or hostile file
// can nest thousands of headers in one another's strings; each object would then be written
// with every one inside it, a few hundred KiB of input growing to gigabytes. Files whose
// objects overlap less (a runaway string over a few objects) keep every header.
void drop_nested_headers(int64_t len, std::vector<ObjEntry>& objs) {
    uint64_t total = 0;
    for (const ObjEntry& e : objs)
        if (e.end_off > e.hdr_off)
            total += static_cast<uint64_t>(e.end_off - e.hdr_off);
    if (total <= 4 * static_cast<uint64_t>(len) + (uint64_t{16} << 20))
        return;
    int64_t hidden_to = -1;
    size_t w = 0;
    for (size_t i = 0; i < objs.size(); ++i) {
        const ObjEntry& e = objs[i];
        if (e.hdr_off < hidden_to)
            continue;
        objs[w++] = e;
        hidden_to = std::max(hidden_to, e.end_off);
    }
    objs.resize(w);
}

// Where a definition stands in the file: a direct object at its header, a packed one where its
// object stream stands. Updates are appended, so a definition that stands later is newer.
int64_t defined_at(const ObjEntry& e) { return e.in_objstm ? e.objstm_off : e.hdr_off; }

// One entry per object number: the definition that stands last in the file wins, direct or
// packed; two definitions packed in one object stream leave the later one. Containers are
// dropped.
void dedup_objects(PdfDoc& doc) {
    std::vector<ObjEntry>& objs = doc.objs;
    int64_t m = max_num_below_limit(objs);
    NumMap newest;
    newest.reset(m, objs.size());
    std::vector<uint8_t> container(objs.size(), 0);
    for (size_t i = 0; i < objs.size(); ++i) {
        const ObjEntry& e = objs[i];
        if (e.num > m)
            continue;
        if (!e.in_objstm && is_objstm_container(doc, e)) {
            container[i] = 1;
            continue;
        }
        // Direct objects come first in the table, in file order, then the packed ones,
        // container by container: an entry met later stands at or after an equal offset.
        int32_t k = newest.get(e.num);
        if (k < 0 || defined_at(objs[static_cast<size_t>(k)]) <= defined_at(e))
            newest.set(e.num, static_cast<int32_t>(i));
    }
    std::vector<ObjEntry> kept;
    kept.reserve(objs.size());
    int64_t max_obj = 0;
    for (size_t i = 0; i < objs.size(); ++i) {
        const ObjEntry& e = objs[i];
        if (e.num >= k_num_limit || container[i] || newest.get(e.num) != static_cast<int32_t>(i))
            continue;
        kept.push_back(e);
        max_obj = std::max(max_obj, e.num);
    }
    objs.swap(kept);
    doc.max_obj = max_obj;
}

void count_reference(PdfDoc& doc, int64_t num) {
    if (num >= 1 && num <= doc.max_obj) {
        uint8_t& c = doc.ref_counts[static_cast<size_t>(num)];
        if (c < 255)
            ++c;
    }
}

// How often the objects of the final table refer to each number: the references the file's
// scan found inside a kept object's own text (never in stream data, nor in definitions the
// table left out), and those in the members of object streams.
void count_references(PdfDoc& doc, const std::vector<int64_t>& refs) {
    doc.ref_counts.assign(static_cast<size_t>(doc.max_obj) + 1, 0);
    const uint8_t* t = doc.file_data.get();
    const int64_t len = doc.file_len;
    // The text of each direct object: from its header to its stream keyword or its end.
    struct Span {
        int64_t from, to;
    };
    std::vector<Span> spans;
    spans.reserve(doc.objs.size());
    for (const ObjEntry& e : doc.objs) {
        if (e.in_objstm) {
            for (int64_t p = 0; p < e.body_len; ++p) {
                const void* hit = std::memchr(e.body + p, 'R', static_cast<size_t>(e.body_len - p));
                if (!hit)
                    break;
                p = static_cast<const uint8_t*>(hit) - e.body;
                count_reference(doc, reference_at(e.body, e.body_len, p));
            }
            continue;
        }
        int64_t to = e.has_stream       ? e.stream_kw_off
                     : e.endobj_off > 0 ? e.endobj_off
                     : e.range_end > 0  ? e.range_end
                                        : -1;
        spans.push_back({e.hdr_off, to});
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.from < b.from; });
    // An object without a known end ends where the next one begins.
    for (size_t k = 0; k < spans.size(); ++k)
        if (spans[k].to < 0)
            spans[k].to = k + 1 < spans.size() ? spans[k + 1].from : len;
    size_t k = 0;
    for (int64_t at : refs) {
        while (k + 1 < spans.size() && spans[k + 1].from <= at)
            ++k;
        if (k < spans.size() && spans[k].from <= at && at < spans[k].to)
            count_reference(doc, reference_at(t, len, at));
    }
}

} // namespace

int64_t find_obj_header(const uint8_t* t, int64_t len, int64_t from, int64_t* number_at) {
    ObjEntry e;
    const int64_t k = next_header(t, len, from, len - 3, e);
    if (k >= 0 && number_at)
        *number_at = e.hdr_off;
    return k;
}

namespace {

// Phase one, the scan: every object header of the file, its dictionary, stream and extent.
// Without a trailer reached through startxref, the headers found are searched for /Encrypt
// before the headers that stand inside other objects are dropped.
void scan_objects(PdfDoc& doc, KeywordIndex& kws, bool trailer_read) {
    const uint8_t* t = doc.file_data.get();
    int64_t len = t ? doc.file_len : 0;
    std::vector<ObjEntry> objs;
    if (t) {
        kws.build(t, len);
        scan_pass1(t, len, kws.obj_text, objs);
    }
    std::vector<int64_t> closes;
    close_header_dicts(t, len, objs, closes);
    find_streams(t, len, objs, closes);
    doc.objs.swap(objs);
    if (!trailer_read)
        find_encrypt_fallback(doc, kws);
    fix_object_extents(t, len, doc.objs, closes, kws);
    set_range_ends(len, doc.objs, closes);
    drop_headers_in_streams(t, len, doc.objs);
    drop_nested_headers(len, doc.objs);
}

// Phase two, encryption: the file key, made before any stream is read (the object streams'
// included) against the table of direct objects, indexed for its lookups. False with the
// error set.
bool open_encryption(PdfDoc& doc, const char* path) {
    index_table(doc);
    return !doc.encrypted || security_open(doc, path);
}

// Phase four, the index: one entry per object number, the index over them, and the
// references each object receives.
void index_objects(PdfDoc& doc, const KeywordIndex& kws) {
    dedup_objects(doc);
    index_table(doc);
    count_references(doc, kws.refs);
}

} // namespace

bool doc_parse(PdfDoc& doc, const char* path) {
    try {
        // The trailer that startxref leads to is read before the scan.
        bool trailer_read = doc.file_data && find_trailer(doc);
        KeywordIndex kws;
        scan_objects(doc, kws, trailer_read);
        if (!open_encryption(doc, path) || !expand_object_streams(doc, path)) {
            doc_free(doc); // the message is already set
            return false;
        }
        index_objects(doc, kws);
        if (doc.objs.empty()) {
            doc_free(doc);
            set_error(ErrorCode::not_pdf, "no PDF objects found in %s", path);
            return false;
        }
        doc.repairs.xref_rebuilt = !trailer_read || !xref_data_usable(doc);
        return true;
    } catch (const std::bad_alloc&) {
        doc_free(doc);
        set_error(ErrorCode::out_of_memory, "out of memory reading %s", path);
        return false;
    }
}
