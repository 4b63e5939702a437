// import.h: a page of another PDF file made into a Form XObject of the output, with a copy of
// every object its drawing reaches under new numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvik/base/mem.h"
#include "orvik/pdf/doc.h"
#include "orvik/stamp/job.h"
#include "orvik/stamp/layout.h"
#include "orvik/stamp/numbers.h"

// One page of the stamp file as a form.
struct ImportedPage {
    int64_t stamp_page = 0; // its number in the stamp file, from 1
    int64_t form_obj = 0;   // the page as a form
    // The form pages draw: form_obj itself, or a form that draws it with the stamp's
    // transparency state (opacity, blend mode).
    int64_t drawn_obj = 0;
    double w = 0, h = 0;             // its size as displayed (turned by its /Rotate)
    double bbox[4] = {0, 0, 0, 0};   // its visible box in its own coordinates
    Affine matrix;                   // its coordinates -> upright, lower-left at 0, 0
    std::string resources = "<< >>"; // its resources, references renumbered
    HeapBytes content;               // compressed drawing (a zlib stream)
    size_t content_len = 0;
};

// An object of the stamp file copied into the output, its strings and data decrypted when the
// stamp file is encrypted.
struct CopiedObject {
    int64_t num = 0;  // its number in the output
    std::string text; // its value; for a stream its dictionary without /Length
    bool stream = false;
    // Stream data as stored, in the stamp file's memory or, decrypted, in `plain`.
    const uint8_t* data = nullptr;
    size_t len = 0;
    std::vector<uint8_t> plain;
};

struct ImportedStamp {
    PdfDoc doc; // the stamp file, read whole
    std::string path;
    std::vector<ImportedPage> pages;
    std::vector<CopiedObject> objects;
    std::unordered_map<int64_t, int64_t> renumbered; // stamp file number -> output number
    // Optional content groups among the copied objects (output numbers), for the output's
    // catalogue, and those of them hidden in the stamp file's default configuration.
    std::vector<int64_t> groups;
    std::vector<int64_t> groups_off;
    // The output's object that holds its /OCProperties when the catalogue names one; -1 when
    // they are written in the catalogue, or there are none.
    int64_t output_props_obj = -1;
};

// Reads and parses the stamp file with the reader's limits. False with the error text set:
// "cannot open stamp file FILE: ...".
bool open_stamp_file(const StampJob& job, ImportedStamp& st);

// Makes page `page_no` (from 1, within the stamp file's pages) a form, copying what it reaches
// that is not copied yet; the form and the copies take their numbers from `numbers`.
// `wrapped`: the form is drawn through a second form with the stamp's transparency state
// `gs_obj`. False with the error text set.
bool import_stamp_page(ImportedStamp& st, int64_t page_no, bool wrapped, ObjectNumbers& numbers);

// The optional content groups of the copied objects and their default states, and where the
// output (whose input is `out_doc`) keeps its own; call once after the last page is imported.
void collect_stamp_groups(ImportedStamp& st, const PdfDoc& out_doc);

// Merges the groups into an /OCProperties dictionary text of the output, or makes one when
// `props` is empty. False when the text could not take them (left unchanged then).
bool merge_group_properties(const ImportedStamp& st, std::string& props);
