// cff_bench.cpp: the CFF subsetter on real fonts: a twenty-character Chinese stamp from Noto
// Sans CJK, a line of Latin text from FreeSerif, and every glyph of Noto Sans CJK (the walk's
// worst case). The subset's size is reported as a counter.
#include "font/cff.h"
#include "font/sfnt.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Font {
    std::vector<uint8_t> file;
    SfntFace face;
    SfntTable cff{};
    bool ok = false;
};

const Font& font(const char* path) {
    static std::vector<std::pair<std::string, Font>> cache;
    for (auto& [name, f] : cache)
        if (name == path)
            return f;
    cache.emplace_back(path, Font{});
    Font& f = cache.back().second;
    std::ifstream in(path, std::ios::binary);
    f.file.assign(std::istreambuf_iterator<char>(in), {});
    std::string error;
    f.ok = !f.file.empty() && sfnt_open(f.file.data(), f.file.size(), 0, f.face, error) &&
           sfnt_find_table(f.face, 0x43464620, f.cff); // 'CFF '
    return f;
}

void subset(benchmark::State& state, const char* path, std::u32string text, bool every_glyph) {
    const Font& f = font(path);
    if (!f.ok) {
        state.SkipWithError("font missing");
        return;
    }
    std::vector<uint16_t> gids{0};
    if (every_glyph)
        for (uint32_t g = 1; g < f.face.num_glyphs; g++)
            gids.push_back(uint16_t(g));
    for (char32_t ch : text)
        gids.push_back(sfnt_glyph_of(f.face, ch));
    std::vector<uint8_t> out;
    std::string error;
    for (auto _ : state) {
        if (!font_cff_subset(f.file.data() + f.cff.offset, f.cff.length, gids, out, error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["subset_bytes"] = double(out.size());
    state.counters["glyphs"] = double(gids.size());
}

const char* const k_noto = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const char* const k_serif = "/usr/share/fonts/opentype/freefont/FreeSerif.otf";

BENCHMARK_CAPTURE(subset, noto_cjk_20_chars, k_noto, U"中华人民共和国北京市海淀区印章专用合同",
                  false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(subset, free_serif_line, k_serif, U"Approved: 2026-12-25 by Jörg Müller", false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(subset, noto_cjk_every_glyph, k_noto, U"", true)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
