/* orvik.h: stamp text, the date and time, or a picture onto the pages of a PDF file.
 *
 * Every stamp function returns 1 when the output file was written completely and 0 on
 * failure; the reason is then in orvik_last_error(). The error text is kept per thread, so
 * calls from several threads may overlap. The input file is never changed; the output may
 * name the same file and then replaces it. */
#ifndef ORVIK_H
#define ORVIK_H

#include <stdint.h>

/* The version of this header; the library it comes with has the same version. */
#define ORVIK_VERSION_MAJOR 0
#define ORVIK_VERSION_MINOR 1
#define ORVIK_VERSION_PATCH 0
#define ORVIK_VERSION_STRING "0.1.0"

#define ORVIK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Empties the error text; always returns 1. Optional. */
ORVIK_API int orvik_init(void);

/* Empties the error text. Optional. */
ORVIK_API void orvik_cleanup(void);

/* Stamps text (lines separated by LF, UTF-8 up to U+00FF) on every page. x, y: points from the
 * lower-left corner of the page box; font_size <= 0 selects 24; r, g, b: 0 to 255;
 * opacity: 0 to 1; rotation: degrees counter-clockwise about (x, y). */
ORVIK_API int orvik_text(const char *input_path, const char *output_path, const char *text,
                         float x, float y, int32_t font_size, int32_t r, int32_t g, int32_t b,
                         float opacity, float rotation);

/* Stamps black, unrotated text on the listed 1-based pages. */
ORVIK_API int orvik_text_pages(const char *input_path, const char *output_path,
                               const char *text, float x, float y, int32_t font_size,
                               float opacity, const int32_t *pages, int32_t page_count);

/* Stamps a PNG or JPEG picture on every page; scale is points per pixel (<= 0 selects 1). */
ORVIK_API int orvik_image(const char *input_path, const char *output_path,
                          const char *image_path, float x, float y, float scale, float opacity);

/* Stamps the current local date and time on every page; format is a strftime format or a
 * picture such as "DD.MM.YYYY HH:mm"; NULL or "" selects "%Y-%m-%d %H:%M:%S". */
ORVIK_API int orvik_datetime(const char *input_path, const char *output_path, const char *format,
                             float x, float y, int32_t font_size);

/* The message of this thread's last failure, or ""; never NULL. */
ORVIK_API const char *orvik_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_H */
