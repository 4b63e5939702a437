// page_view.cpp: each page's rotation and visible box, inherited through the page tree.
#include "orvik/stamp/page_view.h"

#include <algorithm>
#include <cmath>

namespace {

// A box whose corners are ordered; found when it has a positive size.
struct Box {
    bool found = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The first four elements of a box array, which must be numbers.
Box read_box(const PdfValue& v) {
    double num4[4];
    int count = 0;
    v.each_element([&](const PdfValue& e) { return e.as_real(num4[count]) && ++count < 4; });
    Box b;
    if (count != 4 || !std::isfinite(num4[0]) || !std::isfinite(num4[1]) ||
        !std::isfinite(num4[2]) || !std::isfinite(num4[3]))
        return b;
    b.x0 = std::min(num4[0], num4[2]);
    b.x1 = std::max(num4[0], num4[2]);
    b.y0 = std::min(num4[1], num4[3]);
    b.y1 = std::max(num4[1], num4[3]);
    b.found = b.x1 > b.x0 && b.y1 > b.y0;
    return b;
}

// The nearest box under key that has a positive size.
Box inherited_box(InheritedAttrs& attrs, const PageEntry& page, const char* key) {
    Box found;
    attrs.find(page.page_obj, page.parent_obj, key, [&](int64_t, const PdfValue& v) {
        found = read_box(v);
        return found.found;
    });
    return found;
}

} // namespace

int normalise_rotate(double v) {
    if (!std::isfinite(v) || std::fabs(v) > 1e9 || std::fmod(v, 90.0) != 0.0)
        return 0;
    auto r = static_cast<int64_t>(v) % 360;
    return static_cast<int>(r < 0 ? r + 360 : r);
}

PageView PageViewFinder::view(const PageEntry& page) {
    InheritedAttrs attrs(doc_, cache_);
    double rotate = 0;
    bool has_rotate =
        attrs.find(page.page_obj, page.parent_obj, "Rotate", [&](int64_t, const PdfValue& v) {
            return v.as_real(rotate) && std::isfinite(rotate);
        }) >= 1;
    Box crop = inherited_box(attrs, page, "CropBox");
    Box media = inherited_box(attrs, page, "MediaBox");
    PageView v;
    v.rotate = has_rotate ? normalise_rotate(rotate) : 0;
    Box box = media;
    if (!box.found)
        box = {true, 0, 0, 595, 842};
    if (crop.found) {
        Box c{true, std::max(box.x0, crop.x0), std::max(box.y0, crop.y0), std::min(box.x1, crop.x1),
              std::min(box.y1, crop.y1)};
        if (c.x1 > c.x0 && c.y1 > c.y0) // a crop box outside the media box shows the media box
            box = c;
    }
    v.x = box.x0;
    v.y = box.y0;
    v.w = box.x1 - box.x0;
    v.h = box.y1 - box.y0;
    return v;
}
