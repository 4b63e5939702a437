// stamp_options.h: orvik-stamp's options for the optional stamp features (placement on the
// page as displayed, anchors, placeholders, underlay, artifacts, strict text, shared stamp).
#pragma once

#include <string>

#include "orvik/stamp/features.h"

// The lines of the usage text that describe these options.
#define ORVIK_FEATURE_USAGE                                                                        \
    "  --upright         place and turn the stamp in the page as displayed (/Rotate, crop box)\n"  \
    "  --anchor POS      align the stamp to a point of the page: top-left, top, top-right,\n"      \
    "                    left, center, right, bottom-left, bottom, bottom-right\n"                 \
    "  --margin M        inset from the anchored edges: points, or M% of the page (default 0)\n"   \
    "  --align A         lines of text: left, center or right (default left)\n"                    \
    "  --placeholders    expand {page} {pages} {page:roman} {bates:PREFIX:START:DIGITS}\n"         \
    "                    {date:FORMAT} in the text; {{ and }} are braces\n"                        \
    "  --under           draw the stamp below the page's content\n"                                \
    "  --blend MODE      normal or multiply (default normal)\n"                                    \
    "  --artifact        mark the stamp as a pagination artifact (skipped by text extraction)\n"   \
    "  --strict-text     fail on characters the stamp's font cannot show\n"                        \
    "  --shared          write the stamp once and draw it on every page; page content stays\n"     \
    "                    in its streams\n"

enum class FeatureArg { not_ours, taken, bad };

// Reads the feature option at argv[i] (and its value, advancing i). On `bad`, `problem` holds
// the message for the user.
FeatureArg parse_feature_option(int argc, char **argv, int &i, StampFeatures &f,
                                std::string &problem);

// The message for features that do not apply to the command; empty when they all do.
std::string check_feature_use(const StampFeatures &f, const std::string &cmd);
