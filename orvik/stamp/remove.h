// remove.h: taking stamps out of a document again: their drawing from the pages' content,
// their resource entries, their objects and the pages' records of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvik/base/mem.h"
#include "orvik/pdf/doc.h"

// The new text of an input object, written under its own number and generation: a dictionary
// or other value (`text`), or a stream of compressed data with a dictionary of its own.
struct ReplacedObject {
    std::string text;
    bool is_stream = false;
    HeapBytes data; // a zlib stream
    size_t len = 0;
};
using ReplacedObjects = std::unordered_map<int64_t, ReplacedObject>;

// What a removal changes.
struct RemovalPlan {
    ReplacedObjects replaced;
    std::vector<int64_t> unused; // objects of the stamps that nothing refers to any more
    int64_t pages = 0;           // pages that lost a stamp
    // Whether anything besides annotations changes (content, resources, records, groups):
    // a file certified to allow annotations only takes a removal that changes nothing else.
    bool beyond_annotations = false;
};

// The drawing of a content stream without the stamps' drawing, found by the resource names
// the stamps use: each saved-state block ("q ... Q") that draws with those names only, and a
// marked-content sequence that holds nothing else. `names` lists them; null takes every name
// of the stamp's own form (is_stamp_resource_name).
struct CutContent {
    std::string out;
    bool cut = false;
    std::vector<std::string> removed; // stamp names used in the removed drawing
    std::vector<std::string> kept;    // every resource name still used
};
void cut_stamp_drawing(std::span<const uint8_t> content, const std::vector<std::string>* names,
                       CutContent& result);

// Plans the removal of the stamps of one label (null: every stamp) from every page. False
// with the error text set when memory runs out; a plan without pages finds no such stamp.
bool plan_removal(const PdfDoc& doc, const char* label, RemovalPlan& plan);
