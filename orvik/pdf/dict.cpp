// dict.cpp: editing dictionary texts in place of an object model: adding an entry to a
// sub-dictionary, removing an entry, appending before the final ">>".
#include <cstdio>
#include <cstring>

#include "orvik/pdf/doc.h"
#include "orvik/pdf/lex.h"

namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int64_t slen(const std::string& s) { return static_cast<int64_t>(s.size()); }

} // namespace

bool dict_append_before_close(std::string& dict, std::string_view text) {
    int64_t i = slen(dict) - 1;
    while (i >= 1 && is_line_ws(static_cast<uint8_t>(dict[static_cast<size_t>(i)])))
        --i;
    if (i < 1 || dict[static_cast<size_t>(i)] != '>' || dict[static_cast<size_t>(i - 1)] != '>')
        return false;
    std::string out;
    out.reserve(static_cast<size_t>(i - 1) + text.size() + 3);
    out.append(dict, 0, static_cast<size_t>(i - 1));
    out.append(text);
    out.append(" >>");
    dict.swap(out);
    return true;
}

bool strip_dict_entry(std::string& dict, const char* key) {
    const uint8_t* t = bytes(dict);
    int64_t len = slen(dict);
    int64_t klen = static_cast<int64_t>(std::strlen(key));
    for (int64_t at = find_name_top(t, len, 0, len, key); at >= 0;
         at = find_name_top(t, len, at + 1, len, key)) {
        int64_t after = at + 1 + klen;
        if (after >= len)
            continue;
        int64_t v = after;
        while (v < len && is_line_ws(t[v]))
            ++v;
        if (v >= len)
            continue;
        int64_t e = skip_pdf_value(t, len, v);
        if (e < 0)
            continue;
        int64_t from = at;
        if (from > 0 && (t[from - 1] == ' ' || t[from - 1] == '\t'))
            --from;
        dict.erase(static_cast<size_t>(from), static_cast<size_t>(e - from));
        return true;
    }
    return false;
}

bool insert_subdict_entry(const PdfDoc& doc, std::string& dict, const char* key,
                          const char* entry) {
    const uint8_t* t = bytes(dict);
    int64_t len = slen(dict);
    int64_t at = find_name_top(t, len, 0, len, key);
    if (at >= 0) {
        int64_t v = skip_ws(t, at + 1 + static_cast<int64_t>(std::strlen(key)), len);
        if (v < len) {
            if (v + 1 < len && t[v] == '<' && t[v + 1] == '<') {
                int64_t close = find_dict_close(t, len, v, -1);
                if (close >= 0) {
                    std::string out = dict.substr(0, static_cast<size_t>(close - 2));
                    out += ' ';
                    out += entry;
                    out += ' ';
                    out.append(dict, static_cast<size_t>(close - 2), std::string::npos);
                    dict.swap(out);
                    return true;
                }
            } else if (is_digit(t[v])) {
                int64_t p = v;
                int64_t n = parse_int_at(t, len, &p);
                int64_t e = skip_pdf_value(t, len, v);
                const ObjEntry* obj = n >= 1 ? find_obj(doc, n) : nullptr;
                std::string copy;
                if (e >= 0 && obj && get_obj_dict_text(doc, *obj, copy)) {
                    int64_t end = find_dict_close(bytes(copy), slen(copy), 0, -1);
                    if (end > 1) {
                        std::string out = dict.substr(0, static_cast<size_t>(v));
                        out += "<< ";
                        if (end - 2 > 2)
                            out.append(copy, 2, static_cast<size_t>(end - 4));
                        out += ' ';
                        out += entry;
                        out += " >>";
                        out.append(dict, static_cast<size_t>(e), std::string::npos);
                        dict.swap(out);
                        return true;
                    }
                }
            }
        }
    }
    char add[256];
    std::snprintf(add, sizeof add, " /%s << %s >>", key, entry);
    return dict_append_before_close(dict, add);
}
