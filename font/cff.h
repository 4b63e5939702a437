// cff.h: subsets of CFF fonts, for embedding as /FontFile3 /Subtype /CIDFontType0C.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A bare CID-keyed CFF program for /FontFile3 /Subtype /CIDFontType0C holding the glyphs `gids` of
// the CFF table `cff` (name-keyed or CID-keyed), renumbered 0..n-1 in the order given (gids[0]
// must be 0, .notdef), with an identity charset so that CID i is new glyph i. False with `error`
// set ("font: ...") on a bad table.
//
// The output has the registry Adobe, ordering Identity, supplement 0. A name-keyed font gets one
// Font DICT carrying its Private DICT; a CID-keyed font keeps the Font DICTs its chosen glyphs
// use. Only the subroutines the chosen glyphs call are kept.
bool font_cff_subset(const uint8_t* cff, size_t len, const std::vector<uint16_t>& gids,
                     std::vector<uint8_t>& out, std::string& error);
