// docmdp.cpp: the access permission (/P) of a certifying signature's DocMDP transform.
#include "orvik/pdf/docmdp.h"

#include <algorithm>
#include <cstring>

#include "orvik/pdf/lex.h"

namespace {

// The /P of the TransformParams dictionary in r, or 2 (the default) without one. The
// parameters stand in the signature's /Reference array, so they are looked for at any depth.
int permission_in(const DictRange& r) {
    PdfValue params;
    int64_t value = 0;
    if (find_nested_name(r.text, r.end, r.start, "TransformParams", &params) < 0 ||
        !params.is_dict() || !params.get("P").as_int(value))
        return 2;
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
            !range_dict(r).get("ByteRange").present() ||
            find_nested_name(r.text, r.end, r.start, "DocMDP") < 0)
            continue;
        int p = permission_in(r);
        found = found ? std::min(found, p) : p;
    }
    return found;
}
