// stamp.h: composition of one stamped page: the stamp's operators, the page's new content
// stream, its resources and its rewritten dictionary; and the texts of the added objects.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvik/base/bytebuf.h"
#include "orvik/pdf/doc.h"
#include "orvik/stamp/font_metrics.h"
#include "orvik/stamp/job.h"
#include "orvik/stamp/layout.h"
#include "orvik/stamp/numbers.h"
#include "orvik/stamp/page_view.h"
#include "orvik/stamp/placeholders.h"

// The texts the stamped pages show, their placeholders expanded, held end to end: one for
// every page when none varies by page, else one per stamped page in page order.
class PageTexts {
  public:
    void add(std::string_view text) {
        bytes_.append(text);
        ends_.push_back(bytes_.size());
    }
    size_t size() const { return ends_.size(); }
    std::string_view at(size_t k) const {
        size_t from = k == 0 ? 0 : ends_[k - 1];
        return std::string_view(bytes_).substr(from, ends_[k] - from);
    }
    // The text of the stamped page that is the `sequence`-th (from 1).
    std::string_view of_page(int64_t sequence) const {
        if (ends_.size() == 1 || sequence < 1)
            return at(0);
        auto k = static_cast<size_t>(sequence - 1);
        return at(k < ends_.size() ? k : ends_.size() - 1);
    }

  private:
    std::string bytes_;
    std::vector<size_t> ends_;
};

// Resource names a page's stamp uses. They are F_STAMP, GS_STAMP and Im_STAMP unless the
// page's resources already hold those names (a file stamped before), then F_STAMP2, ...
struct StampNames {
    std::string font = "F_STAMP";
    std::string gs = "GS_STAMP";
    std::string image = "Im_STAMP";
    std::string form = "Fm_STAMP"; // the shared stamp's Form XObject
    std::string box_gs;            // the box's transparency state; empty: no box
    // The stamp's optional-content group, among /Properties.
    std::string group = "OC_STAMP";
};

// Object numbers the stamp adds; 0 means not made.
struct AddedObjects {
    int64_t font_obj = 0;
    int64_t font_extra_obj = 0; // the first of an embedded font's further objects
    int64_t gs_obj = 0;
    int64_t smask_obj = 0;
    int64_t image_obj = 0;
    int64_t prefix_obj = 0; // the shared "q" stream of pages whose content is kept as stored
    int64_t suffix_obj = 0; // the shared "Q" stream that closes kept content under the stamp
    int64_t tree_obj = 0;   // a page tree node for pages found outside the catalogue's tree
    // The stamp's optional-content group, and the object that holds the output's /OCProperties
    // when the catalogue refers to one (-1: they are in the catalogue).
    int64_t group_obj = 0;
    int64_t group_props_obj = -1;
    ObjectNumbers numbers; // every further added object is numbered here
};

// How a page's own drawing leaves the graphics state: the lowest save depth it reaches (below
// 0 when it restores more than it saved), its depth at the end, and whether a text object is
// still open. Strings, comments and inline image data are skipped.
struct ContentState {
    int64_t min_depth = 0;
    int64_t end_depth = 0;
    bool in_text = false;
};

// The streams a page's /Contents names (an array's elements, or the one stream).
struct ContentRefs {
    std::vector<int64_t> nums;
    int64_t array_obj = 0; // "/Contents 10 0 R" where 10 is an array
    bool is_array = false;
};

// One content stream whose deflate blocks the page's new stream takes over: the blocks, the
// number of bytes they decode to, and whether an LF separates them from the next stream.
struct SplicedStream {
    FlateBlocks blocks;
    size_t decoded_len;
    bool separator;
};

// A page's own drawing, read and decoded before the page is composed; the pages of a batch
// are read at the same time, each on its own.
struct PageDrawing {
    bool read = false;
    ContentRefs refs;
    ScopedBuf existing;           // the streams' bytes decoded, joined as a reader draws them
    std::vector<int64_t> decoded; // the streams decoded, in order
    // Each stream's blocks as stored, while every one of them can be taken over.
    std::vector<SplicedStream> spliced;
    bool splice = false;
    bool kept = false;          // the streams stay as stored; the stamp is bracketed around them
    bool decoded_all = false;   // every stream decoded
    int64_t undecryptable = -1; // a stream of an encrypted file that does not decrypt
    ContentState kept_state;    // how the drawing leaves the graphics state, when kept
    ContentState state;         // ... and when it is copied into the new stream
};

// A page's new content stream before it is compressed: `combined`, with every spliced
// stream's blocks taken over at head_len when `splice` is set.
struct PendingContent {
    ScopedBuf combined;
    size_t head_len = 0;
    std::vector<SplicedStream> spliced;
    bool splice = false;
};

// What the page loop produces for one page, kept until the output is written.
struct PageState {
    bool selected = false;
    bool kept_content = false; // original content streams kept, bracketed by prefix and suffix
    int64_t content_obj = 0;
    HeapBytes content;                       // compressed content stream data (a zlib stream)
    std::unique_ptr<PendingContent> pending; // the content until it is compressed
    size_t content_len = 0;
    std::string page_dict;          // the rewritten page dictionary
    std::string resources;          // with kept_content: the resources text, added when finished
    std::vector<int64_t> kept_refs; // with kept_content: the original streams, in order
    // With a shared stamp, or in an update: the stream that follows (or precedes) kept
    // content and draws the stamp; pages that draw it alike share one stream, whose number
    // the driver gives to content_obj.
    std::string placement;
    bool content_shared = false;  // content_obj is a shared placement stream, not own content
    bool finish_later = false;    // /Contents and /Resources are added by finish_pages
    bool keeps_resources = false; // the page's /Resources entry stays (its object gets the form)
    // With kept content that saves or restores unevenly: the page's own stream that opens the
    // saved states (or, with the stamp under the page, closes them) in place of the shared
    // prefix (suffix); bracket_obj is numbered by the driver.
    std::string bracket;
    int64_t bracket_obj = 0;
    // With a link: the annotation's number (set by the driver before composing) and its text.
    int64_t link_obj = 0;
    std::string link_annot;
    // Where page_dict refers to the shared record of the page's stamps (identity.h), until
    // that is numbered.
    size_t record_at = std::string::npos;
    size_t record_list = 0;
    // With --annotation: the page's annotation (numbered by the driver), and where page_dict
    // refers to it until then.
    std::string annot;
    int64_t annot_obj = 0;
    size_t annot_at = std::string::npos;
};

// A stamp written once as a Form XObject that every stamped page draws with one Do.
struct SharedStamp {
    int64_t form_obj = 0;
    std::string form_name = "Fm_STAMP";
    std::string text; // the stamp's text, its placeholders expanded (none varies by page)
    HeapBytes form;   // compressed form content
    size_t form_len = 0;
    double bbox[4] = {0, 0, 0, 0};
    // Resources objects that stamped pages draw with get the form's entry, once each: their
    // new text, and the name the form has in them.
    std::unordered_map<int64_t, std::string> resources;
    std::unordered_map<int64_t, std::string> names;
    std::unordered_map<int64_t, std::string> box_names;   // ... and the box's state's name
    std::vector<std::pair<int64_t, std::string>> streams; // placement streams, by number
    // The placement streams are zlib streams: a tiled page's placement draws each repeat and
    // is too long to store as it is.
    bool streams_deflated = false;
    std::unordered_map<std::string, int64_t> stream_of; // placement text -> number
    // A page of another PDF: the size of the page as displayed, which the placement scales;
    // with per_page, form_obj changes from page to page and pages name it in their own
    // resources.
    double block_w = 0, block_h = 0;
    bool per_page = false;
    // With --annotation: the form's /Matrix, turning it as the first page places it; an
    // annotation's rectangle holds the turned form.
    bool has_matrix = false;
    double matrix[4] = {1, 0, 0, 1};
};

// Appends the stamp's operators for a page whose box starts at (x0, y0).
void compose_stamp(ByteBuf& out, const StampJob& job, double x0, double y0, bool has_gs,
                   const StampNames& names);

// Appends the stamp's operators placed by a layout, with the text already expanded.
void compose_placed_stamp(ByteBuf& out, const StampJob& job, std::string_view text,
                          const StampLayout& layout, bool has_gs, const StampNames& names);

// Appends the box behind a stamp whose block frame the map m places: the rectangle x0, y0,
// x1, y1 of that frame grown by the padding, its border and radius, all in points, which the
// map's scale turns into the frame's units. Without `place` the map is already in effect.
void compose_box(std::string& out, const StampJob& job, const Affine& m, bool place, double x0,
                 double y0, double x1, double y1, const StampNames& names);

// The box's transparency state as a direct dictionary: its fill's opacity, the border's (the
// stamp's) and the stamp's blend mode.
std::string box_state_dict(const StampJob& job);

ContentState scan_content_state(const uint8_t* p, size_t n);

// Per-call context of the page loop.
// Per call: the resources dictionaries of the input that pages draw with, by the address of
// their text, each with its text written with every key once when it repeats one (empty when
// it repeats none). Pages sharing resources have them checked once, not once per page.
using RepeatsMemo = std::unordered_map<const uint8_t*, std::string>;

struct DeflateWork;
struct SharedRecords;

struct PageComposer {
    const PdfDoc& doc;
    const StampJob& job;
    const AddedObjects& added;
    std::vector<uint8_t>& keep;        // 1: content of a page outside the selection; never dropped
    std::vector<uint8_t>& drop;        // 1: replaced content stream left out of the output
    PageViewFinder* views = nullptr;   // with a layout: the pages as displayed
    int64_t page_total = 0;            // the document's page count, for {pages}
    int64_t sequence = 0;              // pages stamped so far, for {bates:...}
    time_t now = 0;                    // the moment {date:...} shows
    SharedStamp* shared = nullptr;     // set when the stamp is one shared Form XObject
    InheritCache* node_keys = nullptr; // the walks up the page tree, when set
    mutable RepeatsMemo resource_repeats{};
    DeflateWork* deflate = nullptr; // the compressor's memory for every page (null: its own)
    bool keep_streams = false;      // every page's content stays in its streams as stored
    // Set by the stamp's drawing for the link: the corners of the stamp's box on the page
    // (lower-left, lower-right, upper-right, upper-left) and its URL, expanded.
    double link_corners[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::string link_url{};
    SharedRecords* records = nullptr; // the pages' records of their stamps, shared (null: inline)
    const PageTexts* texts = nullptr; // a text stamp's texts, expanded (null: job.text as it is)
    DocRepairs* repairs = nullptr;    // the run's record of what was mended (null: not kept)
    // Gathered by compose_page for settle_replaced_content: the references that the stamped
    // pages' /Contents entries made, the streams their new content replaces, and the arrays
    // of streams ("/Contents 10 0 R") they replace with the streams each lists.
    std::vector<int64_t> unnamed{};
    std::vector<int64_t> replaced{};
    std::vector<std::pair<int64_t, std::vector<int64_t>>> replaced_arrays{};
    // With the stamp under the page: the pages (from 1) whose drawing is an opaque picture
    // over the whole page, which hides the stamp.
    std::vector<int> opaque_pages{};
};

// Marks in `keep` every object the /Contents of the page names (without decoding anything).
void mark_page_contents(const PdfDoc& doc, const PageEntry& page, std::vector<uint8_t>& keep);

// Reads and decodes a selected page's own drawing into `d`. It reads the document only, so
// pages are read at the same time on several threads; what fails is reported when the page
// is composed.
void read_page_drawing(const PageComposer& pc, const PageEntry& page, PageDrawing& d);

// Composes one selected page (number page_no, from 1) into `state`, from its drawing as read
// by read_page_drawing (null: read here). The page's new content stream is left in
// state.pending for compress_page_content. False with the error text set ("out of memory
// building output", "cannot rewrite page %d of %s").
bool compose_page(PageComposer& pc, const PageEntry& page, int page_no, const char* input_path,
                  PageState& state, PageDrawing* drawing = nullptr);

// Compresses a composed page's pending content stream with the work area `work` (one per
// thread). False with the error text set ("out of memory building output").
bool compress_page_content(DeflateWork* work, PageState& state);

// Marks in `drop` the replaced content streams and arrays that nothing kept in the output still
// refers to, once every selected page is composed.
void settle_replaced_content(PageComposer& pc);

// Finishes the dictionaries of pages whose content was kept or whose stamp is shared, once
// every added object is numbered.
bool finish_pages(PageComposer& pc, std::vector<PageState>& states, const char* input_path);

// Builds the shared stamp's form (its content and box) and its text. False with the error
// text set.
bool build_shared_form(PageComposer& pc, SharedStamp& shared);
