// objstm.cpp: the objects packed in object streams become ordinary table entries that
// point into one decoded copy of their stream, kept as long as the document.
#include <algorithm>
#include <cstring>
#include <new>

#include "orvik/base/error.h"
#include "orvik/pdf/doc.h"
#include "orvik/pdf/lex.h"

bool is_objstm_container(const PdfDoc& doc, const ObjEntry& e) {
    if (e.in_objstm || !e.has_stream || e.dict_off < 0)
        return false;
    int64_t end = e.stream_kw_off > 0 ? e.stream_kw_off : doc.file_len;
    // A damaged dictionary still marks its stream as a container by the name ObjStm anywhere in
    // it, as the loader has always taken it.
    return find_nested_name(doc.file_data.get(), end, e.dict_off, "ObjStm") >= 0;
}

namespace {

// An integer entry of the container's dictionary, or -1.
int64_t dict_int(const PdfDoc& doc, const ObjEntry& e, const char* name) {
    // Read as the container was found: the first such name in its dictionary's text, at any
    // depth, and the integer its value starts with.
    int64_t v = -1;
    PdfValue value;
    if (find_nested_name(doc.file_data.get(), e.stream_kw_off, e.dict_off, name, &value) < 0 ||
        !value.as_leading_int(v))
        return -1;
    return v;
}

} // namespace

bool expand_object_streams(PdfDoc& doc, const char* path) {
    size_t existing = doc.objs.size();
    std::vector<uint8_t> scratch;
    std::vector<int64_t> nums, offs;
    for (size_t i = 0; i < existing; ++i) {
        if (!is_objstm_container(doc, doc.objs[i]))
            continue;
        ObjEntry c = doc.objs[i]; // the table grows below
        std::span<const uint8_t> data;
        if (!decode_stream_filters(doc, c, scratch, data)) {
            // Encrypted data that decrypts but does not decode was encrypted with another key.
            if (doc.security && !stream_decrypts(doc, c))
                set_error(ErrorCode::damaged,
                          "damaged PDF encryption data (object stream %ld does not decrypt): %s",
                          static_cast<long>(c.num), path);
            else if (doc.security)
                set_error(ErrorCode::encrypted_password,
                          "PDF is encrypted; the password is missing or wrong: %s", path);
            else
                set_error(ErrorCode::damaged, "cannot read object stream %ld in %s",
                          static_cast<long>(c.num), path);
            return false;
        }
        int64_t len = static_cast<int64_t>(data.size());
        if (len == 0)
            continue;
        int64_t n = dict_int(doc, c, "N");
        int64_t first = dict_int(doc, c, "First");
        if (first < 0 || first >= len || n < 1)
            continue;
        // Each header pair takes at least two bytes, so N never needs more than this.
        n = std::min(n, first / 2 + 1);
        nums.clear();
        offs.clear();
        int64_t pos = 0;
        while (pos < first && static_cast<int64_t>(nums.size()) < n) {
            int64_t num = parse_int_at(data.data(), first, &pos);
            int64_t off = parse_int_at(data.data(), first, &pos);
            if (num < 1 || off < 0)
                break;
            nums.push_back(num);
            offs.push_back(off);
        }
        HeapBytes copy(static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(len))));
        if (!copy)
            throw std::bad_alloc();
        std::memcpy(copy.get(), data.data(), static_cast<size_t>(len));
        const uint8_t* base = copy.get();
        doc.objstm_bufs.push_back(std::move(copy));
        for (size_t k = 0; k < nums.size(); ++k) {
            if (offs[k] > len - first)
                continue;
            int64_t start = first + offs[k];
            int64_t end = len;
            if (k + 1 < nums.size())
                end = offs[k + 1] <= len - first ? first + offs[k + 1] : len + 1;
            if (start >= end || start >= len || end > len)
                continue;
            ObjEntry o;
            o.num = nums[k];
            o.gen = 0;
            o.hdr_off = 0;
            o.stream_kw_off = 0;
            o.data_off = 0;
            o.data_end = 0;
            o.endobj_off = 0;
            o.end_off = 0;
            o.stream_len = 0;
            o.in_objstm = 1;
            o.objstm_off = c.hdr_off;
            o.body = base + start;
            o.body_len = end - start;
            const void* lt = std::memchr(o.body, '<', static_cast<size_t>(o.body_len));
            o.dict_off = lt ? static_cast<const uint8_t*>(lt) - o.body : -1;
            doc.objs.push_back(o);
        }
    }
    return true;
}
