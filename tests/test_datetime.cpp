// test_datetime.cpp: the date/time stamp's picture translation and formatting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "orvik/stamp/text.h"

namespace {

TEST(DateTime, PictureTranslation) {
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"DD.MM.YYYY HH:mm", "%d.%m.%Y %H:%M"},
        {"YYYYMMDD-HHmmss", "%Y%m%d-%H%M%S"},
        {"YYY", "%yY"},
        {"MMM", "%mM"},
        {"yyyy dd", "yyyy dd"},
        {"Approved", "Approved"},
        {"%d/%m/%Y", "%d/%m/%Y"},
        {"Date: %F MM", "Date: %F MM"},
        {nullptr, "%Y-%m-%d %H:%M:%S"},
        {"", "%Y-%m-%d %H:%M:%S"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(datetime_format(c.in), c.out) << (c.in ? c.in : "(null)");

    // A long picture is translated only while the text has room for one more step.
    std::string picture(300, 'x');
    std::string t = datetime_format(picture.c_str());
    EXPECT_EQ(t.size(), 252u);
    std::string tokens;
    for (int k = 0; k < 200; ++k)
        tokens += "YYYY";
    EXPECT_EQ(datetime_format(tokens.c_str()).size(), 252u);
}

TEST(DateTime, FormattingIsCutAtACharacterBoundary) {
    setenv("TZ", "UTC", 1);
    tzset();
    time_t when = 1709647629; // 2024-03-05 14:07:09 UTC
    EXPECT_EQ(format_datetime(datetime_format(nullptr).c_str(), when), "2024-03-05 14:07:09");
    EXPECT_EQ(format_datetime("DD.MM.YYYY HH:mm", when), "05.03.2024 14:07");
    // 200 two-byte characters: 400 bytes cut to 254 (127 whole characters).
    std::string wide;
    for (int k = 0; k < 200; ++k)
        wide += "\xc3\xa9";
    wide += "%Y";
    std::string out = format_datetime(wide.c_str(), when);
    EXPECT_EQ(out.size(), 254u);
    EXPECT_EQ(out.substr(252), "\xc3\xa9");
    EXPECT_EQ(format_datetime("%p", when).empty(), false);
}

} // namespace
