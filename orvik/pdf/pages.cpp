// pages.cpp: the catalogue, the page tree walk in document order, and each page's box.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "orvik/base/error.h"
#include "orvik/pdf/doc.h"
#include "orvik/pdf/inherit.h"
#include "orvik/pdf/lex.h"

namespace {

// Nodes below this depth are not entered.
constexpr int k_max_depth = 65;

// The catalogue of a damaged file is taken where its text names it, wherever in that text:
// a catalogue cut by another object's header, or run together with the objects after it,
// still names /Pages or Catalog in the bytes that follow. These lookups therefore read names
// at any depth (find_nested_name), not the dictionary's own keys.

// The text of an entry searched for the name Catalog: from its dictionary (or header) up to
// its range's end, its endobj, or the end of the file.
bool names_catalog(const PdfDoc& doc, const ObjEntry& e) {
    if (e.in_objstm)
        return find_nested_name(e.body, e.body_len, 0, "Catalog") >= 0;
    int64_t end = doc.file_len;
    if (e.range_end >= 0)
        end = e.range_end;
    else if (e.endobj_off > 0)
        end = e.endobj_off;
    return find_nested_name(doc.file_data.get(), end, e.dict_off >= 0 ? e.dict_off : e.hdr_off,
                            "Catalog") >= 0;
}

// A node's /Kids: the first array under the name Kids in its dictionary range, at any depth,
// so that a node whose dictionary is damaged before its /Kids still lists its pages.
PdfValue node_kids(const PdfDoc& doc, const ObjEntry& e) {
    DictRange r;
    if (!obj_dict_range(doc, e, r))
        return {};
    PdfValue v;
    for (int64_t at = find_nested_name(r.text, r.end, r.start, "Kids", &v); at >= 0;
         at = find_nested_name(r.text, r.end, at, "Kids", &v))
        if (v.is_array())
            return v;
    return {};
}

// Whether the object the trailer names as /Root could be a catalogue: its dictionary range
// names /Pages or Catalog.
bool could_be_catalog(const PdfDoc& doc, const ObjEntry* e) {
    DictRange r;
    if (!e || !obj_dict_range(doc, *e, r))
        return false;
    return find_nested_name(r.text, r.end, r.start, "Pages") >= 0 ||
           find_nested_name(r.text, r.end, r.start, "Catalog") >= 0;
}

// The value after the first name /Pages in the catalogue's text, up to its stream keyword or
// the end of the file.
PdfValue catalog_pages(const PdfDoc& doc, const ObjEntry& e) {
    PdfValue v;
    if (e.in_objstm) {
        find_nested_name(e.body, e.body_len, 0, "Pages", &v);
        return v;
    }
    int64_t end = e.stream_kw_off > 0 ? e.stream_kw_off : doc.file_len;
    find_nested_name(doc.file_data.get(), end, e.dict_off >= 0 ? e.dict_off : 0, "Pages", &v);
    return v;
}

bool read_box(const PdfValue& v, double& x, double& y, double& w, double& h);
int64_t parent_of(const PdfDoc& doc, int64_t num);

// A page's box: its own /CropBox or the nearest ancestor's, else its own /MediaBox or the
// nearest ancestor's. The walk's cache lives as long as the finder, so that every page of a
// flat tree reads what their shared ancestors say once.
class BoxFinder {
  public:
    explicit BoxFinder(const PdfDoc& doc) : doc_(doc) {}

    void page_box(int64_t page_obj, int64_t parent_obj, double& x, double& y, double& w,
                  double& h) {
        x = 0;
        y = 0;
        w = 595;
        h = 842;
        InheritedAttrs attrs(doc_, cache_);
        for (const char* key : {"CropBox", "MediaBox"}) {
            double bx = 0, by = 0, bw = 0, bh = 0;
            if (attrs.find(page_obj, parent_obj, key, [&](int64_t, const PdfValue& v) {
                    return read_box(v, bx, by, bw, bh);
                }) >= 1) {
                x = bx;
                y = by;
                w = bw;
                h = bh;
                return;
            }
        }
    }

  private:
    const PdfDoc& doc_;
    InheritCache cache_;
};

struct Walk {
    const PdfDoc& doc;
    std::vector<PageEntry>& pages;
    std::vector<uint8_t> visited; // per object number: entered once per walk
    bool inline_kids = false;
    BoxFinder boxes{doc};
    bool revisited = false; // a node or page was listed again (a shared subtree or a cycle)
    std::vector<std::pair<int64_t, int64_t>> node_parent{}; // node entered, node above it

    bool enter(int64_t num) {
        if (num < 0 || num > doc.max_obj)
            return false;
        uint8_t& v = visited[static_cast<size_t>(num)];
        if (v) {
            revisited = true;
            return false;
        }
        v = 1;
        return true;
    }

    void walk(int64_t num, int64_t parent, int depth) {
        if (depth >= k_max_depth)
            return;
        const ObjEntry* e = find_obj(doc, num);
        if (!e || !enter(num))
            return;
        if (obj_type(doc, *e) == 1) {
            PageEntry p;
            p.page_obj = num;
            p.parent_obj = parent;
            boxes.page_box(num, parent, p.box_x, p.box_y, p.box_w, p.box_h);
            pages.push_back(p);
            return;
        }
        // The kids are the references of the node's own /Kids array; an inline dictionary
        // among them stops the walk of this node.
        PdfValue kid_list = node_kids(doc, *e);
        if (!kid_list.is_array())
            return; // not a node
        std::vector<int64_t> kids;
        bool inline_kid = false;
        kid_list.each_element([&](const PdfValue& v) {
            int64_t n = -1;
            if (v.is_dict())
                inline_kid = true;
            else if (object_number_of(v, n) && n >= 1)
                kids.push_back(n);
            return !inline_kid;
        });
        if (inline_kid) {
            inline_kids = true;
            return;
        }
        node_parent.emplace_back(num, parent);
        for (int64_t kid : kids)
            walk(kid, num, depth + 1);
    }
};

// The first four numbers of a box array (other elements passed over); true with a box of
// positive size.
bool read_box(const PdfValue& v, double& x, double& y, double& w, double& h) {
    double num[4];
    int count = 0;
    v.each_element([&](const PdfValue& e) {
        if (e.as_real(num[count]))
            ++count;
        return count < 4;
    });
    if (count != 4)
        return false;
    double x0 = std::min(num[0], num[2]), x1 = std::max(num[0], num[2]);
    double y0 = std::min(num[1], num[3]), y1 = std::max(num[1], num[3]);
    if (!(x1 > x0 && y1 > y0))
        return false;
    x = x0;
    y = y0;
    w = x1 - x0;
    h = y1 - y0;
    return true;
}

// The object number under a top-level /Parent key, or -1.
int64_t parent_of(const PdfDoc& doc, int64_t num) {
    const ObjEntry* e = find_obj(doc, num);
    return e ? parent_number(entry_dict(doc, *e).get("Parent")) : -1;
}

// The number of pages below every node of a tree without shared nodes, so that the writer
// can repair a /Count that readers would trust.
void count_node_pages(PdfDoc& doc, std::vector<std::pair<int64_t, int64_t>>& node_parent) {
    std::sort(node_parent.begin(), node_parent.end());
    doc.node_pages.clear();
    for (const auto& np : node_parent)
        doc.node_pages.emplace_back(np.first, 0);
    auto index_of = [&](int64_t num) -> int64_t {
        auto it = std::lower_bound(node_parent.begin(), node_parent.end(),
                                   std::pair<int64_t, int64_t>(num, INT64_MIN));
        return (it != node_parent.end() && it->first == num) ? it - node_parent.begin() : -1;
    };
    for (const PageEntry& page : doc.page_list) {
        int64_t up = page.parent_obj;
        for (int guard = 0; up >= 1 && guard <= k_max_depth; ++guard) {
            int64_t k = index_of(up);
            if (k < 0)
                break;
            ++doc.node_pages[static_cast<size_t>(k)].second;
            up = node_parent[static_cast<size_t>(k)].second;
        }
    }
}

} // namespace

bool pages_reachable_by_update(const PdfDoc& doc) {
    if (doc.pages_from_scan || doc.root_obj < 1 || doc.root_obj != doc.trailer_root)
        return false;
    const ObjEntry* root = find_obj(doc, doc.root_obj);
    DictRange r;
    return root && obj_dict_range(doc, *root, r);
}

int64_t node_page_count(const PdfDoc& doc, int64_t num) {
    auto it = std::lower_bound(doc.node_pages.begin(), doc.node_pages.end(),
                               std::pair<int64_t, int64_t>(num, INT64_MIN));
    return (it != doc.node_pages.end() && it->first == num) ? it->second : -1;
}

int obj_type(const PdfDoc& doc, const ObjEntry& e) {
    PdfValue type = entry_dict(doc, e).get("Type");
    if (type.kind() != PdfValue::Kind::name)
        return 0;
    // Damaged types such as "/Page_x" still name a page: the word Page ends at the first
    // character that is not a letter or digit.
    std::string_view n = type.raw().substr(1);
    if (n.substr(0, 4) != "Page")
        return 0;
    auto ends_word = [&](size_t at) {
        return at >= n.size() || !is_alnum(static_cast<uint8_t>(n[at]));
    };
    if (ends_word(4))
        return 1;
    return n[4] == 's' && ends_word(5) ? 2 : 0;
}

void page_box(const PdfDoc& doc, int64_t page_obj, int64_t parent_obj, double& x, double& y,
              double& w, double& h) {
    BoxFinder(doc).page_box(page_obj, parent_obj, x, y, w, h);
}

bool find_pages(PdfDoc& doc, const char* path) {
    try {
        doc.root_obj = doc.trailer_root;
        // A /Root naming an object that has neither /Pages nor the type Catalog in its own
        // dictionary (a damaged trailer naming the information dictionary, say) names no
        // catalogue either.
        const ObjEntry* named = doc.root_obj >= 1 ? find_obj(doc, doc.root_obj) : nullptr;
        if (!could_be_catalog(doc, named)) {
            for (const ObjEntry& e : doc.objs) {
                if (names_catalog(doc, e)) {
                    doc.root_obj = e.num;
                    break;
                }
            }
        }
        doc.info_obj = doc.trailer_info;
        doc.page_list.clear();
        doc.inline_kids = false;
        doc.pages_root = -1;
        Walk walk{doc, doc.page_list, std::vector<uint8_t>(static_cast<size_t>(doc.max_obj + 1))};
        const ObjEntry* root = doc.root_obj >= 1 ? find_obj(doc, doc.root_obj) : nullptr;
        int64_t n = -1;
        if (root && object_number_of(catalog_pages(doc, *root), n)) {
            if (n >= 1)
                walk.walk(n, -1, 0);
            if (!doc.page_list.empty())
                doc.pages_root = n;
        }
        if (doc.page_list.empty()) {
            // The catalogue leads to no page (its /Pages is missing or broken): a page tree
            // root of the file, a node without /Parent, that holds pages takes its place, and
            // the writer points the catalogue at it so that readers find the pages too.
            for (const ObjEntry& e : doc.objs) {
                if (obj_type(doc, e) != 2 || parent_of(doc, e.num) >= 1)
                    continue;
                walk.walk(e.num, -1, 0);
                if (!doc.page_list.empty()) {
                    doc.tree_root = e.num;
                    break;
                }
            }
        }
        if (doc.page_list.empty()) {
            for (const ObjEntry& e : doc.objs) {
                if (obj_type(doc, e) != 1)
                    continue;
                PageEntry p;
                p.page_obj = e.num;
                walk.boxes.page_box(e.num, -1, p.box_x, p.box_y, p.box_w, p.box_h);
                doc.page_list.push_back(p);
            }
            doc.pages_from_scan = !doc.page_list.empty();
            doc.repairs.pages_found_by_type = doc.pages_from_scan;
        }
        if (doc.page_list.empty()) {
            if (walk.inline_kids)
                set_error(ErrorCode::unsupported,
                          "page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages "
                          "must be indirect objects in %s",
                          path);
            else
                set_error(ErrorCode::damaged, "could not locate page tree in %s", path);
            doc_free(doc);
            return false;
        }
        doc.inline_kids = walk.inline_kids;
        if (!walk.revisited && !walk.inline_kids)
            count_node_pages(doc, walk.node_parent);
        return true;
    } catch (const std::bad_alloc&) {
        doc_free(doc);
        set_error(ErrorCode::out_of_memory, "out of memory reading %s", path);
        return false;
    }
}
