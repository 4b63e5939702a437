// dict.cpp: editing dictionary texts in place of an object model: adding an entry to a
// sub-dictionary, removing an entry, writing repeated keys once, appending before the ">>".
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
    auto klen = static_cast<int64_t>(std::strlen(key));
    // Every entry under the key goes: one left behind would be the one readers take.
    std::vector<std::pair<int64_t, int64_t>> spans;
    int64_t pos = dict_entries_begin(t, len, 0);
    DictEntry en;
    while (next_dict_entry(t, len, pos, en)) {
        if (en.value_end == en.value_at || en.key_end - en.key_at - 1 != klen ||
            std::memcmp(t + en.key_at + 1, key, static_cast<size_t>(klen)) != 0)
            continue;
        int64_t from = en.key_at;
        if (from > 0 && (t[from - 1] == ' ' || t[from - 1] == '\t'))
            --from;
        spans.emplace_back(from, en.value_end);
    }
    if (spans.empty())
        return false;
    std::string out;
    out.reserve(dict.size());
    int64_t copied = 0;
    for (const auto& [from, to] : spans) {
        out.append(dict, static_cast<size_t>(copied), static_cast<size_t>(from - copied));
        copied = to;
    }
    out.append(dict, static_cast<size_t>(copied), std::string::npos);
    dict.swap(out);
    return true;
}

namespace {

// Sub-dictionaries deeper than this are copied as they are.
constexpr int k_max_dedup_depth = 32;

// Appends the dictionary t[from, to) to out, each key given more than once kept only in its
// last entry, the one readers take, and so inside its direct sub-dictionaries. True when
// anything was left out.
bool append_without_repeats(const uint8_t* t, int64_t from, int64_t to, int depth,
                            std::string& out) {
    std::vector<DictEntry> entries;
    std::unordered_map<std::string_view, size_t> last;
    int64_t pos = dict_entries_begin(t, to, from);
    DictEntry en;
    while (next_dict_entry(t, to, pos, en)) {
        entries.push_back(en);
        std::string_view key(reinterpret_cast<const char*>(t) + en.key_at,
                             static_cast<size_t>(en.key_end - en.key_at));
        last[key] = entries.size() - 1;
    }
    bool changed = false;
    int64_t copied = from;
    for (size_t k = 0; k < entries.size(); ++k) {
        const DictEntry& e = entries[k];
        std::string_view key(reinterpret_cast<const char*>(t) + e.key_at,
                             static_cast<size_t>(e.key_end - e.key_at));
        if (last[key] != k) {
            int64_t cut = e.key_at;
            if (cut > copied && (t[cut - 1] == ' ' || t[cut - 1] == '\t'))
                --cut;
            out.append(reinterpret_cast<const char*>(t) + copied,
                       static_cast<size_t>(cut - copied));
            copied = e.value_end;
            changed = true;
        } else if (depth < k_max_dedup_depth && e.value_at + 1 < e.value_end &&
                   t[e.value_at] == '<' && t[e.value_at + 1] == '<') {
            out.append(reinterpret_cast<const char*>(t) + copied,
                       static_cast<size_t>(e.value_at - copied));
            changed |= append_without_repeats(t, e.value_at, e.value_end, depth + 1, out);
            copied = e.value_end;
        }
    }
    out.append(reinterpret_cast<const char*>(t) + copied, static_cast<size_t>(to - copied));
    return changed;
}

} // namespace

bool drop_repeated_keys(std::string& dict) {
    std::string out;
    out.reserve(dict.size());
    if (!append_without_repeats(bytes(dict), 0, slen(dict), 0, out))
        return false;
    dict.swap(out);
    return true;
}

bool insert_subdict_entry(const PdfDoc& doc, std::string& dict, const char* key,
                          const char* entry) {
    const uint8_t* t = bytes(dict);
    int64_t len = slen(dict);
    PdfValue value = PdfValue::dict_at(t, len, 0).get(key);
    int64_t n = -1;
    // A sub-dictionary closes where the dictionary scan finds its close, as every edit of
    // dictionary texts finds it.
    const int64_t close = value.is_dict() ? find_dict_close(t, len, value.begin(), -1) : -1;
    if (close >= 0) {
        std::string out = dict.substr(0, static_cast<size_t>(close - 2));
        out += ' ';
        out += entry;
        out += ' ';
        out.append(dict, static_cast<size_t>(close - 2), std::string::npos);
        dict.swap(out);
        return true;
    }
    // An indirect sub-dictionary is copied in, so that the entry is added to this page's copy.
    const ObjEntry* obj = object_number_of(value, n) && n >= 1 ? find_obj(doc, n) : nullptr;
    std::string copy;
    if (obj && get_obj_dict_text(doc, *obj, copy)) {
        drop_repeated_keys(copy);
        int64_t end = find_dict_close(bytes(copy), slen(copy), 0, -1);
        if (end > 1) {
            std::string out = dict.substr(0, static_cast<size_t>(value.begin()));
            out += "<< ";
            if (end - 2 > 2)
                out.append(copy, 2, static_cast<size_t>(end - 4));
            out += ' ';
            out += entry;
            out += " >>";
            out.append(dict, static_cast<size_t>(value.end()), std::string::npos);
            dict.swap(out);
            return true;
        }
    }
    char add[256];
    std::snprintf(add, sizeof add, " /%s << %s >>", key, entry);
    return dict_append_before_close(dict, add);
}
