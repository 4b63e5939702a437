// remove.cpp: stamps taken out of the pages again. A stamp's drawing is one saved-state block
// that draws only with the stamp's resources; it goes with the marked-content sequence around
// it, the resource entries that named its objects, the objects nothing else refers to, and
// its record in the page.
#include "orvik/stamp/remove.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

#include "flate/flate.h"
#include "orvik/base/error.h"
#include "orvik/pdf/edit.h"
#include "orvik/pdf/lex.h"
#include "orvik/pdf/object_text.h"
#include "orvik/pdf/refs.h"
#include "orvik/stamp/identity.h"

namespace {

// Nesting of saved states and marked content followed; a deeper stream is left as it is.
constexpr size_t k_max_frames = 4096;

bool content_ws(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

bool content_delim(uint8_t c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}

// A saved state ("q") or a marked-content sequence, open while the stream is read.
struct Frame {
    size_t start = 0;
    bool is_state = false;
    bool stamp = false;         // draws with a stamp's resources
    bool other = false;         // draws anything else, or cannot be told apart
    bool removed_child = false; // holds a block that goes
    bool stamp_font = false;    // the current font is a stamp's
};

bool is_op(std::string_view op, std::initializer_list<const char*> list) {
    for (const char* s : list)
        if (op == s)
            return true;
    return false;
}

class Cutter {
  public:
    Cutter(std::span<const uint8_t> c, const std::vector<std::string>* names)
        : t_(c.data()), n_(c.size()), names_(names) {}

    bool run(std::vector<std::pair<size_t, size_t>>& ranges,
             std::vector<std::pair<size_t, std::string>>& uses) {
        frames_.push_back(Frame{}); // the stream's own level, never closed
        size_t i = 0;
        size_t operand_start = SIZE_MAX;
        std::string_view last_name;
        while (i < n_) {
            uint8_t c = t_[i];
            if (content_ws(c)) {
                ++i;
                continue;
            }
            if (c == '%') {
                while (i < n_ && t_[i] != '\r' && t_[i] != '\n')
                    ++i;
                continue;
            }
            size_t start = i;
            if (c == '(') {
                i = static_cast<size_t>(
                    skip_string_body(t_, static_cast<int64_t>(i), static_cast<int64_t>(n_)));
            } else if (c == '<' && i + 1 < n_ && t_[i + 1] != '<') {
                while (i < n_ && t_[i] != '>')
                    ++i;
                i = std::min(n_, i + 1);
            } else if ((c == '<' || c == '>') && i + 1 < n_ && t_[i + 1] == c) {
                i += 2;
            } else if (c == '/') {
                for (++i; i < n_ && !content_ws(t_[i]) && !content_delim(t_[i]); ++i) {
                }
                last_name =
                    std::string_view(reinterpret_cast<const char*>(t_ + start + 1), i - start - 1);
            } else if (content_delim(c)) {
                ++i;
            } else {
                while (i < n_ && !content_ws(t_[i]) && !content_delim(t_[i]))
                    ++i;
                std::string_view word(reinterpret_cast<const char*>(t_ + start), i - start);
                bool operand = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
                               word == "true" || word == "false" || word == "null";
                if (!operand) {
                    size_t from = operand_start == SIZE_MAX ? start : operand_start;
                    if (!on_operator(word, start, i, from, last_name, ranges, uses))
                        return false;
                    if (word == "ID")
                        i = skip_inline_image(i + 1);
                    operand_start = SIZE_MAX;
                    last_name = {};
                    continue;
                }
            }
            if (operand_start == SIZE_MAX)
                operand_start = start;
        }
        return true;
    }

  private:
    bool is_stamp_name(std::string_view name) const {
        if (!names_)
            return is_stamp_resource_name(name);
        for (const std::string& s : *names_)
            if (name == s)
                return true;
        return false;
    }

    void poison() {
        for (Frame& f : frames_)
            f.other = true;
    }

    // Closes the top frame into its parent.
    void close_top(size_t end, std::vector<std::pair<size_t, size_t>>& ranges) {
        Frame f = frames_.back();
        frames_.pop_back();
        Frame& parent = frames_.back();
        bool goes = f.is_state ? f.stamp && !f.other : f.removed_child && !f.other && !f.stamp;
        if (goes) {
            ranges.emplace_back(f.start, end);
            parent.removed_child = true;
            return;
        }
        parent.stamp = parent.stamp || f.stamp;
        parent.other = parent.other || f.other;
        // A marked-content sequence that keeps something keeps its parent as well.
        if (!f.is_state && f.removed_child)
            parent.other = true;
    }

    bool on_operator(std::string_view op, size_t start, size_t end, size_t from,
                     std::string_view name, std::vector<std::pair<size_t, size_t>>& ranges,
                     std::vector<std::pair<size_t, std::string>>& uses) {
        Frame& top = frames_.back();
        if (op == "q" || op == "BDC" || op == "BMC") {
            if (frames_.size() >= k_max_frames)
                return false;
            if (op == "BDC" && !name.empty())
                uses.emplace_back(start, std::string(name)); // "/OC /OC_STAMP BDC"
            Frame f;
            f.start = op == "q" ? start : from;
            f.is_state = op == "q";
            f.stamp_font = top.stamp_font;
            frames_.push_back(f);
            return true;
        }
        if (op == "Q" || op == "EMC") {
            bool state = op == "Q";
            if (frames_.size() > 1 && frames_.back().is_state == state) {
                close_top(end, ranges);
                return true;
            }
            if (frames_.size() == 1)
                return true; // closes what an earlier stream opened
            // Saved states and marked content interleaved: nothing around here is taken out.
            poison();
            while (frames_.size() > 1 && frames_.back().is_state != state)
                close_top(end, ranges);
            if (frames_.size() > 1)
                close_top(end, ranges);
            return true;
        }
        if (is_op(op, {"Tf", "gs", "Do", "sh", "cs", "CS", "scn", "SCN"}) && !name.empty()) {
            uses.emplace_back(start, std::string(name));
            bool stamp = is_stamp_name(name);
            if (op == "Tf")
                top.stamp_font = stamp;
            if (stamp)
                top.stamp = true;
            else
                top.other = true;
            return true;
        }
        if (is_op(op, {"Tj", "TJ", "'", "\""})) {
            if (!top.stamp_font)
                top.other = true;
            return true;
        }
        if (is_op(op, {"S", "s", "f", "F", "f*", "B", "B*", "b", "b*", "n", "BI", "ID", "EI", "d0",
                       "d1", "PS"}))
            top.other = true;
        return true;
    }

    // The offset after inline image data that starts at p: past the first "EI" between
    // whitespace.
    size_t skip_inline_image(size_t p) const {
        for (size_t i = p; i + 1 < n_; ++i)
            if (t_[i] == 'E' && t_[i + 1] == 'I' && (i == 0 || content_ws(t_[i - 1])) &&
                (i + 2 == n_ || content_ws(t_[i + 2])))
                return i + 2;
        return n_;
    }

    const uint8_t* t_;
    size_t n_;
    const std::vector<std::string>* names_;
    std::vector<Frame> frames_;
};

// The value of a top-level key of a dictionary text, as written, and where it lies in the text;
// empty when there is none.
std::string value_of(const std::string& dict, const char* key, int64_t* at_out = nullptr,
                     int64_t* end_out = nullptr) {
    int64_t begin = 0, end = 0;
    if (!entry_span(dict, key, begin, end))
        return {};
    if (at_out)
        *at_out = begin;
    if (end_out)
        *end_out = end;
    return dict.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// What the page's /Contents names: its streams, and the array object that lists them.
std::vector<int64_t> content_streams(const PdfDoc& doc, const std::string& page_dict) {
    std::string v = value_of(page_dict, "Contents");
    if (v.empty())
        return {};
    if (v[0] == '[')
        return refs_in(v);
    std::vector<int64_t> one = refs_in(v);
    if (one.size() != 1)
        return {};
    const ObjEntry* e = find_obj(doc, one[0]);
    if (!e || e->has_stream)
        return one;
    // An array object: its value as written.
    std::string text;
    if (e->in_objstm) {
        text.assign(reinterpret_cast<const char*>(e->body), static_cast<size_t>(e->body_len));
    } else {
        int64_t start = 0, end = 0;
        direct_object_span(doc, *e, start, end);
        text.assign(reinterpret_cast<const char*>(doc.file_data.get() + start),
                    static_cast<size_t>(end - start));
    }
    return refs_in(text);
}

// Removes the entry `name` from the sub-dictionary `key` of a resources text; the object it
// referred to goes to `freed`. The entry stays when the sub-dictionary is not written inline.
void strip_resource(std::string& res, const char* key, const std::string& name,
                    std::vector<int64_t>& freed) {
    int64_t v = 0, end = 0;
    std::string sub = value_of(res, key, &v, &end);
    if (sub.size() < 4 || sub[0] != '<')
        return;
    std::string entry = value_of(sub, name.c_str());
    if (entry.empty() || !strip_dict_entry(sub, name.c_str()))
        return;
    for (int64_t n : refs_in(entry))
        freed.push_back(n);
    res.replace(static_cast<size_t>(v), static_cast<size_t>(end - v), sub);
}

// The literal string value of a key, its escapes as written (enough for the names orvik
// writes, whose escapes only precede parentheses and backslashes).
std::string literal_of(const std::string& dict, const char* key) {
    std::string v = value_of(dict, key);
    if (v.size() < 2 || v[0] != '(')
        return {};
    std::string s;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\' && i + 2 < v.size())
            ++i;
        s += v[i];
    }
    return s;
}

// Takes the stamp's annotations (by their /NM, "orvik:LABEL:PAGE") out of a page dictionary
// text's direct /Annots array; the annotations go to `freed`. True when any went.
bool strip_stamp_annots(const PdfDoc& doc, std::string& dict, const char* label,
                        std::vector<int64_t>& freed) {
    int64_t v = 0, end = 0;
    std::string annots = value_of(dict, "Annots", &v, &end);
    if (annots.size() < 2 || annots[0] != '[')
        return false;
    const std::string prefix = label ? std::string("orvik:") + label + ":" : "orvik:";
    std::string kept = "[";
    bool any = false;
    for (int64_t n : refs_in(annots)) {
        const ObjEntry* e = find_obj(doc, n);
        std::string a;
        if (e && !e->has_stream && get_obj_dict_text(doc, *e, a) &&
            literal_of(a, "NM").rfind(prefix, 0) == 0 &&
            (value_of(a, "Subtype") == "/Watermark" || value_of(a, "Subtype") == "/Stamp")) {
            freed.push_back(n);
            any = true;
            continue;
        }
        if (kept.size() > 1)
            kept.push_back(' ');
        kept.append(std::to_string(n)).push_back(' ');
        kept.append(std::to_string(e && !e->in_objstm ? e->gen : 0)).append(" R");
    }
    if (!any)
        return false;
    kept += "]";
    if (kept == "[]")
        strip_dict_entry(dict, "Annots");
    else
        dict.replace(static_cast<size_t>(v), static_cast<size_t>(end - v), kept);
    return true;
}

struct StreamCut {
    bool cut = false;
    std::vector<std::string> removed, kept;
};

bool put_stream(ReplacedObjects& replaced, int64_t num, const std::string& data) {
    uint8_t* z = nullptr;
    size_t z_len = 0;
    if (ko_deflate(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &z, &z_len) != 0) {
        set_error(ErrorCode::out_of_memory, "out of memory building output");
        return false;
    }
    ReplacedObject& r = replaced[num];
    r.is_stream = true;
    r.text = "<< /Filter /FlateDecode";
    r.data.reset(z);
    r.len = z_len;
    return true;
}

bool is_group(const PdfDoc& doc, int64_t num) {
    const ObjEntry* e = find_obj(doc, num);
    std::string text;
    return e && !e->has_stream && get_obj_dict_text(doc, *e, text) &&
           value_of(text, "Type") == "/OCG";
}

// The optional-content groups that only the removed stamps drew in leave the document's
// /OCProperties (in the catalogue, or the object it refers to), and the file.
bool unlist_groups(const PdfDoc& doc, std::unordered_map<int64_t, int>& freed_refs,
                   RemovalPlan& plan) {
    std::vector<int64_t> groups;
    for (const auto& [n, count] : freed_refs)
        if (is_group(doc, n))
            groups.push_back(n);
    if (groups.empty())
        return true;
    std::sort(groups.begin(), groups.end());
    const int64_t holder = group_properties_holder(doc);
    const int64_t target = holder > 0 ? holder : doc.root_obj;
    const ObjEntry* e = find_obj(doc, target);
    std::string text;
    auto known = plan.replaced.find(target);
    if (known != plan.replaced.end())
        text = known->second.text;
    else if (!e || e->has_stream || !get_obj_dict_text(doc, *e, text))
        return true;
    int64_t v = 0, end = 0;
    std::string props = holder > 0 ? text : value_of(text, "OCProperties", &v, &end);
    if (props.size() < 4 || props[0] != '<')
        return true;
    bool changed = false;
    for (int64_t g : groups) {
        std::vector<int64_t> refs = refs_in(props);
        auto listed = std::count(refs.begin(), refs.end(), g);
        const int total = reference_count(doc, g);
        if (total >= 255 || freed_refs[g] + listed < total)
            continue; // something else still shows it
        strip_group_from_properties(props, g);
        plan.unused.push_back(g);
        plan.beyond_annotations = true;
        changed = true;
    }
    if (!changed)
        return true;
    if (holder > 0)
        text = props;
    else if (refs_in(value_of(props, "OCGs")).empty())
        strip_dict_entry(text, "OCProperties"); // the stamps' groups were the only ones
    else
        text.replace(static_cast<size_t>(v), static_cast<size_t>(end - v), props);
    plan.replaced[target].text = text;
    return true;
}

// A page's content streams with the stamp's drawings cut out (each stream cut once, however
// many pages draw it), the resource names the removed and the kept drawings use, and whether
// any stream lost a drawing. False when memory runs out.
struct PageCut {
    bool cut = false;
    std::vector<std::string> removed, kept;
};

bool cut_page_streams(const PdfDoc& doc, const std::string& dict,
                      const std::vector<std::string>* match,
                      std::unordered_map<int64_t, StreamCut>& streams, RemovalPlan& plan,
                      PageCut& page) {
    std::vector<uint8_t> scratch;
    for (int64_t num : content_streams(doc, dict)) {
        const ObjEntry* e = find_obj(doc, num);
        if (!e || !e->has_stream)
            continue;
        auto it = streams.find(num);
        if (it == streams.end()) {
            StreamCut sc;
            std::span<const uint8_t> bytes;
            if (decode_stream_filters(doc, *e, scratch, bytes)) {
                CutContent cut;
                cut_stamp_drawing(bytes, match, cut);
                sc.cut = cut.cut;
                sc.removed = std::move(cut.removed);
                sc.kept = std::move(cut.kept);
                if (cut.cut && !put_stream(plan.replaced, num, cut.out))
                    return false;
            }
            it = streams.emplace(num, std::move(sc)).first;
        }
        page.cut = page.cut || it->second.cut;
        page.removed.insert(page.removed.end(), it->second.removed.begin(),
                            it->second.removed.end());
        page.kept.insert(page.kept.end(), it->second.kept.begin(), it->second.kept.end());
    }
    return true;
}

// The resource entries of the removed drawing, where nothing left on the page uses them: in
// the page's own resources, or in the resources object it names.
void strip_removed_resources(const PdfDoc& doc, std::string& dict, PageCut& page,
                             std::vector<int64_t>& freed, RemovalPlan& plan) {
    std::vector<std::string>& removed = page.removed;
    std::sort(removed.begin(), removed.end());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    auto strip_all = [&](std::string& res) {
        for (const std::string& name : removed) {
            if (std::find(page.kept.begin(), page.kept.end(), name) != page.kept.end())
                continue;
            for (const char* key : {"Font", "ExtGState", "XObject", "Properties"})
                strip_resource(res, key, name, freed);
        }
    };
    int64_t v = 0, end = 0;
    std::string res = value_of(dict, "Resources", &v, &end);
    if (!res.empty() && res[0] == '<') {
        strip_all(res);
        dict.replace(static_cast<size_t>(v), static_cast<size_t>(end - v), res);
    } else if (std::vector<int64_t> ref = refs_in(res); ref.size() == 1) {
        auto known = plan.replaced.find(ref[0]);
        std::string text;
        const ObjEntry* re = find_obj(doc, ref[0]);
        if (known != plan.replaced.end() && !known->second.is_stream)
            text = known->second.text;
        else if (re && !re->has_stream && obj_type(doc, *re) == 0)
            get_obj_dict_text(doc, *re, text);
        if (!text.empty()) {
            std::string before = text;
            strip_all(text);
            if (text != before)
                plan.replaced[ref[0]].text = text;
        }
    }
}

// Objects that only the removed entries referred to go, and with them what only they referred
// to (a font's descriptor and file, a picture's mask, a form's resources).
void drop_unreferenced(const PdfDoc& doc, std::unordered_map<int64_t, int>& freed_refs,
                       RemovalPlan& plan) {
    std::vector<int64_t> work;
    for (const auto& [n, count] : freed_refs)
        work.push_back(n);
    std::unordered_set<int64_t> gone;
    while (!work.empty() && gone.size() < 1000000) {
        int64_t n = work.back();
        work.pop_back();
        const int refs = reference_count(doc, n);
        const ObjEntry* e = find_obj(doc, n);
        if (gone.count(n) || !e || refs >= 255 || freed_refs[n] < refs || obj_type(doc, *e) != 0 ||
            n == doc.root_obj || plan.replaced.count(n))
            continue;
        gone.insert(n);
        plan.unused.push_back(n);
        std::string text;
        if (get_obj_dict_text(doc, *e, text))
            for (int64_t m : refs_in(text))
                if (++freed_refs[m] >= reference_count(doc, m))
                    work.push_back(m);
    }
}

} // namespace

void cut_stamp_drawing(std::span<const uint8_t> content, const std::vector<std::string>* names,
                       CutContent& result) {
    std::vector<std::pair<size_t, size_t>> ranges;
    std::vector<std::pair<size_t, std::string>> uses;
    Cutter cutter(content, names);
    result = CutContent{};
    if (!cutter.run(ranges, uses) || ranges.empty()) {
        for (auto& u : uses)
            result.kept.push_back(std::move(u.second));
        return;
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<size_t, size_t>> merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r.first < merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    size_t from = 0;
    for (const auto& [a, b] : merged) {
        result.out.append(reinterpret_cast<const char*>(content.data()) + from, a - from);
        from = b;
    }
    result.out.append(reinterpret_cast<const char*>(content.data()) + from, content.size() - from);
    result.cut = true;
    size_t k = 0;
    for (auto& u : uses) {
        while (k < merged.size() && merged[k].second <= u.first)
            ++k;
        bool inside = k < merged.size() && merged[k].first <= u.first;
        (inside ? result.removed : result.kept).push_back(std::move(u.second));
    }
}

bool plan_removal(const PdfDoc& doc, const char* label, RemovalPlan& plan) {
    std::unordered_map<int64_t, StreamCut> streams; // each content stream, cut once
    std::unordered_map<int64_t, int> freed_refs;    // references the removal takes away
    for (const PageEntry& page : doc.page_list) {
        const ObjEntry* pe = find_obj(doc, page.page_obj);
        std::string dict;
        if (!pe || plan.replaced.count(page.page_obj) || !get_obj_dict_text(doc, *pe, dict))
            continue;
        std::vector<int64_t> freed;
        const bool annots_cut = strip_stamp_annots(doc, dict, label, freed);
        std::vector<StampRecord> records = read_stamp_records(doc, dict);
        std::vector<std::string> names;
        bool any_record = false;
        for (const StampRecord& r : records) {
            if (label && r.name != label)
                continue;
            any_record = true;
            names.insert(names.end(), r.names.begin(), r.names.end());
        }
        // Stamps made before pages recorded them carry the default label.
        bool by_pattern = !label || (records.empty() && !std::strcmp(label, k_default_stamp_name));
        if (!any_record && !by_pattern && !annots_cut)
            continue;
        PageCut cut;
        if (!cut_page_streams(doc, dict, by_pattern ? nullptr : &names, streams, plan, cut))
            return false;
        if (!cut.cut && !any_record && !annots_cut)
            continue;
        strip_removed_resources(doc, dict, cut, freed, plan);
        plan.beyond_annotations = plan.beyond_annotations || cut.cut || any_record;
        // A shared page-piece dictionary the page no longer refers to goes with the last page.
        const std::vector<int64_t> pieces = refs_in(value_of(dict, "PieceInfo"));
        strip_stamp_records(doc, dict, label);
        if (pieces.size() == 1 && refs_in(value_of(dict, "PieceInfo")) != pieces)
            freed.push_back(pieces[0]);
        for (int64_t n : freed)
            ++freed_refs[n];
        plan.replaced[page.page_obj].text = dict;
        ++plan.pages;
    }
    drop_unreferenced(doc, freed_refs, plan);
    return unlist_groups(doc, freed_refs, plan);
}
