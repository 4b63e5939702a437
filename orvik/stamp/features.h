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

struct StampFeatures {
    bool artifact = false;       // operators enclosed in /Artifact marked content
    bool under = false;          // stamp drawn before the page's own content
    bool blend_multiply = false; // /BM /Multiply in the stamp's transparency state
    bool placeholders = false;   // {page}, {pages}, {page:roman}, {bates:...}, {date:...}
    // The moment that the date/time stamp and {date:...} show, in seconds since the epoch,
    // when `now_given`; otherwise the moment the call starts (stamp_moment).
    int64_t now = 0;
    bool now_given = false;
    bool upright = false; // placed in the page as displayed (/Rotate, visible box)
    StampAnchor anchor = StampAnchor::none;
    float margin = 0;            // inset from the anchored edges: points, or percent
    bool margin_percent = false; // margin in percent of the box's width (x) and height (y)
    StampAlign align = StampAlign::left;
    bool strict_text = false; // characters the font cannot show fail the call
    bool shared = false;      // one Form XObject drawn by every page; page streams kept
    // The output is the input's bytes unchanged followed by an update holding the new and
    // changed objects. Signed files are written so without being asked.
    bool incremental = false;
    bool rewrite = false; // a full rewrite even of a signed file (its signatures break)
    // The text's font: a standard face's name ("Times-Bold"), or a TrueType or OpenType file
    // ("FILE.ttc:N" picks face N of a collection) embedded as a subset. Null: Helvetica.
    const char* font = nullptr;
    // A PDF page stamp: page k of the stamp file onto page k; pages past its last get nothing.
    bool multistamp = false;
    bool fit = false; // a PDF page stamp scaled to the page as displayed, proportions kept
    // The password of an encrypted input (user or owner); null tries the empty password.
    const char* password = nullptr;
    // Stamp an encrypted input opened with its user password even where its permissions
    // forbid changes. PDF permissions are a convention readers follow, not access control.
    bool ignore_permissions = false;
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
