// signatures.cpp: whether the file is signed or certified, read from its objects: the signature
// fields and their values, wherever the objects are stored, and the catalogue's /Perms.
#include <cstring>

#include "orvik/pdf/doc.h"
#include "orvik/pdf/lex.h"
#include "orvik/pdf/xref.h"

namespace {

// Longest /Parent chain followed for a field's inherited /FT.
constexpr int k_max_field_depth = 32;
// /Parent steps taken in all: a hostile file of a million fields, each with a long chain of
// parents, costs no more than this.
constexpr int64_t k_max_parent_steps = int64_t{1} << 20;

// The text of an object's dictionary, from its "<<" to its end; false when it has none.
bool dict_of(const PdfDoc& doc, const ObjEntry& e, DictRange& r) {
    if (e.has_stream || !obj_dict_range(doc, e, r))
        return false;
    if (e.in_objstm)
        r.start = e.dict_off;
    return r.start >= 0 && r.start + 1 < r.end && r.text[r.start] == '<' &&
           r.text[r.start + 1] == '<';
}

// The value after a top-level key, or -1.
int64_t value_of(const DictRange& r, const char* key) {
    PdfValue v = range_dict(r).get(key);
    return v.present() ? v.begin() : -1;
}

bool has_key(const DictRange& r, const char* key) { return value_of(r, key) >= 0; }

// The object number of the reference "N G R" at v, or -1 when the value is no reference.
int64_t reference_of(const DictRange& r, int64_t v) {
    if (v < 0 || v >= r.end || !is_digit(r.text[v]))
        return -1;
    int64_t p = v;
    int64_t num = parse_int_at(r.text, r.end, &p);
    p = skip_ws(r.text, p, r.end);
    if (p >= r.end || !is_digit(r.text[p]))
        return -1;
    parse_int_at(r.text, r.end, &p);
    p = skip_ws(r.text, p, r.end);
    return num >= 1 && p < r.end && r.text[p] == 'R' ? num : -1;
}

// The dictionary that the value at v is, or that it refers to; false for anything else.
bool dict_value(const PdfDoc& doc, const DictRange& r, int64_t v, DictRange& out) {
    if (v < 0 || v >= r.end)
        return false;
    if (r.text[v] == '<' && v + 1 < r.end && r.text[v + 1] == '<') {
        int64_t e = skip_pdf_value(r.text, r.end, v);
        out = {r.text, v, e > v ? e : r.end};
        return true;
    }
    const ObjEntry* e = find_obj(doc, reference_of(r, v));
    return e && dict_of(doc, *e, out);
}

// Whether the name value of a top-level key is `name`.
bool name_is(const DictRange& r, const char* key, const char* name) {
    int64_t v = value_of(r, key);
    return v >= 0 && r.text[v] == '/' && kw_at(r.text, v + 1, r.end, name);
}

// Whether a field is a signature field: its own /FT, else the one it inherits through /Parent.
bool is_signature_field(const PdfDoc& doc, DictRange r, int64_t& steps) {
    for (int depth = 0; depth <= k_max_field_depth; ++depth) {
        if (has_key(r, "FT"))
            return name_is(r, "FT", "Sig");
        if (++steps > k_max_parent_steps)
            return false;
        const ObjEntry* parent = find_obj(doc, reference_of(r, value_of(r, "Parent")));
        if (!parent || !dict_of(doc, *parent, r))
            return false;
    }
    return false;
}

// A signature dictionary: the signed byte ranges and the signature over them.
bool is_signature_dict(const DictRange& r) {
    return has_key(r, "ByteRange") && has_key(r, "Contents");
}

// A certifying signature names the DocMDP transform in its /Reference, an array of
// dictionaries: the name is looked for at any depth.
bool names_docmdp(const DictRange& r) {
    return find_nested_name(r.text, r.end, r.start, "DocMDP") >= 0;
}

void take_signature(const DictRange& sig, SignatureState& s) {
    s.is_signed = true;
    if (names_docmdp(sig))
        s.certified = true;
}

} // namespace

SignatureState find_signatures(const PdfDoc& doc) {
    SignatureState s;
    if (!doc.file_data)
        return s;
    // Every signature field whose value is a signature dictionary, given directly or by
    // reference, whether the objects are direct or packed in object streams. Fields are
    // dictionaries, never streams, and most objects lack /V: a byte search settles them first.
    int64_t steps = 0;
    for (const ObjEntry& e : doc.objs) {
        DictRange r;
        if (!dict_of(doc, e, r) ||
            !memmem(r.text + r.start, static_cast<size_t>(r.end - r.start), "/V", 2))
            continue;
        int64_t v = value_of(r, "V");
        DictRange sig;
        // The value first: most fields' values are names or strings, settled without a walk.
        if (v >= 0 && dict_value(doc, r, v, sig) && is_signature_dict(sig) &&
            is_signature_field(doc, r, steps))
            take_signature(sig, s);
    }
    DictRange cat;
    const ObjEntry* root = find_obj(doc, doc.root_obj);
    if (!root || !dict_of(doc, *root, cat))
        return s;
    // The catalogue's /Perms names the certifying signature (/DocMDP) and the signature that
    // grants usage rights (/UR3); neither needs a field.
    DictRange perms;
    if (dict_value(doc, cat, value_of(cat, "Perms"), perms)) {
        if (has_key(perms, "DocMDP")) {
            s.is_signed = true;
            s.certified = true;
        }
        DictRange ur;
        if (dict_value(doc, perms, value_of(perms, "UR3"), ur) && is_signature_dict(ur))
            s.is_signed = true;
    }
    // /SigFlags bit 1 says that signatures exist. When no field led to one (a field tree that
    // lost its links), every signature dictionary of the table is taken for one.
    DictRange form;
    if (s.is_signed || !dict_value(doc, cat, value_of(cat, "AcroForm"), form))
        return s;
    int64_t flags_at = value_of(form, "SigFlags");
    if (flags_at < 0 || !is_digit(form.text[flags_at]) ||
        (parse_int_at(form.text, form.end, &flags_at) & 1) == 0)
        return s;
    for (const ObjEntry& e : doc.objs) {
        DictRange r;
        if (dict_of(doc, e, r) &&
            memmem(r.text + r.start, static_cast<size_t>(r.end - r.start), "/ByteRange", 10) &&
            is_signature_dict(r))
            take_signature(r, s);
    }
    return s;
}
