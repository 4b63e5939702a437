// pdfa_stamp.cpp: what a stamp may use in each PDF/A level, and the rules it names when it
// cannot keep one.
#include "orvik/stamp/pdfa_stamp.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orvik/base/error.h"
#include "orvik/pdf/doc.h"
#include "orvik/pdf/object.h"
#include "orvik/stamp/standard_faces.h"

namespace {

// The metric-compatible URW face of each standard face, by PostScript name.
struct UrwFace {
    const char* standard;
    const char* urw;
};
constexpr UrwFace s_urw[] = {
    {"Helvetica", "NimbusSans-Regular"},
    {"Helvetica-Bold", "NimbusSans-Bold"},
    {"Helvetica-Oblique", "NimbusSans-Italic"},
    {"Helvetica-BoldOblique", "NimbusSans-BoldItalic"},
    {"Times-Roman", "NimbusRoman-Regular"},
    {"Times-Bold", "NimbusRoman-Bold"},
    {"Times-Italic", "NimbusRoman-Italic"},
    {"Times-BoldItalic", "NimbusRoman-BoldItalic"},
    {"Courier", "NimbusMonoPS-Regular"},
    {"Courier-Bold", "NimbusMonoPS-Bold"},
    {"Courier-Oblique", "NimbusMonoPS-Italic"},
    {"Courier-BoldOblique", "NimbusMonoPS-BoldItalic"},
    {"Symbol", "StandardSymbolsPS"},
    {"ZapfDingbats", "D050000L"},
};

// Where fonts-urw-base35 puts the faces; the font folders are searched by name after it.
constexpr const char* k_urw_dir = "/usr/share/fonts/opentype/urw-base35/";

// The clause of each rule in each part of ISO 19005.
const char* clause_fonts(int part) { return part == 1 ? "6.3.4" : "6.2.11.4.1"; }
const char* clause_colour(int part) { return part == 1 ? "6.2.3.3" : "6.2.4.3"; }

std::string level(const PdfaClaim& c) { return "PDF/A-" + c.label(); }

// "FILE is PDF/A-2b, which forbids WHAT; INSTEAD--pdfa drop to write a file that no longer
// claims PDF/A". The options of the call conflict with the file's level: a usage error.
bool refuse(const PdfaClaim& c, const char* path, const std::string& what,
            const std::string& instead) {
    set_error(ErrorCode::usage,
              "%s is %s, which forbids %s; %s--pdfa drop to write a file that no longer claims "
              "PDF/A",
              path, level(c).c_str(), what.c_str(), instead.c_str());
    return false;
}

// Transparency is the rule's own name (ISO 19005-1 6.4).
bool refuse_transparency(const PdfaClaim& c, const char* path, const std::string& what,
                         const std::string& instead) {
    return refuse(c, path, "transparency (" + what + ")", instead);
}

// Opens the URW face of the job's standard face into `font`.
bool embed_urw_face(const PdfaClaim& c, StampJob& job, StampFont& font, const char* path) {
    const char* standard = job.font && job.font->face ? job.font->face->name : "Helvetica";
    const char* urw = nullptr;
    for (const UrwFace& f : s_urw)
        if (!std::strcmp(f.standard, standard))
            urw = f.urw;
    bool is_default = false;
    std::string file = std::string(k_urw_dir) + (urw ? urw : "") + ".otf";
    if (urw && (open_stamp_font(file.c_str(), font, is_default) ||
                open_stamp_font(urw, font, is_default))) {
        job.font = &font;
        return true;
    }
    set_error(ErrorCode::font,
              "%s is %s, which requires embedded fonts (ISO 19005-%d %s): %s is not embedded; "
              "install fonts-urw-base35 for its metric-compatible face, give --font FILE, or "
              "--pdfa drop to write a file that no longer claims PDF/A",
              path, level(c).c_str(), c.part, clause_fonts(c.part), standard);
    return false;
}

} // namespace

bool fit_stamp_to_pdfa(const PdfaClaim& c, StampJob& job, StampFont& font, const char* path) {
    StampFeatures& f = job.features;
    if (c.conformance == 'a')
        f.artifact = true; // a level a file tags its content: the stamp is a pagination artifact
    if (c.part == 1) {
        char value[32];
        std::snprintf(value, sizeof value, "%g", static_cast<double>(job.opacity));
        if (job.opacity < 0.999f)
            return refuse_transparency(c, path, std::string("--opacity ") + value,
                                       "use --opacity 1, or ");
        if (f.blend_multiply)
            return refuse_transparency(c, path, "--blend multiply", "use --blend normal, or ");
        if (job.kind == StampKind::image && job.has_alpha == 1)
            return refuse_transparency(c, path, "a picture with an alpha channel",
                                       "use a picture without one, or ");
    }

    // Device colour: the output intent says what it means; without one it means nothing.
    // Every colour the stamp draws counts: the text's, its outline's, the box's and border's.
    const bool text = job.kind == StampKind::text;
    const int intent = c.intent_components;
    struct Rgb {
        int32_t r, g, b;
    };
    std::vector<Rgb> colours;
    if (text && !f.no_fill)
        colours.push_back({job.r, job.g, job.b});
    if (text && f.outline > 0)
        colours.push_back(f.outline_r >= 0 ? Rgb{f.outline_r, f.outline_g, f.outline_b}
                                           : Rgb{job.r, job.g, job.b});
    if (f.box) {
        colours.push_back({f.box_r, f.box_g, f.box_b});
        if (f.border > 0)
            colours.push_back({f.border_r, f.border_g, f.border_b});
    }
    for (const Rgb& rgb : colours) {
        const bool gray = rgb.r == rgb.g && rgb.g == rgb.b;
        if (intent != 0 && (gray || intent != 1))
            continue; // gray under any intent; colour converted under CMYK, as is under RGB
        std::string what =
            std::string(gray ? "DeviceGray" : "DeviceRGB") +
            (intent == 0 ? " without an output intent" : " under a gray output intent");
        return refuse(c, path,
                      "colour in " + what + " (ISO 19005-" + std::to_string(c.part) + " " +
                          clause_colour(c.part) + ")",
                      gray ? "" : "use gray colours, or ");
    }
    if (job.kind == StampKind::image) {
        const int comps = job.components;
        const char* space = comps == 1 ? "DeviceGray" : comps == 4 ? "DeviceCMYK" : "DeviceRGB";
        if (intent == 0 || (comps != 1 && comps != intent)) {
            std::string what = std::string("a picture in ") + space +
                               (intent == 0   ? " without an output intent"
                                : intent == 4 ? " under a CMYK output intent"
                                : intent == 3 ? " under an RGB output intent"
                                              : " under a gray output intent");
            return refuse(c, path,
                          what + " (ISO 19005-" + std::to_string(c.part) + " " +
                              clause_colour(c.part) + ")",
                          comps == 1 ? "" : "use a picture in the intent's colours, or ");
        }
    }
    f.colour_space = intent == 4 ? StampColourSpace::gray_or_cmyk : StampColourSpace::gray_or_rgb;

    if (text && !font_is_embedded(job.font) && !embed_urw_face(c, job, font, path))
        return false;
    if (text && c.part == 1)
        font.cidset = true;
    return true;
}

bool stamp_file_fits_pdfa(const PdfaClaim& c, const PdfDoc& stamp_doc, const char* path,
                          const char* stamp_path) {
    // The page's fonts, colours and pictures come as they are: a stamp file that is PDF/A
    // itself, under an output intent of the same colours, brings only what the level allows.
    const PdfaClaim own = read_pdfa_claim(stamp_doc);
    if (!own.claimed() || own.intent_components != c.intent_components) {
        set_error(ErrorCode::usage,
                  "%s is %s, which requires a stamp page from a PDF/A file under an output "
                  "intent of the same colours (%s %s); give such a stamp file, or --pdfa drop "
                  "to write a file that no longer claims PDF/A",
                  path, level(c).c_str(), stamp_path,
                  own.claimed() ? "has another output intent" : "claims no PDF/A");
        return false;
    }
    if (c.part != 1)
        return true;
    std::string found;
    for (const ObjEntry& e : stamp_doc.objs) {
        PdfValue v = object_value(stamp_doc, e.num);
        if (!v.is_dict())
            continue;
        double alpha = 1;
        PdfValue smask = v.get("SMask"), bm = v.get("BM"), group = v.get("Group");
        if (smask.present() && !smask.is_name("None"))
            found = "a soft mask";
        else if ((v.get("CA").as_real(alpha) && alpha < 0.999) ||
                 (v.get("ca").as_real(alpha) && alpha < 0.999))
            found = "an opacity below 1";
        else if (bm.present() && !bm.is_name("Normal") && !bm.is_name("Compatible"))
            found = "a blend mode";
        else if (resolve(stamp_doc, group).get("S").is_name("Transparency"))
            found = "a transparency group";
        if (!found.empty())
            return refuse_transparency(c, path, found + " in " + stamp_path,
                                       "use a stamp file without it, or ");
    }
    return true;
}
