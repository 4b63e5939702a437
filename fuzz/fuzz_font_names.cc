// fuzz_font_names.cc: the face names of a font file or collection of arbitrary bytes, read
// through the range reader as the font folder scan reads files. Every name must be UTF-8 of
// bounded length, every face number within the collection's limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "font/sfnt_names.h"

namespace {

// A valid UTF-8 text of at most 255 bytes without control characters.
bool is_clean_name(const std::string& s) {
    if (s.size() > 255)
        return false;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<uint8_t>(s[i]);
        size_t len = c < 0x80                 ? 1
                     : c >= 0xC2 && c <= 0xDF ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
        if (len == 0 || s.size() - i < len || (len == 1 && (c < 0x20 || c == 0x7F)))
            return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20))
        return 0;
    std::vector<SfntFaceNames> faces;
    std::string error;
    if (!sfnt_list_faces_in(data, size, faces, error)) {
        if (error.rfind("font: ", 0) != 0 || !faces.empty())
            __builtin_trap();
        return 0;
    }
    if (faces.size() > k_sfnt_max_faces)
        __builtin_trap();
    for (const SfntFaceNames& f : faces) {
        if (f.index >= k_sfnt_max_faces || f.family.empty() || !is_clean_name(f.family) ||
            !is_clean_name(f.style) || !is_clean_name(f.full_name) ||
            !is_clean_name(f.postscript_name))
            __builtin_trap();
    }
    return 0;
}
