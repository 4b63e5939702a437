// shaping.h: a line of text turned into positioned glyphs of a font file: bidirectional order
// by FriBidi, glyphs by HarfBuzz, both loaded at run time the first time a text needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvik/stamp/features.h"

// Whether both libraries could be loaded (looked up once per process). ORVIK_SHAPING_BUNDLE
// names a folder of copies tried first (a package's own); the test-only variable
// ORVIK_SHAPING_LIBDIR names the folder to load them from instead of the system's.
bool shaping_available();

// A face of a font file as the shaping library sees it; the file's bytes must outlive it.
struct ShapingFace;
struct ShapingFaceFree {
    void operator()(ShapingFace* f) const noexcept;
};
using ShapingFacePtr = std::unique_ptr<ShapingFace, ShapingFaceFree>;
// Null when the libraries are missing or the face cannot be read.
ShapingFacePtr shaping_face_open(const uint8_t* data, size_t len, uint32_t index);

// What a job asks of shaping: --direction, --language, --features.
struct ShapingSettings {
    StampDirection direction = StampDirection::automatic;
    bool vertical = false;         // top to bottom: no bidirectional order, vertical forms
    std::string language;          // BCP 47; empty: guessed from each run's script
    std::string feature_list;      // HarfBuzz's syntax, comma-separated
    std::vector<uint8_t> features; // the parsed list (hb_feature_t records)
};
// Parses the feature list. False with the error text set.
bool shaping_parse_settings(const StampFeatures& features, ShapingSettings& out);

// One glyph of a shaped line, in font units.
struct ShapedGlyph {
    uint16_t gid = 0;
    int32_t x_advance = 0, x_offset = 0, y_offset = 0;
    int32_t y_advance = 0; // vertical text: the advance down the line, negative
    uint32_t cluster = 0;  // the index of the first character of its cluster in the line
    // Its cluster's characters are not what the glyphs' ToUnicode entries spell (several
    // glyphs, reordered parts, or a glyph mapped for another text): drawn with /ActualText.
    bool own_text = false;
};

// A run of one direction and script: its glyphs glyphs[first_glyph, end_glyph) and its
// characters text[first_char, end_char).
struct ShapedRun {
    uint32_t first_glyph = 0, end_glyph = 0;
    uint32_t first_char = 0, end_char = 0;
    bool rtl = false;
};

// A line, its glyphs in the order they are drawn, left to right.
struct ShapedLine {
    std::u32string text; // the line's characters in logical order, control characters dropped
    std::vector<ShapedGlyph> glyphs;
    std::vector<ShapedRun> runs; // in the order they are drawn; together they hold every glyph
    bool rtl = false;            // the line's paragraph direction is right to left
    int64_t advance = 0;         // the sum of the glyphs' advances (vertical: their length down)
};

// Shapes the characters. False (the error text set) when the libraries fail.
bool shape_text(ShapingFace* face, const ShapingSettings& settings, std::u32string text,
                ShapedLine& out);
