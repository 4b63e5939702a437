// sfnt.h: reading TrueType and OpenType font files (one face of a collection): the table
// directory, the metrics a PDF font descriptor needs, character to glyph lookup through the
// cmap, advance widths, and the TrueType subset of a set of glyphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SfntTable {
    uint32_t tag = 0;
    uint32_t offset = 0; // from the start of the file
    uint32_t length = 0;
};

// One face of a font file. The file's bytes stay the caller's and must outlive the face.
struct SfntFace {
    const uint8_t* data = nullptr;
    size_t len = 0;
    std::vector<SfntTable> tables;
    bool is_cff = false; // outlines in a 'CFF ' table; else 'glyf' with 'loca'
    uint16_t num_glyphs = 0;
    uint16_t units_per_em = 1000;
    int16_t bbox[4] = {0, 0, 0, 0}; // head: xMin yMin xMax yMax
    int16_t index_to_loc_format = 0;
    int16_t ascender = 0, descender = 0; // hhea, or OS/2 typographic when hhea has none
    int16_t cap_height = 0;              // OS/2 version 2 on; else the ascender
    uint16_t weight_class = 400;
    double italic_angle = 0; // post
    bool fixed_pitch = false;
    uint16_t num_hmetrics = 0;
    uint32_t hmtx_off = 0, hmtx_len = 0;
    uint32_t cmap_sub = 0;       // offset of the chosen cmap subtable, 0: none
    uint16_t cmap_format = 0;    // 4 or 12
    std::string postscript_name; // from the name table, reduced to the characters of a PDF name
};

// Opens face `index` of a font file (a collection's face, 0 for a single font). False with
// `error` set ("font: ...") when the file is not a font or a table it needs is broken.
bool sfnt_open(const uint8_t* data, size_t len, uint32_t index, SfntFace& face, std::string& error);

// Finds a table by its tag ('glyf' as 0x676C7966); false when the face has none.
bool sfnt_find_table(const SfntFace& face, uint32_t tag, SfntTable& out);

// The glyph that shows character `cp`; 0 (.notdef) when the font has none.
uint16_t sfnt_glyph_of(const SfntFace& face, uint32_t cp);

// The advance width of a glyph in font units.
uint16_t sfnt_advance(const SfntFace& face, uint16_t gid);

// Adds to `gids` the glyphs that the composite glyphs among them draw, as many levels deep as
// there are (each glyph is visited once). False with `error` set on a broken glyph table.
bool sfnt_add_components(const SfntFace& face, std::vector<uint16_t>& gids, std::string& error);

// A TrueType font holding the glyphs `gids` of a glyf face, renumbered 0..n-1 in the order
// given (gids[0] must be 0, .notdef, and the list must hold every component of its composite
// glyphs), with its tables rebuilt and checksummed. False with `error` set on a broken table.
bool sfnt_subset_truetype(const SfntFace& face, const std::vector<uint16_t>& gids,
                          std::vector<uint8_t>& out, std::string& error);
