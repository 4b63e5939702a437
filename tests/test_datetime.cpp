// test_datetime.cpp: the date/time stamp's picture translation and formatting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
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

// Every form --time takes, with zones and without; local forms under a zone with summer time,
// written as a POSIX rule so that no time zone database is needed.
TEST(DateTime, MomentForms) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    struct Case {
        const char* text;
        int64_t when;
    };
    const Case good[] = {
        {"2027-01-01T00:00:00Z", 1798761600},
        {"2027-01-01T09:30:00+01:00", 1798792200},
        {"2027-01-01T09:30:00-0230", 1798804800},
        {"2027-01-01T09:30+05", 1798777800},
        {"2027-01-01 09:30:00.75z", 1798795800},
        {"2024-02-29T12:00:00Z", 1709208000},
        {"1969-12-31T23:59:59Z", -1},
        {"0001-01-01T00:00:00Z", -62135596800},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"@0", 0},
        {"@-86400", -86400},
        {"@1798761600", 1798761600},
        // Local time: winter is UTC+1, summer UTC+2.
        {"2027-01-01", 1798758000},
        {"2027-01-01T09:30:00", 1798792200},
        {"2027-07-01T09:30", 1814427000},
    };
    for (const Case& c : good) {
        int64_t when = 42;
        EXPECT_TRUE(parse_moment(c.text, when)) << c.text;
        EXPECT_EQ(when, c.when) << c.text;
    }
    const char* bad[] = {"",
                         "now",
                         "2027",
                         "2027-1-01",
                         "2027-00-10",
                         "2027-13-01",
                         "2027-02-29",
                         "2100-02-29",
                         "0000-01-01",
                         "2027-01-01T",
                         "2027-01-01T24:00",
                         "2027-01-01T09:60",
                         "2027-01-01T09:30:61",
                         "2027-01-01T09:30:00.",
                         "2027-01-01T09:30:00+24:00",
                         "2027-01-01T09:30:00+01:60",
                         "2027-01-01T09:30:00 Z",
                         "2027-01-01Z",
                         "2027-01-01T09:30:00Zulu",
                         "@",
                         "@ 5",
                         "@12x",
                         "@99999999999999999999",
                         "@253402300800"};
    for (const char* text : bad) {
        int64_t when = 42;
        EXPECT_FALSE(parse_moment(text, when)) << text;
        EXPECT_EQ(when, 42) << text;
    }
    int64_t unused = 0;
    EXPECT_FALSE(parse_moment(nullptr, unused));
}

// The pinned moment is the one shown; without one, the clock's now.
TEST(DateTime, PinnedMoment) {
    StampFeatures f;
    f.now = 0;
    f.now_given = true;
    EXPECT_EQ(stamp_moment(f), 0);
    f.now_given = false;
    int64_t before = static_cast<int64_t>(std::time(nullptr));
    int64_t now = stamp_moment(f);
    EXPECT_GE(now, before);
    EXPECT_LE(now, static_cast<int64_t>(std::time(nullptr)));
}

} // namespace
