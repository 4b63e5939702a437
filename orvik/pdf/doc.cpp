// doc.cpp: the document's object table once it is read: its index by object number and the
// lookups every other part of the reader and the writer makes through it.
#include "orvik/pdf/doc.h"

#include <algorithm>
#include <cstring>

#include "orvik/pdf/lex.h"

void index_table(PdfDoc& doc) {
    doc.index.clear();
    doc.sparse_index.clear();
    int64_t max_num = 0;
    for (const ObjEntry& e : doc.objs)
        max_num = std::max(max_num, e.num);
    if (max_num < int64_t{4} * static_cast<int64_t>(doc.objs.size()) + 65536) {
        doc.index.assign(static_cast<size_t>(max_num + 1), -1);
        for (size_t i = 0; i < doc.objs.size(); ++i)
            if (doc.objs[i].num >= 0)
                doc.index[static_cast<size_t>(doc.objs[i].num)] = static_cast<int32_t>(i);
        return;
    }
    doc.sparse_index.reserve(doc.objs.size());
    for (size_t i = 0; i < doc.objs.size(); ++i)
        doc.sparse_index.emplace_back(doc.objs[i].num, static_cast<int32_t>(i));
    std::sort(doc.sparse_index.begin(), doc.sparse_index.end());
    // A number given twice keeps its later entry, as the dense index does.
    auto last = std::unique(doc.sparse_index.rbegin(), doc.sparse_index.rend(),
                            [](const auto& a, const auto& b) { return a.first == b.first; });
    doc.sparse_index.erase(doc.sparse_index.begin(), last.base());
}

void doc_free(PdfDoc& doc) { doc = PdfDoc{}; }

const ObjEntry* find_obj(const PdfDoc& doc, int64_t num) {
    if (num < 1)
        return nullptr;
    int32_t k = -1;
    if (!doc.index.empty()) {
        if (num < static_cast<int64_t>(doc.index.size()))
            k = doc.index[static_cast<size_t>(num)];
    } else {
        auto it = std::lower_bound(doc.sparse_index.begin(), doc.sparse_index.end(),
                                   std::pair<int64_t, int32_t>(num, -1));
        if (it != doc.sparse_index.end() && it->first == num)
            k = it->second;
    }
    return k >= 0 ? &doc.objs[static_cast<size_t>(k)] : nullptr;
}

bool obj_dict_range(const PdfDoc& doc, const ObjEntry& e, DictRange& out) {
    if (e.in_objstm) {
        out = {e.body, 0, e.body_len};
        return e.body != nullptr;
    }
    if (e.dict_off < 0 || !doc.file_data)
        return false;
    int64_t end = e.range_end >= e.dict_off ? e.range_end : doc.file_len;
    out = {doc.file_data.get(), e.dict_off, end};
    return true;
}

PdfValue range_dict(const DictRange& r, int64_t owner, int64_t owner_gen) {
    return PdfValue::dict_at(r.text, r.end, r.start, owner, owner_gen);
}

PdfValue entry_dict(const PdfDoc& doc, const ObjEntry& e) {
    DictRange r;
    if (!obj_dict_range(doc, e, r))
        return {};
    return e.in_objstm ? range_dict(r) : range_dict(r, e.num, e.gen);
}

bool object_number_of(const PdfValue& v, int64_t& num) {
    int64_t gen = 0;
    return v.as_ref(num, gen) || v.as_int(num);
}

bool get_obj_dict_text(const PdfDoc& doc, const ObjEntry& e, std::string& out) {
    if (e.in_objstm) {
        if (e.body_len <= 0 || !e.body)
            return false;
        const void* lt = std::memchr(e.body, '<', static_cast<size_t>(e.body_len));
        if (!lt)
            return false;
        int64_t at = static_cast<const uint8_t*>(lt) - e.body;
        return dict_text_at(e.body, e.body_len, at, out);
    }
    DictRange r;
    if (!obj_dict_range(doc, e, r) || !dict_text_at(r.text, r.end, r.start, out))
        return false;
    doc_decrypt_strings(doc, e.num, e.gen, out);
    return true;
}
