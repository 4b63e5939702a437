// stamp_font.h: the font a text stamp is drawn in: Helvetica (no choice made), another of the
// fourteen standard faces, or a TrueType or OpenType file embedded as a subset of the glyphs
// the call draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "font/sfnt.h"
#include "orvik/base/mem.h"
#include "orvik/stamp/shaping.h"

struct StandardFace;

// A font chosen by name or file. An embedded font is used in four steps: shaping is set up
// (font_prepare_shaping), the text of every page is shaped and its glyphs collected
// (font_collect_text), the subset is made (font_finish), then pages are composed with the
// subset's glyph numbers as their codes.
struct StampFont {
    const StandardFace* face = nullptr; // a standard face; null for a font file
    std::string path;                   // the font file, for messages
    std::string label;                  // the font as it was chosen, for notes
    HeapBytes file;
    size_t file_len = 0;
    SfntFace sfnt;
    uint32_t face_index = 0;                            // the face of a collection
    std::unordered_map<uint32_t, uint16_t> glyph_cache; // character -> font glyph
    // By font glyph: the characters it was first drawn for, alone in its cluster.
    std::unordered_map<uint16_t, std::u32string> text_of_glyph;
    ShapingFacePtr shaper; // null without the shaping libraries: one glyph per character
    ShapingSettings shaping;
    std::unordered_map<std::string, ShapedLine> lines; // each line of text drawn, shaped
    std::vector<uint8_t> used;                         // by font glyph: drawn by the call
    std::vector<uint16_t> subset_glyphs;   // font glyph of each subset glyph, .notdef first
    std::vector<uint16_t> subset_of_glyph; // by font glyph: its subset number
    std::vector<uint16_t> widths;          // by subset glyph, thousandths of the size
    std::vector<uint8_t> program;          // the subset font program
    std::string base_font;                 // ABCDEF+Name
    bool finished = false;
    // The font descriptor lists the subset's CIDs in a /CIDSet stream (PDF/A-1 asks for it).
    bool cidset = false;

    // Vertical text, by font glyph: the advance and offsets of its first use, font units.
    struct VerticalMetric {
        int32_t advance = 0, x_offset = 0, y_offset = 0;
    };
    std::unordered_map<uint16_t, VerticalMetric> vertical_of_glyph;
    std::vector<VerticalMetric> vertical_widths; // by subset glyph, thousandths of the size
};

// Picks the font: one of the standard faces by its name in any case or by an alias, a font
// file ("FILE:N" naming face N of a collection), else a font of the font folders by its
// family and style ("DejaVu Sans", "Noto Sans CJK JP:Bold"). "Helvetica" leaves `font` unused (the
// stamp's own font). False with the error text set ("font: ...").
bool open_stamp_font(const char* choice, StampFont& font, bool& is_default);

bool font_is_embedded(const StampFont* font);

// Sets the direction, language and features text is shaped with, and loads the shaping
// libraries. False with the error text set (a feature setting that does not parse).
bool font_prepare_shaping(StampFont& font, const StampFeatures& features);

// Shapes each line of the text and notes the glyphs it draws (an embedded font only). False
// with the error text set when a line needs shaping and the libraries are missing.
bool font_collect_text(StampFont& font, std::string_view text);

// A line of text as font_collect_text shaped it; null for a font that is not embedded or a
// line that was not collected.
const ShapedLine* font_shaped_line(const StampFont* font, std::string_view line);

// Whether the font's text runs top to bottom (--vertical, a font file only).
bool font_is_vertical(const StampFont* font);

// A subset glyph's advance down a vertical line as /W2 gives it, thousandths of the size
// (negative).
double font_vertical_advance(const StampFont* font, uint16_t code);

// The width of a line in points at the size: its shaped advance in an embedded font (vertical:
// its length down), the widths of its codes in a standard face.
double font_line_width(const StampFont* font, std::string_view line, double size, bool strict);

// Makes the subset of the collected glyphs. False with the error text set.
bool font_finish(StampFont& font);

// The codes one line of text is drawn with in the font (null: Helvetica): single-byte codes
// for a standard face, subset glyph numbers for an embedded one. With strict, false with *bad
// set to the first character the font cannot show.
bool font_line_codes(const StampFont* font, const uint8_t* s, size_t n, bool strict,
                     std::vector<uint16_t>& codes, uint32_t* bad);

// The width of the codes in points at the size.
double font_codes_width(const StampFont* font, const std::vector<uint16_t>& codes, double size);

// The font's ascender, descender and box in thousandths of the size.
struct FontExtent {
    double ascender = 0, descender = 0;
    double bbox[4] = {0, 0, 0, 0};
};
FontExtent font_extent(const StampFont* font);

// With strict_text: fails with the error text set when the text holds a character of a script
// that needs shaping, or one the font cannot show.
[[nodiscard]] bool font_check_text(const StampFont* font, std::string_view text);

// The characters of texts that a font has no glyph for, each once, in the order met.
struct MissingChars {
    std::vector<uint32_t> chars;       // the first k_missing_listed of them
    std::unordered_set<uint32_t> seen; // all of them, up to k_missing_counted
    size_t count = 0;                  // seen.size()
};
constexpr size_t k_missing_listed = 64;
constexpr size_t k_missing_counted = 100000;

// Adds the characters of the text that the font (null: Helvetica) cannot show. Control
// characters are no characters here.
void font_missing_chars(const StampFont* font, std::string_view text, MissingChars& missing);

// "U+0041 (A)"
std::string font_char_label(uint32_t cp);

// One object the font adds: its number, its dictionary (a stream's without the closing
// "/Length ... >>"), and a stream's data.
struct FontObject {
    int64_t num = 0;
    std::string dict;
    bool is_stream = false;
    const uint8_t* data = nullptr;
    size_t len = 0;
};
// The font's objects: the font at font_obj; for an embedded font also its descendant font,
// descriptor, font file and ToUnicode map at first_extra to first_extra + 3. `scratch` keeps the
// compressed streams. False when memory runs out.
bool font_objects(const StampFont* font, int64_t font_obj, int64_t first_extra,
                  std::vector<FontObject>& out, std::vector<HeapBytes>& scratch);

// How many objects besides the font itself the font adds.
int font_extra_objects(const StampFont* font);
