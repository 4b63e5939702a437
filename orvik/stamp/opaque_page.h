// opaque_page.h: whether a page's drawing is a picture without transparency that covers the
// whole page (a scan), which hides anything drawn under the page's content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvik/pdf/doc.h"

// True when the decoded drawing `content` of the page shows, under no clip and no graphics
// state of its resources, an image XObject of `resources` (the page's resources dictionary
// text) without soft mask, mask or image mask whose placement covers the page box. False
// whenever that is not certain, and for drawings of more than a few thousand operators.
bool page_is_opaque_picture(const PdfDoc& doc, const PageEntry& page, std::string_view resources,
                            const uint8_t* content, size_t len);
