// identity.h: what a stamp records about itself in the page it is drawn on, so that it can be
// found, listed and removed later: its label, the resource names its drawing uses, the moment
// and a summary of its options, under the page's /PieceInfo.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvik/pdf/doc.h"
#include "orvik/stamp/job.h"
#include "orvik/stamp/numbers.h"

// The label a stamp gets without --name.
inline constexpr const char* k_default_stamp_name = "orvik";

// One stamp as the page records it.
struct StampRecord {
    std::string name;               // its label
    std::vector<std::string> names; // the resource names its drawing uses ("F_STAMP", ...)
};

// The page-piece dictionaries that pages of one call share: each distinct one is written once,
// as an object of its own that the pages' /PieceInfo refers to, so that a record costs a page
// a few bytes only. They are numbered once every page is composed (number_records), after
// every other added object.
struct SharedRecords {
    std::unordered_map<std::string, size_t> index_of; // list text -> its place in `objects`
    std::vector<std::pair<int64_t, std::string>> objects;
};

// Where a page's dictionary text refers to a shared dictionary, until that is numbered.
struct RecordRef {
    size_t at = std::string::npos; // offset of the placeholder in the page dictionary text
    size_t list = 0;
};

// Adds the stamp's record to a page dictionary text: under /PieceInfo /orvik, after the
// records of earlier stamps, with /LastModified on the data and on the page. `resources` are
// the names the stamp's drawing uses on this page. With `shared`, the page-piece dictionary
// is kept there and `ref` tells where the page refers to it; without, it is written into the
// page.
// False when the text could not take it.
bool add_stamp_record(const PdfDoc& doc, std::string& page_dict, const StampJob& job,
                      const std::vector<std::string>& resources, SharedRecords* shared,
                      RecordRef* ref);

// Numbers the shared dictionaries.
void number_records(SharedRecords& shared, ObjectNumbers& numbers);

// Puts the reference to its numbered dictionary into a page dictionary text.
void place_record_ref(std::string& page_dict, const RecordRef& ref, const SharedRecords& shared);

// The records of a page dictionary text, in the order they were made; empty when there are none.
std::vector<StampRecord> read_stamp_records(const PdfDoc& doc, const std::string& page_dict);

// Removes the records of one label (every record when `label` is null) from a page dictionary
// text; the /orvik entry, and /PieceInfo when it holds nothing else, go with the last of them.
void strip_stamp_records(const PdfDoc& doc, std::string& page_dict, const char* label);

// Whether a resource name is one the stamp gives its own objects: F_STAMP, GS_STAMP, Im_STAMP,
// Fm_STAMP, OC_STAMP, each perhaps followed by digits.
bool is_stamp_resource_name(std::string_view name);

// A PDF date of the moment, in UTC: "D:20270101093000Z".
std::string pdf_date(int64_t when);

// The stamp's optional-content group: its label as the name viewers list, the watermark
// usage, and print and view states that follow its visibility.
std::string stamp_group_text(const StampJob& job);

// The object that holds the document's /OCProperties when the catalogue refers to one, or -1
// when they are written in the catalogue (or there are none).
int64_t group_properties_holder(const PdfDoc& doc);

// Lists the group in an /OCProperties dictionary text, or makes one when `props` is empty:
// among /OCGs, in the default configuration's order, hidden there when it only prints, and
// with the automatic print and view states when its visibility is not `always`. False when
// the text could not take it (left unchanged then).
bool add_group_to_properties(std::string& props, int64_t group, StampVisibility visibility);

// Removes every reference to the group from an /OCProperties dictionary text.
void strip_group_from_properties(std::string& props, int64_t group);
