// datetime.cpp: the text of a date/time stamp.
#include "orvik/stamp/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Days from 1970-01-01 to the civil date y-m-d of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int days_in_month(int64_t y, int64_t m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Exactly `n` decimal digits at p, advancing it.
bool digits(const char*& p, int n, int64_t& out) {
    out = 0;
    for (int k = 0; k < n; ++k, ++p) {
        if (*p < '0' || *p > '9')
            return false;
        out = out * 10 + (*p - '0');
    }
    return true;
}

// The seconds east of UTC of a zone designator ("Z", "+01:00", "+0100", "+01"), which must end
// the text.
bool zone_offset(const char* p, int64_t& offset) {
    if ((p[0] == 'Z' || p[0] == 'z') && !p[1]) {
        offset = 0;
        return true;
    }
    if (*p != '+' && *p != '-')
        return false;
    const int64_t sign = *p++ == '-' ? -1 : 1;
    int64_t hh = 0, mm = 0;
    if (!digits(p, 2, hh))
        return false;
    if (*p == ':')
        ++p;
    if (*p && !digits(p, 2, mm))
        return false;
    if (*p || hh > 23 || mm > 59)
        return false;
    offset = sign * (hh * 3600 + mm * 60);
    return true;
}

// "@SECONDS", within the years the calendar form takes.
bool epoch_seconds(const char* p, int64_t& when) {
    if (!*p || std::strchr(" \t\n", *p))
        return false; // strtoll would skip leading blanks
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    constexpr long long k_limit = 253402300799LL; // 9999-12-31T23:59:59Z
    if (end == p || *end || errno == ERANGE || v > k_limit || v < -k_limit)
        return false;
    when = v;
    return true;
}

} // namespace

int64_t stamp_moment(const StampFeatures& features) {
    return features.now_given ? features.now : static_cast<int64_t>(std::time(nullptr));
}

bool parse_moment(const char* text, int64_t& when) {
    if (!text)
        return false;
    if (text[0] == '@')
        return epoch_seconds(text + 1, when);
    const char* p = text;
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!digits(p, 4, y) || *p++ != '-' || !digits(p, 2, mo) || *p++ != '-' || !digits(p, 2, d))
        return false;
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo))
        return false;
    bool has_zone = false;
    int64_t offset = 0;
    if (*p) {
        if (*p != 'T' && *p != 't' && *p != ' ')
            return false;
        ++p;
        if (!digits(p, 2, h) || *p++ != ':' || !digits(p, 2, mi))
            return false;
        if (*p == ':') {
            ++p;
            if (!digits(p, 2, sec))
                return false;
            if (*p == '.' || *p == ',') {
                const char* frac = ++p;
                while (*p >= '0' && *p <= '9')
                    ++p;
                if (p == frac)
                    return false;
            }
        }
        if (h > 23 || mi > 59 || sec > 59)
            return false;
        if (*p) {
            if (!zone_offset(p, offset))
                return false;
            has_zone = true;
        }
    }
    if (has_zone) {
        when = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
        return true;
    }
    // Local time, as the clock's now is shown: the C library knows the zone's rules.
    struct tm local = {};
    local.tm_year = static_cast<int>(y - 1900);
    local.tm_mon = static_cast<int>(mo - 1);
    local.tm_mday = static_cast<int>(d);
    local.tm_hour = static_cast<int>(h);
    local.tm_min = static_cast<int>(mi);
    local.tm_sec = static_cast<int>(sec);
    local.tm_isdst = -1;
    errno = 0;
    time_t t = std::mktime(&local);
    if (t == static_cast<time_t>(-1) && errno != 0)
        return false;
    when = static_cast<int64_t>(t);
    return true;
}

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
