// import.cpp: a page of another PDF file as a Form XObject: its visible box, its drawing
// decoded and balanced, its resources, and a copy of every object they reach, renumbered.
#include "orvik/stamp/import.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "flate/flate.h"
#include "orvik/base/error.h"
#include "orvik/base/file_io.h"
#include "orvik/pdf/edit.h"
#include "orvik/pdf/object_text.h"
#include "orvik/pdf/refs.h"
#include "orvik/stamp/page_view.h"
#include "orvik/stamp/stamp.h"

namespace {

// Deepest /Parent chain followed when looking for inherited resources.
constexpr int k_max_ancestors = 64;

// The value of an object that is not a stream, as written: a dictionary, an array, a number...
// "null" when it holds nothing. Its strings are plain, decrypted when the file is encrypted.
std::string object_text(const PdfDoc& doc, const ObjEntry& e) {
    std::string out;
    if (e.in_objstm) {
        if (!only_blanks(e.body, 0, e.body_len))
            out.assign(reinterpret_cast<const char*>(e.body), static_cast<size_t>(e.body_len));
    } else if (e.dict_off >= 0) {
        get_obj_dict_text(doc, e, out);
    } else {
        const uint8_t* file = doc.file_data.get();
        int64_t start = 0, end = 0;
        direct_object_span(doc, e, start, end);
        if (!only_blanks(file, start, end))
            out.assign(reinterpret_cast<const char*>(file) + start,
                       static_cast<size_t>(end - start));
        doc_decrypt_strings(doc, e.num, e.gen, out);
    }
    return out.empty() ? "null" : out;
}

// A value with a reference followed once: the referenced object's value, else the value.
std::string resolved(const PdfDoc& doc, const std::string& value) {
    int64_t num = 0, gen = 0;
    if (!text_value(value).as_ref(num, gen))
        return value;
    const ObjEntry* e = find_obj(doc, num);
    return e && !e->has_stream ? object_text(doc, *e) : std::string();
}

bool starts_dict(const std::string& s) { return s.size() >= 2 && s[0] == '<' && s[1] == '<'; }

// The first element of an array text "[...]" removed; false when it is no such array.
bool drop_first_element(std::string& array) {
    PdfValue first = text_value(array).element(0);
    if (!first.present())
        return false;
    array.erase(1, static_cast<size_t>(first.end() - 1));
    return true;
}

// A stream dictionary of a decrypted stream without its /Crypt filter, whose work is done:
// the output encrypts the data with its own keys, or not at all.
void drop_crypt_filter(std::string& dict) {
    std::string filter = entry_text(dict, "Filter");
    if (text_value(filter).is_name("Crypt")) {
        strip_dict_entry(dict, "Filter");
        strip_dict_entry(dict, "DecodeParms");
        return;
    }
    if (!text_value(filter).element(0).is_name("Crypt") || !drop_first_element(filter))
        return;
    std::string parms = entry_text(dict, "DecodeParms");
    strip_dict_entry(dict, "Filter");
    dict_append_before_close(dict, " /Filter " + filter);
    if (parms.empty())
        return;
    strip_dict_entry(dict, "DecodeParms");
    if (drop_first_element(parms))
        dict_append_before_close(dict, " /DecodeParms " + parms);
}

struct Copier {
    ImportedStamp& st;
    ObjectNumbers& numbers;
    std::vector<int64_t> work; // stamp file numbers given an output number, not yet copied

    // The output reference for the stamp file's object num: numbered on first sight, "null"
    // for what is never copied (a missing object, a page, a page tree node, the catalogue, an
    // object stream).
    std::string ref(int64_t num, int64_t) {
        auto it = st.renumbered.find(num);
        if (it == st.renumbered.end()) {
            const ObjEntry* e = find_obj(st.doc, num);
            if (!e || num == st.doc.root_obj || obj_type(st.doc, *e) != 0 ||
                (e->has_stream && is_objstm_container(st.doc, *e)))
                return "null";
            it = st.renumbered.emplace(num, numbers.take()).first;
            work.push_back(num);
        }
        return std::to_string(it->second) + " 0 R";
    }

    std::string rewrite(const std::string& text) {
        std::string out;
        out.reserve(text.size() + 16);
        rewrite_refs(text, out, [this](int64_t n, int64_t g) { return ref(n, g); });
        return out;
    }

    // Copies every object on the work list and what they reach, each once. False with the
    // error text set when a stream of an encrypted stamp file does not decrypt.
    bool run() {
        const PdfDoc& doc = st.doc;
        for (size_t k = 0; k < work.size(); ++k) {
            const int64_t old = work[k];
            const ObjEntry* e = find_obj(doc, old);
            CopiedObject obj;
            obj.num = st.renumbered[old];
            std::string text;
            if (e->has_stream && !e->in_objstm) {
                if (!stream_dict_text(doc, *e, text))
                    text = "<< >>";
                while (strip_dict_entry(text, "Length")) {
                }
                obj.stream = true;
                if (e->data_off >= 0 && e->data_end > e->data_off) {
                    obj.data = doc.file_data.get() + e->data_off;
                    obj.len = static_cast<size_t>(e->data_end - e->data_off);
                }
                if (doc.security && !decrypt_stream(*e, text, obj))
                    return false;
            } else {
                text = object_text(doc, *e);
            }
            if (starts_dict(text)) {
                // Their structure tree stays behind: entries into it would point into ours.
                while (strip_dict_entry(text, "StructParent")) {
                }
                while (strip_dict_entry(text, "StructParents")) {
                }
            }
            obj.text = rewrite(text);
            bool decrypted = obj.data && obj.data == obj.plain.data();
            st.objects.push_back(std::move(obj));
            CopiedObject& kept = st.objects.back();
            if (decrypted)
                kept.data = kept.plain.data();
        }
        work.clear();
        return true;
    }

    // The strings and data of a stream of the encrypted stamp file, decrypted with the keys
    // of its own object there.
    bool decrypt_stream(const ObjEntry& e, std::string& dict, CopiedObject& obj) {
        const PdfDoc& doc = st.doc;
        doc_decrypt_strings(doc, e.num, e.gen, dict);
        CryptMethod m;
        bool ok = stream_crypt_method(doc, e, m);
        if (ok && m != CryptMethod::identity)
            ok = security_decrypt(*doc.security, m, e.num, e.gen, obj.data, obj.len, obj.plain);
        if (!ok) {
            set_error(ErrorCode::damaged,
                      "damaged PDF encryption data (stream %ld does not decrypt): %s",
                      static_cast<long>(e.num), st.path.c_str());
            return false;
        }
        if (m != CryptMethod::identity) {
            obj.data = obj.plain.data();
            obj.len = obj.plain.size();
        }
        drop_crypt_filter(dict);
        return true;
    }
};

// The value of a page's own key, or with `inherit` its nearest ancestor's; empty when none.
std::string page_key(const PdfDoc& doc, const PageEntry& page, const char* key, bool inherit) {
    int64_t node = page.page_obj;
    int64_t seen[k_max_ancestors + 1];
    int depth = 0;
    while (node >= 1 && depth <= k_max_ancestors) {
        for (int k = 0; k < depth; ++k)
            if (seen[k] == node)
                return {};
        seen[depth++] = node;
        const ObjEntry* e = find_obj(doc, node);
        std::string dict;
        if (!e || !get_obj_dict_text(doc, *e, dict))
            return {};
        std::string v = entry_text(dict, key);
        if (!v.empty() || !inherit)
            return v;
        if (depth == 1 && page.parent_obj >= 1) {
            node = page.parent_obj;
        } else {
            std::vector<int64_t> up = refs_in(entry_text(dict, "Parent"));
            node = up.size() == 1 ? up[0] : -1;
        }
    }
    return {};
}

// The page's drawing: its content streams decoded and joined. False when one of them cannot
// be decoded.
bool page_drawing(const PdfDoc& doc, const PageEntry& page, ScopedBuf& out) {
    std::string contents = page_key(doc, page, "Contents", false);
    std::vector<int64_t> nums = refs_in(contents);
    if (!contents.empty() && contents[0] != '[' && nums.size() == 1) {
        // A reference to an array of streams.
        const ObjEntry* e = find_obj(doc, nums[0]);
        if (e && !e->has_stream) {
            std::string v = object_text(doc, *e);
            if (!v.empty() && v[0] == '[')
                nums = refs_in(v);
        }
    }
    std::vector<uint8_t> scratch;
    for (int64_t n : nums) {
        const ObjEntry* e = find_obj(doc, n);
        if (!e || !e->has_stream)
            continue; // nothing to draw; readers skip such references too
        std::span<const uint8_t> bytes;
        if (!decode_stream_filters(doc, *e, scratch, bytes))
            return false;
        buf_bytes(out.b, bytes.data(), bytes.size());
        buf_bytes(out.b, "\n", 1);
    }
    return true;
}

Affine inverse(const Affine& m) {
    double det = m.a * m.d - m.b * m.c;
    if (det == 0)
        return {};
    Affine r{m.d / det, -m.b / det, -m.c / det, m.a / det, 0, 0};
    r.e = -(m.e * r.a + m.f * r.c);
    r.f = -(m.e * r.b + m.f * r.d);
    return r;
}

bool fail_memory() {
    set_error(ErrorCode::out_of_memory, "out of memory building output");
    return false;
}

} // namespace

bool open_stamp_file(const StampJob& job, ImportedStamp& st) {
    const char* path = job.stamp_path;
    if (!path) {
        set_error(ErrorCode::usage, "NULL stamp_path");
        return false;
    }
    st.path = path;
    // An encrypted stamp file opens with its own password, or with the empty user password.
    st.doc.password = job.stamp_password;
    bool read = job.stamp_data ? copy_input_bytes(job.stamp_data, job.stamp_len, path,
                                                  st.doc.file_data, st.doc.file_len)
                               : read_input_file(path, st.doc.file_data, st.doc.file_len);
    if (!read || !doc_parse(st.doc, path) || !find_pages(st.doc, path)) {
        // The reader's message, without the path it starts with when it names the file.
        std::string why = error_text();
        std::string own = std::string("cannot open ") + path + ": ";
        if (why.compare(0, own.size(), own) == 0)
            why.erase(0, own.size());
        set_error(error_code(), "cannot open stamp file %s: %s", path, why.c_str());
        return false;
    }
    return true;
}

bool import_stamp_page(ImportedStamp& st, int64_t page_no, bool wrapped, ObjectNumbers& numbers) {
    const PdfDoc& doc = st.doc;
    if (page_no < 1 || page_no > static_cast<int64_t>(doc.page_list.size())) {
        set_error(ErrorCode::usage, "stamp page %ld is out of range (%s has %ld pages)",
                  static_cast<long>(page_no), st.path.c_str(),
                  static_cast<long>(doc.page_list.size()));
        return false;
    }
    const PageEntry& page = doc.page_list[static_cast<size_t>(page_no - 1)];
    ImportedPage ip;
    ip.stamp_page = page_no;

    // The page as displayed: its visible box, turned upright by its /Rotate.
    PageViewFinder views(doc);
    PageView v = views.view(page);
    Affine frame{1, 0, 0, 1, v.x, v.y}; // displayed -> the page's own coordinates
    if (v.rotate == 90)
        frame = {0, 1, -1, 0, v.x + v.w, v.y};
    else if (v.rotate == 180)
        frame = {-1, 0, 0, -1, v.x + v.w, v.y + v.h};
    else if (v.rotate == 270)
        frame = {0, -1, 1, 0, v.x, v.y + v.h};
    ip.matrix = inverse(frame);
    bool turned = v.rotate == 90 || v.rotate == 270;
    ip.w = turned ? v.h : v.w;
    ip.h = turned ? v.w : v.h;
    ip.bbox[0] = v.x;
    ip.bbox[1] = v.y;
    ip.bbox[2] = v.x + v.w;
    ip.bbox[3] = v.y + v.h;

    // Its drawing, in its own saved state, with what it leaves open closed.
    ScopedBuf drawing;
    if (!page_drawing(doc, page, drawing)) {
        set_error(ErrorCode::damaged, "cannot read the content of stamp page %ld of %s",
                  static_cast<long>(page_no), st.path.c_str());
        return false;
    }
    ScopedBuf balanced;
    if (drawing.b.length > 0) {
        ContentState cs = scan_content_state(drawing.b.data, drawing.b.length);
        int64_t saves = 1 - cs.min_depth;
        for (int64_t k = 0; k < saves; ++k)
            buf_str(balanced.b, "q\n");
        buf_bytes(balanced.b, drawing.b.data, drawing.b.length);
        if (cs.in_text)
            buf_str(balanced.b, "ET\n");
        for (int64_t k = 0; k < saves + cs.end_depth; ++k)
            buf_str(balanced.b, "Q\n");
    }
    buf_free(drawing.b);
    if (balanced.b.failed)
        return fail_memory();
    uint8_t* z = nullptr;
    size_t z_len = 0;
    if (ko_deflate(balanced.b.data, balanced.b.length, &z, &z_len) != 0)
        return fail_memory();
    ip.content.reset(z);
    ip.content_len = z_len;

    // Its resources, own or inherited, and everything they reach.
    ip.form_obj = numbers.take();
    Copier copier{st, numbers, {}};
    std::string res = page_key(doc, page, "Resources", true);
    if (!res.empty())
        ip.resources = copier.rewrite(res);
    if (ip.resources.empty() || ip.resources == "null")
        ip.resources = "<< >>";
    if (!copier.run())
        return false;
    ip.drawn_obj = wrapped ? numbers.take() : ip.form_obj;
    st.pages.push_back(std::move(ip));
    return true;
}

void collect_stamp_groups(ImportedStamp& st, const PdfDoc& out_doc) {
    st.groups.clear();
    st.groups_off.clear();
    st.output_props_obj = -1;
    for (const CopiedObject& obj : st.objects) {
        if (obj.stream || !starts_dict(obj.text))
            continue;
        std::string type = entry_text(obj.text, "Type");
        if (type == "/OCG")
            st.groups.push_back(obj.num);
    }
    if (st.groups.empty())
        return;
    // The output's own properties: an object of their own (never a page or a tree node), or
    // written in its catalogue.
    if (const ObjEntry* cat = find_obj(out_doc, out_doc.root_obj)) {
        std::string dict;
        if (get_obj_dict_text(out_doc, *cat, dict)) {
            std::string value = entry_text(dict, "OCProperties");
            int64_t num = 0, gen = 0;
            const ObjEntry* e = text_value(value).as_ref(num, gen) && num != out_doc.root_obj
                                    ? find_obj(out_doc, num)
                                    : nullptr;
            if (e && !e->has_stream && obj_type(out_doc, *e) == 0)
                st.output_props_obj = num;
        }
    }
    // Their states in the stamp file's default configuration.
    const PdfDoc& doc = st.doc;
    const ObjEntry* cat = find_obj(doc, doc.root_obj);
    std::string catalog;
    if (!cat || !get_obj_dict_text(doc, *cat, catalog))
        return;
    std::string props = resolved(doc, entry_text(catalog, "OCProperties"));
    std::string config = resolved(doc, entry_text(props, "D"));
    auto output_numbers = [&](const char* key) {
        std::vector<int64_t> out;
        for (int64_t n : refs_in(resolved(doc, entry_text(config, key)))) {
            auto it = st.renumbered.find(n);
            if (it != st.renumbered.end())
                out.push_back(it->second);
        }
        return out;
    };
    std::vector<int64_t> off = output_numbers("OFF");
    if (entry_text(config, "BaseState") == "/OFF") {
        std::vector<int64_t> on = output_numbers("ON");
        for (int64_t g : st.groups)
            if (std::find(on.begin(), on.end(), g) == on.end())
                st.groups_off.push_back(g);
        return;
    }
    for (int64_t g : off)
        if (std::find(st.groups.begin(), st.groups.end(), g) != st.groups.end())
            st.groups_off.push_back(g);
}

namespace {

std::string ref_list(const std::vector<int64_t>& nums) {
    std::string s;
    for (int64_t n : nums)
        s.append(s.empty() ? "" : " ").append(std::to_string(n)).append(" 0 R");
    return s;
}

} // namespace

bool merge_group_properties(const ImportedStamp& st, std::string& props) {
    if (st.groups.empty())
        return true;
    std::vector<int64_t> on;
    for (int64_t g : st.groups)
        if (std::find(st.groups_off.begin(), st.groups_off.end(), g) == st.groups_off.end())
            on.push_back(g);
    std::string all = ref_list(st.groups);
    if (props.empty()) {
        props = "<< /OCGs [" + all + "] /D << /Order [" + all + "]";
        if (!st.groups_off.empty())
            props += " /OFF [" + ref_list(st.groups_off) + "]";
        props += " >> >>";
        return true;
    }
    if (!starts_dict(props))
        return false;
    std::string merged = props;
    if (!add_to_array_entry(merged, "OCGs", all))
        return false;
    std::string config = entry_text(merged, "D");
    std::string new_config = config.empty() ? "<< >>" : config;
    if (!starts_dict(new_config))
        return false;
    // Where the output's configuration starts with every group off, the shown ones are listed.
    bool base_off = entry_text(new_config, "BaseState") == "/OFF";
    const std::vector<int64_t>& listed = base_off ? on : st.groups_off;
    if (!listed.empty() &&
        !add_to_array_entry(new_config, base_off ? "ON" : "OFF", ref_list(listed)))
        return false;
    if (!entry_text(new_config, "Order").empty() && !add_to_array_entry(new_config, "Order", all))
        return false;
    if (config.empty() ? !dict_append_before_close(merged, " /D " + new_config)
                       : !replace_entry_value(merged, "D", new_config))
        return false;
    props.swap(merged);
    return true;
}
