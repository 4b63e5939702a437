// inherit.cpp: the walk up the page tree for inherited page attributes, each node read once.
#include "orvik/pdf/inherit.h"

#include "orvik/pdf/lex.h"

int64_t parent_number(const PdfValue& v) {
    std::string_view raw = v.raw();
    int64_t n = -1;
    if (raw.empty() || !is_digit(static_cast<uint8_t>(raw[0])) || !v.as_leading_int(n))
        return -1;
    return n >= 1 ? n : -1;
}

InheritCache::Node& InheritedAttrs::node(int64_t num) {
    auto [it, fresh] = cache_.nodes.try_emplace(num);
    if (fresh) {
        const ObjEntry* e = find_obj(doc_, num);
        if (e)
            it->second.parent = parent_number(entry_dict(doc_, *e).get("Parent"));
    }
    return it->second;
}

PdfValue InheritedAttrs::own(int64_t num, std::string_view key) {
    InheritCache::Node& n = node(num);
    for (const auto& [k, v] : n.entries)
        if (k == key)
            return v;
    const ObjEntry* e = find_obj(doc_, num);
    PdfValue v = e ? entry_dict(doc_, *e).get(key) : PdfValue();
    n.entries.emplace_back(std::string(key), v);
    return v;
}
