// fuzz_object.cc: the object view on arbitrary bytes: every reading of the value at each of a
// few starting points, lookups, walks and strings, and the document-level lookups of an
// arbitrary file. A reading never leaves its bounds, and a value never reaches past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvik/pdf/doc.h"
#include "orvik/pdf/object.h"

namespace {

void exercise(const PdfValue& v, int64_t len) {
    if (!v.present())
        return;
    if (v.begin() < 0 || v.end() > len || v.begin() >= v.end())
        __builtin_trap();
    int64_t i = 0, num = 0, gen = 0;
    double d = 0, box[4];
    bool b = false;
    std::string s;
    (void)v.as_int(i);
    (void)v.as_real(d);
    (void)v.as_bool(b);
    (void)v.as_ref(num, gen);
    (void)v.as_string(s);
    (void)v.as_box(box);
    (void)v.name();
    for (const char* key : {"Type", "Length", "Filter", "Kids", "Font"}) {
        PdfValue e = v.get(key);
        if (e.present() && (e.begin() < v.begin() || e.end() > v.end()))
            __builtin_trap();
    }
    int64_t n = 0;
    v.each_element([&](const PdfValue& e) {
        if (e.begin() < v.begin() || e.end() > v.end())
            __builtin_trap();
        (void)e.as_string(s);
        return ++n < 64;
    });
    v.each_entry([&](const PdfValue& k, const PdfValue& e) {
        if (!k.present() || (e.present() && e.end() > v.end()))
            __builtin_trap();
        return ++n < 128;
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 18))
        return 0;
    auto len = static_cast<int64_t>(size);
    for (int64_t start : {int64_t{0}, len / 3, len / 2})
        exercise(PdfValue::at(data, len, start), len);

    PdfDoc doc;
    doc.file_data.reset(static_cast<uint8_t*>(std::malloc(size + 1)));
    std::memcpy(doc.file_data.get(), data, size);
    doc.file_data[size] = 0;
    doc.file_len = len;
    if (doc_parse(doc, "fuzz.pdf")) {
        int64_t seen = 0;
        for (const ObjEntry& e : doc.objs) {
            PdfValue v = object_value(doc, e.num);
            std::string s;
            (void)string_bytes(doc, lookup(doc, v, "Title"), s);
            (void)lookup(doc, v, "Pages").get("Kids").size();
            if (++seen >= 256)
                break;
        }
    }
    doc_free(doc);
    return 0;
}
