// page.cpp: one stamped page: its existing drawing, its new content stream, its
// resources with the stamp's entries, and its rewritten dictionary.
#include "orvik/stamp/stamp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flate/flate.h"
#include "orvik/base/error.h"
#include "orvik/pdf/edit.h"
#include "orvik/pdf/object_text.h"
#include "orvik/stamp/annotation.h"
#include "orvik/stamp/identity.h"
#include "orvik/stamp/opaque_page.h"
#include "orvik/stamp/stamp_font.h"

namespace {

// The least decoded drawing whose stored blocks a page's new stream takes over.
constexpr size_t k_min_splice = 1024;

bool range_of(const PdfDoc& doc, int64_t num, DictRange& r) {
    const ObjEntry* e = find_obj(doc, num);
    return e && obj_dict_range(doc, *e, r);
}

// Reads an object number at v (a reference "N G R" or a bare number); -1 when there is none.
int64_t ref_at(const DictRange& r, int64_t v) {
    return v < 0 ? -1 : object_number(PdfValue::at(r.text, r.end, v));
}

// Object numbers of an array of references.
void read_ref_array(const PdfValue& array, std::vector<int64_t>& nums) {
    array.each_element([&](const PdfValue& v) {
        int64_t n = object_number(v);
        if (n >= 1)
            nums.push_back(n);
        return true;
    });
}

// What a page's /Contents names: one stream, a direct array, or a reference to an array object.
void read_content_refs(const PdfDoc& doc, const PageEntry& page, ContentRefs& refs) {
    DictRange r;
    if (!range_of(doc, page.page_obj, r))
        return;
    PdfValue v = range_entry(r, "Contents");
    if (v.is_array()) {
        refs.is_array = true;
        read_ref_array(v, refs.nums);
        return;
    }
    int64_t n = object_number(v);
    if (n < 1)
        return;
    const ObjEntry* e = find_obj(doc, n);
    if (e && !e->has_stream && e->dict_off < 0) {
        PdfValue array = object_value(doc, n);
        if (array.is_array()) {
            refs.is_array = true;
            refs.array_obj = n;
            read_ref_array(array, refs.nums);
            return;
        }
    }
    refs.nums.push_back(n);
}

void mark(std::vector<uint8_t>& marks, int64_t num) {
    if (num >= 1 && static_cast<uint64_t>(num) < marks.size())
        marks[static_cast<size_t>(num)] = 1;
}

// A replaced content stream may be left out, never a page, a page tree node or the catalogue
// that a hostile /Contents names (damaged files make such objects streams too).
bool droppable(const PdfDoc& doc, int64_t num) {
    const ObjEntry* e = find_obj(doc, num);
    return e && num != doc.root_obj && obj_type(doc, *e) == 0;
}

bool is_marked(const std::vector<uint8_t>& marks, int64_t num) {
    return num >= 1 && static_cast<uint64_t>(num) < marks.size() &&
           marks[static_cast<size_t>(num)] != 0;
}

// The resources a page draws with: its own, else the nearest ancestor's; "<< >>" when none.
// *ref_obj is the object they were copied from when the entry is an indirect reference.
// The page's resources, own or inherited, as a dictionary text ("<< >>" when it has none).
// False when they exist but cannot be read whole: a page given resources without them would
// lose its fonts and pictures, since its own /Resources hides what it inherits.
// The stamp's entries go into the sub-dictionaries that readers use, and the copies in every
// stamped page repeat no key: copy, read from the input at src, is written with each key once.
void drop_repeats(const uint8_t* src, std::string& copy, RepeatsMemo* memo) {
    if (!memo) {
        drop_repeated_keys(copy);
        return;
    }
    auto [it, fresh] = memo->try_emplace(src);
    if (fresh) {
        std::string once = copy;
        if (drop_repeated_keys(once))
            it->second.swap(once);
    }
    if (!it->second.empty())
        copy = it->second;
}

bool base_resources(const PdfDoc& doc, const PageEntry& page, std::string& out,
                    int64_t* ref_obj = nullptr, InheritCache* cache = nullptr,
                    RepeatsMemo* memo = nullptr) {
    out = "<< >>";
    DictRange r;
    if (!range_of(doc, page.page_obj, r))
        return true;
    InheritCache local;
    InheritedAttrs attrs(doc, cache ? *cache : local);
    // The object whose text r is, and where its /Resources value starts in it.
    int64_t holder = attrs.find(page.page_obj, page.parent_obj, "Resources",
                                [](int64_t, const PdfValue&) { return true; });
    if (holder < 0 || (holder != page.page_obj && !range_of(doc, holder, r)))
        return true;
    int64_t v = attrs.own(holder, "Resources").begin();
    std::string copy;
    if (v + 1 < r.end && r.text[v] == '<' && r.text[v + 1] == '<') {
        if (!range_dict_text(r, v, copy))
            return false;
        if (doc.security) {
            const ObjEntry* h = find_obj(doc, holder);
            if (h && !h->in_objstm)
                doc_decrypt_strings(doc, h->num, h->gen, copy);
        }
        drop_repeats(r.text + v, copy, memo);
        out.swap(copy);
        return true;
    }
    int64_t n = ref_at(r, v);
    const ObjEntry* e = n >= 1 ? find_obj(doc, n) : nullptr;
    DictRange er;
    if (!e || !obj_dict_range(doc, *e, er))
        return true; // a missing or non-dictionary object: no resources
    if (!get_obj_dict_text(doc, *e, copy))
        return false;
    drop_repeats(er.text + er.start, copy, memo);
    out.swap(copy);
    if (ref_obj)
        *ref_obj = n;
    return true;
}

// Whether the sub-dictionary under `key` (direct or referenced) already has the key `name`.
bool subdict_names(const PdfDoc& doc, const std::string& res, const char* key, const char* name) {
    PdfValue v = entry_value(res, key);
    if (v.is_dict())
        return has_entry(v.raw(), name);
    int64_t n = object_number(v);
    const ObjEntry* e = n >= 1 ? find_obj(doc, n) : nullptr;
    std::string sub;
    return e && get_obj_dict_text(doc, *e, sub) && has_entry(sub, name);
}

// The first of base, base2, base3, ... that the sub-dictionary does not name yet.
std::string free_name(const PdfDoc& doc, const std::string& res, const char* key,
                      const char* base) {
    std::string name = base;
    for (int k = 2; subdict_names(doc, res, key, name.c_str()) && k < 1000000; ++k)
        name = std::string(base) + std::to_string(k);
    return name;
}

bool add_entry(const PdfDoc& doc, std::string& res, const char* key, const std::string& name,
               int64_t obj) {
    std::string entry = "/" + name + " " + std::to_string(obj) + " 0 R";
    return insert_subdict_entry(doc, res, key, entry.c_str());
}

// Adds the box's transparency state to resources text, under a name they do not use yet.
bool add_box_state(const PageComposer& pc, std::string& res, std::string& name) {
    name = free_name(pc.doc, res, "ExtGState", "GS_BOX");
    std::string entry = "/" + name + " " + box_state_dict(pc.job);
    return insert_subdict_entry(pc.doc, res, "ExtGState", entry.c_str());
}

// The resources of a page that draws the shared form: the page's own text with the form's
// entry, or, when they come from a resources object, that object's new text (made once for
// every page that draws with it) while the page keeps its entry. `names.form` is the form's
// name, `names.box_gs` the box's state's (with a box).
bool build_shared_resources(PageComposer& pc, const PageEntry& page, std::string& res,
                            bool& keeps_resources, StampNames& names) {
    SharedStamp& sh = *pc.shared;
    bool box = pc.job.features.box;
    int64_t ref = 0;
    if (!base_resources(pc.doc, page, res, &ref, pc.node_keys, &pc.resource_repeats))
        return false;
    keeps_resources = false;
    const ObjEntry* ref_entry = ref > 0 ? find_obj(pc.doc, ref) : nullptr;
    if (ref_entry && obj_type(pc.doc, *ref_entry) != 0)
        ref = 0; // a page or a node named as resources: never rewritten as resources
    if (sh.per_page)
        ref = 0; // each page draws a form of its own
    if (ref > 0) {
        auto known = sh.names.find(ref);
        if (known != sh.names.end()) {
            names.form = known->second;
            if (box)
                names.box_gs = sh.box_names[ref];
            keeps_resources = true;
            return true;
        }
        names.form = free_name(pc.doc, res, "XObject", "Fm_STAMP");
        if (add_entry(pc.doc, res, "XObject", names.form, sh.form_obj) &&
            (!box || add_box_state(pc, res, names.box_gs))) {
            sh.names[ref] = names.form;
            if (box)
                sh.box_names[ref] = names.box_gs;
            sh.resources[ref].swap(res);
            keeps_resources = true;
            return true;
        }
        if (!base_resources(pc.doc, page, res, nullptr, pc.node_keys, &pc.resource_repeats))
            return false;
    }
    names.form = free_name(pc.doc, res, "XObject", "Fm_STAMP");
    return add_entry(pc.doc, res, "XObject", names.form, sh.form_obj) &&
           (!box || add_box_state(pc, res, names.box_gs));
}

// The stamp's optional-content group among the page's /Properties.
bool add_group_entry(const PageComposer& pc, std::string& res, StampNames& names) {
    if (pc.added.group_obj <= 0)
        return true;
    names.group = free_name(pc.doc, res, "Properties", "OC_STAMP");
    return add_entry(pc.doc, res, "Properties", names.group, pc.added.group_obj);
}

bool build_resources(const PageComposer& pc, const PageEntry& page, std::string& res,
                     StampNames& names) {
    if (!base_resources(pc.doc, page, res, nullptr, pc.node_keys, &pc.resource_repeats))
        return false;
    bool ok = true;
    if (pc.added.font_obj > 0) {
        names.font = free_name(pc.doc, res, "Font", "F_STAMP");
        ok = ok && add_entry(pc.doc, res, "Font", names.font, pc.added.font_obj);
    }
    if (pc.added.gs_obj > 0) {
        names.gs = free_name(pc.doc, res, "ExtGState", "GS_STAMP");
        ok = ok && add_entry(pc.doc, res, "ExtGState", names.gs, pc.added.gs_obj);
    }
    if (pc.added.image_obj > 0) {
        names.image = free_name(pc.doc, res, "XObject", "Im_STAMP");
        ok = ok && add_entry(pc.doc, res, "XObject", names.image, pc.added.image_obj);
    }
    if (pc.job.features.box)
        ok = ok && add_box_state(pc, res, names.box_gs);
    return ok && add_group_entry(pc, res, names);
}

// The resource names the stamp's drawing uses on a page.
std::vector<std::string> drawn_names(const PageComposer& pc, const StampNames& names) {
    // A shared form carries the group itself (/OC), not the page.
    if (pc.shared)
        return {names.form};
    std::vector<std::string> out;
    if (pc.added.group_obj > 0)
        out.push_back(names.group);
    if (pc.added.font_obj > 0)
        out.push_back(names.font);
    if (pc.added.gs_obj > 0)
        out.push_back(names.gs);
    if (pc.added.image_obj > 0)
        out.push_back(names.image);
    if (!names.box_gs.empty())
        out.push_back(names.box_gs);
    return out;
}

bool fail_page(int page_no, const char* path) {
    set_error(ErrorCode::damaged, "cannot rewrite page %d of %s", page_no, path);
    return false;
}

bool fail_memory() {
    set_error(ErrorCode::out_of_memory, "out of memory building output");
    return false;
}

// A copy of the page dictionary without its /Contents and (unless kept) /Resources.
bool stripped_page_dict(const PdfDoc& doc, const PageEntry& page, std::string& dict,
                        bool keep_resources = false) {
    const ObjEntry* e = find_obj(doc, page.page_obj);
    if (!e || !get_obj_dict_text(doc, *e, dict))
        return false;
    strip_dict_entry(dict, "Contents");
    if (!keep_resources)
        strip_dict_entry(dict, "Resources");
    drop_repeated_keys(dict);
    // A removed value must end where the dictionary's own structure says it does; in damaged
    // text (a stray "<" that reads as a hex string) the two can disagree, and the page would
    // then be written with its keys outside its dictionary.
    return dict_closes_at_end(dict);
}

std::string ref_text(const PdfDoc& doc, int64_t num) {
    const ObjEntry* e = find_obj(doc, num);
    int64_t gen = (e && !e->in_objstm && e->gen >= 0 && e->gen <= 65535) ? e->gen : 0;
    return std::to_string(num) + " " + std::to_string(gen) + " R";
}

// Notes the stamp's box for its link: the rectangle x0, y0, x1, y1 of the frame that m
// places, grown by the box's padding when there is one.
void note_link_box(PageComposer& pc, const Affine& m, double x0, double y0, double x1, double y1) {
    if (!pc.job.features.link)
        return;
    if (pc.job.features.box) {
        double scale = std::sqrt(std::fabs(m.a * m.d - m.b * m.c));
        double pad = pc.job.features.padding / (scale > 1e-9 ? scale : 1.0);
        x0 -= pad, y0 -= pad, x1 += pad, y1 += pad;
    }
    const double xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    for (int k = 0; k < 4; ++k) {
        pc.link_corners[2 * k] = m.a * xs[k] + m.c * ys[k] + m.e;
        pc.link_corners[2 * k + 1] = m.b * xs[k] + m.d * ys[k] + m.f;
    }
}

// Appends a tiled stamp: the visible box as the clip, then each row placed once and its
// repeats drawn one step apart. A form or a picture costs a few bytes a repeat; a text whose
// placeholders change from page to page has no form and is written out at each repeat.
// The repeats of the text itself, each placed on its own (with its box when there is one).
void put_text_rows(PageComposer& pc, const TilePlan& plan, std::string_view text,
                   const StampNames& names, StampLayout& layout, std::string& ops, ByteBuf& out) {
    const StampJob& job = pc.job;
    for (size_t r = 0; r < plan.rows.size(); ++r) {
        for (int32_t i = 0; i < plan.counts[r]; ++i) {
            layout.m = affine_multiply(plan.rows[r], Affine{1, 0, 0, 1, plan.step * i, 0});
            if (job.features.box)
                compose_box(ops, job, layout.m, true, layout.left, layout.bottom, layout.right,
                            layout.top, names);
            buf_bytes(out, ops.data(), ops.size());
            ops.clear();
            compose_placed_stamp(out, job, text, layout, pc.added.gs_obj > 0, names);
        }
    }
}

// The repeats of an XObject, row by row: the first row is placed whole; each later one moves
// from where the row before it ended, along the rows' shared axes, which costs a few short
// numbers. `repeat` is what each repeat draws when it is more than the object alone.
void put_object_rows(const StampJob& job, const TilePlan& plan, const StampLayout& layout,
                     const StampNames& names, const char* object, std::string repeat,
                     std::string& ops) {
    bool box = job.features.box;
    std::string step = "1 0 0 1 " + compact_number(plan.step) + " 0 cm ";
    for (size_t r = 0; r < plan.rows.size(); ++r) {
        const Affine& m = plan.rows[r];
        if (r == 0) {
            ops.append("q ");
            for (double v : {m.a, m.b, m.c, m.d, m.e, m.f})
                ops.append(compact_number(v)).append(" ");
            ops.append("cm");
        } else {
            const Affine& last = plan.rows[r - 1];
            double at = plan.step * (plan.counts[r - 1] - 1);
            double de = m.e - (last.e + last.a * at), df = m.f - (last.f + last.b * at);
            double det = m.a * m.d - m.b * m.c;
            double dx = (m.d * de - m.c * df) / det, dy = (m.a * df - m.b * de) / det;
            ops.append("\n1 0 0 1 ")
                .append(compact_number(dx))
                .append(" ")
                .append(compact_number(dy))
                .append(" cm");
        }
        if (box) {
            // The box's operators in the row's frame, the same for every repeat.
            std::string inner;
            compose_box(inner, job, m, false, layout.left, layout.bottom, layout.right, layout.top,
                        names);
            repeat = inner + repeat;
            box = false; // made once for the page
        }
        for (int32_t i = 0; i < plan.counts[r]; ++i) {
            if (i)
                ops.append(" ").append(step);
            else
                ops.append(" ");
            if (repeat.empty())
                ops.append("/").append(object).append(" Do");
            else
                ops.append(repeat);
        }
    }
}

bool append_tiles(PageComposer& pc, const PageEntry& page, const StampNames& names,
                  std::string_view text, ByteBuf& out) {
    const StampJob& job = pc.job;
    StampLayout layout;
    double ux = 1, uy = 1;
    const char* object = nullptr; // the XObject each repeat draws; null: the text itself
    if (job.kind == StampKind::pdf) {
        double s = job.scale > 0 ? job.scale : 1.0;
        layout.right = pc.shared->block_w * s;
        layout.top = pc.shared->block_h * s;
        ux = uy = s;
        object = names.form.c_str();
    } else if (job.kind == StampKind::image) {
        double s = job.scale > 0 ? job.scale : 1.0;
        ux = layout.right = static_cast<double>(static_cast<float>(job.width) * s);
        uy = layout.top = static_cast<double>(static_cast<float>(job.height) * s);
        object = names.image.c_str();
    } else {
        plan_layout(job, page, *pc.views, pc.shared ? std::string_view(pc.shared->text) : text,
                    layout);
        if (pc.shared)
            object = names.form.c_str();
    }
    // With a box, rows are placed in the block's frame: each repeat draws the box, then the
    // object scaled into the frame.
    bool box = job.features.box;
    std::string repeat;
    if (box && object) {
        std::string unit = compact_number(ux) + " 0 0 " + compact_number(uy) + " 0 0 cm ";
        repeat = std::string("q ") + (ux == 1 && uy == 1 ? "" : unit) + "/" + object + " Do Q";
        ux = uy = 1;
    }
    // The gaps lie between the boxes: a repeat's extent is its box, padding and border.
    double grow = box ? job.features.padding + job.features.border / 2.0 : 0;
    TilePlan plan;
    if (!plan_tiles(job, page, *pc.views, layout.left - grow, layout.bottom - grow,
                    layout.right + grow, layout.top + grow, ux, uy, plan)) {
        set_error(ErrorCode::usage,
                  "--spacing is too small: a page would get more than %ld repeats",
                  static_cast<long>(k_max_tiles));
        return false;
    }
    // The repeats cover the page: its link covers the visible box.
    note_link_box(pc, Affine{1, 0, 0, 1, plan.clip[0], plan.clip[1]}, 0, 0, plan.clip[2],
                  plan.clip[3]);
    std::string ops = "\nq\n";
    if (object && job.kind == StampKind::image && pc.added.gs_obj > 0)
        ops.append("/").append(names.gs).append(" gs\n");
    for (int k = 0; k < 4; ++k)
        ops.append(compact_number(plan.clip[k])).append(" ");
    ops.append("re W n\n");
    if (object)
        put_object_rows(job, plan, layout, names, object, repeat, ops);
    else
        put_text_rows(pc, plan, text, names, layout, ops, out);
    if (object && !plan.rows.empty())
        ops.append(" Q\n");
    ops.append("Q\n");
    buf_bytes(out, ops.data(), ops.size());
    return true;
}

// Appends the stamp's operators for one page with the job's features: the text's placeholders
// expanded, the stamp placed by its layout, enclosed as a pagination artifact.
bool append_stamp(PageComposer& pc, const PageEntry& page, int page_no, const StampNames& names,
                  ByteBuf& out) {
    const StampJob& job = pc.job;
    const StampFeatures& f = job.features;
    bool has_gs = pc.added.gs_obj > 0;
    std::string_view text = job.text ? job.text : "";
    ++pc.sequence;
    if (job.kind == StampKind::text && pc.texts && pc.texts->size() > 0)
        text = pc.texts->of_page(pc.sequence);
    if (job.kind == StampKind::text && f.strict_text && !font_check_text(job.font, text))
        return false;
    if (f.link)
        pc.link_url =
            f.placeholders
                ? expand_placeholders(f.link, page_numbers(f, page_no, pc.page_total, pc.sequence),
                                      pc.now)
                : std::string(f.link);
    const bool in_group = pc.added.group_obj > 0 && !pc.shared;
    if (in_group) {
        buf_str(out, "\n/OC /");
        buf_str(out, names.group.c_str());
        buf_str(out, " BDC");
    }
    if (f.artifact)
        buf_str(out, "\n/Artifact << /Type /Pagination >> BDC");
    if (f.tile) {
        if (!append_tiles(pc, page, names, text, out))
            return false;
    } else if (pc.shared) {
        // The shared form holds the stamp in its own frame; the page only places it.
        StampLayout layout;
        if (job.kind == StampKind::pdf)
            plan_form_layout(job, page, *pc.views, pc.shared->block_w, pc.shared->block_h, layout);
        else
            plan_layout(job, page, *pc.views, pc.shared->text, layout);
        const Affine& m = layout.m;
        if (job.kind == StampKind::pdf)
            note_link_box(pc, m, 0, 0, pc.shared->block_w, pc.shared->block_h);
        else
            note_link_box(pc, m, layout.left, layout.bottom, layout.right, layout.top);
        std::string ops = "\n";
        if (f.box) {
            // The box in the form's frame: a page stamp's own units, the text's block.
            bool form = job.kind == StampKind::pdf;
            compose_box(ops, job, m, true, form ? 0 : layout.left, form ? 0 : layout.bottom,
                        form ? pc.shared->block_w : layout.right,
                        form ? pc.shared->block_h : layout.top, names);
        }
        ops.append("q ");
        for (double v : {m.a, m.b, m.c, m.d, m.e, m.f})
            ops.append(compact_number(v)).append(" ");
        ops.append("cm /").append(names.form).append(" Do Q\n");
        buf_str(out, ops.c_str());
    } else if (job_has_layout(job) && pc.views) {
        StampLayout layout;
        plan_layout(job, page, *pc.views, text, layout);
        note_link_box(pc, layout.m, layout.left, layout.bottom, layout.right, layout.top);
        if (f.box) {
            std::string ops = "\n";
            compose_box(ops, job, layout.m, true, layout.left, layout.bottom, layout.right,
                        layout.top, names);
            buf_bytes(out, ops.data(), ops.size());
        }
        compose_placed_stamp(out, job, text, layout, has_gs, names);
    } else if (job.kind == StampKind::text && f.placeholders) {
        StampJob copy = job;
        const std::string expanded(text);
        copy.text = expanded.c_str();
        compose_stamp(out, copy, page.box_x, page.box_y, has_gs, names);
    } else {
        compose_stamp(out, job, page.box_x, page.box_y, has_gs, names);
    }
    if (f.artifact)
        buf_str(out, "EMC\n");
    if (in_group)
        buf_str(out, "EMC\n");
    return true;
}

// The page's new stream: combined[0, head_len), each stream's blocks (with its separator
// but the last), then the rest of combined.
long splice_content(DeflateWork* work, const ByteBuf& combined, size_t head_len,
                    const std::vector<SplicedStream>& streams, uint8_t** out, size_t* out_len) {
    static const uint8_t lf = '\n';
    size_t last_sep = streams.size();
    for (size_t k = 0; k < streams.size(); ++k)
        if (streams[k].separator)
            last_sep = k;
    std::vector<SplicePiece> pieces;
    pieces.reserve(2 * streams.size() + 2);
    pieces.push_back({combined.data, head_len, false, 0, 0, 0, 0});
    for (size_t k = 0; k < streams.size(); ++k) {
        const FlateBlocks& b = streams[k].blocks;
        pieces.push_back({b.deflate, b.deflate_len, true, b.final_header_bit, b.end_bit, b.adler,
                          streams[k].decoded_len});
        if (streams[k].separator && k != last_sep)
            pieces.push_back({&lf, 1, false, 0, 0, 0, 0});
    }
    pieces.push_back({combined.data + head_len, combined.length - head_len, false, 0, 0, 0, 0});
    return ko_deflate_splice(work, pieces.data(), pieces.size(), out, out_len);
}

// The link annotation's text: the box's corners as /QuadPoints when the stamp is turned, the
// rectangle that bounds them, and the URL as a string (bytes that URLs do not hold bare
// written as %XX escapes).
std::string link_annotation(const PageComposer& pc) {
    const double* c = pc.link_corners;
    double x0 = c[0], y0 = c[1], x1 = c[0], y1 = c[1];
    for (int k = 1; k < 4; ++k) {
        x0 = std::min(x0, c[2 * k]), x1 = std::max(x1, c[2 * k]);
        y0 = std::min(y0, c[2 * k + 1]), y1 = std::max(y1, c[2 * k + 1]);
    }
    std::string a = "<< /Type /Annot /Subtype /Link /Rect [";
    for (double v : {x0, y0, x1, y1})
        a.append(compact_number(v)).append(" ");
    a.back() = ']';
    bool turned = std::fabs(c[1] - c[3]) > 0.01 || std::fabs(c[0] - c[6]) > 0.01;
    if (turned) {
        // Upper-left, upper-right, lower-left, lower-right, as readers take a quadrilateral.
        a.append(" /QuadPoints [");
        for (int k : {3, 2, 0, 1})
            a.append(compact_number(c[2 * k]))
                .append(" ")
                .append(compact_number(c[2 * k + 1]))
                .append(k == 1 ? "]" : " ");
    }
    a.append(" /Border [0 0 0] /F 4 /A << /Type /Action /S /URI /URI (");
    static constexpr char k_hex[] = "0123456789ABCDEF";
    for (unsigned char ch : pc.link_url) {
        if (ch <= 0x20 || ch >= 0x7F) {
            a += '%';
            a += k_hex[ch >> 4];
            a += k_hex[ch & 15];
        } else {
            if (ch == '(' || ch == ')' || ch == '\\')
                a += '\\';
            a += static_cast<char>(ch);
        }
    }
    a.append(") >> >>");
    return a;
}

// Adds the link to the page's /Annots: the page's own array, or a copy of the array object it
// names (other pages may share that one), with the link's reference at its end.
bool add_link_to_page(const PdfDoc& doc, std::string& dict, int64_t link_obj) {
    std::string items;
    if (has_entry(dict, "Annots")) {
        PdfValue annots = entry_value(dict, "Annots");
        std::string copy;
        PdfValue array = annots;
        if (!annots.is_array()) {
            int64_t n = object_number(annots);
            const ObjEntry* e = n >= 1 ? find_obj(doc, n) : nullptr;
            array = e && !e->has_stream ? object_value(doc, n) : PdfValue();
            if (array.is_array() && doc.security && !e->in_objstm) {
                copy.assign(array.raw());
                doc_decrypt_strings(doc, e->num, e->gen, copy);
                array = text_value(copy);
                if (!array.is_array())
                    return false;
            }
        }
        if (array.is_array()) // else not an array: the page gets one of its own
            items.assign(array.raw().substr(1, array.raw().size() - 2));
        strip_dict_entry(dict, "Annots");
    }
    return dict_append_before_close(dict, " /Annots [" + items + " " + std::to_string(link_obj) +
                                              " 0 R]");
}

// The saves that run before kept streams and the restores (after closing an open text object)
// that run after them: the side that goes with the stamp into `combined`, the other into the
// page's bracket unless it is the shared prefix or suffix ("q" and "Q" for a drawing that
// keeps its balance).
void bracket_kept_streams(const ContentState& kept_state, bool under, ByteBuf& combined,
                          PageState& state) {
    int64_t saves = 1 - kept_state.min_depth;
    std::string opening = under ? "\n" : "", closing = "\n";
    for (int64_t k = 0; k < saves; ++k)
        opening += "q\n";
    if (kept_state.in_text)
        closing += "ET\n";
    for (int64_t k = 0; k < saves + kept_state.end_depth; ++k)
        closing += "Q\n";
    const std::string& with_stamp = under ? opening : closing;
    const std::string& other = under ? closing : opening;
    buf_str(combined, with_stamp.c_str());
    if (other != (under ? "\nQ\n" : "q\n"))
        state.bracket = other;
}

// The drawing inside its own saved state. A drawing that restores more than it saves gets the
// saves it lacks, one that leaves states or a text object open gets them closed, so the stamp
// always starts from the page's initial state. With a splice the drawing's bytes stay out of
// `combined` and *head_len tells where its blocks go.
void balance_drawing(PageComposer& pc, const ByteBuf& existing, const ContentState& cs, bool splice,
                     bool is_array, ByteBuf& combined, size_t* head_len) {
    if (cs.min_depth < 0 || cs.end_depth != 0 || cs.in_text)
        if (pc.repairs)
            ++pc.repairs->balancing_added;
    int64_t saves = 1 - cs.min_depth;
    for (int64_t k = 0; k < saves; ++k)
        buf_str(combined, "q\n");
    if (splice) {
        *head_len = combined.length;
        // The separator after the last stream with bytes joins the bytes that follow.
        if (is_array)
            buf_str(combined, "\n");
    } else {
        buf_bytes(combined, existing.data, existing.length);
    }
    buf_str(combined, "\n");
    if (cs.in_text)
        buf_str(combined, "ET\n");
    for (int64_t k = 0; k < saves + cs.end_depth; ++k)
        buf_str(combined, "Q\n");
}

// The page's dictionary without its old /Contents (and /Resources unless they are kept),
// with the stamp's record and its link. False when the text cannot take them.
bool rewrite_page_dict(PageComposer& pc, const PageEntry& page, const StampNames& names,
                       bool keeps_resources, PageState& state) {
    const PdfDoc& doc = pc.doc;
    RecordRef record;
    if (!stripped_page_dict(doc, page, state.page_dict, keeps_resources) ||
        !add_stamp_record(doc, state.page_dict, pc.job, drawn_names(pc, names), pc.records,
                          &record))
        return false;
    if (state.link_obj > 0) {
        state.link_annot = link_annotation(pc);
        if (!add_link_to_page(doc, state.page_dict, state.link_obj))
            return false;
    }
    state.record_at = record.at;
    state.record_list = record.list;
    state.keeps_resources = keeps_resources;
    return true;
}

// The references the page's new /Contents no longer makes, and the streams it replaces:
// which of them are left out is settled once every page is composed.
void note_replaced_streams(PageComposer& pc, const ContentRefs& refs,
                           const std::vector<int64_t>& decoded) {
    if (refs.array_obj > 0) {
        pc.unnamed.push_back(refs.array_obj);
        pc.replaced_arrays.emplace_back(refs.array_obj, refs.nums);
    } else {
        pc.unnamed.insert(pc.unnamed.end(), refs.nums.begin(), refs.nums.end());
    }
    pc.replaced.insert(pc.replaced.end(), decoded.begin(), decoded.end());
}

} // namespace

void mark_page_contents(const PdfDoc& doc, const PageEntry& page, std::vector<uint8_t>& keep) {
    ContentRefs refs;
    read_content_refs(doc, page, refs);
    mark(keep, refs.array_obj);
    for (int64_t n : refs.nums)
        mark(keep, n);
}

// The decoded bytes of a drawing, once the page's new stream holds what it needs of them.
void free_page_drawing(PageDrawing& d) { buf_free(d.existing.b); }

void read_page_drawing(const PageComposer& pc, const PageEntry& page, PageDrawing& d) {
    const PdfDoc& doc = pc.doc;
    d.read = true;
    if (pc.job.features.annotation != StampAnnotation::none && pc.shared)
        return; // an annotation leaves the page's drawing as it is
    read_content_refs(doc, page, d.refs);
    std::vector<uint8_t> scratch;
    // The streams' blocks as stored, while every one of them can be taken over (never when
    // the streams stay as they are).
    d.splice = !pc.keep_streams;
    for (int64_t n : d.refs.nums) {
        const ObjEntry* e = find_obj(doc, n);
        if (!e || !e->has_stream)
            continue; // nothing to draw; viewers skip such references too
        std::span<const uint8_t> bytes;
        FlateBlocks blocks;
        if (!decode_stream_filters(doc, *e, scratch, bytes, d.splice ? &blocks : nullptr)) {
            if (!stream_decrypts(doc, *e)) {
                d.undecryptable = n;
                return;
            }
            d.kept = true; // the streams stay as stored; the stamp is bracketed around them
            break;
        }
        d.decoded.push_back(n);
        d.splice = d.splice && blocks.usable;
        if (d.splice)
            d.spliced.push_back({blocks, bytes.size(), d.refs.is_array && !bytes.empty()});
        if (!bytes.empty()) {
            buf_bytes(d.existing.b, bytes.data(), bytes.size());
            if (d.refs.is_array)
                buf_bytes(d.existing.b, "\n", 1);
        }
    }
    d.decoded_all = !d.kept;
    const ByteBuf& existing = d.existing.b;
    if (existing.failed)
        return;
    // How the kept streams leave the graphics state; a drawing that cannot be decoded is
    // taken to leave it as it found it.
    if ((pc.shared || pc.keep_streams) && !d.kept) {
        // A drawing that leaves the graphics state as it found it stays in its streams as
        // stored: nothing of it is copied into a new stream or compressed again. Kept
        // streams that do not are balanced by the streams around them.
        d.kept_state = scan_content_state(existing.data, existing.length);
        d.kept = pc.keep_streams || (d.kept_state.min_depth >= 0 && d.kept_state.end_depth == 0 &&
                                     !d.kept_state.in_text);
        d.state = d.kept_state;
    } else if (!d.kept && existing.length > 0) {
        d.state = scan_content_state(existing.data, existing.length);
    }
}

bool compress_page_content(DeflateWork* work, PageState& state) {
    if (!state.pending)
        return true;
    PendingContent& pend = *state.pending;
    uint8_t* z = nullptr;
    size_t z_len = 0;
    long zr = pend.splice
                  ? splice_content(work, pend.combined.b, pend.head_len, pend.spliced, &z, &z_len)
                  : ko_deflate_with(work, pend.combined.b.data, pend.combined.b.length, &z, &z_len);
    state.pending.reset();
    if (zr != 0)
        return fail_memory();
    // The deflater's buffer has room for the worst case; the page keeps only what it needs
    // until the output is written (thousands of pages would otherwise hold several times
    // their compressed size).
    if (z_len > 0) {
        if (auto* fit = static_cast<uint8_t*>(std::realloc(z, z_len)))
            z = fit;
    }
    state.content.reset(z);
    state.content_len = z_len;
    return true;
}

bool compose_page(PageComposer& pc, const PageEntry& page, int page_no, const char* input_path,
                  PageState& state, PageDrawing* drawing) {
    const PdfDoc& doc = pc.doc;
    state.selected = true;
    if (pc.job.features.annotation != StampAnnotation::none && pc.shared)
        return compose_annotation(pc, page, page_no, input_path, state);

    // The page's existing drawing, decoded to plain operators (read here unless it was read
    // before, with the other pages of its batch).
    PageDrawing own;
    PageDrawing& d = drawing ? *drawing : own;
    if (!d.read)
        read_page_drawing(pc, page, d);
    if (d.undecryptable >= 0) {
        set_error(ErrorCode::damaged,
                  "damaged PDF encryption data (stream %ld does not decrypt): %s",
                  static_cast<long>(d.undecryptable), input_path);
        return false;
    }
    const ContentRefs& refs = d.refs;
    ByteBuf& existing_b = d.existing.b;
    if (existing_b.failed)
        return fail_memory();
    const bool decoded_all = d.decoded_all;
    const bool kept = d.kept;
    const bool shared = pc.shared != nullptr;
    const ContentState& kept_state = d.kept_state;
    bool splice = d.splice;

    std::string res;
    StampNames names;
    bool keeps_resources = false;
    if (shared ? !build_shared_resources(pc, page, res, keeps_resources, names)
               : !build_resources(pc, page, res, names))
        return fail_page(page_no, input_path);

    bool under = stamp_goes_under(pc.job);
    if (under && decoded_all &&
        page_is_opaque_picture(doc, page, res, existing_b.data, existing_b.length))
        pc.opaque_pages.push_back(page_no);
    ScopedBuf combined;
    if (under && !append_stamp(pc, page, page_no, names, combined.b))
        return false;
    // With every stream's blocks taken over, `combined` holds what comes before them (up to
    // head_len) and what follows them; the new stream decodes to the same bytes either way.
    // A small drawing is compressed again with the rest: that costs next to nothing, and the
    // blocks and pads that a splice adds around each stream would outweigh what they save.
    splice = splice && !kept && existing_b.length >= k_min_splice;
    size_t head_len = 0;
    if (kept)
        bracket_kept_streams(kept_state, under, combined.b, state);
    else if (existing_b.length > 0)
        balance_drawing(pc, existing_b, d.state, splice, refs.is_array, combined.b, &head_len);
    free_page_drawing(d);
    if (!under && !append_stamp(pc, page, page_no, names, combined.b))
        return false;
    if (combined.b.failed)
        return fail_memory();

    if (kept && (shared || pc.keep_streams)) {
        // A few bytes that pages drawing the stamp in the same place share as one stream (in
        // an update the driver compresses each such stream once).
        state.placement.assign(reinterpret_cast<const char*>(combined.b.data), combined.b.length);
    } else {
        // Compressed by compress_page_content, which pages of a batch run at the same time.
        state.pending = std::make_unique<PendingContent>();
        PendingContent& pend = *state.pending;
        std::swap(pend.combined.b, combined.b);
        pend.head_len = head_len;
        pend.spliced.swap(d.spliced);
        pend.splice = splice;
    }

    if (!rewrite_page_dict(pc, page, names, keeps_resources, state))
        return fail_page(page_no, input_path);
    if (kept) {
        state.kept_content = true;
        for (int64_t n : refs.nums)
            if (find_obj(doc, n))
                state.kept_refs.push_back(n);
        state.resources.swap(res);
        return true;
    }
    note_replaced_streams(pc, refs, d.decoded);
    if (shared) {
        state.finish_later = true; // numbered once the shared streams are
        state.resources.swap(res);
        return true;
    }
    if (!dict_append_before_close(state.page_dict,
                                  " /Contents " + std::to_string(state.content_obj) + " 0 R") ||
        !dict_append_before_close(state.page_dict, " /Resources " + res))
        return fail_page(page_no, input_path);
    return true;
}

namespace {

// How many of the references in `sorted` name num.
int64_t count_in(const std::vector<int64_t>& sorted, int64_t num) {
    auto [from, to] = std::equal_range(sorted.begin(), sorted.end(), num);
    return to - from;
}

// A replaced stream or array may be left out when nothing but replaced /Contents entries
// referred to it: no page outside the selection draws it, and no object kept in the output
// (a page's resources naming it as a form, an annotation's appearance) refers to it. A count
// at its cap may hide more references, so such an object stays.
bool unreferenced(const PageComposer& pc, int64_t num) {
    const int refs = reference_count(pc.doc, num);
    return !is_marked(pc.keep, num) && droppable(pc.doc, num) && refs < 255 &&
           refs <= count_in(pc.unnamed, num);
}

} // namespace

void settle_replaced_content(PageComposer& pc) {
    std::sort(pc.unnamed.begin(), pc.unnamed.end());
    std::sort(pc.replaced_arrays.begin(), pc.replaced_arrays.end());
    // An array left out takes its references with it; one that stays keeps its streams named.
    bool more = false;
    for (size_t k = 0; k < pc.replaced_arrays.size(); ++k) {
        const auto& [num, nums] = pc.replaced_arrays[k];
        if ((k > 0 && pc.replaced_arrays[k - 1].first == num) || !unreferenced(pc, num))
            continue;
        mark(pc.drop, num);
        pc.unnamed.insert(pc.unnamed.end(), nums.begin(), nums.end());
        more = true;
    }
    if (more)
        std::sort(pc.unnamed.begin(), pc.unnamed.end());
    for (int64_t n : pc.replaced)
        if (unreferenced(pc, n))
            mark(pc.drop, n);
    std::vector<int64_t>().swap(pc.unnamed);
    std::vector<int64_t>().swap(pc.replaced);
    pc.replaced_arrays.clear();
    pc.replaced_arrays.shrink_to_fit();
}

bool finish_pages(PageComposer& pc, std::vector<PageState>& states, const char* input_path) {
    for (size_t i = 0; i < states.size(); ++i) {
        PageState& st = states[i];
        if (!st.kept_content && !st.finish_later)
            continue;
        std::string contents = " /Contents ";
        if (st.kept_content) {
            // The kept streams run between a saved state and its restore; the stamp follows
            // them, or with the stamp under the page, comes first and opens the saved state.
            bool under = stamp_goes_under(pc.job);
            int64_t bracket = st.bracket_obj > 0 ? st.bracket_obj
                              : under            ? pc.added.suffix_obj
                                                 : pc.added.prefix_obj;
            contents.append("[")
                .append(std::to_string(under ? st.content_obj : bracket))
                .append(" 0 R");
            for (int64_t n : st.kept_refs)
                contents.append(" ").append(ref_text(pc.doc, n));
            contents.append(" ")
                .append(std::to_string(under ? bracket : st.content_obj))
                .append(" 0 R]");
        } else {
            contents.append(std::to_string(st.content_obj)).append(" 0 R");
        }
        if (!dict_append_before_close(st.page_dict, contents) ||
            (!st.keeps_resources &&
             !dict_append_before_close(st.page_dict, " /Resources " + st.resources)))
            return fail_page(static_cast<int>(i + 1), input_path);
    }
    return true;
}

bool build_shared_form(PageComposer& pc, SharedStamp& sh) {
    const StampJob& job = pc.job;
    std::string_view text = job.text ? job.text : "";
    if (job.kind == StampKind::text && pc.texts && pc.texts->size() > 0)
        text = pc.texts->of_page(1);
    sh.text = text;
    if (job.kind == StampKind::text && job.features.strict_text &&
        !font_check_text(job.font, sh.text))
        return false;
    // The block in its own frame: the same lines and offsets as on a page, without placing.
    // The frame's page has the default box that pages without any box are composed on.
    PageEntry any;
    StampLayout layout;
    plan_layout(job, any, *pc.views, sh.text, layout);
    layout.m = Affine{};
    ScopedBuf ops;
    StampNames names;
    // The form's drawing is the stamp's optional content, named in the form's own resources.
    if (pc.added.group_obj > 0)
        buf_str(ops.b, "/OC /OC_STAMP BDC");
    compose_placed_stamp(ops.b, job, sh.text, layout, pc.added.gs_obj > 0, names);
    if (pc.added.group_obj > 0)
        buf_str(ops.b, "EMC\n");
    if (ops.b.failed)
        return fail_memory();
    uint8_t* z = nullptr;
    size_t z_len = 0;
    if (ko_deflate(ops.b.data, ops.b.length, &z, &z_len) != 0)
        return fail_memory();
    sh.form.reset(z);
    sh.form_len = z_len;
    // Glyphs may reach past their advance and the line's height: Helvetica's font box is
    // -166 -225 1000 931 in thousandths of the size.
    // A picture's box leaves a point around it: readers clip to the box on whole pixels,
    // which would cut the picture's partly covered edge pixels.
    double size = job.kind == StampKind::text ? (job.font_size > 0 ? job.font_size : 24) : 0;
    double pad = job.kind == StampKind::text ? 0 : 1;
    if (job.kind == StampKind::text && job.features.outline > 0)
        pad = job.features.outline / 2.0 + 1; // the stroke reaches beyond the glyphs
    if (job.font) {
        // Another font's box, beyond the block's advance and its ascender and descender.
        FontExtent e = font_extent(job.font);
        sh.bbox[0] = layout.left + std::min(0.0, e.bbox[0]) * size / 1000.0 - pad;
        sh.bbox[1] = layout.bottom + std::min(0.0, e.bbox[1] - e.descender) * size / 1000.0 - pad;
        sh.bbox[2] = layout.right + std::max(0.0, e.bbox[2]) * size / 1000.0 + pad;
        sh.bbox[3] = layout.top + std::max(0.0, e.bbox[3] - e.ascender) * size / 1000.0 + pad;
        return true;
    }
    sh.bbox[0] = layout.left - 0.17 * size - pad;
    sh.bbox[1] = layout.bottom - 0.01 * size - pad;
    sh.bbox[2] = layout.right + 0.3 * size + pad;
    sh.bbox[3] = layout.top + 0.21 * size + pad;
    // Readers refuse a form whose box is no area; the default page box then holds the stamp
    // wherever a page without a box of its own would show it.
    bool usable = sh.bbox[2] > sh.bbox[0] && sh.bbox[3] > sh.bbox[1];
    for (double v : sh.bbox)
        usable = usable && std::isfinite(v);
    if (!usable) {
        sh.bbox[0] = any.box_x;
        sh.bbox[1] = any.box_y;
        sh.bbox[2] = any.box_x + any.box_w;
        sh.bbox[3] = any.box_y + any.box_h;
    }
    return true;
}
