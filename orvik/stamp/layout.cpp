// layout.cpp: the layout of anchored, aligned and upright stamps.
#include "orvik/stamp/layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "orvik/stamp/font_metrics.h"
#include "orvik/stamp/stamp_font.h"

Affine affine_multiply(const Affine &o, const Affine &i) {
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

bool stamp_goes_under(const StampJob &job) {
    return job.features.under && !job.features.blend_multiply;
}

bool job_has_layout(const StampJob &job) {
    const StampFeatures &f = job.features;
    return f.upright || f.anchor != StampAnchor::none ||
           (job.kind == StampKind::text &&
            (f.align != StampAlign::left || f.strict_text || job.font));
}

namespace {

// Places the block whose extents in its own frame are in `out` (left, bottom, right, top). A
// page stamp's block is scaled first (by the job's scale, or to fit), its extents with it.
void place_block(const StampJob &job, const PageEntry &page, PageViewFinder &views,
                 StampLayout &out);

} // namespace

void plan_layout(const StampJob &job, const PageEntry &page, PageViewFinder &views,
                 std::string_view text, StampLayout &out) {
    const StampFeatures &f = job.features;
    // The block in its own frame: text from the first baseline, an image from its corner.
    double left = 0, right = 0, bottom = 0, top = 0;
    out.line_dx.clear();
    if (job.kind == StampKind::image) {
        double s = job.scale > 0 ? job.scale : 1.0;
        right = job.width * s;
        top = job.height * s;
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
            const ShapedLine *shaped = font_shaped_line(job.font, line);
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
    }
    out.left = left;
    out.bottom = bottom;
    out.right = right;
    out.top = top;
    place_block(job, page, views, out);
}

void plan_form_layout(const StampJob &job, const PageEntry &page, PageViewFinder &views,
                      double w, double h, StampLayout &out) {
    out.line_dx.clear();
    out.left = 0;
    out.bottom = 0;
    out.right = w;
    out.top = h;
    place_block(job, page, views, out);
}

namespace {

void place_block(const StampJob &job, const PageEntry &page, PageViewFinder &views,
                 StampLayout &out) {
    const StampFeatures &f = job.features;
    bool form = job.kind == StampKind::pdf;
    // The frame of the page as the reader sees it: origin at the displayed lower-left corner.
    Affine frame{1, 0, 0, 1, page.box_x, page.box_y};
    double bw = page.box_w, bh = page.box_h;
    if (f.upright || (form && f.fit)) {
        PageView v = views.view(page);
        switch (v.rotate) {
        case 90:
            frame = {0, 1, -1, 0, v.x + v.w, v.y};
            break;
        case 180:
            frame = {-1, 0, 0, -1, v.x + v.w, v.y + v.h};
            break;
        case 270:
            frame = {0, -1, 1, 0, v.x, v.y + v.h};
            break;
        default:
            frame = {1, 0, 0, 1, v.x, v.y};
            break;
        }
        bool turned = v.rotate == 90 || v.rotate == 270;
        bw = turned ? v.h : v.w;
        bh = turned ? v.w : v.h;
    }

    // The margins on the anchored sides; a fitted page stamp keeps within them on every side.
    double mx = 0, my = 0;
    if (f.anchor != StampAnchor::none) {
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
    }
    double left = out.left, bottom = out.bottom, right = out.right, top = out.top;

    // The point of the box the block is aligned to, and the matching point of the block.
    double ax = 0, ay = 0, rx = 0, ry = 0;
    if (f.anchor != StampAnchor::none || (form && f.fit)) {
        int col = 0, row = 0; // -1 left/bottom, 0 centre, 1 right/top
        switch (f.anchor) {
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
        ax = col < 0 ? mx : col > 0 ? bw - mx : bw / 2;
        ay = row < 0 ? my : row > 0 ? bh - my : bh / 2;
        rx = col < 0 ? left : col > 0 ? right : (left + right) / 2;
        ry = row < 0 ? bottom : row > 0 ? top : (bottom + top) / 2;
    }

    // Block -> display: move the block's point to the origin, turn it (not a picture), move it
    // to the box's point plus the job's offset. A page stamp's own units are scaled first.
    double theta = job.kind != StampKind::image
                       ? static_cast<double>(job.rotation) * 3.141592653589793 / 180.0
                       : 0;
    double sn = std::sin(theta), cs = std::cos(theta);
    Affine turn{cs, sn, -sn, cs, ax + job.x, ay + job.y};
    Affine block = affine_multiply(turn, Affine{1, 0, 0, 1, -rx, -ry});
    if (form)
        block = affine_multiply(block, Affine{s, 0, 0, s, 0, 0});
    out.m = affine_multiply(frame, block);
}

} // namespace
