// layout.cpp: the layout of anchored, aligned and upright stamps.
#include "orvik/stamp/layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "orvik/stamp/font_metrics.h"
#include "orvik/stamp/glyph_ink.h"
#include "orvik/stamp/stamp_font.h"
#include "orvik/stamp/standard_faces.h"

static_assert(std::size(s_face_ink) == std::size(s_standard_faces));

Affine affine_multiply(const Affine& o, const Affine& i) {
    return {i.a * o.a + i.b * o.c, i.a * o.b + i.b * o.d,       i.c * o.a + i.d * o.c,
            i.c * o.b + i.d * o.d, i.e * o.a + i.f * o.c + o.e, i.e * o.b + i.f * o.d + o.f};
}

std::string compact_number(double v) {
    if (!std::isfinite(v) || std::fabs(v) < 0.00005)
        return "0";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    if (ec != std::errc())
        return "0";
    std::string s(buf, end);
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s == "-0" ? "0" : s;
}

bool stamp_goes_under(const StampJob& job) {
    return job.features.under && !job.features.blend_multiply;
}

bool job_sizes_picture(const StampJob& job) {
    const StampFeatures& f = job.features;
    return job.kind == StampKind::image && (f.picture_w > 0 || f.picture_h > 0 || f.fit);
}

bool job_fits_text(const StampJob& job) {
    return job.kind == StampKind::text && (job.features.fit || job.features.diagonal);
}

bool job_has_layout(const StampJob& job) {
    const StampFeatures& f = job.features;
    // A turned, sized or fitted picture is placed by the layout's matrix, as a text is.
    return f.upright || f.anchor != StampAnchor::none || job_fits_text(job) || f.box || f.link ||
           (job.kind == StampKind::image &&
            (job.rotation != 0 || f.picture_w > 0 || f.picture_h > 0 || f.fit)) ||
           (job.kind == StampKind::text &&
            (f.align != StampAlign::left || f.strict_text || job.font));
}

namespace {

// Places the block whose extents in its own frame are in `out` (left, bottom, right, top). A
// page stamp's block is scaled first (by the job's scale, or to fit), its extents with it.
void place_block(const StampJob& job, const PageEntry& page, PageViewFinder& views,
                 StampLayout& out);

// A picture's size on the page, in points.
void picture_size(const StampJob& job, const PageEntry& page, PageViewFinder& views, double& w,
                  double& h);

// The ink of a text block in its own frame: a rectangle (an embedded font's line: x0, y0, x1,
// y1), a standard face's glyph (its origin at x0, y0, its reach scaled by x1) or a point
// (a glyph's origin: x0, y0).
struct InkPart {
    double x0, y0, x1, y1;
    const GlyphInk* glyph = nullptr;
};

// Places a fitted text block, whose ink is the union of `ink`, on the page as displayed.
void place_fitted(const StampJob& job, const PageEntry& page, PageViewFinder& views,
                  const std::vector<InkPart>& ink, StampLayout& out);

// The glyph ink of a standard face, or null for an embedded font.
const GlyphInk* face_glyph_ink(const StampFont* font, const uint16_t*& widths) {
    if (!font) {
        widths = s_standard_faces[0].widths;
        return s_face_ink[0].glyphs;
    }
    if (!font->face)
        return nullptr;
    auto at = static_cast<size_t>(font->face - s_standard_faces);
    if (at >= std::size(s_face_ink))
        return nullptr;
    widths = s_standard_faces[at].widths;
    return s_face_ink[at].glyphs;
}

} // namespace

void plan_layout(const StampJob& job, const PageEntry& page, PageViewFinder& views,
                 std::string_view text, StampLayout& out) {
    const StampFeatures& f = job.features;
    // The block in its own frame: text from the first baseline, an image from its corner.
    double left = 0, right = 0, bottom = 0, top = 0;
    out.line_dx.clear();
    if (job.kind == StampKind::image) {
        picture_size(job, page, views, right, top);
    } else {
        double size = job.font_size > 0 ? job.font_size : 24;
        double leading = job.font_size > 0 ? static_cast<float>(job.font_size) * 1.2f : 28.8;
        std::vector<std::string_view> lines = split_lines(text);
        std::vector<double> widths;
        std::vector<StampAlign> aligns;
        for (std::string_view line : lines) {
            widths.push_back(font_line_width(job.font, line, size, f.strict_text));
            right = std::max(right, widths.back());
            // Without --align, a right-to-left line lines up at the right.
            const ShapedLine* shaped = font_shaped_line(job.font, line);
            aligns.push_back(!f.align_given && shaped && shaped->rtl ? StampAlign::right : f.align);
        }
        size_t n = std::max<size_t>(lines.size(), 1);
        FontExtent extent = font_extent(job.font);
        if (font_is_vertical(job.font)) {
            // Columns one line distance apart leftwards, each an em wide about its origin;
            // line_dx is how far down a column starts.
            double length = right;
            left = -static_cast<double>(n - 1) * leading - size / 2;
            right = size / 2;
            top = 0;
            bottom = -length;
            for (double w : widths)
                out.line_dx.push_back(f.align == StampAlign::center  ? (length - w) / 2
                                      : f.align == StampAlign::right ? length - w
                                                                     : 0);
            out.left = left;
            out.bottom = bottom;
            out.right = right;
            out.top = top;
            place_block(job, page, views, out);
            return;
        }
        top = size * extent.ascender / 1000.0;
        bottom = -static_cast<double>(n - 1) * leading + size * extent.descender / 1000.0;
        for (size_t i = 0; i < widths.size(); ++i)
            out.line_dx.push_back(aligns[i] == StampAlign::center  ? (right - widths[i]) / 2
                                  : aligns[i] == StampAlign::right ? right - widths[i]
                                                                   : 0);
        if (job_fits_text(job)) {
            // The ink of each glyph of a standard face; an embedded font's lines by their
            // advance and the font's ascender and descender.
            std::vector<InkPart> ink;
            const uint16_t* advance = nullptr;
            const GlyphInk* glyphs = face_glyph_ink(job.font, advance);
            double unit = size / 1000.0;
            std::vector<uint16_t> codes;
            for (size_t k = 0; k < lines.size(); ++k) {
                double x = out.line_dx[k], y = -static_cast<double>(k) * leading;
                if (!glyphs) {
                    if (widths[k] > 0)
                        ink.push_back({x, y + size * extent.descender / 1000.0, x + widths[k],
                                       y + size * extent.ascender / 1000.0});
                    continue;
                }
                font_line_codes(job.font, reinterpret_cast<const uint8_t*>(lines[k].data()),
                                lines[k].size(), f.strict_text, codes, nullptr);
                for (uint16_t c : codes) {
                    const GlyphInk& g = glyphs[c & 0xFF];
                    // A glyph's origin stays on the page with its ink: readers that extract
                    // text drop a glyph whose origin lies outside the page.
                    if (g.reach[0] + g.reach[k_ink_directions / 2] > 0) {
                        ink.push_back({x, y, unit, 0, &g});
                        ink.push_back({x, y, x, y});
                    }
                    x += advance[c & 0xFF] * unit;
                }
            }
            out.left = left;
            out.bottom = bottom;
            out.right = right;
            out.top = top;
            place_fitted(job, page, views, ink, out);
            return;
        }
    }
    out.left = left;
    out.bottom = bottom;
    out.right = right;
    out.top = top;
    place_block(job, page, views, out);
}

void plan_form_layout(const StampJob& job, const PageEntry& page, PageViewFinder& views, double w,
                      double h, StampLayout& out) {
    out.line_dx.clear();
    out.left = 0;
    out.bottom = 0;
    out.right = w;
    out.top = h;
    place_block(job, page, views, out);
}

namespace {

// The page as the reader sees it: the map from its frame (origin at the displayed lower-left
// corner) into the page, and its displayed width and height.
struct DisplayFrame {
    Affine frame;
    double w = 0, h = 0;
};

DisplayFrame display_frame(const PageEntry& page, PageViewFinder& views) {
    PageView v = views.view(page);
    DisplayFrame d;
    switch (v.rotate) {
    case 90:
        d.frame = {0, 1, -1, 0, v.x + v.w, v.y};
        break;
    case 180:
        d.frame = {-1, 0, 0, -1, v.x + v.w, v.y + v.h};
        break;
    case 270:
        d.frame = {0, -1, 1, 0, v.x, v.y + v.h};
        break;
    default:
        d.frame = {1, 0, 0, 1, v.x, v.y};
        break;
    }
    bool turned = v.rotate == 90 || v.rotate == 270;
    d.w = turned ? v.h : v.w;
    d.h = turned ? v.w : v.h;
    return d;
}

// A picture's size on the page: --width and --height (points, or percent of the page as
// displayed), one of them alone keeping the proportions; else its pixels at --scale.
void picture_size(const StampJob& job, const PageEntry& page, PageViewFinder& views, double& w,
                  double& h) {
    const DisplayFrame d = display_frame(page, views);
    const StampFeatures& f = job.features;
    double s = job.scale > 0 ? job.scale : 1.0;
    w = job.width * s;
    h = job.height * s;
    double want_w = f.picture_w_percent ? d.w * f.picture_w / 100.0 : f.picture_w;
    double want_h = f.picture_h_percent ? d.h * f.picture_h / 100.0 : f.picture_h;
    if (want_w > 0 && want_h > 0) {
        w = want_w;
        h = want_h;
    } else if (want_w > 0 && job.width > 0) {
        h = want_w * job.height / job.width;
        w = want_w;
    } else if (want_h > 0 && job.height > 0) {
        w = want_h * job.width / job.height;
        h = want_h;
    }
}

// The anchor's column and row: -1 left (bottom), 0 centre, 1 right (top).
void anchor_sides(StampAnchor anchor, int& col, int& row) {
    col = 0;
    row = 0;
    switch (anchor) {
    case StampAnchor::top_left:
        col = -1, row = 1;
        break;
    case StampAnchor::top:
        row = 1;
        break;
    case StampAnchor::top_right:
        col = 1, row = 1;
        break;
    case StampAnchor::left:
        col = -1;
        break;
    case StampAnchor::right:
        col = 1;
        break;
    case StampAnchor::bottom_left:
        col = -1, row = -1;
        break;
    case StampAnchor::bottom:
        row = -1;
        break;
    case StampAnchor::bottom_right:
        col = 1, row = -1;
        break;
    default:
        break;
    }
}

// How far the glyph's ink reaches in direction phi (radians), from the reaches measured in
// the two directions either side of it: the corner of their two bounding lines, which holds
// the ink, projected onto phi.
struct ReachWeights {
    int i = 0, j = 1;
    double a = 1, b = 0;
};

ReachWeights reach_weights(double phi) {
    constexpr double k_step = 2 * 3.141592653589793 / k_ink_directions;
    double turns = phi / k_step;
    double whole = std::floor(turns);
    ReachWeights w;
    w.i = static_cast<int>(static_cast<int64_t>(whole) % k_ink_directions);
    if (w.i < 0)
        w.i += k_ink_directions;
    w.j = (w.i + 1) % k_ink_directions;
    // phi = ai + t, with n_phi = a n_i + b n_j.
    double t = (turns - whole) * k_step;
    w.a = std::sin(k_step - t) / std::sin(k_step);
    w.b = std::sin(t) / std::sin(k_step);
    return w;
}

void place_fitted(const StampJob& job, const PageEntry& page, PageViewFinder& views,
                  const std::vector<InkPart>& ink, StampLayout& out) {
    const StampFeatures& f = job.features;
    DisplayFrame d = display_frame(page, views);
    double mx = f.margin_percent ? d.w * f.margin / 100.0 : f.margin;
    double my = f.margin_percent ? d.h * f.margin / 100.0 : f.margin;
    double theta = f.diagonal && d.w > 0 && d.h > 0
                       ? std::atan2(d.h, d.w)
                       : static_cast<double>(job.rotation) * 3.141592653589793 / 180.0;
    double sn = std::sin(theta), cs = std::cos(theta);
    // The turned ink's extents at the nominal size: how far it reaches along the page's x and
    // y axes and against them, each a direction in the block's frame. Without ink, the block's.
    constexpr double k_pi = 3.141592653589793;
    const double dirs[4] = {-theta, k_pi - theta, k_pi / 2 - theta, -k_pi / 2 - theta};
    double reach[4];
    bool by_box = f.box || ink.empty(); // a boxed text fits by its box
    for (int k = 0; k < 4; ++k) {
        double nx = std::cos(dirs[k]), ny = std::sin(dirs[k]);
        ReachWeights w = reach_weights(dirs[k]);
        double best = -1e300;
        auto take = [&](double x, double y) { best = std::max(best, x * nx + y * ny); };
        if (by_box) {
            take(out.left, out.bottom), take(out.right, out.bottom);
            take(out.left, out.top), take(out.right, out.top);
        } else {
            for (const InkPart& part : ink) {
                if (part.glyph) {
                    double r = w.a * part.glyph->reach[w.i] + w.b * part.glyph->reach[w.j];
                    best = std::max(best, part.x0 * nx + part.y0 * ny + part.x1 * r);
                } else {
                    take(part.x0, part.y0), take(part.x1, part.y0);
                    take(part.x0, part.y1), take(part.x1, part.y1);
                }
            }
        }
        reach[k] = best;
    }
    double x1 = reach[0], x0 = -reach[1], y1 = reach[2], y0 = -reach[3];
    if (!(x1 >= x0) || !(y1 >= y0))
        x0 = x1 = y0 = y1 = 0;
    // An outline reaches half its width beyond the glyphs, whatever the size.
    double stroke = f.outline > 0 ? static_cast<double>(f.outline) : 0;
    if (f.box) // the padding and half the border on each side, along both turned axes
        stroke = (2 * static_cast<double>(f.padding) + std::max(0.0f, f.border)) *
                 (std::fabs(cs) + std::fabs(sn));
    double room_w = std::max(d.w - 2 * mx - stroke, 0.0);
    double room_h = std::max(d.h - 2 * my - stroke, 0.0);
    double k = 1;
    if (x1 - x0 > 1e-9 && y1 - y0 > 1e-9)
        k = std::min(room_w / (x1 - x0), room_h / (y1 - y0));
    else if (x1 - x0 > 1e-9)
        k = room_w / (x1 - x0);
    else if (y1 - y0 > 1e-9)
        k = room_h / (y1 - y0);
    if (job.font_size > 0)
        k = std::min(k, 1.0); // the given size is the largest the text is drawn at
    // A page too small for any size still gets a matrix that readers can invert.
    k = std::max(k, 1e-4);
    int col = 0, row = 0;
    if (!f.diagonal)
        anchor_sides(f.anchor, col, row);
    double ax = col < 0 ? mx : col > 0 ? d.w - mx : d.w / 2;
    double ay = row < 0 ? my : row > 0 ? d.h - my : d.h / 2;
    double rx = (col < 0 ? x0 : col > 0 ? x1 : (x0 + x1) / 2) * k;
    double ry = (row < 0 ? y0 : row > 0 ? y1 : (y0 + y1) / 2) * k;
    Affine block{cs * k, sn * k, -sn * k, cs * k, ax + job.x - rx, ay + job.y - ry};
    out.m = affine_multiply(d.frame, block);
}

void place_block(const StampJob& job, const PageEntry& page, PageViewFinder& views,
                 StampLayout& out) {
    const StampFeatures& f = job.features;
    bool form = job.kind == StampKind::pdf;
    // A page stamp or a picture fits the page as displayed with --fit, its proportions kept.
    bool fits = (form || job.kind == StampKind::image) && f.fit;
    // The frame of the page as the reader sees it: origin at the displayed lower-left corner.
    Affine frame{1, 0, 0, 1, page.box_x, page.box_y};
    double bw = page.box_w, bh = page.box_h;
    if (f.upright || fits) {
        DisplayFrame d = display_frame(page, views);
        frame = d.frame;
        bw = d.w;
        bh = d.h;
    }

    // The margins on the anchored sides; a fitted page stamp keeps within them on every side.
    double mx = 0, my = 0;
    if (f.anchor != StampAnchor::none || fits) {
        mx = f.margin_percent ? bw * f.margin / 100.0 : f.margin;
        my = f.margin_percent ? bh * f.margin / 100.0 : f.margin;
    }
    double s = 1;
    if (form) {
        s = job.scale > 0 ? job.scale : 1.0;
        // A page stamp's block is the page as displayed; it is scaled as a whole.
        double w = out.right, h = out.top;
        if (f.fit && w > 0 && h > 0) {
            double room_w = std::max(bw - 2 * mx, 0.0), room_h = std::max(bh - 2 * my, 0.0);
            s = std::min(room_w / w, room_h / h);
        }
        out.right = w * s;
        out.top = h * s;
    } else if (fits && out.right > 0 && out.top > 0) {
        // A picture's block is its size on the page: scaled into the room, not by the matrix.
        double room_w = std::max(bw - 2 * mx, 0.0), room_h = std::max(bh - 2 * my, 0.0);
        double k = std::min(room_w / out.right, room_h / out.top);
        out.right *= k;
        out.top *= k;
    }
    double left = out.left, bottom = out.bottom, right = out.right, top = out.top;

    // The point of the box the block is aligned to, and the matching point of the block.
    double ax = 0, ay = 0, rx = 0, ry = 0;
    if (f.anchor != StampAnchor::none || fits) {
        int col = 0, row = 0;
        anchor_sides(f.anchor, col, row);
        ax = col < 0 ? mx : col > 0 ? bw - mx : bw / 2;
        ay = row < 0 ? my : row > 0 ? bh - my : bh / 2;
        rx = col < 0 ? left : col > 0 ? right : (left + right) / 2;
        ry = row < 0 ? bottom : row > 0 ? top : (bottom + top) / 2;
    }

    // Block -> display: move the block's point to the origin, turn it, move it to the box's
    // point plus the job's offset. A page stamp's own units are scaled first.
    double theta = static_cast<double>(job.rotation) * 3.141592653589793 / 180.0;
    double sn = std::sin(theta), cs = std::cos(theta);
    Affine turn{cs, sn, -sn, cs, ax + job.x, ay + job.y};
    Affine block = affine_multiply(turn, Affine{1, 0, 0, 1, -rx, -ry});
    if (form)
        block = affine_multiply(block, Affine{s, 0, 0, s, 0, 0});
    out.m = affine_multiply(frame, block);
}

} // namespace

bool plan_tiles(const StampJob& job, const PageEntry& page, PageViewFinder& views, double left,
                double bottom, double right, double top, double ux, double uy, TilePlan& out) {
    const StampFeatures& f = job.features;
    DisplayFrame d = display_frame(page, views);
    PageView v = views.view(page);
    out.clip[0] = v.x, out.clip[1] = v.y, out.clip[2] = v.w, out.clip[3] = v.h;
    out.rows.clear();
    out.counts.clear();
    out.total = 0;
    double theta = 0;
    if (job.kind != StampKind::image)
        theta = f.diagonal && d.w > 0 && d.h > 0
                    ? std::atan2(d.h, d.w)
                    : static_cast<double>(job.rotation) * 3.141592653589793 / 180.0;
    double sn = std::sin(theta), cs = std::cos(theta);
    double bw = std::max(right - left, 0.0), bh = std::max(top - bottom, 0.0);
    double gx = f.spacing_x_percent ? d.w * f.spacing_x / 100.0 : f.spacing_x;
    double gy = f.spacing_y_percent ? d.h * f.spacing_y / 100.0 : f.spacing_y;
    // A step of less than a point would only paint the page solid.
    double cw = std::max(bw + gx, 1.0), ch = std::max(bh + gy, 1.0);
    if (!(ux > 0) || !(uy > 0) || !std::isfinite(cw) || !std::isfinite(ch))
        return true; // nothing to draw
    out.step = cw / ux;
    // The page's corners in the grid's frame: origin at the page's centre (moved by --at),
    // u along the turned rows, v across them.
    double ox = d.w / 2 + job.x, oy = d.h / 2 + job.y;
    double cu[4], cv[4];
    const double px[4] = {0, d.w, d.w, 0}, py[4] = {0, 0, d.h, d.h};
    double vmin = 0, vmax = 0;
    for (int k = 0; k < 4; ++k) {
        double x = px[k] - ox, y = py[k] - oy;
        cu[k] = x * cs + y * sn;
        cv[k] = -x * sn + y * cs;
        vmin = k ? std::min(vmin, cv[k]) : cv[k];
        vmax = k ? std::max(vmax, cv[k]) : cv[k];
    }
    double hw = bw / 2, hh = bh / 2;
    double j0 = std::ceil((vmin - hh) / ch), j1 = std::floor((vmax + hh) / ch);
    if (j1 - j0 + 1 > static_cast<double>(k_max_tiles))
        return false;
    // The block's centre is the repeat's point; the row map moves the object's frame there.
    double cx = (left + right) / 2, cy = (bottom + top) / 2;
    for (double j = j0; j <= j1; ++j) {
        double lo = j * ch - hh, hi = j * ch + hh;
        // The page's extent along the row: its outline clipped to the row's band.
        double umin = 0, umax = 0;
        bool any = false;
        auto take = [&](double u) {
            umin = any ? std::min(umin, u) : u;
            umax = any ? std::max(umax, u) : u;
            any = true;
        };
        for (int k = 0; k < 4; ++k) {
            double u0 = cu[k], v0 = cv[k], u1 = cu[(k + 1) % 4], v1 = cv[(k + 1) % 4];
            double t0 = 0, t1 = 1;
            if (std::fabs(v1 - v0) < 1e-12) {
                if (v0 < lo || v0 > hi)
                    continue;
            } else {
                double a = (lo - v0) / (v1 - v0), b = (hi - v0) / (v1 - v0);
                t0 = std::max(t0, std::min(a, b));
                t1 = std::min(t1, std::max(a, b));
                if (t0 > t1)
                    continue;
            }
            take(u0 + (u1 - u0) * t0);
            take(u0 + (u1 - u0) * t1);
        }
        if (!any)
            continue;
        double shift = std::fmod(std::fabs(j), 2.0) == 1 ? 0.5 : 0;
        double i0 = std::ceil((umin - hw) / cw - shift), i1 = std::floor((umax + hw) / cw - shift);
        if (i1 < i0)
            continue;
        if (i1 - i0 + 1 > static_cast<double>(k_max_tiles - out.total))
            return false;
        double u = (i0 + shift) * cw, vv = j * ch;
        // The repeat's centre in the displayed page, then the turned block around it.
        double tx = ox + u * cs - vv * sn, ty = oy + u * sn + vv * cs;
        Affine place{cs, sn, -sn, cs, tx, ty};
        Affine block = affine_multiply(place, Affine{ux, 0, 0, uy, -cx, -cy});
        out.rows.push_back(affine_multiply(d.frame, block));
        out.counts.push_back(static_cast<int32_t>(i1 - i0 + 1));
        out.total += out.counts.back();
    }
    return true;
}
