/* orvik.h: stamp text, the date and time, or a picture onto the pages of a PDF file.
 *
 * Every stamp function returns 1 when the output file was written completely and 0 on
 * failure; the reason is then in orvik_last_error(). The error text is kept per thread, so
 * calls from several threads may overlap. The input file is never changed; the output may
 * name the same file and then replaces it. */
#ifndef ORVIK_H
#define ORVIK_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header; the library it comes with has the same version. */
#define ORVIK_VERSION_MAJOR 1
#define ORVIK_VERSION_MINOR 0
#define ORVIK_VERSION_PATCH 0
#define ORVIK_VERSION_STRING "1.0.0"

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

/* The job interface: every option of orvik-stamp, by the same name and value text, input and
 * output in files or in memory, progress with cancelling, and a report of each run.
 *
 * A job is a set of options plus what to stamp. It may be run any number of times, on any
 * inputs. Jobs are independent of each other: different jobs may be used in different threads
 * at once, but one job must not be used by two threads at the same time. Every function that
 * returns int returns 1 on success and 0 on failure; the reason is then in orvik_job_error()
 * and also in this thread's orvik_last_error(). */
typedef struct orvik_job orvik_job;

/* Called after each stamped page with the pages done so far and the pages the run stamps.
 * Returning nonzero cancels the run: it writes nothing and fails with "cancelled". */
typedef int (*orvik_progress_fn)(void *user, int64_t pages_done, int64_t pages_total);

/* A new job with every option at its default, nothing chosen to stamp; NULL when out of
 * memory. Released with orvik_job_free. */
ORVIK_API orvik_job *orvik_job_new(void);

/* A new job with the options, stamp and progress callback of job (a prepared picture is
 * shared, not read again); NULL when out of memory or job is NULL. */
ORVIK_API orvik_job *orvik_job_clone(const orvik_job *job);

/* Releases the job and everything it holds; NULL is ignored. */
ORVIK_API void orvik_job_free(orvik_job *job);

/* Sets an option by its command-line name without "--" ("anchor", "strict-text"; "_" may
 * stand for "-") and its value text ("top-right"). A flag takes NULL, "", "1", "true", "yes"
 * or "on" to set it and "0", "false", "no" or "off" to clear it. Fails with the command
 * line's messages: "unknown option --NAME", "bad value for --NAME: VALUE", "option --NAME
 * needs a value"; the job then keeps its previous value. */
ORVIK_API int orvik_job_set(orvik_job *job, const char *name, const char *value);

/* 1 when the option takes a value, 0 when it is a flag, -1 when there is no such option. */
ORVIK_API int orvik_option_kind(const char *name);

/* The usage lines of every option, as orvik-stamp --help shows them; static text. */
ORVIK_API const char *orvik_options_usage(void);

/* What the job stamps; each replaces the previous choice. Text: UTF-8, lines separated by LF
 * (copied). Date and time: the moment each run starts, laid out by the "format" option.
 * Picture: a PNG or JPEG file, read and prepared at once (a path, or the file's bytes in
 * memory, copied); fails with the picture's message, the job's stamp then unchanged. */
ORVIK_API int orvik_job_stamp_text(orvik_job *job, const char *text);
ORVIK_API int orvik_job_stamp_datetime(orvik_job *job);
/* The job removes stamps instead of adding one: every stamp, or with the "name" option those of
 * one label. A run that finds none fails with "no stamp named LABEL in FILE" and writes
 * nothing. */
ORVIK_API int orvik_job_remove(orvik_job *job);
ORVIK_API int orvik_job_stamp_image(orvik_job *job, const char *image_path);
ORVIK_API int orvik_job_stamp_image_data(orvik_job *job, const void *data, size_t len);

/* A page of another PDF file as the stamp: page 1, or the "stamp-page" option's, or with
 * "multistamp" page k onto page k. The file (its path copied) is read when the job runs, each
 * run anew; it may be the input. */
ORVIK_API int orvik_job_stamp_pdf(orvik_job *job, const char *stamp_path);

/* A page of a PDF held in memory as the stamp, as orvik_job_stamp_pdf takes a file; the bytes
 * are copied, so the buffer may be released when the call returns. Messages name it
 * "<memory>". */
ORVIK_API int orvik_job_stamp_pdf_data(orvik_job *job, const void *data, size_t len);

/* Checks that the options apply to what the job stamps (command NULL) or would stamp for the
 * command "text", "datetime", "image" or "pdf", e.g. "--format applies to datetime only". Every run
 * makes the same check. */
ORVIK_API int orvik_job_check(orvik_job *job, const char *command);

/* Sets the progress callback and its user pointer (NULL: none). */
ORVIK_API void orvik_job_progress(orvik_job *job, orvik_progress_fn fn, void *user);

/* Stamps the file at input_path into output_path, replaced only once complete (it may name
 * the input). With the "dry-run" option a run checks everything and fills its report but
 * writes nothing: no output file, and from orvik_job_run_memory *output NULL and
 * *output_len 0. */
ORVIK_API int orvik_job_run(orvik_job *job, const char *input_path, const char *output_path);

/* Stamps the PDF in input[0, input_len) into memory: on success *output points to the whole
 * output file of *output_len bytes, released by the caller with orvik_free; on failure
 * *output is NULL and *output_len 0. Touches no file. */
ORVIK_API int orvik_job_run_memory(orvik_job *job, const void *input, size_t input_len,
                                   void **output, size_t *output_len);

/* Stamps the PDF in input[0, input_len) into the file output_path, replaced only once complete,
 * as orvik_job_run writes it. */
ORVIK_API int orvik_job_run_memory_to_file(orvik_job *job, const void *input, size_t input_len,
                                           const char *output_path);

/* The report of the job's last run as one line of JSON with fixed keys (see docs/api.md);
 * "{}" before the first run. Valid until the job is run again or freed; never NULL. */
ORVIK_API const char *orvik_job_report(const orvik_job *job);

/* The job's own error text: the message of its last failed call, "" after a success; never
 * NULL. Valid until the next call on the job. */
ORVIK_API const char *orvik_job_error(const orvik_job *job);

/* The kind of a failure: what orvik_last_error_code() and orvik_job_error_code() return. The
 * values are stable; new kinds are only ever added at the end. docs/api.md lists the messages
 * of each kind. */
typedef enum orvik_error {
    ORVIK_OK = 0,                    /* no failure */
    ORVIK_ERROR_USAGE = 1,           /* an argument or option the call cannot take */
    ORVIK_ERROR_IO = 2,              /* a file that cannot be opened, read or written */
    ORVIK_ERROR_NOT_PDF = 3,         /* an input that is no PDF at all */
    ORVIK_ERROR_DAMAGED = 4,         /* a PDF too damaged for the stamp */
    ORVIK_ERROR_ENCRYPTED_PASSWORD = 5, /* an encrypted PDF whose password is missing or wrong */
    ORVIK_ERROR_PERMISSIONS = 6,     /* an encrypted PDF whose permissions forbid changes */
    ORVIK_ERROR_UNSUPPORTED = 7,     /* a PDF feature the library does not handle */
    ORVIK_ERROR_SIGNED_REFUSED = 8,  /* a signed or certified file the stamp would break */
    ORVIK_ERROR_CANCELLED = 9,       /* the progress callback asked to stop */
    ORVIK_ERROR_OUT_OF_MEMORY = 10,  /* an allocation failed */
    ORVIK_ERROR_FONT = 11,           /* the stamp's font cannot be used */
    ORVIK_ERROR_PICTURE = 12,        /* the stamp's picture cannot be used */
    ORVIK_ERROR_CHANGED_DURING_CALL = 13, /* the input changed while it was being stamped */
    ORVIK_ERROR_INTERNAL = 14        /* a fault of the library itself */
} orvik_error;

/* The kind of this thread's last failure (ORVIK_OK after a success), as orvik_last_error()
 * has its message. */
ORVIK_API orvik_error orvik_last_error_code(void);

/* The kind of the job's last failed call, ORVIK_OK after a success or for a NULL job. */
ORVIK_API orvik_error orvik_job_error_code(const orvik_job *job);

/* A number of the job's last report: "pages_stamped", "pages" (the document's page count),
 * "lengths_fixed", "page_counts_fixed",
 * "balancing_added" (the repairs may also be named "repairs.NAME"). -1 for any other name, a
 * NULL job or name, or before the first run. */
ORVIK_API int64_t orvik_job_report_int(const orvik_job *job, const char *name);

/* A yes/no of the job's last report, 1 or 0: "ok", "incremental" (the output is an update
 * appended to the input), "signatures_broken", "encryption_kept", "permissions_altered",
 * "xref_rebuilt", "pages_found_by_type". -1 for any other name, a NULL job or name, or before
 * the first run. */
ORVIK_API int orvik_job_report_flag(const orvik_job *job, const char *name);

/* Note i (from 0) of the job's last report: what the caller should be told about a run that
 * succeeded ("Helvetica has no glyph for U+65E5 (...); it is drawn blank"). NULL past the last
 * note, for a NULL job, or before the first run. Valid until the job runs again or is freed. */
ORVIK_API const char *orvik_job_report_note(const orvik_job *job, size_t i);

/* The version of the library that is loaded, "MAJOR.MINOR.PATCH"; the header it was built
 * with is ORVIK_VERSION_STRING. Never NULL. */
ORVIK_API const char *orvik_version(void);

/* Releases memory the library handed out (orvik_job_run_memory's output); NULL is ignored. */
ORVIK_API void orvik_free(void *p);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_H */
