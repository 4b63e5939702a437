// sfnt_names.h: the names a TrueType or OpenType file (or a collection of them) gives its faces
// in its own name tables: family, style, full and PostScript name. Fonts are found by these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The names of one face, as UTF-8. The family and style are the typographic ones where the
// font has them ("Noto Sans CJK JP", "Medium"), else the legacy pair ("Regular", "Bold").
struct SfntFaceNames {
    uint32_t index = 0; // the face's number in a collection; 0 in a single font
    std::string family;
    std::string style;
    std::string full_name;
    std::string postscript_name;
};

// Reads `len` bytes at `offset` of a font file into `out`; false when the file is shorter.
struct SfntSource {
    bool (*read)(void* ctx, uint64_t offset, uint32_t len, std::vector<uint8_t>& out);
    void* ctx;
    uint64_t size;
};

// At most this many faces are listed from one collection, this many bytes read of a name table.
constexpr uint32_t k_sfnt_max_faces = 256;
constexpr uint32_t k_sfnt_max_name_table = 1u << 20;

// Lists the faces of the font in `src` with their names; a face without a family name is left
// out. False with `error` set ("font: ...") when the bytes are not a font or its directory is
// broken; a broken name table of one face only leaves that face out.
bool sfnt_list_faces(const SfntSource& src, std::vector<SfntFaceNames>& faces, std::string& error);

// The same for a font file held in memory.
bool sfnt_list_faces_in(const uint8_t* data, size_t len, std::vector<SfntFaceNames>& faces,
                        std::string& error);
