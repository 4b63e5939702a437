// font_find.h: a font named by the user: a standard face in any case, a metric-compatible
// alias of one ("Arial Bold" draws as Helvetica-Bold), or the family and style of a font in
// the font folders ("DejaVu Sans", "Noto Sans CJK JP:Bold"), found by the fonts' own names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One face found in the font folders, with its names as lookup keys (lower case, without
// blanks, hyphens and underscores).
struct IndexedFace {
    std::string family, style; // as the font gives them, for messages
    std::string family_key, style_key, full_key, postscript_key;
    std::string path;
    uint32_t index = 0; // the face's number in a collection
};

// The faces of the font files under some folders, in the order they were found: the folders
// in the order given, the entries of each folder by name.
struct FontIndex {
    std::vector<IndexedFace> faces;
};

// The bounds of one scan: the folders are walked without following a folder twice (a link
// loop ends there) and no deeper than k_font_scan_depth; at most k_font_scan_files font files
// are read, k_font_scan_entries folder entries looked at, no file larger than 256 MB.
constexpr int k_font_scan_depth = 16;
constexpr size_t k_font_scan_files = 10000;
constexpr size_t k_font_scan_entries = 200000;

// Whether a file name ends in .ttf, .otf, .ttc or .otc, in any case.
bool has_font_file_name(std::string_view name);

// Lists the faces of every TrueType and OpenType file (.ttf, .otf, .ttc, .otc) under `dirs`.
// Folders that do not exist or cannot be read are passed over.
FontIndex build_font_index(const std::vector<std::string>& dirs);

// The font folders: /usr/share/fonts, /usr/local/share/fonts, the user's
// ($XDG_DATA_HOME or ~/.local/share)/fonts, and fonts/ in each folder of $XDG_DATA_DIRS.
std::vector<std::string> system_font_dirs();

// The index of the system's font folders, built at the first call of the process (calls from
// several threads wait for the one that builds it).
const FontIndex& system_font_index();

// The standard face a name stands for: a standard face's name in any case ("helvetica-bold"),
// or an alias with an optional style ("Arial", "Times New Roman Bold Italic", "Courier
// New:Bold"); null when it is neither.
const char* standard_face_for(std::string_view name);

// The face a name picks in the index: "FAMILY:STYLE", a full name ("DejaVu Sans Bold"), a
// PostScript name, or a family alone (its regular face). False when none matches.
bool find_indexed_face(const FontIndex& index, std::string_view name, const IndexedFace*& face);

// Up to `count` names that come closest to `name`, among the standard faces, their aliases
// and the families and styles of the index; the closest first.
std::vector<std::string> closest_font_names(const FontIndex& index, std::string_view name,
                                            size_t count);
