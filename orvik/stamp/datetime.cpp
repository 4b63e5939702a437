// datetime.cpp: the text of a date/time stamp.
#include "orvik/stamp/text.h"

#include <cstring>
#include <vector>

namespace {

// Room for the translated picture: a step is taken only while 4 more bytes still fit.
constexpr size_t k_format_room = 256;
// The longest date text a stamp carries.
constexpr size_t k_max_text = 255;

struct PictureToken {
    const char* picture;
    const char* format;
};
constexpr PictureToken s_tokens[] = {{"YYYY", "%Y"}, {"YY", "%y"}, {"MM", "%m"}, {"DD", "%d"},
                                     {"HH", "%H"},   {"mm", "%M"}, {"ss", "%S"}};

} // namespace

std::string datetime_format(const char* format) {
    if (!format || !format[0])
        return "%Y-%m-%d %H:%M:%S";
    if (std::strchr(format, '%'))
        return format;
    std::string out;
    size_t len = std::strlen(format);
    size_t i = 0;
    while (i < len && out.size() + 4 <= k_format_room - 1) {
        bool matched = false;
        for (const PictureToken& tok : s_tokens) {
            size_t n = std::strlen(tok.picture);
            if (len - i >= n && std::memcmp(format + i, tok.picture, n) == 0) {
                out += tok.format;
                i += n;
                matched = true;
                break;
            }
        }
        if (!matched)
            out += format[i++];
    }
    return out;
}

std::string format_datetime(const char* format, time_t when) {
    struct tm local;
    if (!localtime_r(&when, &local))
        return {};
    std::string fmt = datetime_format(format);
    std::vector<char> text(4096);
    size_t n = std::strftime(text.data(), text.size(), fmt.c_str(), &local);
    if (n == 0)
        return {};
    if (n > k_max_text) {
        n = k_max_text;
        // Never end inside a UTF-8 sequence: back off over continuation bytes.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    return std::string(text.data(), n);
}
