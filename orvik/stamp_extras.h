// stamp_extras.h: the pieces of the optional stamp features: placeholders in the text, the
// font's codes of a line and their widths, the page as a reader displays it, and where an
// anchored or aligned stamp goes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvik/pdf_doc.h"
#include "orvik/stamp_job.h"

// Checks the placeholders of a stamp text: every "{" opens a known placeholder or is doubled,
// every "}" closes one or is doubled. False with the error text set.
[[nodiscard]] bool check_placeholders(std::string_view text);

// Whether the text holds a placeholder whose value differs from page to page.
bool placeholders_vary_by_page(std::string_view text);

// What the placeholders of one page stand for.
struct PageNumbers {
    int64_t page = 1;     // the page's number in the document, from 1
    int64_t pages = 1;    // the document's page count
    int64_t sequence = 1; // the page's position among the stamped pages, from 1
};

// The text with its placeholders replaced; the text must have passed check_placeholders.
std::string expand_placeholders(std::string_view text, const PageNumbers &nums, time_t now);

// Lower- or upper-case Roman numeral of 1 to 3999; other values in decimal digits.
std::string roman_numeral(int64_t n, bool upper);

// The font codes one line of stamp text is written as, the way the stamp escapes it: UTF-8
// up to U+00FF becomes its WinAnsi code, other bytes of 0x80 and above pass as single-byte
// codes, control bytes are dropped. strict: a UTF-8 character above U+00FF becomes its WinAnsi
// code when the encoding has it (the euro sign, the dashes, the curly quotes, ...) and
// otherwise stops the conversion: false with *bad set to the character.
bool line_codes(const uint8_t *s, size_t n, bool strict, std::vector<uint16_t> &codes,
                uint32_t *bad);

// The width of the codes in points at the font size (Helvetica's standard widths).
double codes_width(const std::vector<uint16_t> &codes, double size);

// With strict_text, fails with the error text set when a character of the text cannot be
// shown by the stamp's font.
[[nodiscard]] bool check_text_font(std::string_view text);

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
    explicit PageViewFinder(const PdfDoc &doc) : doc_(doc) {}
    PageView view(const PageEntry &page);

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
    const Attrs &node(int64_t num);

    const PdfDoc &doc_;
    std::unordered_map<int64_t, Attrs> nodes_;
};

// An affine map as the six numbers of a "cm" operator.
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};
Affine affine_multiply(const Affine &outer, const Affine &inner); // inner first, then outer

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
bool stamp_goes_under(const StampJob &job);

// Whether the job places its stamp by a layout rather than by its plain offset.
bool job_has_layout(const StampJob &job);

// Lays out the stamp (with its text already expanded) on a page.
void plan_layout(const StampJob &job, const PageEntry &page, PageViewFinder &views,
                 std::string_view text, StampLayout &out);

// The lines of a text: up to each LF, a CR before it dropped; a final LF adds no line.
std::vector<std::string_view> split_lines(std::string_view text);
