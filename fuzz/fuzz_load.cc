// fuzz_load.cc: the document reader on arbitrary bytes: the object table, the page list, each
// page's dictionary and the decoding of every stream's filters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "orvik/base/mem.h"
#include "orvik/pdf/doc.h"

namespace {

// A stream's data must lie within the file; an object-stream entry within its decoded copy.
void check_entry(const PdfDoc& doc, const ObjEntry& e) {
    if (e.num < 1 || e.num > doc.max_obj)
        __builtin_trap();
    if (e.in_objstm) {
        if (!e.body || e.body_len < 0)
            __builtin_trap();
        return;
    }
    if (e.hdr_off < 0 || e.hdr_off >= doc.file_len)
        __builtin_trap();
    if (e.has_stream && (e.data_off > doc.file_len || e.data_end > doc.file_len))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20))
        return 0;
    PdfDoc doc;
    doc.file_data.reset(static_cast<uint8_t*>(std::malloc(size + 1)));
    std::memcpy(doc.file_data.get(), data, size);
    doc.file_data[size] = 0; // the reader relies on the NUL after the last byte
    doc.file_len = static_cast<int64_t>(size);
    if (!doc_parse(doc, "fuzz.pdf")) {
        if (!doc.objs.empty() || doc.file_data)
            __builtin_trap(); // a failed parse releases the document
        return 0;
    }
    for (const ObjEntry& e : doc.objs)
        check_entry(doc, e);
    if (!find_pages(doc, "fuzz.pdf"))
        return 0;
    if (doc.page_list.empty())
        __builtin_trap();
    std::string dict;
    for (const PageEntry& p : doc.page_list) {
        const ObjEntry* e = find_obj(doc, p.page_obj);
        if (!e || e->num != p.page_obj)
            __builtin_trap(); // pages are indirect objects of the table
        // The copy runs from the first "<" after the header (broken files put a lone one
        // there) to the ">>" that closes it.
        if (get_obj_dict_text(doc, *e, dict) &&
            (dict.size() < 3 || dict[0] != '<' || dict.compare(dict.size() - 2, 2, ">>")))
            __builtin_trap();
        double x, y, w, h;
        page_box(doc, p.page_obj, p.parent_obj, x, y, w, h);
    }
    std::vector<uint8_t> scratch;
    for (const ObjEntry& e : doc.objs) {
        if (!e.has_stream || e.in_objstm)
            continue;
        std::span<const uint8_t> out;
        if (decode_stream_filters(doc, e, scratch, out) && !out.empty() &&
            out.size() > size_t(k_max_decoded_stream))
            __builtin_trap();
    }
    return 0;
}
