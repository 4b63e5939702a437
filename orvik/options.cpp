// options.cpp: the table of stamp options and their value parsers. To add an option, write its
// parser (value text into the settings, false for a value it does not take) and add one row to
// s_options with its name, value name, parser and usage lines; orvik_job_set, orvik-stamp and
// the bindings reach it from then on.
#include "orvik/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

#include "orvik/stamp/text.h"

namespace {

bool parse_float(const char* s, float& out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    // Beyond the float range the conversion would be undefined.
    if (end == s || *end || errno == ERANGE || !std::isfinite(v) ||
        std::fabs(v) > double(std::numeric_limits<float>::max()))
        return false;
    out = static_cast<float>(v);
    return true;
}

bool parse_int(const char* s, long lo, long hi, int32_t& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end || errno == ERANGE || v < lo || v > hi)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

// A flag's value: absent or empty sets it, as on the command line.
bool parse_flag(const char* s, bool& out) {
    if (!s || !*s || !std::strcmp(s, "1") || !std::strcmp(s, "true") || !std::strcmp(s, "yes") ||
        !std::strcmp(s, "on")) {
        out = true;
        return true;
    }
    if (!std::strcmp(s, "0") || !std::strcmp(s, "false") || !std::strcmp(s, "no") ||
        !std::strcmp(s, "off")) {
        out = false;
        return true;
    }
    return false;
}

// One value of a choice, by its name.
template <class T> struct Choice {
    const char* name;
    T value;
};

// The value of the choice named v; false (out unchanged) for a name none has.
template <class T, size_t N>
bool parse_choice(const char* v, const Choice<T> (&choices)[N], T& out) {
    for (const Choice<T>& c : choices) {
        if (!std::strcmp(v, c.name)) {
            out = c.value;
            return true;
        }
    }
    return false;
}

bool parse_pair(const char* s, float& a, float& b) {
    const char* comma = std::strchr(s, ',');
    if (!comma)
        return false;
    std::string first(s, comma);
    return parse_float(first.c_str(), a) && parse_float(comma + 1, b);
}

bool parse_color(const char* s, int32_t rgb[3]) {
    if (s[0] == '#') {
        if (std::strlen(s) != 7)
            return false;
        for (int k = 0; k < 3; ++k) {
            const char hi = s[1 + 2 * k], lo = s[2 + 2 * k];
            // strtol alone would take a sign or a blank as well.
            if (!std::isxdigit(static_cast<unsigned char>(hi)) ||
                !std::isxdigit(static_cast<unsigned char>(lo)))
                return false;
            char hex[3] = {hi, lo, 0};
            rgb[k] = static_cast<int32_t>(std::strtol(hex, nullptr, 16));
        }
        return true;
    }
    std::string rest = s;
    for (int k = 0; k < 3; ++k) {
        size_t comma = rest.find(',');
        if ((k < 2) != (comma != std::string::npos))
            return false;
        std::string part = rest.substr(0, comma);
        if (!parse_int(part.c_str(), 0, 255, rgb[k]))
            return false;
        rest = k < 2 ? rest.substr(comma + 1) : "";
    }
    return true;
}

// "1,3-5,9" -> 1 3 4 5 9
bool parse_pages(const char* s, std::vector<int32_t>& pages) {
    std::string list = s;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string item =
            list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t dash = item.find('-', 1);
        int32_t first = 0, last = 0;
        if (dash == std::string::npos) {
            if (!parse_int(item.c_str(), 1, INT32_MAX, first))
                return false;
            last = first;
        } else if (!parse_int(item.substr(0, dash).c_str(), 1, INT32_MAX, first) ||
                   !parse_int(item.substr(dash + 1).c_str(), 1, INT32_MAX, last) || last < first ||
                   last - first > 10000000) {
            return false;
        }
        for (int64_t p = first; p <= last; ++p)
            pages.push_back(static_cast<int32_t>(p));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return !pages.empty();
}

// A length of points, or with a trailing % a percentage of the page (at most percent_max):
// never negative, at most a million points. out and percent change only when it reads.
bool parse_length(std::string num, double percent_max, float& out, bool& percent) {
    const bool pct = !num.empty() && num.back() == '%';
    if (pct)
        num.pop_back();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(num.c_str(), &end);
    if (num.empty() || *end || errno == ERANGE || !std::isfinite(v) || v < 0 ||
        (pct && v > percent_max) || v > 1e6)
        return false;
    out = static_cast<float>(v);
    percent = pct;
    return true;
}

// --margin: at most half the page.
bool parse_margin(const char* s, StampFeatures& f) {
    return parse_length(s, 50, f.margin, f.margin_percent);
}

struct AnchorName {
    const char* name;
    StampAnchor anchor;
};
constexpr AnchorName s_anchors[] = {
    {"top-left", StampAnchor::top_left},
    {"top", StampAnchor::top},
    {"top-right", StampAnchor::top_right},
    {"left", StampAnchor::left},
    {"center", StampAnchor::center},
    {"right", StampAnchor::right},
    {"bottom-left", StampAnchor::bottom_left},
    {"bottom", StampAnchor::bottom},
    {"bottom-right", StampAnchor::bottom_right},
};

// The value parsers of the table, one per option.

bool opt_at(const char* v, JobSettings& s) {
    float x = 0, y = 0;
    if (!parse_pair(v, x, y))
        return false;
    s.stamp.x = x;
    s.stamp.y = y;
    return true;
}

bool opt_size(const char* v, JobSettings& s) { return parse_int(v, 1, 10000, s.stamp.font_size); }
bool opt_threads(const char* v, JobSettings& s) {
    return parse_int(v, 1, 256, s.stamp.features.threads);
}

bool opt_color(const char* v, JobSettings& s) {
    s.stamp.features.no_fill = !std::strcmp(v, "none");
    if (s.stamp.features.no_fill) {
        s.have_color = true;
        return true;
    }
    int32_t rgb[3] = {0, 0, 0};
    if (!parse_color(v, rgb))
        return false;
    s.stamp.r = rgb[0];
    s.stamp.g = rgb[1];
    s.stamp.b = rgb[2];
    s.have_color = true;
    return true;
}

bool opt_opacity(const char* v, JobSettings& s) {
    float f = 0;
    if (!parse_float(v, f) || f < 0 || f > 1)
        return false;
    s.stamp.opacity = f;
    return true;
}

bool opt_rotate(const char* v, JobSettings& s) { return parse_float(v, s.stamp.rotation); }

// A later list replaces an earlier one, as every other option does.
bool opt_pages(const char* v, JobSettings& s) {
    std::vector<int32_t> pages;
    if (!parse_pages(v, pages))
        return false;
    s.pages.swap(pages);
    return true;
}

bool opt_format(const char* v, JobSettings& s) {
    s.format = v;
    s.have_format = true;
    return true;
}

bool opt_time(const char* v, JobSettings& s) {
    int64_t when = 0;
    if (!parse_moment(v, when))
        return false;
    s.stamp.features.now = when;
    s.stamp.features.now_given = true;
    return true;
}

// 0 is the record's "not given"; a scale of 0 or below would draw nothing, or a mirror.
// A length on the page: points ("72", "72pt"), millimetres ("20mm"), centimetres ("2cm"),
// inches ("1in"), or percent of the page as displayed ("30%"); more than 0, at most 100000
// points or 1000%.
bool parse_length(const char* v, float& out, bool& percent) {
    std::string num = v;
    double unit = 1;
    percent = false;
    static constexpr struct {
        const char* suffix;
        double points;
    } k_units[] = {{"%", 0}, {"pt", 1}, {"mm", 72 / 25.4}, {"cm", 72 / 2.54}, {"in", 72}};
    for (const auto& u : k_units) {
        size_t n = std::strlen(u.suffix);
        if (num.size() > n && num.compare(num.size() - n, n, u.suffix) == 0) {
            num.resize(num.size() - n);
            percent = u.points == 0;
            unit = percent ? 1 : u.points;
            break;
        }
    }
    float x = 0;
    if (!parse_float(num.c_str(), x) || !(x > 0))
        return false;
    double points = static_cast<double>(x) * unit;
    if (percent ? x > 1000 : points > 100000)
        return false;
    out = static_cast<float>(points);
    return true;
}

bool opt_width(const char* v, JobSettings& s) {
    StampFeatures& f = s.stamp.features;
    return parse_length(v, f.picture_w, f.picture_w_percent);
}

bool opt_height(const char* v, JobSettings& s) {
    StampFeatures& f = s.stamp.features;
    return parse_length(v, f.picture_h, f.picture_h_percent);
}

// Pixels per inch: a picture's pixel is 72/N points, as --scale 72/N makes it.
bool opt_dpi(const char* v, JobSettings& s) {
    float dpi = 0;
    if (!parse_float(v, dpi) || !(dpi >= 1) || dpi > 100000)
        return false;
    s.dpi = dpi;
    s.stamp.scale = 72.0f / dpi;
    return true;
}

bool opt_scale(const char* v, JobSettings& s) {
    float f = 0;
    if (!parse_float(v, f) || !(f > 0) || f > 1000)
        return false;
    s.stamp.scale = f;
    return true;
}

bool opt_anchor(const char* v, JobSettings& s) {
    for (const AnchorName& a : s_anchors) {
        if (!std::strcmp(v, a.name)) {
            s.stamp.features.anchor = a.anchor;
            return true;
        }
    }
    return false;
}

bool opt_margin(const char* v, JobSettings& s) { return parse_margin(v, s.stamp.features); }

bool opt_align(const char* v, JobSettings& s) {
    StampAlign& a = s.stamp.features.align;
    if (!std::strcmp(v, "left"))
        a = StampAlign::left;
    else if (!std::strcmp(v, "center"))
        a = StampAlign::center;
    else if (!std::strcmp(v, "right"))
        a = StampAlign::right;
    else
        return false;
    s.stamp.features.align_given = true;
    return true;
}

bool opt_blend(const char* v, JobSettings& s) {
    if (std::strcmp(v, "normal") && std::strcmp(v, "multiply"))
        return false;
    s.stamp.features.blend_multiply = !std::strcmp(v, "multiply");
    return true;
}

bool opt_upright(const char* v, JobSettings& s) { return parse_flag(v, s.stamp.features.upright); }
bool opt_placeholders(const char* v, JobSettings& s) {
    return parse_flag(v, s.stamp.features.placeholders);
}
bool opt_under(const char* v, JobSettings& s) { return parse_flag(v, s.stamp.features.under); }
bool opt_artifact(const char* v, JobSettings& s) {
    return parse_flag(v, s.stamp.features.artifact);
}
bool opt_strict_text(const char* v, JobSettings& s) {
    return parse_flag(v, s.stamp.features.strict_text);
}
bool opt_shared(const char* v, JobSettings& s) { return parse_flag(v, s.stamp.features.shared); }
bool opt_incremental(const char* v, JobSettings& s) {
    return parse_flag(v, s.stamp.features.incremental);
}
bool opt_rewrite(const char* v, JobSettings& s) { return parse_flag(v, s.stamp.features.rewrite); }
bool opt_stamp_page(const char* v, JobSettings& s) {
    return parse_int(v, 1, INT32_MAX, s.stamp.stamp_page);
}
bool opt_stamp_password(const char* v, JobSettings& s) {
    s.stamp_password = v;
    s.have_stamp_password = true;
    return true;
}
bool opt_multistamp(const char* v, JobSettings& s) {
    return parse_flag(v, s.stamp.features.multistamp);
}
bool opt_fit(const char* v, JobSettings& s) { return parse_flag(v, s.stamp.features.fit); }
bool opt_dry_run(const char* v, JobSettings& s) { return parse_flag(v, s.stamp.features.dry_run); }

bool opt_tile(const char* v, JobSettings& s) { return parse_flag(v, s.stamp.features.tile); }

bool opt_spacing(const char* v, JobSettings& s) {
    const char* comma = std::strchr(v, ',');
    StampFeatures& f = s.stamp.features;
    // Each gap of --spacing: at most ten pages; a value that does not read changes neither.
    float x = 0, y = 0;
    bool x_percent = false, y_percent = false;
    if (!comma || !parse_length(std::string(v, comma), 1000, x, x_percent) ||
        !parse_length(comma + 1, 1000, y, y_percent))
        return false;
    f.spacing_x = x;
    f.spacing_y = y;
    f.spacing_x_percent = x_percent;
    f.spacing_y_percent = y_percent;
    f.spacing_given = true;
    return true;
}

bool opt_outline(const char* v, JobSettings& s) {
    float w = 0;
    if (!parse_float(v, w) || !(w > 0) || w > 1000)
        return false;
    s.stamp.features.outline = w;
    return true;
}

bool opt_outline_color(const char* v, JobSettings& s) {
    int32_t rgb[3] = {0, 0, 0};
    if (!parse_color(v, rgb))
        return false;
    StampFeatures& f = s.stamp.features;
    f.outline_r = rgb[0];
    f.outline_g = rgb[1];
    f.outline_b = rgb[2];
    return true;
}

bool opt_box(const char* v, JobSettings& s) { return parse_flag(v, s.stamp.features.box); }

// A length of the box in points: 0 to 10000.
bool parse_length(const char* v, float& out) {
    float x = 0;
    if (!parse_float(v, x) || !(x >= 0) || x > 10000)
        return false;
    out = x;
    return true;
}

bool opt_padding(const char* v, JobSettings& s) {
    s.stamp.features.box_options_given = true;
    return parse_length(v, s.stamp.features.padding);
}
bool opt_border(const char* v, JobSettings& s) {
    s.stamp.features.box_options_given = true;
    return parse_length(v, s.stamp.features.border);
}
bool opt_radius(const char* v, JobSettings& s) {
    s.stamp.features.box_options_given = true;
    return parse_length(v, s.stamp.features.radius);
}

bool opt_box_opacity(const char* v, JobSettings& s) {
    float x = 0;
    if (!parse_float(v, x) || !(x >= 0) || x > 1)
        return false;
    s.stamp.features.box_opacity = x;
    s.stamp.features.box_options_given = true;
    return true;
}

// A colour of the box (its fill or its border), which only --box uses.
bool parse_box_colour(const char* v, JobSettings& s, int32_t& r, int32_t& g, int32_t& b) {
    int32_t rgb[3] = {0, 0, 0};
    if (!parse_color(v, rgb))
        return false;
    r = rgb[0], g = rgb[1], b = rgb[2];
    s.stamp.features.box_options_given = true;
    return true;
}

bool opt_box_color(const char* v, JobSettings& s) {
    StampFeatures& f = s.stamp.features;
    return parse_box_colour(v, s, f.box_r, f.box_g, f.box_b);
}

bool opt_border_color(const char* v, JobSettings& s) {
    StampFeatures& f = s.stamp.features;
    return parse_box_colour(v, s, f.border_r, f.border_g, f.border_b);
}

// An absolute http, https or mailto URL of printable ASCII without blanks (placeholders are
// checked when the job runs), at most 4096 bytes.
bool opt_link(const char* v, JobSettings& s) {
    size_t n = std::strlen(v);
    auto starts = [&](const char* scheme) {
        size_t k = std::strlen(scheme);
        return n > k && strncasecmp(v, scheme, k) == 0 ? k : 0;
    };
    size_t rest = starts("https://");
    if (!rest)
        rest = starts("http://");
    if (rest && (v[rest] == '/' || v[rest] == '?' || v[rest] == '#'))
        return false; // no host
    if (!rest)
        rest = starts("mailto:");
    if (!rest || n > 4096)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(v[i]) <= 0x20 || static_cast<unsigned char>(v[i]) >= 0x7F)
            return false;
    s.link = v;
    return true;
}

bool opt_diagonal(const char* v, JobSettings& s) {
    return parse_flag(v, s.stamp.features.diagonal);
}

// A standard face's name or a font file; checked when the job runs, where the file is read.
bool opt_font(const char* v, JobSettings& s) {
    if (!*v)
        return false;
    s.font = v;
    return true;
}

bool opt_direction(const char* v, JobSettings& s) {
    static constexpr Choice<StampDirection> k_directions[] = {{"auto", StampDirection::automatic},
                                                              {"ltr", StampDirection::ltr},
                                                              {"rtl", StampDirection::rtl}};
    return parse_choice(v, k_directions, s.stamp.features.direction);
}

// A language tag: letters, digits and hyphens, as BCP 47 spells them.
bool opt_language(const char* v, JobSettings& s) {
    size_t n = std::strlen(v);
    if (n == 0 || n > 35 ||
        std::strspn(v, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                       "0123456789-") != n)
        return false;
    s.language = v;
    return true;
}

// Feature settings; their syntax is checked when the job runs, by the shaping library.
bool opt_features(const char* v, JobSettings& s) {
    if (std::strlen(v) > 4096)
        return false;
    s.shaping_features = v;
    return true;
}

bool opt_vertical(const char* v, JobSettings& s) {
    return parse_flag(v, s.stamp.features.vertical);
}

bool opt_password(const char* v, JobSettings& s) {
    s.password = v;
    s.have_password = true;
    return true;
}

// The first line of the file, without its end of line: the password stays out of the process
// list. False when the file cannot be read.
bool opt_password_file(const char* v, JobSettings& s) {
    FILE* f = std::fopen(v, "rb");
    if (!f)
        return false;
    std::string text;
    char chunk[4096];
    size_t got;
    // A password is a line; a file of more than 64 KiB is not a password file.
    while (text.size() <= 65536 && (got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, got);
    bool ok = !std::ferror(f) && text.size() <= 65536;
    std::fclose(f);
    if (!ok)
        return false;
    text.resize(std::min(text.size(), text.find_first_of("\r\n")));
    s.password.swap(text);
    s.have_password = true;
    return true;
}

bool opt_pdfa(const char* v, JobSettings& s) {
    if (std::strcmp(v, "keep") && std::strcmp(v, "drop"))
        return false;
    s.stamp.features.pdfa_drop = !std::strcmp(v, "drop");
    return true;
}

bool opt_ignore_permissions(const char* v, JobSettings& s) {
    return parse_flag(v, s.stamp.features.ignore_permissions);
}

// A label is a line of text; it is kept short, since every stamped page records it.
bool opt_name(const char* v, JobSettings& s) {
    if (!*v || std::strlen(v) > 255 || std::strpbrk(v, "\r\n"))
        return false;
    s.name = v;
    s.have_name = true;
    return true;
}
bool opt_replace(const char* v, JobSettings& s) { return parse_flag(v, s.replace); }

// The numbers of a batch numbered across its files: at most 2^53, well inside the Bates range.
bool parse_count(const char* v, int64_t& out) {
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v, &end, 10);
    if (end == v || *end || errno == ERANGE || n < 0 || n > (1LL << 53))
        return false;
    out = n;
    return true;
}
bool opt_page_offset(const char* v, JobSettings& s) {
    return parse_count(v, s.stamp.features.page_offset);
}
bool opt_pages_total(const char* v, JobSettings& s) {
    return parse_count(v, s.stamp.features.pages_total);
}
bool opt_bates_offset(const char* v, JobSettings& s) {
    return parse_count(v, s.stamp.features.sequence_offset);
}

bool opt_annotation(const char* v, JobSettings& s) {
    static constexpr Choice<StampAnnotation> k_kinds[] = {{"watermark", StampAnnotation::watermark},
                                                          {"stamp", StampAnnotation::stamp}};
    return parse_choice(v, k_kinds, s.stamp.features.annotation);
}

bool opt_visibility(const char* v, JobSettings& s) {
    static constexpr Choice<StampVisibility> k_when[] = {{"always", StampVisibility::always},
                                                         {"print", StampVisibility::print},
                                                         {"screen", StampVisibility::screen}};
    return parse_choice(v, k_when, s.stamp.features.visibility);
}

// The options in the order the usage text lists them.
constexpr OptionDef s_options[] = {
    {"at", "X,Y", opt_at,
     "  --at X,Y          position in points from the page box's lower-left corner (default "
     "0,0)\n",
     nullptr},
    {"size", "N", opt_size, "  --size N          font size in points (default 24)\n", "1 to 10000"},
    {"color", "R,G,B", opt_color,
     "  --color R,G,B     text colour, each 0-255, or #rrggbb (default black); none: hollow\n"
     "                    letters, with --outline\n",
     "R,G,B each 0 to 255, #rrggbb, or none"},
    {"opacity", "F", opt_opacity, "  --opacity F       0 (invisible) to 1 (opaque) (default 1)\n",
     "0 to 1"},
    {"rotate", "DEG", opt_rotate,
     "  --rotate DEG      rotation of the stamp in degrees, counter-clockwise, about --at or\n"
     "                    the anchor point (default 0)\n",
     nullptr},
    {"pages", "LIST", opt_pages,
     "  --pages LIST      pages to stamp, e.g. 1,3-5,9 (default every page)\n",
     "page numbers from 1 and ranges, e.g. 1,3-5,9"},
    {"format", "F", opt_format,
     "  --format F        date/time layout: strftime format or picture such as DD.MM.YYYY HH:mm\n"
     "                    (default %Y-%m-%d %H:%M:%S)\n",
     nullptr},
    {"time", "WHEN", opt_time,
     "  --time WHEN       the moment to stamp instead of now: 2027-01-01, 2027-01-01T09:30:00,\n"
     "                    with Z or +01:00 after the time, or @SECONDS since the epoch (local\n"
     "                    time without a zone)\n",
     "one of 2027-01-01, 2027-01-01T09:30:00, 2027-01-01T09:30:00Z, "
     "2027-01-01T09:30:00+01:00, @SECONDS"},
    {"scale", "F", opt_scale,
     "  --scale F         picture size in points per pixel, or PDF page stamp size (default 1)\n",
     "more than 0, at most 1000"},
    {"width", "W", opt_width,
     "  --width W         image: the picture's width in points, mm, cm, in or % of the page;\n"
     "                    alone it keeps the proportions\n",
     "more than 0: points, or with pt, mm, cm, in or %"},
    {"height", "H", opt_height, "  --height H        image: the picture's height, as --width\n",
     "more than 0: points, or with pt, mm, cm, in or %"},
    {"dpi", "N", opt_dpi,
     "  --dpi N           image: the picture's size from its pixels at N per inch\n",
     "1 to 100000"},
    {"upright", nullptr, opt_upright,
     "  --upright         place and turn the stamp in the page as displayed (/Rotate, crop box)\n",
     nullptr},
    {"anchor", "POS", opt_anchor,
     "  --anchor POS      align the stamp to a point of the page: top-left, top, top-right,\n"
     "                    left, center, right, bottom-left, bottom, bottom-right\n",
     "one of top-left, top, top-right, left, center, right, bottom-left, bottom, "
     "bottom-right"},
    {"margin", "M", opt_margin,
     "  --margin M        inset from the anchored edges: points, or M% of the page (default 0)\n",
     "points from 0 to 1000000, or 0% to 50%"},
    {"align", "A", opt_align,
     "  --align A         lines of text: left, center or right (default left)\n",
     "one of left, center, right"},
    {"placeholders", nullptr, opt_placeholders,
     "  --placeholders    expand {page} {pages} {page:roman} {bates:PREFIX:START:DIGITS}\n"
     "                    {date:FORMAT} {docpage} {docpages} in the text; {{ and }} are braces\n",
     nullptr},
    {"under", nullptr, opt_under, "  --under           draw the stamp below the page's content\n",
     nullptr},
    {"blend", "MODE", opt_blend, "  --blend MODE      normal or multiply (default normal)\n",
     "one of normal, multiply"},
    {"artifact", nullptr, opt_artifact,
     "  --artifact        mark the stamp as a pagination artifact (skipped by text extraction)\n",
     nullptr},
    {"font", "NAME|FILE", opt_font,
     "  --font NAME|FILE  the text's font: a standard face in any case (Helvetica,\n"
     "                    Helvetica-Bold, Helvetica-Oblique, Helvetica-BoldOblique, Times-Roman,\n"
     "                    Times-Bold, Times-Italic, Times-BoldItalic, Courier, Courier-Bold,\n"
     "                    Courier-Oblique, Courier-BoldOblique, Symbol, ZapfDingbats); Arial,\n"
     "                    Helvetica Neue, Liberation Sans (as Helvetica), Times New Roman,\n"
     "                    Liberation Serif (Times-Roman), Courier New, Liberation Mono\n"
     "                    (Courier), each also Bold, Italic, Bold Italic; a TrueType/OpenType\n"
     "                    file (FILE.ttc:N: face N); or an installed font by family and style\n"
     "                    (\"DejaVu Sans\", \"Noto Sans CJK JP:Bold\"); files and installed\n"
     "                    fonts are embedded as a subset\n",
     nullptr},
    {"direction", "D", opt_direction,
     "  --direction D     text in a font file: auto (from the first strong letter), ltr or rtl\n",
     "one of auto, ltr, rtl"},
    {"language", "TAG", opt_language,
     "  --language TAG    text in a font file: the BCP 47 language it is shaped for (default:\n"
     "                    guessed from the script)\n",
     nullptr},
    {"features", "LIST", opt_features,
     "  --features LIST   text in a font file: font features, as -liga,+smcp,kern=0\n", nullptr},
    {"vertical", nullptr, opt_vertical,
     "  --vertical        text in a font file: lines top to bottom, each left of the one before\n",
     nullptr},
    {"strict-text", nullptr, opt_strict_text,
     "  --strict-text     fail on characters the stamp's font cannot show\n", nullptr},
    {"shared", nullptr, opt_shared,
     "  --shared          write the stamp once and draw it on every page; page content stays\n"
     "                    in its streams\n",
     nullptr},
    {"incremental", nullptr, opt_incremental,
     "  --incremental     keep the input's bytes and append the stamp as an update (signed\n"
     "                    files are always stamped so)\n",
     nullptr},
    {"rewrite", nullptr, opt_rewrite,
     "  --rewrite         write a signed file anew all the same (its signatures break)\n", nullptr},
    {"threads", "N", opt_threads,
     "  --threads N       pages composed on N threads at once; the output is the same for\n"
     "                    any N (default: the cores, at most 8; with --out-dir, 1 per file)\n",
     "1 to 256"},
    {"stamp-page", "N", opt_stamp_page,
     "  --stamp-page N    pdf: the page of STAMP.pdf to stamp (default 1)\n",
     "a page number from 1"},
    {"stamp-password", "P", opt_stamp_password,
     "  --stamp-password P  pdf: the password of an encrypted STAMP.pdf\n", nullptr},
    {"multistamp", nullptr, opt_multistamp,
     "  --multistamp      pdf: page k of STAMP.pdf onto page k; later pages get nothing\n",
     nullptr},
    {"fit", nullptr, opt_fit,
     "  --fit             text: the largest size at which every line fits the page as\n"
     "                    displayed, inside --margin, at --rotate; image and pdf: scale the\n"
     "                    picture or stamp page to the page as displayed; centred unless\n"
     "                    anchored\n",
     nullptr},
    {"diagonal", nullptr, opt_diagonal,
     "  --diagonal        text: centred on the page as displayed along its diagonal from\n"
     "                    lower-left to upper-right, fitted as with --fit (--size caps it)\n",
     nullptr},
    {"tile", nullptr, opt_tile,
     "  --tile            repeat the stamp over the page as displayed in a grid that turns with\n"
     "                    it, every other row offset by half a step\n",
     nullptr},
    {"spacing", "X,Y", opt_spacing,
     "  --spacing X,Y     with --tile: the gaps between repeats, points or % of the page\n"
     "                    (default 36,36)\n",
     nullptr},
    {"outline", "W", opt_outline,
     "  --outline W       text: stroke the glyphs with a line W points wide\n", nullptr},
    {"outline-color", "R,G,B", opt_outline_color,
     "  --outline-color R,G,B\n"
     "                    the outline's colour, or #rrggbb (default the text colour)\n",
     nullptr},
    {"box", nullptr, opt_box,
     "  --box             draw a rectangle behind the stamp, in the stamp's group\n", nullptr},
    {"padding", "P", opt_padding,
     "  --padding P       with --box: the room around the stamp in points (default 0)\n", nullptr},
    {"box-color", "R,G,B", opt_box_color,
     "  --box-color R,G,B the box's colour, or #rrggbb (default white)\n", nullptr},
    {"box-opacity", "F", opt_box_opacity,
     "  --box-opacity F   the box's own opacity, 0 to 1 (default 1)\n", nullptr},
    {"border", "W", opt_border,
     "  --border W        with --box: a border W points wide (default none)\n", nullptr},
    {"border-color", "R,G,B", opt_border_color,
     "  --border-color R,G,B\n"
     "                    the border's colour, or #rrggbb (default black)\n",
     nullptr},
    {"radius", "R", opt_radius,
     "  --radius R        with --box: corners rounded by R points (default 0)\n", nullptr},
    {"link", "URL", opt_link,
     "  --link URL        a link to URL (http, https or mailto) over the stamp on each page;\n"
     "                    placeholders expand in it\n",
     nullptr},
    {"password", "PW", opt_password,
     "  --password PW     password of an encrypted input, user or owner (default: empty)\n",
     nullptr},
    {"password-file", "FILE", opt_password_file,
     "  --password-file FILE\n"
     "                    the password is the first line of FILE (kept out of the process list)\n",
     nullptr},
    {"pdfa", "keep|drop", opt_pdfa,
     "  --pdfa keep|drop  a PDF/A input: keep its level, failing where the stamp would break it\n"
     "                    (default), or drop the claim and stamp anything\n",
     "one of keep, drop"},
    {"ignore-permissions", nullptr, opt_ignore_permissions,
     "  --ignore-permissions\n"
     "                    stamp an encrypted input whose permissions forbid changes. PDF\n"
     "                    permissions are a convention that a reader follows, not access\n"
     "                    control; ignoring them is your choice and your responsibility\n",
     nullptr},
    {"dry-run", nullptr, opt_dry_run,
     "  --dry-run         check the input, its password and the options, and print what would\n"
     "                    be stamped (pages, rewrite or incremental, signed, encrypted);\n"
     "                    nothing is written\n",
     nullptr},
    {"name", "LABEL", opt_name,
     "  --name LABEL      the stamp's label, recorded in each stamped page (default orvik);\n"
     "                    remove: take out only the stamps of this label\n",
     nullptr},
    {"replace", nullptr, opt_replace,
     "  --replace         remove the stamps of the same --name first, in the same call\n", nullptr},
    {"visibility", "WHEN", opt_visibility,
     "  --visibility WHEN when the stamp shows: print (printed, hidden on screen), screen\n"
     "                    (shown, not printed) or always (default)\n",
     "one of print, screen, always"},
    {"annotation", "KIND", opt_annotation,
     "  --annotation KIND add the stamp to each page as an annotation instead of content:\n"
     "                    watermark or stamp (certified files that allow annotations take it)\n",
     "one of watermark, stamp"},
    {"page-offset", "N", opt_page_offset,
     "  --page-offset N   {docpage} counts on from N: the pages of the files before this one\n",
     nullptr},
    {"pages-total", "N", opt_pages_total,
     "  --pages-total N   {docpages}: the pages of every file of the batch\n", nullptr},
    {"bates-offset", "N", opt_bates_offset,
     "  --bates-offset N  {bates:...} counts on after N pages stamped in the files before\n",
     nullptr},
};

// "--strict_text" -> "strict-text"
std::string canonical_name(const char* name) {
    std::string n = name;
    if (n.compare(0, 2, "--") == 0)
        n.erase(0, 2);
    for (char& c : n)
        if (c == '_')
            c = '-';
    return n;
}

} // namespace

JobSettings default_settings() {
    JobSettings s;
    s.stamp.opacity = 1;
    return s;
}

const OptionDef* find_option(const char* name) {
    if (!name)
        return nullptr;
    std::string n = canonical_name(name);
    for (const OptionDef& o : s_options)
        if (n == o.name)
            return &o;
    return nullptr;
}

bool apply_option(const char* name, const char* value, JobSettings& s, std::string& problem) {
    const OptionDef* o = find_option(name);
    if (!o) {
        problem = "unknown option --" + canonical_name(name ? name : "");
        return false;
    }
    if (o->value_name && !value) {
        problem = std::string("option --") + o->name + " needs a value";
        return false;
    }
    // Parsed into a copy, so that a value refused halfway leaves the settings as they were.
    JobSettings next = s;
    if (!o->parse(value, next)) {
        // A password is never repeated in a message.
        bool secret = std::strstr(o->name, "password") != nullptr;
        problem = std::string("bad value for --") + o->name +
                  (secret ? std::string() : ": " + std::string(value ? value : ""));
        if (o->accepted)
            problem += std::string(" (") + o->accepted + ")";
        else if (!o->value_name)
            problem += " (one of 1, true, yes, on, 0, false, no, off)";
        return false;
    }
    s = std::move(next);
    return true;
}

const std::string& options_usage() {
    static const std::string text = [] {
        std::string t;
        for (const OptionDef& o : s_options)
            t += o.usage;
        return t;
    }();
    return text;
}

std::string check_option_use(const JobSettings& s, JobContent content) {
    const StampFeatures& f = s.stamp.features;
    if (s.have_format && content != JobContent::datetime)
        return "--format applies to datetime only";
    if (f.margin != 0 && f.anchor == StampAnchor::none && !f.fit && !f.diagonal)
        return "--margin applies with --anchor, --fit or --diagonal only";
    if (f.incremental && f.rewrite)
        return "--incremental and --rewrite exclude each other";
    if (content == JobContent::remove)
        return s.replace ? "--replace applies to stamping only" : std::string();
    if (f.annotation != StampAnnotation::none && content == JobContent::pdf)
        return "--annotation applies to text, datetime and image stamps";
    if (content != JobContent::pdf && (f.multistamp || s.stamp.stamp_page || s.have_stamp_password))
        return "--stamp-page, --stamp-password and --multistamp apply to pdf only";
    if ((f.picture_w > 0 || f.picture_h > 0 || s.dpi > 0) && content != JobContent::image)
        return "--width, --height and --dpi apply to image only";
    if (s.dpi > 0 && (f.picture_w > 0 || f.picture_h > 0))
        return "--dpi and --width or --height cannot be combined";
    if (f.fit && (f.picture_w > 0 || f.picture_h > 0 || s.dpi > 0))
        return "--fit and --width, --height or --dpi cannot be combined";
    if (f.diagonal && (content == JobContent::image || content == JobContent::pdf))
        return "--diagonal applies to text and datetime only";
    if (f.diagonal && s.stamp.rotation != 0)
        return "--diagonal and --rotate cannot be combined";
    if (f.no_fill && f.outline <= 0)
        return "--color none needs --outline";
    if (f.outline_r >= 0 && f.outline <= 0)
        return "--outline-color applies with --outline only";
    if (f.box_options_given && !f.box)
        return "--padding, --box-color, --box-opacity, --border, --border-color and --radius "
               "apply with --box only";
    if (f.spacing_given && !f.tile)
        return "--spacing applies with --tile only";
    if (f.tile && (f.fit || f.anchor != StampAnchor::none))
        return "--tile cannot be combined with --fit or --anchor";
    if (s.stamp.stamp_page && f.multistamp)
        return "--stamp-page and --multistamp cannot be combined";
    if (f.fit && s.stamp.scale > 0)
        return "--fit and --scale cannot be combined";
    const char* kind = content == JobContent::text       ? "text"
                       : content == JobContent::datetime ? "datetime"
                       : content == JobContent::image    ? "image"
                                                         : "pdf";
    if (s.stamp.scale > 0 && (content == JobContent::text || content == JobContent::datetime))
        return std::string("--scale does not apply to ") + kind + " stamps";
    if (content != JobContent::image && content != JobContent::pdf)
        return {};
    if (s.stamp.font_size > 0)
        return std::string("--size does not apply to ") + kind + " stamps";
    if (s.have_color)
        return std::string("--color does not apply to ") + kind + " stamps";
    if (f.placeholders)
        return "--placeholders applies to text and datetime only";
    if (f.align != StampAlign::left)
        return "--align applies to text and datetime only";
    if (f.strict_text)
        return "--strict-text applies to text and datetime only";
    if (f.direction != StampDirection::automatic || !s.language.empty() ||
        !s.shaping_features.empty() || f.vertical)
        return "--direction, --language, --features and --vertical apply to text and datetime "
               "only";
    if (!s.font.empty())
        return "--font applies to text and datetime only";
    if (f.outline > 0 || f.no_fill)
        return "--outline and --color none apply to text and datetime only";
    return {};
}
