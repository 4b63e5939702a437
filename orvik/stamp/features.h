// features.h: the optional features of a stamp job. Every field's zero value leaves the
// stamp exactly as the exported functions make it, so they never need to set any of them.
#pragma once

#include <cstdint>

// The point of the visible box a stamp's block is aligned to.
enum class StampAnchor : int32_t {
    none = 0, // the first line's baseline (text) or the lower-left corner (image) at x, y
    top_left,
    top,
    top_right,
    left,
    center,
    right,
    bottom_left,
    bottom,
    bottom_right,
};

// When a stamp shows.
enum class StampVisibility : int32_t { always = 0, print, screen };

// A stamp drawn in the page's content, or added to it as an annotation of that kind.
enum class StampAnnotation : int32_t { none = 0, watermark, stamp };

// How the lines of a text stamp line up with each other.
enum class StampAlign : int32_t { left = 0, center, right };

// The colour spaces the stamp's own colours (text, outline, box, border) are written in.
enum class StampColourSpace : int32_t {
    rgb = 0,      // "r g b rg", every colour
    gray_or_rgb,  // "v g" for a colour whose three components are equal, else "r g b rg"
    gray_or_cmyk, // "v g" for a gray, else "c m y k k" converted plainly (a CMYK output intent)
};
// The paragraph direction of each line of text in an embedded font.
enum class StampDirection : int32_t { automatic = 0, ltr, rtl }; // automatic: first strong letter

struct StampFeatures {
    bool artifact = false;       // operators enclosed in /Artifact marked content
    bool under = false;          // stamp drawn before the page's own content
    bool blend_multiply = false; // /BM /Multiply in the stamp's transparency state
    bool placeholders = false;   // {page}, {pages}, {page:roman}, {bates:...}, {date:...}
    // The moment that the date/time stamp and {date:...} show, in seconds since the epoch,
    // when `now_given`; otherwise the moment the call starts (stamp_moment).
    int64_t now = 0;
    bool now_given = false;
    // The threads that compose pages at the same time (1 or less: the calling thread only).
    // The output is the same for every count.
    int32_t threads = 1;
    bool upright = false; // placed in the page as displayed (/Rotate, visible box)
    StampAnchor anchor = StampAnchor::none;
    float margin = 0;            // inset from the anchored edges: points, or percent
    bool margin_percent = false; // margin in percent of the box's width (x) and height (y)
    StampAlign align = StampAlign::left;
    bool align_given = false; // without it, right-to-left lines align to the right
    bool strict_text = false; // characters the font cannot show fail the call
    bool shared = false;      // one Form XObject drawn by every page; page streams kept
    // The output is the input's bytes unchanged followed by an update holding the new and
    // changed objects. Signed files are written so without being asked.
    bool incremental = false;
    bool rewrite = false; // a full rewrite even of a signed file (its signatures break)
    // The text's font: a standard face's name ("Times-Bold"), or a TrueType or OpenType file
    // ("FILE.ttc:N" picks face N of a collection) embedded as a subset. Null: Helvetica.
    const char* font = nullptr;
    // Shaping of text in a font file: the direction, a BCP 47 language tag (null: guessed from
    // the script) and HarfBuzz feature settings such as "-liga,+smcp" (null: the defaults).
    StampDirection direction = StampDirection::automatic;
    const char* language = nullptr;
    const char* shaping_features = nullptr;
    // Lines of a font file's text run top to bottom, each one left of the one before, with the
    // font's vertical glyph forms and metrics.
    bool vertical = false;
    // A PDF page stamp: page k of the stamp file onto page k; pages past its last get nothing.
    bool multistamp = false;
    // A PDF page stamp scaled to the page as displayed, proportions kept; a text stamp at the
    // largest size at which its ink fits the page as displayed (inside the margin, turned).
    bool fit = false;
    // A text stamp centred on the page as displayed, turned to the angle of the page's diagonal
    // from lower-left to upper-right and fitted as with `fit` (the size caps the fitted size).
    bool diagonal = false;
    // The stamp repeated over the page as displayed in a grid that turns with the stamp, every
    // other row offset by half a step, clipped by the visible box. The gaps between repeats
    // are points, or percent of the displayed page's width (x) and height (y).
    bool tile = false;
    float spacing_x = 36, spacing_y = 36;
    bool spacing_x_percent = false, spacing_y_percent = false;
    bool spacing_given = false;
    // The glyphs stroked with a line this many points wide (0: not stroked), in the outline
    // colour (each 0-255; a negative red: the text colour). Without fill the letters are
    // hollow: only the stroke is drawn.
    float outline = 0;
    int32_t outline_r = -1, outline_g = 0, outline_b = 0;
    bool no_fill = false;
    // A rectangle behind the stamp, drawn in its group: the block's box grown by `padding`
    // points, filled in the box colour at its own opacity (the border at the stamp's), with a
    // border `border` points wide and corners rounded by `radius` points.
    bool box = false;
    float padding = 0;
    int32_t box_r = 255, box_g = 255, box_b = 255;
    float box_opacity = 1;
    float border = 0;
    int32_t border_r = 0, border_g = 0, border_b = 0;
    float radius = 0;
    bool box_options_given = false; // one of the box's settings was given
    // A URI link over the stamp's box on each stamped page (over the page with tiles): an
    // absolute http, https or mailto URL, its placeholders expanded with the text's. Null:
    // no link.
    const char* link = nullptr;
    // The password of an encrypted input (user or owner); null tries the empty password.
    const char* password = nullptr;
    // Stamp an encrypted input opened with its user password even where its permissions
    // forbid changes. PDF permissions are a convention readers follow, not access control.
    bool ignore_permissions = false;
    // Everything a run does but writing the output: the input, its password, the font, the
    // picture or stamp file and every page are checked, the run's report filled.
    bool dry_run = false;
    // A picture's width and height on the page: points, or percent of the page as displayed
    // (0: from --scale). One of them alone keeps the picture's proportions.
    float picture_w = 0, picture_h = 0;
    bool picture_w_percent = false, picture_h_percent = false;
    StampColourSpace colour_space = StampColourSpace::rgb;
    // A PDF/A input is stamped even where the stamp breaks its claim, and the output no
    // longer claims PDF/A; otherwise such a stamp fails.
    bool pdfa_drop = false;
    // The stamp's label in the page's record of its stamps; null: "orvik".
    const char* name = nullptr;
    // When the stamp shows: always, or only when printed or only on screen.
    StampVisibility visibility = StampVisibility::always;
    StampAnnotation annotation = StampAnnotation::none;
    // In a batch numbered across its files: the pages of the files before this one, the pages
    // of them all (0: up to this one's last), and the pages stamped before this one.
    int64_t page_offset = 0;
    int64_t pages_total = 0;
    int64_t sequence_offset = 0;
};

// A stamp with a label of its own or a visibility is drawn in an optional-content group that
// carries them, which viewers list and can hide.
inline bool stamp_has_group(const StampFeatures& f) {
    return f.name || f.visibility != StampVisibility::always;
}
