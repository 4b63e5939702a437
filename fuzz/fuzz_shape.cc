// fuzz_shape.cc: arbitrary text shaped in the test fonts and written as a stamp's text. The
// first byte picks the font, the direction (or vertical text) and a feature list; the rest is the
// text (any bytes: UTF-8 or not, any script, controls, line ends). Every glyph shaped must be in
// the subset, the runs must hold every glyph, every width finite, the drawing and its text
// spans balanced, and the font's objects made.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/base/bytebuf.h"
#include "orvik/stamp/layout.h"
#include "orvik/stamp/stamp.h"
#include "orvik/stamp/stamp_font.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    static const char* const k_fonts[] = {
        "/usr/share/fonts/truetype/noto/NotoNaskhArabic-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSansKhmer-Regular.ttf",
        "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf",
        "/usr/share/fonts/opentype/fonts-hosny-amiri/Amiri-Regular.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/opentype/freefont/FreeSerif.otf", // CFF outlines
    };
    static const char* const k_features[] = {nullptr, "-liga,-kern", "+smcp,aalt=2", "-init[0:3]"};
    uint8_t pick = data[0];
    StampFont font;
    bool is_default = false;
    if (!open_stamp_font(k_fonts[pick & 7], font, is_default))
        return 0; // the font is not installed
    StampFeatures features;
    features.direction = static_cast<StampDirection>((pick >> 3) % 3);
    features.vertical = ((pick >> 3) & 3) == 3;
    features.shaping_features = k_features[(pick >> 5) & 3];
    features.language = pick & 0x80 ? "fa" : nullptr;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!font_prepare_shaping(font, features))
        __builtin_trap(); // the listed settings parse
    if (!font_collect_text(font, text))
        return 0; // text that needs shaping, without the libraries
    if (!font_finish(font))
        return 0;
    for (std::string_view line : split_lines(text)) {
        const ShapedLine* sl = font_shaped_line(&font, line);
        if (!sl)
            __builtin_trap(); // every line was collected
        for (const ShapedGlyph& g : sl->glyphs)
            if (g.gid >= font.sfnt.num_glyphs || g.cluster >= sl->text.size() ||
                (g.gid && font.subset_of_glyph[g.gid] == 0))
                __builtin_trap();
        // The runs hold every glyph once, in drawing order, and characters of the line.
        uint32_t next = 0;
        for (const ShapedRun& r : sl->runs) {
            if (r.first_glyph != next || r.end_glyph <= r.first_glyph ||
                r.first_char >= r.end_char || r.end_char > sl->text.size())
                __builtin_trap();
            next = r.end_glyph;
        }
        if (next != sl->glyphs.size())
            __builtin_trap();
        if (!std::isfinite(font_line_width(&font, line, 24, false)))
            __builtin_trap();
    }
    StampJob job;
    job.kind = StampKind::text;
    job.font = &font;
    job.font_size = 24;
    job.features = features;
    StampLayout layout;
    ByteBuf out;
    compose_placed_stamp(out, job, text, layout, false, StampNames{});
    ContentState st = scan_content_state(out.data, out.length);
    // Every /ActualText span is closed, none inside another.
    std::string_view drawn(reinterpret_cast<const char*>(out.data), out.length);
    int spans = 0;
    for (size_t at = 0; at + 3 <= drawn.size(); ++at) {
        if (drawn.compare(at, 3, "BDC") == 0 && ++spans > 1)
            __builtin_trap();
        if (drawn.compare(at, 3, "EMC") == 0 && --spans < 0)
            __builtin_trap();
    }
    buf_free(out);
    if (spans != 0 || st.in_text || st.end_depth != 0 || st.min_depth < 0)
        __builtin_trap();
    std::vector<FontObject> objects;
    std::vector<HeapBytes> scratch;
    if (!font_objects(&font, 10, 11, objects, scratch) || objects.size() != 5)
        __builtin_trap();
    return 0;
}
