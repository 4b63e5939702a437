// page_view.h: a page as a reader displays it, with its rotation and visible box inherited
// through the page tree.
#pragma once

#include "orvik/pdf/doc.h"
#include "orvik/pdf/inherit.h"
#include <cstdint>

// A page as a reader displays it: its rotation, clockwise (0, 90, 180 or 270), and its visible
// box (the crop box clipped to the media box) in the page's default coordinates.
struct PageView {
    int rotate = 0;
    double x = 0, y = 0, w = 595, h = 842;
};

// A /Rotate value as readers take it: a multiple of 90 turned into 0 to 270; anything else 0.
int normalise_rotate(double v);

// Finds each page's view. /Rotate, /CropBox and /MediaBox are inherited from the page tree;
// what a node says is read once per finder, not once for every page below it.
class PageViewFinder {
  public:
    explicit PageViewFinder(const PdfDoc& doc) : doc_(doc), cache_(own_cache_) {}
    // With the cache of the call's other walks up the page tree, so that each node is read
    // once for all of them.
    PageViewFinder(const PdfDoc& doc, InheritCache& cache) : doc_(doc), cache_(cache) {}
    PageView view(const PageEntry& page);

  private:
    const PdfDoc& doc_;
    InheritCache own_cache_;
    InheritCache& cache_;
};
