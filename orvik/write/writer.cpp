// writer.cpp: the output file: a fresh header, the added objects, every input object under its
// own number, one classic cross-reference table and a trailer.
#include "orvik/write/writer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "crypt/crypt.h"
#include "orvik/base/error.h"
#include "orvik/base/file_io.h"
#include "orvik/pdf/edit.h"
#include "orvik/pdf/object.h"
#include "orvik/pdf/object_text.h"
#include "orvik/stamp/stamp_font.h"

namespace {

// Runs of input bytes from this length on are written from the input itself; shorter ones are
// cheaper to copy than to hand to the kernel one by one.
constexpr size_t k_span_min = 256 * 1024;

// A new stream object's dictionary head (without its /Length and closing ">>"), its /Length
// and its data, encrypted for object num when the document is. `tail` goes after /Length.
void put_stream_object(const OutputPlan& p, ByteBuf& out, int64_t num, const std::string& head,
                       const uint8_t* data, size_t len, const char* tail = "") {
    std::vector<uint8_t> sealed;
    std::string sealed_head = head;
    if (!doc_encrypt_stream(p.doc, num, 0, data, len, sealed) ||
        !doc_encrypt_strings(p.doc, num, 0, sealed_head)) {
        p.crypt_failed = true;
        return;
    }
    buf_str(out, sealed_head.c_str());
    buf_str(out, " /Length ");
    buf_int(out, static_cast<int64_t>(len));
    buf_str(out, tail);
    buf_str(out, " >>\nstream\n");
    buf_bytes(out, data, len);
    buf_str(out, "\nendstream\nendobj\n");
}

// A rewritten object text (its strings plain) as an object's body and endobj, the strings
// encrypted for object (num, gen) when the document is encrypted.
bool put_object_text(const OutputPlan& p, ByteBuf& out, int64_t num, int64_t gen,
                     const std::string& text) {
    if (!p.doc.security) {
        buf_bytes(out, text.data(), text.size()); // strings may hold NULs
    } else {
        std::string sealed = text;
        if (!doc_encrypt_strings(p.doc, num, gen, sealed))
            p.crypt_failed = true;
        buf_bytes(out, sealed.data(), sealed.size());
    }
    buf_str(out, "\nendobj\n");
    return true;
}

std::string num_text(int64_t v) { return std::to_string(v); }

// The stamp's font and, for an embedded font, the objects it is made of.
bool put_font_objects(const OutputPlan& p, ByteBuf& out, std::vector<int64_t>& offsets) {
    std::vector<FontObject> objs;
    std::vector<HeapBytes> scratch;
    if (!font_objects(p.job.font, p.added.font_obj, p.added.font_extra_obj, objs, scratch))
        return false;
    for (const FontObject& o : objs) {
        offsets[static_cast<size_t>(o.num)] = static_cast<int64_t>(out.length);
        put_obj_header(out, o.num, 0);
        if (o.is_stream)
            put_stream_object(p, out, o.num, o.dict, o.data, o.len);
        else
            put_object_text(p, out, o.num, 0, o.dict); // /Registry and /Ordering are strings
    }
    return true;
}

// The pages of another PDF as forms, the forms that draw them with the stamp's transparency
// state, and the objects copied from that file.
void put_imported_objects(const OutputPlan& p, const ImportedStamp& im, ByteBuf& out,
                          std::vector<int64_t>& offsets) {
    auto start = [&](int64_t num) {
        offsets[static_cast<size_t>(num)] = static_cast<int64_t>(out.length);
        put_obj_header(out, num, 0);
    };
    auto numbers = [](const double* v, int n) {
        std::string s = "[";
        for (int k = 0; k < n; ++k)
            s.append(k ? " " : "").append(compact_number(v[k]));
        return s + "]";
    };
    for (const ImportedPage& ip : im.pages) {
        start(ip.form_obj);
        const Affine& m = ip.matrix;
        const double mv[6] = {m.a, m.b, m.c, m.d, m.e, m.f};
        std::string head = "<< /Type /XObject /Subtype /Form /BBox " + numbers(ip.bbox, 4) +
                           " /Matrix " + numbers(mv, 6) + " /Resources " + ip.resources;
        // Drawn with an opacity or a blend mode, the page is one group: its overlapping parts
        // do not show through each other.
        bool wrapped = ip.drawn_obj != ip.form_obj;
        if (wrapped)
            head += " /Group << /S /Transparency >>";
        // The form that pages draw carries the stamp's optional-content group.
        std::string group =
            p.added.group_obj > 0 ? " /OC " + num_text(p.added.group_obj) + " 0 R" : "";
        if (!wrapped)
            head += group;
        head += " /Filter /FlateDecode";
        put_stream_object(p, out, ip.form_obj, head, ip.content.get(), ip.content_len);
        if (wrapped) {
            start(ip.drawn_obj);
            const double box[4] = {0, 0, ip.w, ip.h};
            const char* ops = "q /GS_STAMP gs /Fm_PAGE Do Q\n";
            put_stream_object(p, out, ip.drawn_obj,
                              "<< /Type /XObject /Subtype /Form /BBox " + numbers(box, 4) +
                                  " /Resources << /ExtGState << /GS_STAMP " +
                                  num_text(p.added.gs_obj) + " 0 R >> /XObject << /Fm_PAGE " +
                                  num_text(ip.form_obj) + " 0 R >> >>" + group,
                              reinterpret_cast<const uint8_t*>(ops), std::strlen(ops));
        }
    }
    for (const CopiedObject& obj : im.objects) {
        start(obj.num);
        const auto* t = reinterpret_cast<const uint8_t*>(obj.text.data());
        auto n = static_cast<int64_t>(obj.text.size());
        // Text that reads as an object header would start an object of its own for a reader
        // that finds objects by their headers.
        std::string safe;
        if (find_obj_header(t, n, 0) >= 0) {
            safe = member_without_headers(t, n);
            t = reinterpret_cast<const uint8_t*>(safe.data());
            n = static_cast<int64_t>(safe.size());
        }
        std::string text(reinterpret_cast<const char*>(t), static_cast<size_t>(n));
        if (!obj.stream) {
            put_object_text(p, out, obj.num, 0, text);
            continue;
        }
        // Copied objects become objects of this file, encrypted with its keys when it is.
        std::vector<uint8_t> sealed;
        size_t len = obj.len;
        const uint8_t* data = obj.data;
        bool seal = doc_encrypts_stream_dict(p.doc, text);
        if ((seal && !doc_encrypt_stream(p.doc, obj.num, 0, data, len, sealed)) ||
            !doc_encrypt_strings(p.doc, obj.num, 0, text)) {
            p.crypt_failed = true;
            data = obj.data;
            len = obj.len;
        }
        std::string length = " /Length " + num_text(static_cast<int64_t>(len));
        if (!dict_append_before_close(text, length))
            text = "<<" + length + " >>";
        buf_bytes(out, text.data(), text.size());
        buf_str(out, "\nstream\n");
        buf_bytes(out, data, len);
        buf_str(out, "\nendstream\nendobj\n");
    }
}

// Where object num begins in the output, and its header.
void start_object(ByteBuf& out, std::vector<int64_t>& offsets, int64_t num) {
    offsets[static_cast<size_t>(num)] = static_cast<int64_t>(out.length);
    put_obj_header(out, num, 0);
}

// The stamp's transparency state, and its picture with the picture's mask.
void put_picture_objects(const OutputPlan& p, ByteBuf& out, std::vector<int64_t>& offsets) {
    const AddedObjects& a = p.added;
    const StampJob& job = p.job;
    if (a.gs_obj > 0) {
        start_object(out, offsets, a.gs_obj);
        buf_str(out, "<< /Type /ExtGState /ca ");
        buf_fixed(out, job.opacity, 4);
        buf_str(out, " /CA ");
        buf_fixed(out, job.opacity, 4);
        if (job.features.blend_multiply)
            buf_str(out, " /BM /Multiply");
        buf_str(out, " >>\nendobj\n");
    }
    std::string size = " /Width " + num_text(job.width) + " /Height " + num_text(job.height);
    if (a.smask_obj > 0) {
        start_object(out, offsets, a.smask_obj);
        put_stream_object(p, out, a.smask_obj,
                          "<< /Type /XObject /Subtype /Image" + size +
                              " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                          job.alpha_data, job.alpha_len);
    }
    if (a.image_obj <= 0)
        return;
    start_object(out, offsets, a.image_obj);
    if (job.is_jpeg) {
        const char* cs = job.components == 1   ? "/DeviceGray"
                         : job.components == 4 ? "/DeviceCMYK"
                                               : "/DeviceRGB";
        // Photoshop writes CMYK JPEGs inverted and marks them with an Adobe segment.
        const char* decode =
            (job.components == 4 && job.jpeg_adobe) ? " /Decode [1 0 1 0 1 0 1 0]" : "";
        put_stream_object(p, out, a.image_obj,
                          "<< /Type /XObject /Subtype /Image" + size + " /ColorSpace " + cs +
                              " /BitsPerComponent 8" + decode + " /Filter /DCTDecode",
                          job.jpeg_data, job.jpeg_len);
        return;
    }
    std::string head = "<< /Type /XObject /Subtype /Image" + size +
                       " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode";
    // The mask reference follows the length.
    std::string mask =
        a.smask_obj > 0 ? " /SMask " + num_text(a.smask_obj) + " 0 R" : std::string();
    put_stream_object(p, out, a.image_obj, head, job.rgb_data, job.rgb_len, mask.c_str());
}

// The pages' new content streams, their links, the brackets around kept streams, and the
// shared "q" and "Q" streams.
void put_page_streams(const OutputPlan& p, ByteBuf& out, std::vector<int64_t>& offsets) {
    const AddedObjects& a = p.added;
    for (const PageState& st : p.states) {
        if (!st.selected || st.content_shared)
            continue;
        start_object(out, offsets, st.content_obj);
        put_stream_object(p, out, st.content_obj, "<< /Filter /FlateDecode", st.content.get(),
                          st.content_len);
    }
    for (const PageState& st : p.states) {
        if (st.link_obj > 0) {
            start_object(out, offsets, st.link_obj);
            put_object_text(p, out, st.link_obj, 0, st.link_annot);
        }
    }
    for (const PageState& st : p.states) {
        if (st.bracket_obj > 0 && !st.bracket.empty()) {
            start_object(out, offsets, st.bracket_obj);
            put_stream_object(p, out, st.bracket_obj, "<<",
                              reinterpret_cast<const uint8_t*>(st.bracket.data()),
                              st.bracket.size());
        }
    }
    if (a.prefix_obj > 0) {
        start_object(out, offsets, a.prefix_obj);
        put_stream_object(p, out, a.prefix_obj, "<<", reinterpret_cast<const uint8_t*>("q\n"), 2);
    }
    if (a.suffix_obj > 0) {
        start_object(out, offsets, a.suffix_obj);
        put_stream_object(p, out, a.suffix_obj, "<<", reinterpret_cast<const uint8_t*>("\nQ\n"), 3);
    }
}

// A page tree root of the output's own that lists every page.
void put_page_tree(const OutputPlan& p, ByteBuf& out, std::vector<int64_t>& offsets) {
    start_object(out, offsets, p.added.tree_obj);
    buf_str(out, "<< /Type /Pages /Kids [");
    for (size_t k = 0; k < p.doc.page_list.size(); ++k) {
        const ObjEntry* e = find_obj(p.doc, p.doc.page_list[k].page_obj);
        buf_str(out, k ? " " : "");
        buf_int(out, p.doc.page_list[k].page_obj);
        buf_str(out, " ");
        buf_int(out, e ? written_gen(*e) : 0);
        buf_str(out, " R");
    }
    buf_str(out, "] /Count ");
    buf_int(out, static_cast<int64_t>(p.doc.page_list.size()));
    buf_str(out, " >>\nendobj\n");
}

// The pages' stamp annotations, the stamp's optional-content group and its records.
void put_annotations_and_records(const OutputPlan& p, ByteBuf& out, std::vector<int64_t>& offsets) {
    for (const PageState& st : p.states) {
        if (st.annot_obj > 0) {
            start_object(out, offsets, st.annot_obj);
            put_object_text(p, out, st.annot_obj, 0, st.annot);
        }
    }
    if (p.added.group_obj > 0) {
        start_object(out, offsets, p.added.group_obj);
        put_object_text(p, out, p.added.group_obj, 0, stamp_group_text(p.job));
    }
    if (p.records) {
        for (const auto& [num, text] : p.records->objects) {
            start_object(out, offsets, num);
            put_object_text(p, out, num, 0, text);
        }
    }
}

// The dictionary of a text or picture stamp's shared form, up to its /Length.
std::string shared_form_head(const AddedObjects& a, const SharedStamp& sh) {
    std::string head = "<< /Type /XObject /Subtype /Form /BBox [";
    for (int k = 0; k < 4; ++k)
        head.append(k ? " " : "").append(compact_number(sh.bbox[k]));
    head.append("] /Resources <<");
    if (a.font_obj > 0)
        head.append(" /Font << /F_STAMP ").append(num_text(a.font_obj)).append(" 0 R >>");
    if (a.gs_obj > 0)
        head.append(" /ExtGState << /GS_STAMP ").append(num_text(a.gs_obj)).append(" 0 R >>");
    if (a.image_obj > 0)
        head.append(" /XObject << /Im_STAMP ").append(num_text(a.image_obj)).append(" 0 R >>");
    if (a.group_obj > 0)
        head.append(" /Properties << /OC_STAMP ").append(num_text(a.group_obj)).append(" 0 R >>");
    head.append(" >>");
    if (sh.has_matrix) {
        head.append(" /Matrix [");
        for (double v : sh.matrix)
            head.append(compact_number(v)).append(" ");
        head.append("0 0]");
    }
    head.append(" /Filter /FlateDecode");
    return head;
}

// The shared form of a stamp drawn on many pages, and the streams that draw it.
void put_shared_objects(const OutputPlan& p, const SharedStamp& sh, ByteBuf& out,
                        std::vector<int64_t>& offsets) {
    if (!p.imported) { // a text or picture stamp's form
        start_object(out, offsets, sh.form_obj);
        put_stream_object(p, out, sh.form_obj, shared_form_head(p.added, sh), sh.form.get(),
                          sh.form_len);
    }
    for (const auto& [num, ops] : sh.streams) {
        start_object(out, offsets, num);
        put_stream_object(p, out, num, sh.streams_deflated ? "<< /Filter /FlateDecode" : "<<",
                          reinterpret_cast<const uint8_t*>(ops.data()), ops.size());
    }
}

} // namespace

void put_added_objects(const OutputPlan& p, ByteBuf& out, std::vector<int64_t>& offsets) {
    if (p.added.font_obj > 0 && !put_font_objects(p, out, offsets))
        out.failed = true;
    put_picture_objects(p, out, offsets);
    put_page_streams(p, out, offsets);
    if (p.added.tree_obj > 0)
        put_page_tree(p, out, offsets);
    if (const ImportedStamp* im = p.imported)
        put_imported_objects(p, *im, out, offsets);
    put_annotations_and_records(p, out, offsets);
    if (const SharedStamp* sh = p.shared)
        put_shared_objects(p, *sh, out, offsets);
}

namespace {

// The declared /Length of a stream dictionary: the integer it starts with, or the one in the
// number object a reference names; -1 when it is neither.
int64_t declared_length(const PdfDoc& doc, const PdfValue& value) {
    int64_t n = -1;
    if (!leading_integer(value, n))
        return -1;
    if (!value.is_ref())
        return n;
    const ObjEntry* e = find_obj(doc, n);
    int64_t declared = -1;
    return e && !e->has_stream && leading_integer(object_value(doc, n), declared) ? declared : -1;
}

// A copied stream dictionary must state the number of data bytes that follow it: a wrong or
// missing /Length is replaced by the true count; a correct one is left as written.
void fix_stream_length(const PdfDoc& doc, std::string& dict, int64_t n, DocRepairs& repairs) {
    std::string fixed = "/Length " + std::to_string(n);
    if (!has_entry(dict, "Length")) {
        dict_append_before_close(dict, " " + fixed);
        ++repairs.lengths_fixed;
        return;
    }
    if (declared_length(doc, entry_value(dict, "Length")) == n)
        return;
    replace_entry(dict, "Length", fixed);
    ++repairs.lengths_fixed;
}

// A page tree node whose /Count is not the number of pages below it (a plain integer) gets
// the true number: readers that trust /Count would otherwise lose or invent pages.
bool repaired_node(const PdfDoc& doc, const ObjEntry& e, std::string& dict, DocRepairs& repairs) {
    int64_t count = node_page_count(doc, e.num);
    DictRange r;
    if (count < 0 || !obj_dict_range(doc, e, r))
        return false;
    int64_t written = -1;
    if (range_entry(r, "Count").as_int(written) && written == count)
        return false; // a correct plain number
    if (!get_obj_dict_text(doc, e, dict))
        return false;
    strip_dict_entry(dict, "Count");
    if (!dict_append_before_close(dict, " /Count " + std::to_string(count)))
        return false;
    ++repairs.page_counts_fixed;
    return true;
}

// The catalogue of a document whose pages were found through a tree root it does not name:
// its /Pages is replaced by that root.
bool repaired_catalog(const PdfDoc& doc, const ObjEntry& e, std::string& dict) {
    if (doc.tree_root < 1 || e.num != doc.root_obj || !get_obj_dict_text(doc, e, dict))
        return false;
    strip_dict_entry(dict, "Pages");
    return dict_append_before_close(dict, " /Pages " + std::to_string(doc.tree_root) + " 0 R");
}

// The catalogue, or the object of its optional content properties, with the groups of an
// imported page listed, so that readers show and hide them as the stamp file did.
bool merged_groups(const OutputPlan& p, const ObjEntry& e, std::string& dict) {
    const ImportedStamp* im = p.imported;
    if (!im || im->groups.empty() || e.has_stream || obj_type(p.doc, e) != 0)
        return false;
    const PdfDoc& doc = p.doc;
    if (e.num == im->output_props_obj && e.num != doc.root_obj) {
        std::string props;
        if (!get_obj_dict_text(doc, e, props) || !merge_group_properties(*im, props))
            return false;
        dict.swap(props);
        return true;
    }
    if (e.num != doc.root_obj)
        return false;
    if (!repaired_catalog(doc, e, dict) && !get_obj_dict_text(doc, e, dict))
        return false;
    int64_t v = 0, end = 0;
    if (!entry_span(dict, "OCProperties", v, end)) {
        std::string props;
        merge_group_properties(*im, props);
        dict_append_before_close(dict, " /OCProperties " + props);
        return true; // unchanged when it does not end in ">>", and written as it is
    }
    if (im->output_props_obj > 0)
        return true; // listed in that object
    std::string props = dict.substr(static_cast<size_t>(v), static_cast<size_t>(end - v));
    if (merge_group_properties(*im, props))
        dict.replace(static_cast<size_t>(v), static_cast<size_t>(end - v), props);
    return true;
}

} // namespace

bool put_changed_object(const OutputPlan& p, const ObjEntry& e, ByteBuf& out) {
    const PdfDoc& doc = p.doc;
    int64_t num = e.num;
    const int64_t gen = written_gen(e);
    if (p.new_metadata && num == p.metadata_obj && e.has_stream) {
        // The metadata as a plain XML stream, encrypted as the file's metadata is.
        const auto* data = reinterpret_cast<const uint8_t*>(p.new_metadata->data());
        size_t n = p.new_metadata->size();
        std::vector<uint8_t> store;
        if (doc.security && doc.security->encrypt_metadata &&
            !doc_encrypt_stream(doc, num, gen, data, n, store))
            p.crypt_failed = true;
        buf_str(out, "<< /Type /Metadata /Subtype /XML /Length ");
        buf_str(out, std::to_string(n).c_str());
        buf_str(out, " >>\nstream\n");
        buf_bytes(out, data, n);
        buf_str(out, "\nendstream\nendobj\n");
        return true;
    }
    if (p.replaced && put_replaced_object(p, e, out))
        return true;
    if (p.shared && !e.has_stream) {
        // A resources object that stamped pages draw with, now naming the shared form.
        auto it = p.shared->resources.find(num);
        if (it != p.shared->resources.end())
            return put_object_text(p, out, num, gen, it->second);
    }
    std::string node;
    if (!e.has_stream && (repaired_node(doc, e, node, p.repairs) || merged_groups(p, e, node) ||
                          repaired_catalog(doc, e, node))) {
        list_stamp_group(p, e, node);
        // A catalogue or page tree node taken from an object stream's member of a damaged
        // file may hold another object's header ("3 0 obj") outside its strings: it is cut
        // there, as the member itself is, so that no reader of the output finds a second
        // definition of that number inside this one. So is a direct one whose text holds an
        // object with a stream, which would swallow the objects written after it.
        const auto* t = reinterpret_cast<const uint8_t*>(node.data());
        const auto n = static_cast<int64_t>(node.size());
        if ((e.in_objstm && find_obj_header(t, n, 0) >= 0) || holds_nested_stream(t, n))
            node = member_without_headers(t, n);
        return put_object_text(p, out, num, gen, node);
    }
    if (!e.has_stream && list_stamp_group(p, e, node))
        return put_object_text(p, out, num, gen, node);
    if (num >= 0 && static_cast<uint64_t>(num) < p.page_of_obj.size() &&
        p.page_of_obj[static_cast<size_t>(num)] >= 0) {
        const PageState& st =
            p.states[static_cast<size_t>(p.page_of_obj[static_cast<size_t>(num)])];
        return put_object_text(p, out, num, gen, st.page_dict);
    }
    return false;
}

namespace {

void put_input_object(const OutputPlan& p, const ObjEntry& e, OutputFile& file_out) {
    ByteBuf& out = file_out.buf.b;
    const PdfDoc& doc = p.doc;
    const uint8_t* file = doc.file_data.get();
    if (put_changed_object(p, e, out))
        return;
    if (e.in_objstm) {
        const uint8_t* body = e.body;
        int64_t body_len = e.body_len;
        std::string safe;
        if (find_obj_header(body, body_len, 0) >= 0) {
            safe = member_without_headers(body, body_len);
            body = reinterpret_cast<const uint8_t*>(safe.data());
            body_len = static_cast<int64_t>(safe.size());
        }
        if (only_blanks(body, 0, body_len)) {
            buf_str(out, "null");
        } else if (doc.security) {
            // Inside its container the member's strings were not encrypted one by one; as an
            // object of its own they are, with its key.
            std::string text(reinterpret_cast<const char*>(body), static_cast<size_t>(body_len));
            if (!doc_encrypt_strings(doc, e.num, written_gen(e), text))
                p.crypt_failed = true;
            buf_bytes(out, text.data(), text.size());
        } else {
            buf_bytes(out, body, static_cast<size_t>(body_len));
        }
        buf_str(out, "\nendobj\n");
        return;
    }
    if (e.has_stream) {
        std::string dict;
        if (!stream_dict_text(doc, e, dict))
            dict = "<< >>";
        int64_t n = (e.data_off >= 0 && e.data_end > e.data_off) ? e.data_end - e.data_off : 0;
        fix_stream_length(doc, dict, n, p.repairs);
        buf_bytes(out, dict.data(), dict.size());
        buf_str(out, "\nstream\n");
        if (n > 0)
            file_out.put_input(file + e.data_off, static_cast<size_t>(n));
        buf_str(out, "\nendstream\nendobj\n");
        return;
    }
    int64_t start = 0, end = 0;
    direct_object_span(doc, e, start, end);
    if (only_blanks(file, start, end)) {
        buf_str(out, "null");
    } else if (holds_nested_stream(file + start, end - start)) {
        // A damaged text holding another object with a stream: cut before that object, which
        // would otherwise swallow the objects written after this one.
        std::string cut = member_without_headers(file + start, end - start);
        buf_bytes(out, cut.data(), cut.size());
    } else {
        buf_bytes(out, file + start, static_cast<size_t>(end - start));
    }
    buf_str(out, "\nendobj\n");
}

// A new identifier as a hex string: the MD5 of random bytes, the clock and what the output
// holds so far, so that every output gets its own even when the system gives no random bytes.
std::string new_id_element(const std::string& first, size_t out_len) {
    uint8_t seed[16] = {};
    const bool random = ko_random_bytes(seed, sizeof seed);
    const int64_t clocks[3] = {
        static_cast<int64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
        static_cast<int64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        static_cast<int64_t>(out_len)};
    Md5 m;
    ko_md5_init(m);
    ko_md5_update(m, seed, random ? sizeof seed : 0);
    ko_md5_update(m, reinterpret_cast<const uint8_t*>(clocks), sizeof clocks);
    ko_md5_update(m, reinterpret_cast<const uint8_t*>(first.data()), first.size());
    const void* where = &m; // where the stack lies differs from run to run
    ko_md5_update(m, reinterpret_cast<const uint8_t*>(&where), sizeof where);
    uint8_t digest[16];
    ko_md5_final(m, digest);
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string s = "<";
    for (uint8_t b : digest) {
        s += k_hex[b >> 4];
        s += k_hex[b & 15];
    }
    return s + ">";
}

// The output's /ID. An encrypted input keeps its own as written: its first string is part of
// the file key. Otherwise the input's first string stays, naming the same document, and the
// second is new for this output; an input without one gets the new string twice, as a file
// written for the first time does. Empty for an encrypted file without /ID whose key is made
// without one (revisions 2 to 4): an /ID would change it.
std::string output_id(const PdfDoc& doc, size_t out_len) {
    if (const SecurityState* sec = doc.security.get()) {
        if (!sec->id_text.empty() || sec->r < 5)
            return sec->id_text;
    }
    std::string first;
    if (doc.security || !first_id_element(doc, first)) {
        std::string fresh = new_id_element(first, out_len);
        return "[" + fresh + " " + fresh + "]";
    }
    return "[" + first + " " + new_id_element(first, out_len) + "]";
}

// A version "M.N" as a number that orders versions (1.7 -> 107); 0 for anything else.
int version_rank(std::string_view v) {
    if (v.size() < 3 || v[1] != '.' || v[0] < '1' || v[0] > '9' || v[2] < '0' || v[2] > '9')
        return 0;
    return (v[0] - '0') * 100 + (v[2] - '0');
}

// The version a full rewrite is labelled with: the input's own (its header or its catalogue's
// /Version, whichever is higher), raised to what the output uses: transparency and the
// stamp's other means (1.4), an AES-128 security handler (1.6), AES-256 (1.7, whose
// extension the catalogue kept with the encryption declares).
std::string output_version(const PdfDoc& doc) {
    int best = 104;
    const uint8_t* t = doc.file_data.get();
    int64_t head = std::min<int64_t>(doc.file_len, 1024);
    for (int64_t i = 0; t && i + 8 <= head; ++i) {
        if (std::memcmp(t + i, "%PDF-", 5) == 0) {
            best = std::max(best, version_rank({reinterpret_cast<const char*>(t + i + 5), 3}));
            break;
        }
    }
    std::string catalog = object_value(doc, doc.root_obj).get("Version").name();
    best = std::max(best, version_rank(catalog));
    if (const SecurityState* sec = doc.security.get()) {
        if (sec->v >= 5)
            best = std::max(best, 107);
        else if (sec->stm == CryptMethod::aesv2 || sec->str == CryptMethod::aesv2)
            best = std::max(best, 106);
    }
    std::string version = std::to_string(best / 100);
    version += '.';
    version += std::to_string(best % 100);
    return version;
}

// Whether the input's dictionary of the object reads as a catalogue: it names /Pages or the
// type Catalog (a later definition of the number, an array or a font's encoding, does not).
// The names count wherever they stand: a damaged catalogue whose keys and values no longer
// pair up is still taken as the catalogue.
bool names_catalog(const PdfDoc& doc, const ObjEntry& e) {
    DictRange r;
    return obj_dict_range(doc, e, r) &&
           (range_names_anywhere(r, "Pages") || range_names_anywhere(r, "Catalog"));
}

// The page tree root that a catalogue written in place of the input's names: the root that the
// output's page list hangs from, or -1 when there is none.
int64_t output_tree_root(const PdfDoc& doc) {
    return doc.tree_root >= 1 ? doc.tree_root : doc.pages_root;
}

// The output's size to reserve: about the input's plus the pages' new streams. Room for all of
// it at once spares copying a large file through every doubling of the buffer.
size_t expected_output_size(const OutputPlan& p) {
    const PdfDoc& doc = p.doc;
    size_t expect = static_cast<size_t>(doc.file_len) + 65536;
    for (const ObjEntry& e : doc.objs) {
        const int64_t n = e.has_stream && e.data_end > e.data_off ? e.data_end - e.data_off : 0;
        if (static_cast<uint64_t>(n) >= k_span_min && static_cast<uint64_t>(n) <= expect)
            expect -= static_cast<size_t>(n); // written from the input, not the buffer
    }
    for (const PageState& st : p.states)
        expect += st.content_len + st.page_dict.size() + st.resources.size();
    return expect;
}

// Every object of the input the output keeps, each number once, at its offset and with its
// generation. True when the catalogue under the trailer's number came out as one whole
// dictionary that reads as a catalogue.
bool put_input_objects(const OutputPlan& p, OutputFile& file_out, int64_t last,
                       std::vector<int64_t>& offsets, std::vector<int64_t>& gens) {
    ByteBuf& out = file_out.buf.b;
    const PdfDoc& doc = p.doc;
    const int64_t root = doc.root_obj > 0 ? doc.root_obj : 1;
    bool root_whole = false;
    for (const ObjEntry& e : doc.objs) {
        int64_t num = e.num;
        if (num < 1 || num > last)
            continue;
        auto slot = static_cast<size_t>(num);
        if (num <= doc.max_obj && slot < p.drop.size() && p.drop[slot])
            continue;
        if (offsets[slot] >= 0)
            continue;
        offsets[slot] = static_cast<int64_t>(file_out.length());
        gens[slot] = written_gen(e);
        put_obj_header(out, num, gens[slot]);
        const size_t body_at = out.length;
        put_input_object(p, e, file_out);
        if (num == root && !e.has_stream && !out.failed && out.length >= body_at + 8)
            root_whole =
                names_catalog(doc, e) &&
                is_whole_dict(out.data + body_at, static_cast<int64_t>(out.length - body_at - 8));
    }
    return root_whole;
}

// The cross-reference table of objects 0 to last.
void put_xref_table(ByteBuf& out, int64_t last, const std::vector<int64_t>& offsets,
                    const std::vector<int64_t>& gens) {
    buf_str(out, "xref\n0 ");
    buf_int(out, last + 1);
    buf_str(out, "\n0000000000 65535 f \n");
    for (int64_t n = 1; n <= last; ++n) {
        auto slot = static_cast<size_t>(n);
        if (offsets[slot] >= 0)
            buf_fmt(out, 64, "%010ld %05ld n \n", static_cast<long>(offsets[slot]),
                    static_cast<long>(gens[slot]));
        else
            buf_str(out, "0000000000 65535 f \n");
    }
}

// The trailer's dictionary: the size, the catalogue, the input's /Info, /Encrypt and /ID.
void put_trailer(const OutputPlan& p, ByteBuf& out, int64_t last, int64_t root_out,
                 const std::vector<int64_t>& gens) {
    const PdfDoc& doc = p.doc;
    auto ref_of = [&](int64_t num) {
        int64_t gen =
            (static_cast<uint64_t>(num) < gens.size()) ? gens[static_cast<size_t>(num)] : 0;
        return std::to_string(num) + " " + std::to_string(gen) + " R";
    };
    buf_str(out, "trailer\n<< /Size ");
    buf_int(out, last + 1);
    buf_str(out, " /Root ");
    buf_str(out, ref_of(root_out).c_str());
    if (doc.info_obj > 0) {
        buf_str(out, " /Info ");
        buf_str(out, ref_of(doc.info_obj).c_str());
    }
    if (const SecurityState* sec = doc.security.get()) {
        // The same /Encrypt and /ID (see output_id): the file key, and with it every stored
        // string and stream copied as it was, stays valid.
        buf_str(out, " /Encrypt ");
        if (sec->encrypt_obj > 0)
            buf_str(out, ref_of(sec->encrypt_obj).c_str());
        else
            buf_bytes(out, sec->encrypt_text.data(), sec->encrypt_text.size());
    }
    const std::string id = output_id(doc, out.length);
    if (!id.empty()) {
        buf_str(out, " /ID ");
        buf_bytes(out, id.data(), id.size());
    }
    buf_str(out, " >>\n");
}

} // namespace

int64_t written_gen(const ObjEntry& e) {
    return (!e.in_objstm && e.gen >= 0 && e.gen <= 65535) ? e.gen : 0;
}

void put_obj_header(ByteBuf& out, int64_t num, int64_t gen) {
    buf_int(out, num);
    buf_str(out, " ");
    buf_int(out, gen);
    buf_str(out, " obj\n");
}

void OutputFile::set_input_file(const char* path, const FileId& id, const uint8_t* data,
                                int64_t len) {
    input_path = path;
    input_id = id;
    // Spans are copied from the file only while its bytes in memory are all of it.
    if (data && len >= 0 && len == id.size) {
        input_data = data;
        input_len = static_cast<size_t>(len);
    }
}

namespace {

// Where data starts in the input file, when the bytes lie within the input as read.
int64_t input_offset(const OutputFile& f, const uint8_t* data, size_t n) {
    if (!f.input_data || data < f.input_data)
        return -1;
    const auto off = static_cast<size_t>(data - f.input_data);
    return off <= f.input_len && n <= f.input_len - off ? static_cast<int64_t>(off) : -1;
}

} // namespace

void OutputFile::put_input(const uint8_t* data, size_t n) {
    if (!spans.empty() && n > 0) {
        Span& last = spans.back();
        if (last.at == buf.b.length && last.data + last.len == data && !buf.b.failed) {
            last.len += n;
            span_bytes += n;
            return;
        }
    }
    if (n < k_span_min || buf.b.failed) {
        buf_bytes(buf.b, data, n);
        return;
    }
    try {
        spans.push_back(Span{buf.b.length, data, n, input_offset(*this, data, n)});
    } catch (const std::bad_alloc&) {
        buf_bytes(buf.b, data, n); // the copy is the fallback, and fails on its own if it must
        return;
    }
    span_bytes += n;
}

bool OutputFile::put_input_start(const uint8_t* data, size_t n) {
    try {
        spans.push_back(Span{buf.b.length, data, n, input_offset(*this, data, n)});
    } catch (const std::bad_alloc&) {
        set_error(ErrorCode::out_of_memory, "out of memory building output");
        return false;
    }
    span_bytes += n;
    return true;
}

bool assemble_output(const OutputPlan& p, OutputFile& file_out) {
    ByteBuf& out = file_out.buf.b;
    const PdfDoc& doc = p.doc;
    int64_t last = p.added.numbers.last();
    std::vector<int64_t> offsets, gens;
    try {
        offsets.assign(static_cast<size_t>(last) + 16, -1);
        gens.assign(static_cast<size_t>(last) + 16, 0);
    } catch (const std::bad_alloc&) {
        set_error(ErrorCode::out_of_memory, "out of memory allocating offsets");
        return false;
    }
    buf_reserve(out, expected_output_size(p));
    buf_str(out, "%PDF-");
    buf_str(out, output_version(doc).c_str());
    buf_str(out, "\n%\342\343\317\323\n");
    put_added_objects(p, out, offsets);
    const bool root_whole = put_input_objects(p, file_out, last, offsets, gens);

    // The catalogue the pages were found through is one that readers must find as well: when
    // the object under the trailer's number is missing, no dictionary, or cut from damaged
    // bytes, a catalogue naming the same page tree is written under a number of its own.
    int64_t root_out = doc.root_obj > 0 ? doc.root_obj : 1;
    const int64_t tree = output_tree_root(doc);
    if (!root_whole && tree >= 1 && tree <= last && offsets[static_cast<size_t>(tree)] >= 0) {
        root_out = ++last;
        offsets[static_cast<size_t>(root_out)] = static_cast<int64_t>(file_out.length());
        put_obj_header(out, root_out, 0);
        buf_str(out, "<< /Type /Catalog /Pages ");
        buf_int(out, tree);
        buf_str(out, " ");
        buf_int(out, gens[static_cast<size_t>(tree)]);
        buf_str(out, " R >>\nendobj\n");
    }

    auto xref_at = static_cast<int64_t>(file_out.length());
    put_xref_table(out, last, offsets, gens);
    put_trailer(p, out, last, root_out, gens);
    if (p.crypt_failed) {
        set_error(ErrorCode::io, "no random bytes from the system to encrypt the output");
        return false;
    }
    return put_file_end(out, xref_at);
}

bool put_file_end(ByteBuf& out, int64_t xref_at) {
    buf_str(out, "startxref\n");
    buf_int(out, xref_at);
    buf_str(out, "\n%%EOF\n");
    if (out.failed) {
        set_error(ErrorCode::out_of_memory, "out of memory building output");
        return false;
    }
    return true;
}

bool write_output_file(const char* path, const OutputFile& out) {
    const ByteBuf& b = out.buf.b;
    std::vector<WriteSpan> runs;
    try {
        runs.reserve(2 * out.spans.size() + 1);
        size_t from = 0;
        for (const OutputFile::Span& sp : out.spans) {
            if (sp.at > from)
                runs.push_back(WriteSpan{b.data + from, sp.at - from});
            if (!runs.empty() && runs.back().file_off >= 0 && sp.file_off >= 0 &&
                runs.back().file_off + static_cast<int64_t>(runs.back().len) == sp.file_off &&
                runs.back().data + runs.back().len == sp.data)
                runs.back().len += sp.len; // ranges that meet in both files: one copy
            else
                runs.push_back(WriteSpan{sp.data, sp.len, sp.file_off});
            from = sp.at;
        }
        if (b.length > from)
            runs.push_back(WriteSpan{b.data + from, b.length - from});
    } catch (const std::bad_alloc&) {
        set_error(ErrorCode::out_of_memory, "out of memory building output");
        return false;
    }
    SourceFile source{out.input_path, out.input_id};
    return write_file_atomic(path, runs.data(), runs.size(), out.input_path ? &source : nullptr);
}
