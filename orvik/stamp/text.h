// text.h: preparation of the date/time text and of a picture before the driver runs.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "orvik/base/mem.h"
#include "orvik/stamp/features.h"
#include "orvik/stamp/job.h"

// The moment a stamp shows: the features' pinned moment, or the clock's now. Every date and
// time the library draws comes from here.
int64_t stamp_moment(const StampFeatures& features);

// Reads a moment: ISO 8601 "2027-01-01", "2027-01-01T09:30", "2027-01-01T09:30:00" (a space
// may stand for the T; a fraction of a second is dropped), with "Z", "+01:00", "+0100" or
// "+01" after the time, or "@SECONDS" since the epoch. Without a zone the moment is local
// time. False for anything else, or for a year outside 1 to 9999.
bool parse_moment(const char* text, int64_t& when);

// Turns a picture such as "DD.MM.YYYY HH:mm" into a strftime format; formats containing "%"
// are used as they are; null or empty selects "%Y-%m-%d %H:%M:%S".
std::string datetime_format(const char* format);

// Formats the moment `when` (local time) with the format: at most 255 bytes, cut at a UTF-8
// character boundary; empty when the time cannot be broken down or nothing is produced.
std::string format_datetime(const char* format, time_t when);

// The picture's data, owned for the duration of the call.
struct PreparedImage {
    HeapBytes file;  // JPEG: the whole file, embedded unchanged
    HeapBytes rgb;   // PNG: zlib stream of the RGB samples
    HeapBytes alpha; // PNG with transparency: zlib stream of the alpha samples
};

// Reads the picture and fills the job's image fields. False with the error text set.
bool prepare_image(const char* image_path, StampJob& job, PreparedImage& img);

// The same for a picture file held in memory (copied); `name` stands for the path in messages.
bool prepare_image_data(const uint8_t* data, size_t len, const char* name, StampJob& job,
                        PreparedImage& img);
