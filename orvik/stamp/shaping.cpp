// shaping.cpp: HarfBuzz and FriBidi loaded with dlopen, and a line shaped with them: the
// paragraph direction and embedding levels, runs of one level and one script, each run shaped,
// the runs put in display order.
#include "orvik/stamp/shaping.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

#include "orvik/base/error.h"
#include "orvik/stamp/shaping_abi.h"

using namespace shaping_abi;

namespace {

struct ShapingLib {
#define SHAPING_MEMBER(name, ret, params) name##_fn* name = nullptr;
    SHAPING_HB_FUNCTIONS(SHAPING_MEMBER)
    SHAPING_FRIBIDI_FUNCTIONS(SHAPING_MEMBER)
#undef SHAPING_MEMBER
    bool loaded = false;
};

void* open_library(const char* name) {
    // A package that carries its own copies (the Python wheel) names their folder in
    // ORVIK_SHAPING_BUNDLE; they are tried first, and the usual lookup follows.
    const char* bundle = std::getenv("ORVIK_SHAPING_BUNDLE");
    if (bundle && *bundle) {
        std::string path = std::string(bundle) + "/" + name;
        if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            return h;
    }
    // A folder named by the test-only variable replaces the system's search path, so a test
    // can make the libraries missing.
    const char* dir = std::getenv("ORVIK_SHAPING_LIBDIR");
    if (dir && *dir) {
        std::string path = std::string(dir) + "/" + name;
        return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    return ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

// The handles stay open for the life of the process: faces made from them may live as long.
void load(ShapingLib& lib) {
    void* hb = open_library("libharfbuzz.so.0");
    void* bidi = hb ? open_library("libfribidi.so.0") : nullptr;
    if (!hb || !bidi)
        return;
    bool ok = true;
#define SHAPING_RESOLVE(name, ret, params)                                                         \
    lib.name = reinterpret_cast<name##_fn*>(::dlsym(SHAPING_HANDLE, #name));                       \
    ok = ok && lib.name;
#define SHAPING_HANDLE hb
    SHAPING_HB_FUNCTIONS(SHAPING_RESOLVE)
#undef SHAPING_HANDLE
#define SHAPING_HANDLE bidi
    SHAPING_FRIBIDI_FUNCTIONS(SHAPING_RESOLVE)
#undef SHAPING_HANDLE
#undef SHAPING_RESOLVE
    lib.loaded = ok;
}

const ShapingLib& lib() {
    static ShapingLib s_lib;
    static std::once_flag s_once;
    std::call_once(s_once, [] { load(s_lib); });
    return s_lib;
}

constexpr hb_script_t script_tag(const char (&s)[5]) {
    return static_cast<hb_script_t>(uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
                                    uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3])));
}

// The language a run of a script is shaped for when --language is not given: the script's
// most used language, so the result does not depend on the host's locale.
const char* language_of_script(hb_script_t script) {
    static constexpr struct {
        hb_script_t script;
        const char* language;
    } k_languages[] = {
        {script_tag("Arab"), "ar"}, {script_tag("Hebr"), "he"}, {script_tag("Deva"), "hi"},
        {script_tag("Beng"), "bn"}, {script_tag("Taml"), "ta"}, {script_tag("Telu"), "te"},
        {script_tag("Knda"), "kn"}, {script_tag("Mlym"), "ml"}, {script_tag("Gujr"), "gu"},
        {script_tag("Guru"), "pa"}, {script_tag("Orya"), "or"}, {script_tag("Sinh"), "si"},
        {script_tag("Thai"), "th"}, {script_tag("Laoo"), "lo"}, {script_tag("Khmr"), "km"},
        {script_tag("Mymr"), "my"}, {script_tag("Tibt"), "bo"}, {script_tag("Syrc"), "syr"},
        {script_tag("Thaa"), "dv"}, {script_tag("Latn"), "en"}, {script_tag("Cyrl"), "ru"},
        {script_tag("Grek"), "el"}, {script_tag("Hani"), "zh"}, {script_tag("Hira"), "ja"},
        {script_tag("Kana"), "ja"}, {script_tag("Hang"), "ko"}, {script_tag("Armn"), "hy"},
        {script_tag("Geor"), "ka"}, {script_tag("Ethi"), "am"},
    };
    for (const auto& l : k_languages)
        if (l.script == script)
            return l.language;
    return nullptr;
}

bool is_real_script(hb_script_t s) {
    return s != HB_SCRIPT_COMMON && s != HB_SCRIPT_INHERITED && s != HB_SCRIPT_UNKNOWN &&
           s != HB_SCRIPT_INVALID;
}

struct Run {
    size_t start = 0, len = 0;
    int level = 0;
    hb_script_t script = HB_SCRIPT_COMMON;
};

} // namespace

struct ShapingFace {
    hb_blob_t* blob = nullptr;
    hb_face_t* face = nullptr;
    hb_font_t* font = nullptr;
    hb_buffer_t* buffer = nullptr;
};

void ShapingFaceFree::operator()(ShapingFace* f) const noexcept {
    const ShapingLib& l = lib();
    if (f->buffer)
        l.hb_buffer_destroy(f->buffer);
    if (f->font)
        l.hb_font_destroy(f->font);
    if (f->face)
        l.hb_face_destroy(f->face);
    if (f->blob)
        l.hb_blob_destroy(f->blob);
    delete f;
}

bool shaping_available() { return lib().loaded; }

ShapingFacePtr shaping_face_open(const uint8_t* data, size_t len, uint32_t index) {
    const ShapingLib& l = lib();
    if (!l.loaded || len > 0x7FFFFFFF)
        return nullptr;
    ShapingFacePtr f(new ShapingFace);
    f->blob = l.hb_blob_create(reinterpret_cast<const char*>(data), static_cast<unsigned>(len),
                               HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    f->face = l.hb_face_create(f->blob, index);
    f->font = l.hb_font_create(f->face); // scaled to font units: positions come back in them
    f->buffer = l.hb_buffer_create();
    if (!f->blob || !f->face || !f->font || !f->buffer)
        return nullptr;
    return f;
}

bool shaping_parse_settings(const StampFeatures& features, ShapingSettings& out) {
    out.direction = features.direction;
    out.vertical = features.vertical;
    out.language = features.language ? features.language : "";
    out.feature_list = features.shaping_features ? features.shaping_features : "";
    out.features.clear();
    if (out.feature_list.empty() || !shaping_available())
        return true;
    std::string_view rest = out.feature_list;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item.empty())
            continue;
        hb_feature_t feat{};
        if (item.size() > 64 ||
            !lib().hb_feature_from_string(item.data(), static_cast<int>(item.size()), &feat)) {
            set_error(ErrorCode::usage, "font: not a font feature setting: %.*s",
                      static_cast<int>(std::min<size_t>(item.size(), 64)), item.data());
            return false;
        }
        const auto* p = reinterpret_cast<const uint8_t*>(&feat);
        out.features.insert(out.features.end(), p, p + sizeof feat);
    }
    return true;
}

namespace {

// The bidirectional level of each character, and whether the paragraph runs right to left.
// Vertical text has one direction: down. False with the error text set.
bool bidi_levels(const ShapingLib& l, const ShapingSettings& settings, const std::u32string& t,
                 std::vector<FriBidiLevel>& levels, bool& rtl) {
    auto n = static_cast<FriBidiStrIndex>(t.size());
    static_assert(sizeof(char32_t) == sizeof(FriBidiChar));
    const auto* chars = reinterpret_cast<const FriBidiChar*>(t.data());
    std::vector<FriBidiCharType> types(t.size());
    std::vector<FriBidiBracketType> brackets(t.size());
    levels.assign(t.size(), FriBidiLevel{0});
    l.fribidi_get_bidi_types(chars, n, types.data());
    l.fribidi_get_bracket_types(chars, n, types.data(), brackets.data());
    FriBidiParType dir = settings.direction == StampDirection::ltr   ? k_fribidi_par_ltr
                         : settings.direction == StampDirection::rtl ? k_fribidi_par_rtl
                                                                     : k_fribidi_par_on;
    if (settings.vertical) {
        dir = k_fribidi_par_ltr;
    } else if (l.fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &dir,
                                                     levels.data()) == 0) {
        set_error(ErrorCode::out_of_memory, "font: bidirectional ordering failed");
        return false;
    }
    rtl = dir == k_fribidi_par_rtl;
    return true;
}

// Each character's script; common and inherited ones (spaces, digits, marks) join the run
// before them, or the one after them at the start of the line. `han_language`: Han characters
// beside kana are Japanese, beside hangul Korean, else Chinese.
std::vector<hb_script_t> char_scripts(const ShapingLib& l, const std::u32string& t,
                                      const char*& han_language) {
    hb_unicode_funcs_t* uf = l.hb_unicode_funcs_get_default();
    std::vector<hb_script_t> scripts(t.size());
    hb_script_t last = HB_SCRIPT_COMMON;
    for (size_t i = 0; i < t.size(); ++i) {
        hb_script_t s = l.hb_unicode_script(uf, t[i]);
        if (is_real_script(s))
            last = s;
        scripts[i] = is_real_script(s) ? s : last;
    }
    for (size_t i = t.size(); i-- > 0;) {
        if (is_real_script(scripts[i]))
            last = scripts[i];
        else
            scripts[i] = last;
    }
    han_language = "zh";
    for (hb_script_t s : scripts) {
        if (s == script_tag("Hira") || s == script_tag("Kana"))
            han_language = "ja";
        else if (s == script_tag("Hang") && han_language[0] == 'z')
            han_language = "ko";
    }
    return scripts;
}

// The runs of one level and script, in display order: from the highest level down to the
// lowest odd one, every sequence of runs at that level or above is reversed.
std::vector<Run> display_runs(const std::vector<FriBidiLevel>& levels,
                              const std::vector<hb_script_t>& scripts) {
    std::vector<Run> runs;
    for (size_t i = 0; i < levels.size(); ++i) {
        if (runs.empty() || runs.back().level != levels[i] || runs.back().script != scripts[i])
            runs.push_back({i, 0, levels[i], scripts[i]});
        ++runs.back().len;
    }
    int max_level = 0, min_odd = 127;
    for (const Run& r : runs) {
        max_level = std::max(max_level, r.level);
        if (r.level & 1)
            min_odd = std::min(min_odd, r.level);
    }
    for (int lv = max_level; lv >= min_odd; --lv) {
        for (size_t i = 0; i < runs.size();) {
            if (runs[i].level < lv) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < runs.size() && runs[j].level >= lv)
                ++j;
            std::reverse(runs.begin() + static_cast<ptrdiff_t>(i),
                         runs.begin() + static_cast<ptrdiff_t>(j));
            i = j;
        }
    }
    return runs;
}

// Shapes one run with HarfBuzz, the whole line as its context, and appends its glyphs (and
// the run, when it has any) to out. False with the error text set.
bool shape_run(const ShapingLib& l, ShapingFace* face, const ShapingSettings& settings,
               const Run& r, hb_language_t lang, ShapedLine& out) {
    const std::u32string& t = out.text;
    const auto* u32 = reinterpret_cast<const uint32_t*>(t.data());
    l.hb_buffer_clear_contents(face->buffer);
    // The whole line is the context, so letters join across the edges of a run.
    l.hb_buffer_add_utf32(face->buffer, u32, static_cast<int>(t.size()),
                          static_cast<unsigned>(r.start), static_cast<int>(r.len));
    l.hb_buffer_set_direction(face->buffer, settings.vertical ? HB_DIRECTION_TTB
                                            : r.level & 1     ? HB_DIRECTION_RTL
                                                              : HB_DIRECTION_LTR);
    l.hb_buffer_set_script(face->buffer, r.script);
    // Marks keep clusters of their own, so that each glyph maps to its own characters.
    l.hb_buffer_set_cluster_level(face->buffer, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS);
    if (lang)
        l.hb_buffer_set_language(face->buffer, lang);
    const auto* feats = reinterpret_cast<const hb_feature_t*>(settings.features.data());
    auto feat_count = static_cast<unsigned>(settings.features.size() / sizeof(hb_feature_t));
    l.hb_shape(face->font, face->buffer, feats, feat_count);
    unsigned count = 0, pos_count = 0;
    const hb_glyph_info_t* info = l.hb_buffer_get_glyph_infos(face->buffer, &count);
    const hb_glyph_position_t* pos = l.hb_buffer_get_glyph_positions(face->buffer, &pos_count);
    if (pos_count != count || (count && (!info || !pos))) {
        set_error(ErrorCode::out_of_memory, "font: text shaping failed");
        return false;
    }
    ShapedRun run;
    run.first_glyph = run.end_glyph = static_cast<uint32_t>(out.glyphs.size());
    run.first_char = static_cast<uint32_t>(r.start);
    run.end_char = static_cast<uint32_t>(r.start + r.len);
    run.rtl = !settings.vertical && (r.level & 1);
    for (unsigned k = 0; k < count; ++k) {
        ShapedGlyph g;
        g.gid = static_cast<uint16_t>(info[k].codepoint <= 0xFFFF ? info[k].codepoint : 0);
        g.x_advance = pos[k].x_advance;
        g.x_offset = pos[k].x_offset;
        g.y_offset = pos[k].y_offset;
        g.y_advance = pos[k].y_advance;
        g.cluster = std::min<uint32_t>(info[k].cluster, static_cast<uint32_t>(t.size() - 1));
        out.advance += settings.vertical ? -int64_t{g.y_advance} : g.x_advance;
        out.glyphs.push_back(g);
    }
    run.end_glyph = static_cast<uint32_t>(out.glyphs.size());
    if (run.end_glyph > run.first_glyph)
        out.runs.push_back(run);
    return true;
}

} // namespace

bool shape_text(ShapingFace* face, const ShapingSettings& settings, std::u32string text,
                ShapedLine& out) {
    const ShapingLib& l = lib();
    out = ShapedLine{};
    out.text = std::move(text);
    const std::u32string& t = out.text;
    if (t.empty())
        return true;
    if (t.size() > 0x3FFFFFFF) {
        set_error(ErrorCode::font, "font: a line of text too long to shape");
        return false;
    }
    std::vector<FriBidiLevel> levels;
    if (!bidi_levels(l, settings, t, levels, out.rtl))
        return false;
    const char* han_language = "zh";
    const std::vector<hb_script_t> scripts = char_scripts(l, t, han_language);
    hb_language_t given = settings.language.empty()
                              ? nullptr
                              : l.hb_language_from_string(settings.language.c_str(), -1);
    for (const Run& r : display_runs(levels, scripts)) {
        hb_language_t lang = given;
        if (!lang)
            if (const char* guess =
                    r.script == script_tag("Hani") ? han_language : language_of_script(r.script))
                lang = l.hb_language_from_string(guess, -1);
        if (!shape_run(l, face, settings, r, lang, out))
            return false;
    }
    return true;
}
