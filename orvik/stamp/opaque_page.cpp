// opaque_page.cpp: finds pages whose drawing is one opaque picture over the whole page. The
// drawing is read operator by operator, keeping only the transformation and whether a clip
// or a graphics state is in force; anything it does not follow ends the search with "no".
#include "orvik/stamp/opaque_page.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvik/pdf/edit.h"
#include "orvik/pdf/lex.h"

namespace {

constexpr int k_max_depth = 32;          // saved states followed
constexpr size_t k_max_operators = 4096; // a scan's page draws a handful
constexpr double k_cover_slack = 1.0;    // points a picture may fall short of an edge

bool content_ws(uint8_t c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0;
}
bool content_delim(uint8_t c) { return std::strchr("()<>[]{}/%", c) != nullptr && c != 0; }

struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// m' = n x m: n applied first, as "cm" concatenates.
Matrix concat(const Matrix& n, const Matrix& m) {
    return {n.a * m.a + n.b * m.c, n.a * m.b + n.b * m.d,       n.c * m.a + n.d * m.c,
            n.c * m.b + n.d * m.d, n.e * m.a + n.f * m.c + m.e, n.e * m.b + n.f * m.d + m.f};
}

struct State {
    Matrix m;
    bool clipped = false; // a clip path is in force
    bool has_gs = false;  // a graphics state of the resources is in force
};

// The dictionary range of the object a value refers to ("N G R"); false otherwise.
bool referenced_dict(const PdfDoc& doc, const PdfValue& v, DictRange& out) {
    int64_t num = object_number(v);
    const ObjEntry* e = num >= 1 ? find_obj(doc, num) : nullptr;
    return e && obj_dict_range(doc, *e, out);
}

// Whether the XObject named `name` (as the drawing writes it) in the resources is an image
// drawn without transparency.
bool is_opaque_image(const PdfDoc& doc, std::string_view resources, const std::string& name) {
    PdfValue xv = entry_value(resources, "XObject");
    DictRange xo;
    if (xv.is_dict())
        xo = {reinterpret_cast<const uint8_t*>(resources.data()), xv.begin(), xv.end()};
    else if (!referenced_dict(doc, xv, xo))
        return false;
    const std::string slashed = "/" + name;
    DictRange img;
    if (!referenced_dict(doc, range_entry(xo, text_value(slashed).name()), img))
        return false;
    if (!range_entry(img, "Subtype").is_name("Image"))
        return false;
    if (range_entry(img, "SMask").present() || range_entry(img, "Mask").present())
        return false;
    bool mask = false;
    if (range_entry(img, "ImageMask").as_bool(mask) && mask)
        return false;
    PdfValue in_data = range_entry(img, "SMaskInData");
    int64_t n = -1;
    return !in_data.present() || (in_data.as_int(n) && n == 0);
}

// Whether the unit square under m covers the page box: the picture upright or turned by a
// quarter, its edges at or beyond the box's.
bool covers_box(const Matrix& m, const PageEntry& page) {
    const double scale = std::fabs(m.a) + std::fabs(m.b) + std::fabs(m.c) + std::fabs(m.d);
    if (!(scale > 0))
        return false;
    bool upright = std::fabs(m.b) + std::fabs(m.c) < 1e-6 * scale;
    bool turned = std::fabs(m.a) + std::fabs(m.d) < 1e-6 * scale;
    if (!upright && !turned)
        return false;
    double x0 = m.e, x1 = m.e + m.a + m.c, y0 = m.f, y1 = m.f + m.b + m.d;
    if (x0 > x1)
        std::swap(x0, x1);
    if (y0 > y1)
        std::swap(y0, y1);
    return x0 <= page.box_x + k_cover_slack && y0 <= page.box_y + k_cover_slack &&
           x1 >= page.box_x + page.box_w - k_cover_slack &&
           y1 >= page.box_y + page.box_h - k_cover_slack;
}

size_t skip_inline_image(const uint8_t* t, size_t p, size_t n) {
    for (size_t i = p; i + 1 < n; ++i)
        if (t[i] == 'E' && t[i + 1] == 'I' && content_ws(t[i - 1]) &&
            (i + 2 == n || content_ws(t[i + 2])))
            return i + 2;
    return n;
}

} // namespace

bool page_is_opaque_picture(const PdfDoc& doc, const PageEntry& page, std::string_view resources,
                            const uint8_t* t, size_t n) {
    State stack[k_max_depth];
    int depth = 0;
    State st;
    double nums[6];
    int nnums = 0;
    std::string name; // the last name operand
    size_t operators = 0;
    size_t i = 0;
    while (i < n) {
        uint8_t c = t[i];
        if (content_ws(c)) {
            ++i;
        } else if (c == '%') {
            while (i < n && t[i] != '\r' && t[i] != '\n')
                ++i;
        } else if (c == '(') {
            i = static_cast<size_t>(
                skip_string_body(t, static_cast<int64_t>(i), static_cast<int64_t>(n)));
            nnums = 0;
        } else if (c == '<' && i + 1 < n && t[i + 1] == '<') {
            int64_t close =
                find_dict_close(t, static_cast<int64_t>(n), static_cast<int64_t>(i), -1);
            if (close < 0)
                return false;
            i = static_cast<size_t>(close);
            nnums = 0;
        } else if (c == '<') {
            while (i < n && t[i] != '>')
                ++i;
            ++i;
            nnums = 0;
        } else if (c == '/') {
            size_t s = ++i;
            while (i < n && !content_ws(t[i]) && !content_delim(t[i]))
                ++i;
            name.assign(reinterpret_cast<const char*>(t + s), i - s);
            nnums = 0;
        } else if (content_delim(c)) {
            ++i;
            nnums = 0;
        } else {
            size_t s = i;
            while (i < n && !content_ws(t[i]) && !content_delim(t[i]))
                ++i;
            std::string word(reinterpret_cast<const char*>(t + s), i - s);
            if ((word[0] >= '0' && word[0] <= '9') || word[0] == '-' || word[0] == '+' ||
                word[0] == '.') {
                char* end = nullptr;
                double v = std::strtod(word.c_str(), &end);
                if (!std::isfinite(v) || *end)
                    return false;
                if (nnums == 6) {
                    for (int k = 0; k < 5; ++k)
                        nums[k] = nums[k + 1];
                    nnums = 5;
                }
                nums[nnums++] = v;
                continue;
            }
            if (++operators > k_max_operators)
                return false;
            if (word == "q") {
                if (depth == k_max_depth)
                    return false;
                stack[depth++] = st;
            } else if (word == "Q") {
                if (depth == 0)
                    return false;
                st = stack[--depth];
            } else if (word == "cm") {
                if (nnums != 6)
                    return false;
                st.m = concat({nums[0], nums[1], nums[2], nums[3], nums[4], nums[5]}, st.m);
            } else if (word == "W" || word == "W*") {
                st.clipped = true;
            } else if (word == "gs") {
                st.has_gs = true;
            } else if (word == "Do") {
                if (!st.clipped && !st.has_gs && covers_box(st.m, page) &&
                    is_opaque_image(doc, resources, name))
                    return true;
            } else if (word == "ID") {
                i = skip_inline_image(t, i + 1, n);
            } else if (word == "BI") {
                // An inline image's parameters follow as names and values until ID.
            }
            nnums = 0;
        }
    }
    return false;
}
