// api.cpp: the seven exported functions. Each fills a fresh job record and hands it to the
// driver; nothing thrown inside ever crosses the C interface.
#include "include/orvik.h"

#include <cmath>
#include <ctime>
#include <new>

#include "orvik/base/error.h"
#include "orvik/driver.h"
#include "orvik/guard.h"
#include "orvik/stamp/text.h"

namespace {

// A black, unrotated text stamp on every page; callers add what differs.
StampJob text_job(const char* text, float x, float y, int32_t font_size, float opacity) {
    StampJob job;
    job.kind = StampKind::text;
    job.text = text ? text : "";
    job.font_size = font_size;
    job.x = x;
    job.y = y;
    job.opacity = opacity;
    return job;
}

} // namespace

extern "C" {

ORVIK_API int orvik_init(void) {
    clear_error();
    return 1;
}

ORVIK_API void orvik_cleanup(void) { clear_error(); }

ORVIK_API int orvik_text(const char* input_path, const char* output_path, const char* text, float x,
                         float y, int32_t font_size, int32_t r, int32_t g, int32_t b, float opacity,
                         float rotation) {
    return guarded([&] {
        StampJob job = text_job(text, x, y, font_size, opacity);
        job.r = r;
        job.g = g;
        job.b = b;
        job.rotation = rotation;
        return execute_stamp(input_path, output_path, &job);
    });
}

ORVIK_API int orvik_text_pages(const char* input_path, const char* output_path, const char* text,
                               float x, float y, int32_t font_size, float opacity,
                               const int32_t* pages, int32_t page_count) {
    return guarded([&] {
        if (!pages || page_count <= 0) {
            set_error(ErrorCode::usage, "pages array cannot be NULL and page_count must be > 0");
            return 0;
        }
        StampJob job = text_job(text, x, y, font_size, opacity);
        job.pages = pages;
        job.page_count = page_count;
        return execute_stamp(input_path, output_path, &job);
    });
}

ORVIK_API int orvik_image(const char* input_path, const char* output_path, const char* image_path,
                          float x, float y, float scale, float opacity) {
    return guarded([&] {
        StampJob job;
        job.kind = StampKind::image;
        job.x = x;
        job.y = y;
        job.scale = (std::isfinite(scale) && scale <= 0) ? 1.0f : scale; // non-finite: refused
        job.opacity = opacity;
        PreparedImage img;
        if (!prepare_image(image_path, job, img))
            return 0;
        return execute_stamp(input_path, output_path, &job);
    });
}

ORVIK_API int orvik_datetime(const char* input_path, const char* output_path, const char* format,
                             float x, float y, int32_t font_size) {
    return guarded([&] {
        std::string text = format_datetime(format, static_cast<time_t>(stamp_moment({})));
        StampJob job;
        job.kind = StampKind::text;
        job.text = text.c_str();
        job.font_size = font_size;
        job.x = x;
        job.y = y;
        job.opacity = 1;
        return execute_stamp(input_path, output_path, &job);
    });
}

ORVIK_API const char* orvik_last_error(void) { return error_text(); }

} // extern "C"
