// placeholders.cpp: the placeholders of a stamp text: page numbers, Roman numerals, Bates
// numbers and dates.
#include "orvik/stamp/placeholders.h"

#include <charconv>

#include "orvik/base/error.h"
#include "orvik/stamp/text.h"

namespace {

// Bates numbers: START and the page's position stay well inside 64 bits.
constexpr int64_t k_max_bates_start = 999'999'999'999'999;
constexpr int k_max_bates_digits = 18;

enum class Field {
    none,
    page,
    page_roman,
    page_roman_upper,
    pages,
    bates,
    date,
    docpage,
    docpages
};

// One placeholder's parts: for bates the prefix, start and digits; for date the format.
struct Placeholder {
    Field field = Field::none;
    std::string_view prefix;
    int64_t start = 0;
    int digits = 0;
    std::string_view format;
    bool has_format = false;
};

bool parse_whole(std::string_view s, int64_t max, int64_t& out) {
    if (s.empty() || s.size() > 18)
        return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > max)
        return false;
    out = v;
    return true;
}

// The placeholder named by the text between the braces; Field::none when it is not one.
Placeholder parse_placeholder(std::string_view body) {
    Placeholder p;
    if (body == "page")
        p.field = Field::page;
    else if (body == "page:roman")
        p.field = Field::page_roman;
    else if (body == "page:ROMAN")
        p.field = Field::page_roman_upper;
    else if (body == "pages")
        p.field = Field::pages;
    else if (body == "docpage")
        p.field = Field::docpage;
    else if (body == "docpages")
        p.field = Field::docpages;
    else if (body == "date") {
        p.field = Field::date;
    } else if (body.substr(0, 5) == "date:") {
        p.field = Field::date;
        p.format = body.substr(5);
        p.has_format = true;
    } else if (body.substr(0, 6) == "bates:") {
        // PREFIX:START:DIGITS, read from the right so that the prefix may hold colons.
        std::string_view rest = body.substr(6);
        size_t c2 = rest.rfind(':');
        if (c2 == std::string_view::npos || c2 == 0)
            return p;
        size_t c1 = rest.rfind(':', c2 - 1);
        if (c1 == std::string_view::npos)
            return p;
        int64_t start = 0, digits = 0;
        if (!parse_whole(rest.substr(c1 + 1, c2 - c1 - 1), k_max_bates_start, start) ||
            !parse_whole(rest.substr(c2 + 1), k_max_bates_digits, digits) || digits < 1)
            return p;
        p.field = Field::bates;
        p.prefix = rest.substr(0, c1);
        p.start = start;
        p.digits = static_cast<int>(digits);
    }
    return p;
}

// Walks the text: literal bytes go to `lit`, placeholders to `ph`. False with the error text
// set at the first fault.
template <class Lit, class Ph> bool walk_text(std::string_view t, Lit&& lit, Ph&& ph) {
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '{' && i + 1 < t.size() && t[i + 1] == '{') {
            lit("{");
            i += 2;
        } else if (c == '}' && i + 1 < t.size() && t[i + 1] == '}') {
            lit("}");
            i += 2;
        } else if (c == '}') {
            set_error(ErrorCode::usage, "unmatched \"}\" in stamp text (write \"}}\" for a brace)");
            return false;
        } else if (c == '{') {
            size_t close = t.find('}', i + 1);
            if (close == std::string_view::npos) {
                set_error(ErrorCode::usage,
                          "unclosed placeholder in stamp text (write \"{{\" for a brace)");
                return false;
            }
            std::string_view body = t.substr(i + 1, close - i - 1);
            Placeholder p = parse_placeholder(body);
            if (p.field == Field::none) {
                std::string name(body.substr(0, 64));
                set_error(ErrorCode::usage, "unknown placeholder {%s} in stamp text", name.c_str());
                return false;
            }
            ph(p);
            i = close + 1;
        } else {
            size_t next = i + 1;
            while (next < t.size() && t[next] != '{' && t[next] != '}')
                ++next;
            lit(t.substr(i, next - i));
            i = next;
        }
    }
    return true;
}

std::string padded(int64_t v, int digits) {
    std::string s = std::to_string(v);
    if (s.size() < static_cast<size_t>(digits))
        s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
    return s;
}

} // namespace

PageNumbers page_numbers(const StampFeatures& f, int64_t page, int64_t pages, int64_t sequence) {
    PageNumbers n;
    n.page = page;
    n.pages = pages;
    n.sequence = sequence;
    n.page_offset = f.page_offset;
    n.pages_total = f.pages_total;
    n.sequence_offset = f.sequence_offset;
    return n;
}

bool check_placeholders(std::string_view text) {
    return walk_text(
        text, [](std::string_view) {}, [](const Placeholder&) {});
}

bool placeholders_vary_by_page(std::string_view text) {
    bool varies = false;
    bool ok = walk_text(
        text, [](std::string_view) {},
        [&](const Placeholder& p) {
            varies = varies || p.field == Field::page || p.field == Field::page_roman ||
                     p.field == Field::page_roman_upper || p.field == Field::bates ||
                     p.field == Field::docpage;
        });
    return ok && varies;
}

std::string expand_placeholders(std::string_view text, const PageNumbers& nums, time_t now) {
    std::string out;
    out.reserve(text.size());
    (void)walk_text(
        text, [&](std::string_view s) { out.append(s); },
        [&](const Placeholder& p) {
            switch (p.field) {
            case Field::page:
                out += std::to_string(nums.page);
                break;
            case Field::page_roman:
            case Field::page_roman_upper:
                out += roman_numeral(nums.page, p.field == Field::page_roman_upper);
                break;
            case Field::pages:
                out += std::to_string(nums.pages);
                break;
            case Field::bates:
                out.append(p.prefix);
                out += padded(p.start + nums.sequence_offset + nums.sequence - 1, p.digits);
                break;
            case Field::docpage:
                out += std::to_string(nums.page_offset + nums.page);
                break;
            case Field::docpages:
                out += std::to_string(nums.pages_total > 0 ? nums.pages_total
                                                           : nums.page_offset + nums.pages);
                break;
            case Field::date: {
                std::string fmt(p.format);
                out += format_datetime(p.has_format ? fmt.c_str() : nullptr, now);
                break;
            }
            case Field::none:
                break;
            }
        });
    return out;
}

std::string roman_numeral(int64_t n, bool upper) {
    if (n < 1 || n > 3999)
        return std::to_string(n);
    static constexpr struct {
        int value;
        const char* lower;
        const char* upper;
    } s_parts[] = {{1000, "m", "M"}, {900, "cm", "CM"}, {500, "d", "D"}, {400, "cd", "CD"},
                   {100, "c", "C"},  {90, "xc", "XC"},  {50, "l", "L"},  {40, "xl", "XL"},
                   {10, "x", "X"},   {9, "ix", "IX"},   {5, "v", "V"},   {4, "iv", "IV"},
                   {1, "i", "I"}};
    std::string s;
    for (const auto& part : s_parts) {
        while (n >= part.value) {
            s += upper ? part.upper : part.lower;
            n -= part.value;
        }
    }
    return s;
}
