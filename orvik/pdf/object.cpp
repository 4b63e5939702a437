// object.cpp: the object view: values by their bounds, dictionary lookups at the top level,
// references through the object table, strings decrypted with their object's key.
#include "orvik/pdf/object.h"

#include <cstring>
#include <vector>

#include "orvik/pdf/doc.h"
#include "orvik/pdf/lex.h"
#include "orvik/pdf/security.h"

namespace {

// How many references resolve() follows before it takes a chain as a loop.
constexpr int k_max_ref_steps = 32;

bool is_token_end(const uint8_t* t, int64_t at, int64_t len) {
    return at >= len || is_space(t[at]) || is_delim(t[at]) || t[at] == '%' || t[at] == '{' ||
           t[at] == '}';
}

// The end of a bare token (a number, keyword or name's characters) that starts at p.
int64_t bare_end(const uint8_t* t, int64_t p, int64_t len) {
    while (p < len && !is_token_end(t, p, len))
        ++p;
    return p;
}

bool parse_integer(std::string_view s, int64_t& out) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    if (i == s.size())
        return false;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        int d = s[i] - '0';
        v = v > (INT64_MAX - d) / 10 ? INT64_MAX : v * 10 + d; // saturates, as the lexer does
    }
    out = negative ? -v : v;
    return true;
}

bool parse_number(std::string_view s, double& out) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    double v = 0, scale = 0;
    bool digits = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '.' && scale == 0) {
            scale = 1;
        } else if (c >= '0' && c <= '9') {
            digits = true;
            if (scale == 0) {
                v = v * 10 + (c - '0');
            } else {
                scale /= 10;
                v += (c - '0') * scale;
            }
        } else {
            return false;
        }
    }
    if (!digits)
        return false;
    out = negative ? -v : v;
    return true;
}

// Where the value of a direct object begins (after "N G obj") and where its text ends.
bool direct_value_range(const PdfDoc& doc, const ObjEntry& e, int64_t& begin, int64_t& end) {
    const uint8_t* t = doc.file_data.get();
    int64_t len = doc.file_len;
    if (!t || e.hdr_off < 0 || e.hdr_off >= len)
        return false;
    int64_t p = e.hdr_off;
    for (int k = 0; k < 2; ++k) { // the number and the generation
        while (p < len && is_digit(t[p]))
            ++p;
        while (p < len && is_line_ws(t[p]))
            ++p;
    }
    if (len - p < 3 || std::memcmp(t + p, "obj", 3) != 0)
        return false;
    begin = p + 3;
    end = len;
    for (int64_t bound : {e.stream_kw_off, e.endobj_off, e.range_end})
        if (bound > begin && bound < end)
            end = bound;
    return true;
}

} // namespace

PdfValue PdfValue::at(const uint8_t* t, int64_t len, int64_t pos, int64_t owner,
                      int64_t owner_gen) {
    if (!t || len <= 0)
        return {};
    int64_t p = skip_ws(t, pos, len);
    if (p >= len)
        return {};
    uint8_t c = t[p];
    auto make = [&](int64_t e, Kind k) {
        return e > p ? PdfValue(t, p, e, k, owner, owner_gen) : PdfValue();
    };
    if (c == '<' && p + 1 < len && t[p + 1] == '<') {
        int64_t e = skip_pdf_value(t, len, p);
        return e < 0 ? PdfValue() : make(e, Kind::dict);
    }
    if (c == '<' || c == '(') {
        int64_t e = skip_pdf_value(t, len, p);
        return e < 0 ? PdfValue() : make(e, Kind::string);
    }
    if (c == '[') {
        int64_t e = skip_pdf_value(t, len, p);
        return e < 0 ? PdfValue() : make(e, Kind::array);
    }
    if (c == '/')
        return make(bare_end(t, p + 1, len), Kind::name);
    if (c == ']' || c == '>' || c == ')' || c == '{' || c == '}')
        return {}; // the close of an enclosing value, or a stray delimiter: no value here
    if (c == '+' || c == '-' || c == '.' || is_digit(c)) {
        int64_t e = skip_pdf_value(t, len, p);
        if (e < 0)
            return {};
        return make(e, t[e - 1] == 'R' && e - p >= 5 ? Kind::ref : Kind::number);
    }
    int64_t e = bare_end(t, p, len);
    std::string_view word(reinterpret_cast<const char*>(t + p), static_cast<size_t>(e - p));
    if (word == "true" || word == "false")
        return make(e, Kind::boolean);
    if (word == "null")
        return make(e, Kind::null);
    return make(e, Kind::other);
}

PdfValue PdfValue::dict_at(const uint8_t* t, int64_t len, int64_t pos, int64_t owner,
                           int64_t owner_gen) {
    if (!t || len <= 0)
        return {};
    int64_t p = skip_ws(t, pos, len);
    if (p + 1 >= len || t[p] != '<' || t[p + 1] != '<')
        return {};
    PdfValue d(t, p, len, Kind::dict, owner, owner_gen);
    d.unclosed_ = true; // its close is found by the walk over its entries
    d.lenient_ = true;
    return d;
}

PdfValue PdfValue::lenient_value(int64_t value_at, int64_t value_end, int64_t limit) const {
    if (value_at >= value_end)
        return {}; // a key without a value
    const uint8_t c = text_[value_at];
    const bool opens_dict = c == '<' && value_at + 1 < value_end && text_[value_at + 1] == '<';
    // A value that ends before the limit was measured whole by the entry walk: a container,
    // string or number takes those bounds as they are, without a second scan over its bytes.
    const bool measured = value_end < limit && (c == '<' || c == '(' || c == '[' || c == '+' ||
                                                c == '-' || c == '.' || is_digit(c));
    PdfValue value;
    if (c == '/') {
        value = PdfValue(text_, value_at, bare_end(text_, value_at + 1, value_end), Kind::name,
                         owner_, owner_gen_);
    } else if (measured) {
        Kind k = Kind::number;
        if (c == '<')
            k = opens_dict ? Kind::dict : Kind::string;
        else if (c == '(')
            k = Kind::string;
        else if (c == '[')
            k = Kind::array;
        else if (text_[value_end - 1] == 'R' && value_end - value_at >= 5)
            k = Kind::ref;
        value = PdfValue(text_, value_at, value_end, k, owner_, owner_gen_);
    } else {
        value = at(text_, value_end, value_at, owner_, owner_gen_);
    }
    if (!value.present() && (opens_dict || c == '[')) {
        // A dictionary or array that does not close: its values run to the end.
        value = PdfValue(text_, value_at, value_end, opens_dict ? Kind::dict : Kind::array, owner_,
                         owner_gen_);
        value.unclosed_ = true;
    }
    value.lenient_ = value.kind_ == Kind::dict;
    return value;
}

bool PdfValue::next_lenient_entry(int64_t& pos, int64_t limit, PdfValue& key,
                                  PdfValue& value) const {
    DictEntry en;
    if (!next_dict_entry(text_, limit, pos, en))
        return false;
    key = PdfValue(text_, en.key_at, en.key_end, Kind::name, owner_, owner_gen_);
    value = lenient_value(en.value_at, en.value_end, limit);
    return true;
}

std::string_view PdfValue::raw() const {
    if (kind_ == Kind::absent)
        return {};
    return {reinterpret_cast<const char*>(text_ + begin_), static_cast<size_t>(end_ - begin_)};
}

PdfValue PdfValue::next_in(int64_t& pos, int64_t limit) const {
    PdfValue v = at(text_, limit, pos, owner_, owner_gen_);
    pos = v.present() ? v.end_ : limit;
    return v;
}

bool PdfValue::as_int(int64_t& out) const {
    return kind_ == Kind::number && parse_integer(raw(), out);
}

bool PdfValue::as_leading_int(int64_t& out) const {
    if (kind_ != Kind::number && kind_ != Kind::ref)
        return false;
    int64_t p = begin_;
    if (p < end_ && (text_[p] == '+' || text_[p] == '-'))
        ++p;
    if (p >= end_ || !is_digit(text_[p]))
        return false;
    p = begin_;
    out = parse_int_at(text_, end_, &p);
    return true;
}

bool PdfValue::as_real(double& out) const {
    return kind_ == Kind::number && parse_number(raw(), out);
}

bool PdfValue::as_bool(bool& out) const {
    if (kind_ != Kind::boolean)
        return false;
    out = raw() == "true";
    return true;
}

bool PdfValue::as_ref(int64_t& num, int64_t& gen) const {
    if (kind_ != Kind::ref)
        return false;
    int64_t p = begin_;
    int64_t n = parse_int_at(text_, end_, &p);
    int64_t g = parse_int_at(text_, end_, &p);
    if (n < 1 || g < 0)
        return false;
    num = n;
    gen = g;
    return true;
}

std::string PdfValue::name() const {
    std::string out;
    if (kind_ != Kind::name)
        return out;
    for (int64_t i = begin_ + 1; i < end_; ++i) {
        int hi = i + 2 < end_ ? hex_digit_value(text_[i + 1]) : -1;
        int lo = i + 2 < end_ ? hex_digit_value(text_[i + 2]) : -1;
        if (text_[i] == '#' && hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += static_cast<char>(text_[i]);
        }
    }
    return out;
}

bool PdfValue::is_name(std::string_view n) const {
    if (kind_ != Kind::name)
        return false;
    std::string_view r = raw().substr(1);
    // Each #xx escape makes the name two bytes shorter than its text: a text no longer than n
    // holds none, and only a longer one needs decoding.
    if (r.size() <= n.size())
        return r == n;
    if (r.find('#') == std::string_view::npos)
        return false;
    return name() == n;
}

bool PdfValue::as_string(std::string& out) const {
    if (kind_ != Kind::string)
        return false;
    out.clear();
    const uint8_t* t = text_;
    if (t[begin_] == '<') {
        int hi = -1;
        for (int64_t i = begin_ + 1; i < end_ && t[i] != '>'; ++i) {
            int d = hex_digit_value(t[i]);
            if (d < 0)
                continue; // blanks, and damage, between the digits
            if (hi < 0) {
                hi = d;
            } else {
                out += static_cast<char>(hi * 16 + d);
                hi = -1;
            }
        }
        if (hi >= 0)
            out += static_cast<char>(hi * 16); // an odd last digit is followed by 0
        return true;
    }
    // A literal string: its close is the last byte unless it ran to the end of the text.
    int64_t stop = end_ - 1 > begin_ && t[end_ - 1] == ')' ? end_ - 1 : end_;
    for (int64_t i = begin_ + 1; i < stop; ++i) {
        uint8_t c = t[i];
        if (c == '\r') { // an end of line in the string reads as LF
            if (i + 1 < stop && t[i + 1] == '\n')
                ++i;
            out += '\n';
            continue;
        }
        if (c != '\\' || i + 1 >= stop) {
            out += static_cast<char>(c);
            continue;
        }
        c = t[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case '\r': // a backslash before an end of line joins the lines
            if (i + 1 < stop && t[i + 1] == '\n')
                ++i;
            break;
        case '\n':
            break;
        default:
            if (c >= '0' && c <= '7') {
                int v = c - '0';
                for (int k = 0; k < 2 && i + 1 < stop && t[i + 1] >= '0' && t[i + 1] <= '7'; ++k)
                    v = v * 8 + (t[++i] - '0');
                out += static_cast<char>(v & 0xFF);
            } else {
                out += static_cast<char>(c); // \( \) \\ and any other byte stand for themselves
            }
        }
    }
    return true;
}

namespace {

// Whether a key's text (after its slash) is the name n, as PdfValue::is_name decides: each #xx
// escape makes a text two bytes longer than its name, so only a longer text needs decoding.
bool key_text_is(std::string_view k, std::string_view n, const PdfValue& key) {
    if (k.size() <= n.size())
        return k == n;
    return k.find('#') != std::string_view::npos && key.name() == n;
}

} // namespace

void PdfValue::get_each(const std::string_view* keys, size_t count, PdfValue* out) const {
    for (size_t i = 0; i < count; ++i)
        out[i] = PdfValue();
    if (kind_ != Kind::dict)
        return;
    if (!lenient_) {
        each_entry([&](const PdfValue& k, const PdfValue& v) {
            for (size_t i = 0; i < count; ++i)
                if (k.is_name(keys[i]))
                    out[i] = v; // a key given twice reads as its last entry
            return true;
        });
        return;
    }
    // The same walk as each_entry's, with a value made only for the entries asked for.
    int64_t pos = begin_ + 2, limit = unclosed_ ? end_ : end_ - 2;
    DictEntry en;
    while (next_dict_entry(text_, limit, pos, en)) {
        std::string_view k(reinterpret_cast<const char*>(text_ + en.key_at + 1),
                           static_cast<size_t>(en.key_end - en.key_at - 1));
        PdfValue key(text_, en.key_at, en.key_end, Kind::name, -1, 0);
        for (size_t i = 0; i < count; ++i)
            if (key_text_is(k, keys[i], key))
                out[i] = lenient_value(en.value_at, en.value_end, limit);
    }
}

PdfValue PdfValue::get(std::string_view key) const {
    PdfValue found;
    get_each(&key, 1, &found);
    return found;
}

int64_t PdfValue::size() const {
    int64_t n = 0;
    each_element([&](const PdfValue&) {
        ++n;
        return true;
    });
    return n;
}

PdfValue PdfValue::element(int64_t i) const {
    PdfValue found;
    int64_t k = 0;
    each_element([&](const PdfValue& v) {
        if (k++ == i) {
            found = v;
            return false;
        }
        return true;
    });
    return found;
}

bool PdfValue::as_box(double box[4]) const {
    double v[4];
    int64_t n = 0;
    bool numbers = true;
    each_element([&](const PdfValue& e) {
        if (n >= 4 || !e.as_real(v[n])) {
            numbers = false;
            return false;
        }
        ++n;
        return true;
    });
    if (!numbers || n != 4)
        return false;
    for (int k = 0; k < 4; ++k)
        box[k] = v[k];
    return true;
}

int64_t find_nested_name(const uint8_t* t, int64_t len, int64_t pos, std::string_view key,
                         PdfValue* value) {
    if (pos < 0)
        pos = 0;
    if (!t || pos >= len || key.empty())
        return -1;
    // The name's text must stand in the bytes: most texts are passed by one search.
    if (!memmem(t + pos, static_cast<size_t>(len - pos), key.data(), key.size()))
        return -1;
    int64_t p = skip_ws(t, pos, len);
    while (p < len) {
        uint8_t c = t[p];
        // A container's opening is stepped into, never over, so that its values are seen
        // one by one and each byte is read once; closings and stray delimiters are passed.
        if (c == '<' && p + 1 < len && t[p + 1] == '<') {
            p = skip_ws(t, p + 2, len);
            continue;
        }
        if (c == '[' || c == ']' || c == '>' || c == ')' || c == '{' || c == '}') {
            p = skip_ws(t, p + 1, len);
            continue;
        }
        PdfValue v = PdfValue::at(t, len, p);
        if (!v.present()) {
            p = skip_ws(t, p + 1, len);
            continue;
        }
        const int64_t after = v.end();
        p = skip_ws(t, after, len);
        if (v.kind() == PdfValue::Kind::name && v.raw().substr(1) == key) {
            if (value) {
                *value = PdfValue::at(t, len, p);
                bool opens_dict = p + 1 < len && t[p] == '<' && t[p + 1] == '<';
                if (!value->present() && p < len && (opens_dict || t[p] == '[')) {
                    *value =
                        PdfValue(t, p, len,
                                 opens_dict ? PdfValue::Kind::dict : PdfValue::Kind::array, -1, 0);
                    value->unclosed_ = true;
                }
            }
            return after;
        }
    }
    return -1;
}

PdfValue object_value(const PdfDoc& doc, int64_t num) {
    const ObjEntry* e = find_obj(doc, num);
    if (!e)
        return {};
    if (e->in_objstm) // the object stream was decrypted whole: its strings are plain
        return e->body ? PdfValue::at(e->body, e->body_len, 0) : PdfValue();
    int64_t begin = 0, end = 0;
    if (!direct_value_range(doc, *e, begin, end))
        return {};
    return PdfValue::at(doc.file_data.get(), end, begin, e->num, e->gen);
}

PdfValue resolve(const PdfDoc& doc, const PdfValue& v) {
    PdfValue cur = v;
    for (int step = 0; step < k_max_ref_steps && cur.is_ref(); ++step) {
        int64_t num = 0, gen = 0;
        if (!cur.as_ref(num, gen))
            return {};
        cur = object_value(doc, num);
    }
    return cur.is_ref() ? PdfValue() : cur;
}

PdfValue lookup(const PdfDoc& doc, const PdfValue& dict, std::string_view key) {
    PdfValue v = resolve(doc, dict.get(key));
    return v.kind() == PdfValue::Kind::null ? PdfValue() : v; // a null entry is no entry
}

bool string_bytes(const PdfDoc& doc, const PdfValue& v, std::string& out) {
    if (!v.as_string(out))
        return false;
    const SecurityState* s = doc.security.get();
    if (!s || v.owner_ < 0 || v.owner_ == s->encrypt_obj || s->str == CryptMethod::identity)
        return true;
    std::vector<uint8_t> plain;
    if (security_decrypt(*s, s->str, v.owner_, v.owner_gen_,
                         reinterpret_cast<const uint8_t*>(out.data()), out.size(), plain))
        out.assign(plain.begin(), plain.end()); // a string that does not decrypt stays as it is
    return true;
}
