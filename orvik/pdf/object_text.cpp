// object_text.cpp: objects of the input as written, read with the lexer: value spans,
// stream dictionaries, the trailer's first identifier, and object headers found in texts.
#include "orvik/pdf/object_text.h"

#include <cctype>
#include <cstring>

#include "orvik/pdf/doc.h"
#include "orvik/pdf/lex.h"

namespace {

// Longer /ID strings are damage, not identifiers (they are 16 bytes as a rule).
constexpr int64_t k_max_id_text = 1024;

} // namespace

// An empty range counts as blank, so a dictionary that closes on the last byte passes in
// is_whole_dict.
bool only_blanks(const uint8_t* t, int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i)
        if (!is_pdf_ws(t[i]))
            return false;
    return true;
}

void direct_object_span(const PdfDoc& doc, const ObjEntry& e, int64_t& start, int64_t& end) {
    const uint8_t* file = doc.file_data.get();
    // A negative dict_off means the value is no dictionary, so it is looked for after the "obj"
    // keyword. With no keyword, start becomes the file length and the span comes out empty.
    start = e.dict_off;
    if (start < 0) {
        int64_t kw = find_kw(file, doc.file_len, e.hdr_off, "obj");
        start = kw < 0 ? doc.file_len : skip_ws(file, kw + 3, doc.file_len);
    }
    end = e.endobj_off > 0 ? e.endobj_off : -1;
    if (end < 0) {
        // A range_end at or before start bounds nothing, so the file length takes its place.
        int64_t bound = e.range_end > start ? e.range_end : doc.file_len;
        end = skip_pdf_value(file, bound, start);
        if (end < 0)
            end = start;
    }
    // An endobj that lies before start would give a negative length; the span is made empty
    // instead.
    if (end < start)
        end = start;
}

bool stream_dict_text(const PdfDoc& doc, const ObjEntry& e, std::string& out) {
    return dict_text_at(doc.file_data.get(), doc.file_len, e.dict_off, out);
}

bool range_dict_text(const DictRange& r, int64_t at, std::string& out) {
    return dict_text_at(r.text, r.end, at, out);
}

bool dict_closes_at_end(std::string_view dict) {
    const auto* t = reinterpret_cast<const uint8_t*>(dict.data());
    auto len = static_cast<int64_t>(dict.size());
    return find_dict_close(t, len, 0, -1) == len;
}

bool is_whole_dict(const uint8_t* t, int64_t n) {
    int64_t at = skip_ws(t, 0, n);
    if (at + 1 >= n || t[at] != '<' || t[at + 1] != '<')
        return false;
    int64_t close = find_dict_close(t, n, at, n);
    // The header search covers the whole text from 0, so digits and "obj" inside a string value
    // also make it fail.
    return close > 0 && only_blanks(t, close, n) && find_obj_header(t, n, 0) < 0;
}

bool first_id_element(const PdfDoc& doc, std::string& out) {
    const uint8_t* t = doc.file_data.get();
    const int64_t len = doc.file_len;
    const int64_t v = doc.trailer_id_at;
    if (!t || v < 0 || v >= len || t[v] != '[')
        return false;
    const int64_t close = skip_pdf_value(t, len, v);
    if (close < 0)
        return false;
    const int64_t p = skip_ws(t, v + 1, close);
    // A dictionary also starts with "<", so the second byte is needed to tell "<<" from a hex
    // string.
    if (p + 1 >= close || (t[p] != '(' && t[p] != '<') || (t[p] == '<' && t[p + 1] == '<'))
        return false;
    const int64_t e = skip_pdf_value(t, close, p);
    // "()" and "<>" measure two bytes and are refused as empty. An unclosed string is caught by
    // its last byte.
    if (e <= p + 2 || e - p > k_max_id_text || t[e - 1] != (t[p] == '(' ? ')' : '>'))
        return false;
    // "< >" passes the length test but holds no digit, so a hex string needs at least one, and
    // nothing but digits and blanks.
    if (t[p] == '<') {
        bool any = false;
        for (int64_t k = p + 1; k < e - 1; ++k) {
            if (hex_digit_value(t[k]) >= 0)
                any = true;
            else if (!is_pdf_ws(t[k]))
                return false;
        }
        if (!any)
            return false;
    }
    out.assign(reinterpret_cast<const char*>(t + p), static_cast<size_t>(e - p));
    return true;
}

bool holds_nested_stream(const uint8_t* t, int64_t n) {
    int64_t header = find_obj_header(t, n, 0, nullptr);
    if (header < 0)
        return false;
    static constexpr char k_stream[] = "stream";
    // The letter test keeps the tail of "endstream" from counting as the keyword.
    for (int64_t i = header; i + 6 <= n; ++i) {
        if (t[i] == 's' && std::memcmp(t + i, k_stream, 6) == 0 &&
            (i == 0 || !std::isalpha(t[i - 1])))
            return true;
    }
    return false;
}

std::string member_without_headers(const uint8_t* t, int64_t n) {
    std::string out;
    out.reserve(static_cast<size_t>(n) + 16);
    int64_t number_at = 0;
    // next is the offset of the "o" of the coming header, number_at that of its first number.
    int64_t next = find_obj_header(t, n, 0, &number_at);
    enum class Lex { plain, string, comment, hex } state = Lex::plain;
    int64_t depth = 0;
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t c = t[i];
        if (i == next) {
            if (state == Lex::string || state == Lex::comment) {
                // "(1 0 obj)" becomes "(1 0 \157bj)". The state stays as it is, since an "o" opens
                // or closes nothing.
                out += state == Lex::string ? "\\157" : " ";
                next = find_obj_header(t, n, i + 1, &number_at);
                continue;
            }
            // Between the number and the keyword are only digits and blanks, copied as they are.
            out.resize(out.size() - static_cast<size_t>(i - number_at));
            // In "[1 2 0 obj" the keyword is at 7 and its number at 3, so four bytes are dropped
            // and "[1 " is left. The cut is a distance from the end because earlier escapes make
            // out longer than the input read.
            return out;
        }
        out.push_back(static_cast<char>(c));
        switch (state) {
        case Lex::plain:
            if (c == '(') {
                state = Lex::string;
                depth = 1;
            } else if (c == '%') {
                state = Lex::comment;
            } else if (c == '<' && !(i + 1 < n && t[i + 1] == '<')) {
                state = Lex::hex;
            } else if (c == '<') {
                // Both bytes are taken at once; otherwise the second "<" would be read as the
                // start of a hex string.
                out.push_back('<'); // a dictionary's "<<"
                ++i;
            }
            break;
        case Lex::string:
            // An escaped parenthesis must not change depth, so the pair is copied together. It
            // never steps over next: i would then pass it without a match, and every later header
            // would be missed.
            if (c == '\\' && i + 1 < n && i + 1 != next) {
                out.push_back(static_cast<char>(t[++i]));
            } else if (c == '(') {
                // Balanced parentheses nest: "(a(b)c)" goes 1, 2, 1, 0 and ends only at the last
                // one.
                ++depth;
            } else if (c == ')' && --depth == 0) {
                state = Lex::plain;
            }
            break;
        case Lex::comment:
            if (c == '\r' || c == '\n')
                state = Lex::plain;
            break;
        case Lex::hex:
            if (c == '>')
                state = Lex::plain;
            break;
        }
    }
    return out;
}
