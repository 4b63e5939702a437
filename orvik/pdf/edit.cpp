// edit.cpp: readings and edits of dictionary and array texts held as strings, each key found
// through the object view and each edit a replacement of the bytes the view gives.
#include "orvik/pdf/edit.h"

#include <cstring>

#include "orvik/pdf/doc.h"
#include "orvik/pdf/lex.h"

namespace {

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int64_t slen(std::string_view s) { return static_cast<int64_t>(s.size()); }

// One top-level entry by its offsets: the key's "/" up to key_end, the value from value_at up
// to value_end (both key_end for a key without a value).
struct EntrySpan {
    int64_t key_at = -1, key_end = -1, value_at = -1, value_end = -1;
};

// The last entry under `key` of the dictionary at `start` of t[0, len): its keys and values
// read one after the other through the object view, in one pass. Where that walk does not end
// at the dictionary's ">>" (a stray token, a comment, no close), the entries are read as the
// reader's walk reads them instead, up to the text's end.
bool locate_entry(const uint8_t* t, int64_t len, int64_t start, std::string_view key,
                  EntrySpan& out) {
    int64_t pos = skip_ws(t, start, len);
    if (pos + 1 < len && t[pos] == '<' && t[pos + 1] == '<') {
        bool found = false;
        for (pos += 2;;) {
            PdfValue k = PdfValue::at(t, len, pos);
            if (k.kind() != PdfValue::Kind::name)
                break;
            PdfValue v = PdfValue::at(t, len, k.end());
            if (k.is_name(key)) {
                out.key_at = k.begin();
                out.key_end = out.value_at = out.value_end = k.end();
                if (v.present()) {
                    out.value_at = v.begin();
                    out.value_end = v.end();
                }
                found = true;
            }
            pos = v.present() ? v.end() : k.end();
            if (!v.present())
                break;
        }
        while (pos < len && is_pdf_ws(t[pos]))
            ++pos;
        if (pos + 1 < len && t[pos] == '>' && t[pos + 1] == '>')
            return found;
    }
    bool found = false;
    DictEntry en;
    pos = dict_entries_begin(t, len, start);
    while (next_dict_entry(t, len, pos, en)) {
        std::string_view name(reinterpret_cast<const char*>(t + en.key_at + 1),
                              static_cast<size_t>(en.key_end - en.key_at - 1));
        if (name == key) {
            out = {en.key_at, en.key_end, en.value_at, en.value_end};
            found = true;
        }
    }
    return found;
}

bool locate_entry(std::string_view dict, std::string_view key, EntrySpan& out) {
    return locate_entry(bytes(dict), slen(dict), 0, key, out);
}

} // namespace

PdfValue text_value(std::string_view text) { return PdfValue::at(bytes(text), slen(text), 0); }

int64_t range_entry_at(const DictRange& r, std::string_view key) {
    EntrySpan e;
    if (!locate_entry(r.text, r.end, r.start, key, e))
        return -1;
    int64_t v = e.value_at < e.value_end ? e.value_at : skip_ws(r.text, e.key_end, r.end);
    return v < r.end ? v : -1;
}

PdfValue range_entry(const DictRange& r, std::string_view key) {
    EntrySpan e;
    if (!locate_entry(r.text, r.end, r.start, key, e) || e.value_at == e.value_end)
        return {};
    return PdfValue::at(r.text, e.value_end, e.value_at);
}

bool range_names_anywhere(const DictRange& r, std::string_view name) {
    // Token by token: the brackets of dictionaries and arrays are stepped into, not over, so
    // that every name inside them is seen once; a byte that starts no value is passed over.
    // The next ">" is remembered, so that a run of unclosed hex strings costs one scan.
    int64_t next_gt = -1;
    int64_t pos = r.start;
    while (pos < r.end) {
        pos = skip_ws(r.text, pos, r.end);
        if (pos >= r.end)
            return false;
        uint8_t c = r.text[pos];
        bool doubled = pos + 1 < r.end && r.text[pos + 1] == c;
        if ((c == '<' || c == '>') && doubled) {
            pos += 2;
            continue;
        }
        if (c == '[' || c == ']' || c == '>') {
            ++pos;
            continue;
        }
        if (c == '<') { // a hex string, up to its ">"
            if (next_gt < pos) {
                const void* gt = std::memchr(r.text + pos, '>', static_cast<size_t>(r.end - pos));
                next_gt = gt ? static_cast<const uint8_t*>(gt) - r.text : r.end;
            }
            pos = next_gt < r.end ? next_gt + 1 : pos + 1;
            continue;
        }
        PdfValue v = PdfValue::at(r.text, r.end, pos);
        if (v.is_name(name))
            return true;
        pos = v.present() ? v.end() : pos + 1;
    }
    return false;
}

bool has_entry(std::string_view dict, std::string_view key) {
    EntrySpan e;
    return locate_entry(dict, key, e);
}

PdfValue entry_value(std::string_view dict, std::string_view key) {
    EntrySpan e;
    if (!locate_entry(dict, key, e) || e.value_at == e.value_end)
        return {};
    return PdfValue::at(bytes(dict), e.value_end, e.value_at);
}

std::string entry_text(std::string_view dict, std::string_view key) {
    int64_t begin = 0, end = 0;
    if (!entry_span(dict, key, begin, end))
        return {};
    return std::string(dict.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

bool entry_span(std::string_view dict, std::string_view key, int64_t& begin, int64_t& end) {
    EntrySpan e;
    if (!locate_entry(dict, key, e) || e.value_at == e.value_end)
        return false;
    begin = e.value_at;
    end = e.value_end;
    return true;
}

bool replace_entry_value(std::string& dict, std::string_view key, std::string_view value) {
    int64_t begin = 0, end = 0;
    if (!entry_span(dict, key, begin, end))
        return false;
    dict.replace(static_cast<size_t>(begin), static_cast<size_t>(end - begin), value);
    return true;
}

bool replace_entry(std::string& dict, std::string_view key, std::string_view entry) {
    EntrySpan e;
    if (!locate_entry(dict, key, e))
        return false;
    // A key without a value is replaced up to the next token, the blanks after it included.
    int64_t end =
        e.value_at < e.value_end ? e.value_end : skip_ws(bytes(dict), e.key_end, slen(dict));
    dict.replace(static_cast<size_t>(e.key_at), static_cast<size_t>(end - e.key_at), entry);
    return true;
}

bool add_to_array_entry(std::string& dict, std::string_view key, std::string_view items) {
    EntrySpan e;
    if (!locate_entry(dict, key, e)) {
        std::string add = " /";
        add.append(key).append(" [").append(items).append("]");
        return dict_append_before_close(dict, add);
    }
    if (!PdfValue::at(bytes(dict), e.value_end, e.value_at).is_array())
        return false;
    std::string add = " ";
    add.append(items).append(" ");
    dict.insert(static_cast<size_t>(e.value_end - 1), add);
    return true;
}

bool leading_integer(const PdfValue& v, int64_t& out) {
    std::string_view raw = v.raw();
    if ((v.kind() != PdfValue::Kind::number && !v.is_ref()) ||
        !is_digit(static_cast<uint8_t>(raw[0])))
        return false;
    int64_t p = 0;
    out = parse_int_at(bytes(raw), slen(raw), &p);
    return true;
}

int64_t object_number(const PdfValue& v) {
    int64_t n = -1;
    return leading_integer(v, n) && n >= 1 ? n : -1;
}
