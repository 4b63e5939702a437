// annotation.cpp: the stamp as a /Watermark or /Stamp annotation of each page. Its appearance
// is the stamp's shared form; its rectangle holds the form as the layout places it. It prints,
// and is read-only and locked.
#include "orvik/stamp/annotation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvik/base/error.h"
#include "orvik/pdf/edit.h"
#include "orvik/pdf/lex.h"
#include "orvik/stamp/identity.h"

namespace {

// Annotation flags.
constexpr int k_flag_print = 4;
constexpr int k_flag_no_view = 32;
constexpr int k_flag_read_only = 64;
constexpr int k_flag_locked = 128;

bool fail_page(int page_no, const char* path) {
    set_error(ErrorCode::damaged, "cannot rewrite page %d of %s", page_no, path);
    return false;
}

// A label as a PDF name: characters outside the regular ones as #xx.
std::string name_of(std::string_view label) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string s = "/";
    for (unsigned char c : label) {
        if (c > 0x20 && c < 0x7F && c != '#' && !is_delim(c) && c != '%' && c != '{' && c != '}') {
            s += static_cast<char>(c);
        } else {
            s += '#';
            s += k_hex[c >> 4];
            s += k_hex[c & 15];
        }
    }
    return s;
}

void put_literal(std::string& out, std::string_view s) {
    out += '(';
    for (char c : s) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    out += ')';
}

// Adds the annotation to the page's direct /Annots array, or gives the page one; false when
// /Annots is an array object of its own, which is left as it is.
bool annots_with(std::string& dict, const std::string& ref) {
    return add_to_array_entry(dict, "Annots", ref);
}

} // namespace

bool compose_annotation(PageComposer& pc, const PageEntry& page, int page_no,
                        const char* input_path, PageState& state) {
    const StampJob& job = pc.job;
    const StampFeatures& f = job.features;
    SharedStamp& sh = *pc.shared;
    state.selected = false; // no content of its own
    StampLayout layout;
    plan_layout(job, page, *pc.views, sh.text, layout);
    const Affine& m = layout.m;
    if (!sh.has_matrix) {
        sh.has_matrix = true;
        sh.matrix[0] = m.a;
        sh.matrix[1] = m.b;
        sh.matrix[2] = m.c;
        sh.matrix[3] = m.d;
    }
    // Every page's annotation shows the one form, turned by its one matrix.
    const double turn[4] = {m.a, m.b, m.c, m.d};
    for (int k = 0; k < 4; ++k) {
        if (std::fabs(turn[k] - sh.matrix[k]) > 1e-6) {
            set_error(ErrorCode::usage,
                      "--annotation takes a stamp turned alike on every page; page %d of %s is "
                      "turned otherwise (--upright on pages of different /Rotate)",
                      page_no, input_path);
            return false;
        }
    }
    // The form's box as the page shows it: the annotation's rectangle.
    double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
    for (int k = 0; k < 4; ++k) {
        double bx = sh.bbox[k & 1 ? 2 : 0], by = sh.bbox[k & 2 ? 3 : 1];
        double x = m.a * bx + m.c * by + m.e, y = m.b * bx + m.d * by + m.f;
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return fail_page(page_no, input_path);
    int flags = k_flag_read_only | k_flag_locked;
    if (f.visibility != StampVisibility::screen)
        flags |= k_flag_print;
    if (f.visibility == StampVisibility::print)
        flags |= k_flag_no_view;
    const std::string label = f.name && *f.name ? f.name : k_default_stamp_name;
    const bool watermark = f.annotation == StampAnnotation::watermark;
    const ObjEntry* pe = find_obj(pc.doc, page.page_obj);
    int64_t gen = pe && !pe->in_objstm && pe->gen >= 0 && pe->gen <= 65535 ? pe->gen : 0;
    std::string a = "<< /Type /Annot /Subtype ";
    a += watermark ? "/Watermark" : "/Stamp";
    a += " /Rect [" + compact_number(x0) + " " + compact_number(y0) + " " + compact_number(x1) +
         " " + compact_number(y1) + "] /P " + std::to_string(page.page_obj) + " " +
         std::to_string(gen) + " R /F " + std::to_string(flags) + " /NM ";
    put_literal(a, std::string(k_annot_name_prefix) + label + ":" + std::to_string(page_no));
    a += " /M " + pdf_date(f.now_given ? f.now : 0);
    if (!watermark)
        a += " /Name " + name_of(label);
    a += " /AP << /N " + std::to_string(sh.form_obj) + " 0 R >>";
    if (watermark) // where it prints: as on screen, whatever the paper
        a += " /FixedPrint << /Type /FixedPrint /Matrix [1 0 0 1 0 0] /H 0 /V 0 >>";
    if (pc.added.group_obj > 0)
        a += " /OC " + std::to_string(pc.added.group_obj) + " 0 R";
    a += " >>";

    std::string dict;
    if (!pe || !get_obj_dict_text(pc.doc, *pe, dict) || !annots_with(dict, k_annot_placeholder))
        return fail_page(page_no, input_path);
    state.page_dict.swap(dict);
    state.annot.swap(a);
    state.annot_at = state.page_dict.rfind(k_annot_placeholder);
    return true;
}

void place_annotation_ref(PageState& state) {
    size_t at = state.page_dict.rfind(k_annot_placeholder);
    if (at == std::string::npos || state.annot_obj <= 0)
        return;
    state.page_dict.replace(at, std::strlen(k_annot_placeholder),
                            std::to_string(state.annot_obj) + " 0 R");
}
