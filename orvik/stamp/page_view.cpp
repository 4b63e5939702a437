// page_view.cpp: each page's rotation and visible box, inherited through the page tree.
#include "orvik/stamp/page_view.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvik/pdf/lex.h"

namespace {

// Deepest /Parent chain followed for inherited page attributes.
constexpr int k_max_ancestors = 64;

// A number at t[p]: optional sign, digits, optional fraction. False when there is none.
bool read_number(const uint8_t* t, int64_t& p, int64_t end, double& out) {
    bool neg = false;
    int64_t q = p;
    if (q < end && (t[q] == '+' || t[q] == '-'))
        neg = t[q++] == '-';
    bool any = false;
    double v = 0;
    while (q < end && is_digit(t[q])) {
        v = v * 10 + (t[q++] - '0');
        any = true;
    }
    if (q < end && t[q] == '.') {
        ++q;
        double scale = 0.1;
        while (q < end && is_digit(t[q])) {
            v += (t[q++] - '0') * scale;
            scale /= 10;
            any = true;
        }
    }
    if (!any || !std::isfinite(v))
        return false;
    p = q;
    out = neg ? -v : v;
    return true;
}

} // namespace

int normalise_rotate(double v) {
    if (!std::isfinite(v) || std::fabs(v) > 1e9 || std::fmod(v, 90.0) != 0.0)
        return 0;
    auto r = static_cast<int64_t>(v) % 360;
    return static_cast<int>(r < 0 ? r + 360 : r);
}

PageViewFinder::Attrs PageViewFinder::read_attrs(int64_t num) const {
    Attrs a;
    const ObjEntry* e = find_obj(doc_, num);
    DictRange r;
    if (!e || !obj_dict_range(doc_, *e, r))
        return a;
    auto value_of = [&](const char* key) -> int64_t {
        int64_t at = find_key_top(r.text, r.end, r.start, r.end, key);
        if (at < 0)
            return -1;
        int64_t v = skip_ws(r.text, at + 1 + static_cast<int64_t>(std::strlen(key)), r.end);
        return v < r.end ? v : -1;
    };
    int64_t v = value_of("Parent");
    if (v >= 0 && is_digit(r.text[v])) {
        int64_t n = parse_int_at(r.text, r.end, &v);
        a.parent = n >= 1 ? n : -1;
    }
    v = value_of("Rotate");
    if (v >= 0 && read_number(r.text, v, r.end, a.rotate))
        a.has_rotate = true;
    for (int k = 0; k < 2; ++k) {
        Box& b = k == 0 ? a.crop : a.media;
        v = value_of(k == 0 ? "CropBox" : "MediaBox");
        if (v < 0 || r.text[v] != '[')
            continue;
        double num4[4];
        int count = 0;
        int64_t p = skip_ws(r.text, v + 1, r.end);
        while (p < r.end && count < 4 && r.text[p] != ']') {
            if (!read_number(r.text, p, r.end, num4[count]))
                break;
            ++count;
            p = skip_ws(r.text, p, r.end);
        }
        if (count != 4)
            continue;
        b.x0 = std::min(num4[0], num4[2]);
        b.x1 = std::max(num4[0], num4[2]);
        b.y0 = std::min(num4[1], num4[3]);
        b.y1 = std::max(num4[1], num4[3]);
        b.found = b.x1 > b.x0 && b.y1 > b.y0;
    }
    return a;
}

const PageViewFinder::Attrs& PageViewFinder::node(int64_t num) {
    auto it = nodes_.find(num);
    if (it != nodes_.end())
        return it->second;
    return nodes_.emplace(num, read_attrs(num)).first->second;
}

PageView PageViewFinder::view(const PageEntry& page) {
    Attrs own = read_attrs(page.page_obj);
    Attrs found = own;
    int64_t chain[k_max_ancestors + 1];
    int count = 0;
    chain[count++] = page.page_obj;
    int64_t up = page.parent_obj >= 1 ? page.parent_obj : own.parent;
    while (up >= 1 && count <= k_max_ancestors) {
        if (std::find(chain, chain + count, up) != chain + count)
            break;
        chain[count++] = up;
        const Attrs& a = node(up);
        if (!found.has_rotate && a.has_rotate) {
            found.has_rotate = true;
            found.rotate = a.rotate;
        }
        if (!found.crop.found)
            found.crop = a.crop;
        if (!found.media.found)
            found.media = a.media;
        up = a.parent;
    }
    PageView v;
    v.rotate = found.has_rotate ? normalise_rotate(found.rotate) : 0;
    Box box = found.media;
    if (!box.found)
        box = {true, 0, 0, 595, 842};
    if (found.crop.found) {
        Box c{true, std::max(box.x0, found.crop.x0), std::max(box.y0, found.crop.y0),
              std::min(box.x1, found.crop.x1), std::min(box.y1, found.crop.y1)};
        if (c.x1 > c.x0 && c.y1 > c.y0) // a crop box outside the media box shows the media box
            box = c;
    }
    v.x = box.x0;
    v.y = box.y0;
    v.w = box.x1 - box.x0;
    v.h = box.y1 - box.y0;
    return v;
}
