// fuzz_font.cc: a font file of arbitrary bytes opened, its characters looked up, its glyphs and
// their components collected and subset; the subset must open again and keep its glyph count.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "font/sfnt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20))
        return 0;
    for (uint32_t index = 0; index < 2; ++index) {
        SfntFace face;
        std::string error;
        if (!sfnt_open(data, size, index, face, error)) {
            if (error.rfind("font: ", 0) != 0)
                __builtin_trap();
            continue;
        }
        std::vector<uint16_t> gids = {0};
        std::vector<uint8_t> seen(face.num_glyphs, 0);
        seen[0] = 1;
        for (uint32_t cp : {0x20u, 0x41u, 0xC4u, 0x416u, 0x4E2Du, 0x1F600u, 0x10FFFFu}) {
            uint16_t g = sfnt_glyph_of(face, cp);
            if (g >= face.num_glyphs)
                __builtin_trap();
            (void)sfnt_advance(face, g);
            if (!seen[g]) {
                seen[g] = 1;
                gids.push_back(g);
            }
        }
        for (uint16_t g = 1; g < face.num_glyphs && gids.size() < 64;
             g = static_cast<uint16_t>(g * 3 + 1))
            if (!seen[g]) {
                seen[g] = 1;
                gids.push_back(g);
            }
        if (face.is_cff || !sfnt_add_components(face, gids, error))
            continue;
        std::vector<uint8_t> out;
        if (!sfnt_subset_truetype(face, gids, out, error))
            continue;
        SfntFace again;
        std::string why;
        // The subset has no cmap, so opening stops there; everything before it must hold.
        if (sfnt_open(out.data(), out.size(), 0, again, why) || why != "font: no cmap table" ||
            again.num_glyphs != gids.size())
            __builtin_trap();
    }
    return 0;
}
