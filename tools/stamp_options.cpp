// stamp_options.cpp: parsing orvik-stamp's feature options into the job's feature record.
#include "tools/stamp_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

struct AnchorName {
    const char *name;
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

bool parse_margin(const std::string &s, StampFeatures &f) {
    std::string num = s;
    bool percent = !num.empty() && num.back() == '%';
    if (percent)
        num.pop_back();
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(num.c_str(), &end);
    if (num.empty() || *end || errno == ERANGE || !std::isfinite(v) || v < 0 ||
        (percent && v > 50) || v > 1e6)
        return false;
    f.margin = static_cast<float>(v);
    f.margin_percent = percent;
    return true;
}

} // namespace

FeatureArg parse_feature_option(int argc, char **argv, int &i, StampFeatures &f,
                                std::string &problem) {
    std::string arg = argv[i];
    bool *flag = arg == "--upright"        ? &f.upright
                 : arg == "--placeholders" ? &f.placeholders
                 : arg == "--under"        ? &f.under
                 : arg == "--artifact"     ? &f.artifact
                 : arg == "--strict-text"  ? &f.strict_text
                 : arg == "--shared"       ? &f.shared
                                           : nullptr;
    if (flag) {
        *flag = true;
        return FeatureArg::taken;
    }
    if (arg != "--anchor" && arg != "--margin" && arg != "--align" && arg != "--blend")
        return FeatureArg::not_ours;
    if (i + 1 >= argc) {
        problem = "option " + arg + " needs a value";
        return FeatureArg::bad;
    }
    std::string val = argv[++i];
    bool ok = false;
    if (arg == "--anchor") {
        for (const AnchorName &a : s_anchors) {
            if (val == a.name) {
                f.anchor = a.anchor;
                ok = true;
            }
        }
    } else if (arg == "--margin") {
        ok = parse_margin(val, f);
    } else if (arg == "--align") {
        ok = val == "left" || val == "center" || val == "right";
        f.align = val == "center"  ? StampAlign::center
                  : val == "right" ? StampAlign::right
                                   : StampAlign::left;
    } else {
        ok = val == "normal" || val == "multiply";
        f.blend_multiply = val == "multiply";
    }
    if (!ok) {
        problem = "bad value for " + arg + ": " + val;
        return FeatureArg::bad;
    }
    return FeatureArg::taken;
}

std::string check_feature_use(const StampFeatures &f, const std::string &cmd) {
    if (f.margin != 0 && f.anchor == StampAnchor::none)
        return "--margin applies with --anchor only";
    if (cmd != "image")
        return {};
    if (f.placeholders)
        return "--placeholders applies to text and datetime only";
    if (f.align != StampAlign::left)
        return "--align applies to text and datetime only";
    if (f.strict_text)
        return "--strict-text applies to text and datetime only";
    return {};
}
