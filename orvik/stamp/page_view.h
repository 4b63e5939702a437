// page_view.h: a page as a reader displays it, with its rotation and visible box inherited
// through the page tree.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "orvik/pdf/doc.h"

// A page as a reader displays it: its rotation, clockwise (0, 90, 180 or 270), and its visible
// box (the crop box clipped to the media box) in the page's default coordinates.
struct PageView {
    int rotate = 0;
    double x = 0, y = 0, w = 595, h = 842;
};

// A /Rotate value as readers take it: a multiple of 90 turned into 0 to 270; anything else 0.
int normalise_rotate(double v);

// Finds each page's view. /Rotate, /CropBox and /MediaBox are inherited from the page tree;
// what a node says is read once per call, not once for every page below it.
class PageViewFinder {
  public:
    explicit PageViewFinder(const PdfDoc& doc) : doc_(doc) {}
    PageView view(const PageEntry& page);

  private:
    struct Box {
        bool found = false;
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    };
    struct Attrs {
        int64_t parent = -1;
        bool has_rotate = false;
        double rotate = 0;
        Box crop, media;
    };
    Attrs read_attrs(int64_t num) const;
    const Attrs& node(int64_t num);

    const PdfDoc& doc_;
    std::unordered_map<int64_t, Attrs> nodes_;
};
