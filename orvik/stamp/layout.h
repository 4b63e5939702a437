// layout.h: where an anchored, aligned or upright stamp goes on a page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvik/pdf/doc.h"
#include "orvik/stamp/job.h"
#include "orvik/stamp/page_view.h"

// An affine map as the six numbers of a "cm" operator.
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};
Affine affine_multiply(const Affine& outer, const Affine& inner); // inner first, then outer

// Where the stamp's block goes on one page: the map from the block's own frame (the first
// baseline's start, or the image's lower-left corner, at 0, 0) into the page, and for text the
// horizontal offset of each line.
struct StampLayout {
    Affine m;
    std::vector<double> line_dx;
    double left = 0, bottom = 0, right = 0, top = 0; // the block in its own frame
};

// A number as short as it reads: at most 4 decimals, no trailing zeros, never "-0".
std::string compact_number(double v);

// Whether the stamp is drawn before the page's content. An underlay with the multiply blend
// mode is drawn after it instead: a page that paints an opaque white background would hide
// anything drawn before it, while multiplying shows the stamp through white and keeps dark
// content dark, which is what an underlay looks like.
bool stamp_goes_under(const StampJob& job);

// Whether the job sizes its text to the page: --fit or --diagonal on a text stamp.
bool job_fits_text(const StampJob& job);

// Whether a picture's size comes from --width, --height or --fit rather than its pixels at
// --scale alone.
bool job_sizes_picture(const StampJob& job);

// Whether the job places its stamp by a layout rather than by its plain offset.
bool job_has_layout(const StampJob& job);

// Lays out the stamp (with its text already expanded) on a page. A fitted text is scaled by
// the map (its operators keep the job's size); its ink, measured glyph by glyph from a
// standard face's outlines and line by line in an embedded font, then fits the page as
// displayed.
void plan_layout(const StampJob& job, const PageEntry& page, PageViewFinder& views,
                 std::string_view text, StampLayout& out);

// Lays out a page of another PDF, w x h points as displayed, on a page: at the job's scale, or
// with features.fit as large as the page as displayed allows (less the margins), centred unless
// anchored. The map takes the stamp's own units; the extents are its scaled size.
void plan_form_layout(const StampJob& job, const PageEntry& page, PageViewFinder& views, double w,
                      double h, StampLayout& out);

// The grid of a tiled stamp on one page: for each row, the map from the drawn object's own
// frame into the page at the row's first repeat, and how many repeats the row has; the next
// repeat of a row is `step` further along the object's x axis.
struct TilePlan {
    double clip[4] = {0, 0, 0, 0}; // the visible box in the page's coordinates: x, y, w, h
    std::vector<Affine> rows;
    std::vector<int32_t> counts;
    double step = 0;
    int64_t total = 0;
};

// Most repeats a page gets; closer spacing fails the call rather than writing without end.
constexpr int64_t k_max_tiles = 10000;

// Plans the tiles of a block whose extents in its own frame are left, bottom, right, top and
// whose drawn object is scaled into that frame by ux across and uy up (1 for a text's form,
// the picture's size for a picture). False when the page would need more than k_max_tiles.
bool plan_tiles(const StampJob& job, const PageEntry& page, PageViewFinder& views, double left,
                double bottom, double right, double top, double ux, double uy, TilePlan& out);
