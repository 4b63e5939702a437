// docmdp.cpp: the access permission (/P) of a certifying signature's DocMDP transform.
#include "orvik/pdf/docmdp.h"

#include <algorithm>
#include <cstring>

#include "orvik/pdf/lex.h"

namespace {

// The /P of the TransformParams dictionary in r, or 2 (the default) without one.
int permission_in(const DictRange& r) {
    int64_t at = find_name(r.text, r.end, r.start, r.end, "TransformParams");
    if (at < 0)
        return 2;
    int64_t v = skip_ws(r.text, at + 16, r.end);
    if (v + 1 >= r.end || r.text[v] != '<' || r.text[v + 1] != '<')
        return 2;
    int64_t close = find_dict_close(r.text, r.end, v, -1);
    if (close < 0)
        return 2;
    int64_t p = find_name_top(r.text, close, v, close, "P");
    if (p < 0)
        return 2;
    int64_t q = skip_ws(r.text, p + 2, close);
    if (q >= close || !is_digit(r.text[q]))
        return 2;
    int64_t value = parse_int_at(r.text, close, &q);
    return value >= 1 && value <= 3 ? static_cast<int>(value) : 2;
}

} // namespace

int docmdp_permission(const PdfDoc& doc) {
    int found = 0;
    for (const ObjEntry& e : doc.objs) {
        DictRange r;
        if (e.in_objstm || e.has_stream || !obj_dict_range(doc, e, r) || r.end <= r.start)
            continue;
        if (!memmem(r.text + r.start, static_cast<size_t>(r.end - r.start), "/DocMDP", 7) ||
            find_name_top(r.text, r.end, r.start, r.end, "ByteRange") < 0 ||
            find_name(r.text, r.end, r.start, r.end, "DocMDP") < 0)
            continue;
        int p = permission_in(r);
        found = found ? std::min(found, p) : p;
    }
    return found;
}
