// inherit.cpp: the walk up the page tree for inherited page attributes, each node read once.
#include "orvik/pdf/inherit.h"

#include "orvik/pdf/lex.h"

// Reads page tree nodes on demand and looks up single entries in them: own() gets its node through
// node(), which serves the walker's current page from page_ and other objects from the shared
// cache, filled by read_node().
int64_t parent_number(const PdfValue& v) {
    std::string_view raw = v.raw();
    int64_t n = -1;
    if (raw.empty() || !is_digit(static_cast<uint8_t>(raw[0])) || !v.as_leading_int(n))
        return -1;
    return n >= 1 ? n : -1;
}

InheritCache::Node InheritedAttrs::read_node(int64_t num) const {
    InheritCache::Node n;
    const ObjEntry* e = find_obj(doc_, num);
    // A number without an object yields an empty node whose parent stays -1, so the climb ends
    // there.
    if (!e)
        return n;
    // One walk over the dictionary for the keys pages inherit.
    entry_dict(doc_, *e).get_each(InheritCache::k_known, std::size(InheritCache::k_known), n.known);
    // Index 0 must stay "Parent" in k_known.
    n.parent = parent_number(n.known[0]);
    return n;
}

InheritCache::Node& InheritedAttrs::node(int64_t num) {
    if (num == page_num_)
        return page_;
    auto it = cache_.nodes.find(num);
    if (it == cache_.nodes.end())
        it = cache_.nodes.emplace(num, read_node(num)).first;
    return it->second;
}

PdfValue InheritedAttrs::own(int64_t num, std::string_view key) {
    InheritCache::Node& n = node(num);
    for (size_t i = 0; i < std::size(InheritCache::k_known); ++i)
        if (InheritCache::k_known[i] == key)
            return n.known[i];
    for (const auto& [k, v] : n.others)
        if (k == key)
            return v;
    const ObjEntry* e = find_obj(doc_, num);
    PdfValue v = e ? entry_dict(doc_, *e).get(key) : PdfValue();
    // Absent values are stored too, so a key the object lacks is not searched for again.
    n.others.emplace_back(std::string(key), v);
    return v;
}
