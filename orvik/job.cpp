// job.cpp: the job handle of the C interface. A job holds its option settings and what it
// stamps; each run fills a fresh stamp record from them and hands it to the driver.
#include "include/orvik.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/base/error.h"
#include "orvik/driver.h"
#include "orvik/guard.h"
#include "orvik/options.h"
#include "orvik/remove_driver.h"
#include "orvik/stamp/text.h"

namespace {

// A picture read and converted once, shared by the clones of a job and all its runs.
struct PreparedPicture {
    PreparedImage img;
    StampJob fields; // the image fields of a stamp record, pointing into img
};

} // namespace

// The library's kinds of failure are the interface's.
static_assert(static_cast<int>(ErrorCode::none) == ORVIK_OK);
static_assert(static_cast<int>(ErrorCode::usage) == ORVIK_ERROR_USAGE);
static_assert(static_cast<int>(ErrorCode::io) == ORVIK_ERROR_IO);
static_assert(static_cast<int>(ErrorCode::not_pdf) == ORVIK_ERROR_NOT_PDF);
static_assert(static_cast<int>(ErrorCode::damaged) == ORVIK_ERROR_DAMAGED);
static_assert(static_cast<int>(ErrorCode::encrypted_password) == ORVIK_ERROR_ENCRYPTED_PASSWORD);
static_assert(static_cast<int>(ErrorCode::permissions) == ORVIK_ERROR_PERMISSIONS);
static_assert(static_cast<int>(ErrorCode::unsupported) == ORVIK_ERROR_UNSUPPORTED);
static_assert(static_cast<int>(ErrorCode::signed_refused) == ORVIK_ERROR_SIGNED_REFUSED);
static_assert(static_cast<int>(ErrorCode::cancelled) == ORVIK_ERROR_CANCELLED);
static_assert(static_cast<int>(ErrorCode::out_of_memory) == ORVIK_ERROR_OUT_OF_MEMORY);
static_assert(static_cast<int>(ErrorCode::font) == ORVIK_ERROR_FONT);
static_assert(static_cast<int>(ErrorCode::picture) == ORVIK_ERROR_PICTURE);
static_assert(static_cast<int>(ErrorCode::changed_during_call) == ORVIK_ERROR_CHANGED_DURING_CALL);
static_assert(static_cast<int>(ErrorCode::internal) == ORVIK_ERROR_INTERNAL);

namespace {

// What one run did: the record behind orvik_job_report and its typed accessors.
struct JobReport {
    bool ran = false; // false before the first run
    bool ok = false;
    std::string error;
    int64_t pages_stamped = 0;
    int64_t pages = 0; // the document's page count
    bool incremental = false;
    bool signatures_broken = false;
    bool certification_broken = false;
    bool encryption_kept = false;
    bool permissions_altered = false;
    bool dry_run = false;           // the run wrote nothing: it only checked
    int64_t pages_total = 0;        // the input's pages
    bool input_signed = false;      // the input holds signatures
    bool input_encrypted = false;   // the input is encrypted
    std::vector<std::string> notes; // what the run could not do as asked, for the user
    std::string pdfa;               // the PDF/A level the input claims ("2b"); empty: none
    DocRepairs repairs;
};

} // namespace

struct orvik_job {
    JobSettings settings = default_settings();
    JobContent content = JobContent::none;
    std::string text;
    std::shared_ptr<const PreparedPicture> picture;
    // A stamp PDF given as bytes (orvik_job_stamp_pdf_data), shared by clones; null when the
    // stamp PDF is the file named by `text`.
    std::shared_ptr<const std::vector<uint8_t>> stamp_pdf;
    orvik_progress_fn progress = nullptr;
    void* progress_user = nullptr;
    JobReport result;
    std::string report = "{}"; // result as JSON
    std::string error;
    ErrorCode error_code = ErrorCode::none;
};

namespace {

// The outcome of a call on a job: success clears both error texts, failure leaves the message
// (already in this thread's error text) in the job's as well.
int finish(orvik_job* job, int ok) {
    if (ok) {
        job->error.clear();
        job->error_code = ErrorCode::none;
        clear_error();
    } else {
        job->error = error_text();
        job->error_code = error_code();
    }
    return ok;
}

// Runs fn on the job, with the C interface's guard; a NULL job fails without touching one.
template <class Fn> int on_job(orvik_job* job, Fn&& fn) noexcept {
    if (!job) {
        set_error(ErrorCode::usage, "NULL job");
        return 0;
    }
    int ok = guarded(fn);
    try {
        return finish(job, ok);
    } catch (...) {
        return 0; // no room even for the message; this thread's error text still has it
    }
}

void json_string(std::string& out, const char* s) {
    out += '"';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", *p);
            out += esc;
        } else {
            out += static_cast<char>(*p);
        }
    }
    out += '"';
}

// The record of a run: what the stamp record says it did, or a failure with nothing done.
JobReport report_of(bool ok, const StampJob& job, const StampReport& run, const char* error) {
    JobReport r;
    r.ran = true;
    r.ok = ok;
    r.error = ok ? "" : error;
    if (ok) {
        r.pages_stamped = run.pages_stamped;
        r.pages = run.document_pages;
        r.incremental = run.incremental_written;
        r.signatures_broken = run.rewrote_signed;
        r.certification_broken = run.rewrote_certified;
        r.encryption_kept = run.encryption_kept;
        r.permissions_altered = run.permissions_altered;
        r.pages_total = run.document_pages;
        r.input_signed = run.input_signed;
        r.input_encrypted = run.input_encrypted;
        r.notes = run.notes;
        r.pdfa = run.pdfa;
        r.repairs = run.repairs;
    }
    r.dry_run = job.features.dry_run;
    return r;
}

const char* json_bool(bool b) { return b ? "true" : "false"; }

std::string report_json(const JobReport& r) {
    std::string out = "{\"ok\":";
    out += json_bool(r.ok);
    out += ",\"error\":";
    json_string(out, r.error.c_str());
    out += ",\"pages_stamped\":" + std::to_string(r.pages_stamped);
    out += ",\"pages\":" + std::to_string(r.pages);
    out += ",\"output\":";
    out += r.incremental ? "\"incremental\"" : "\"rewrite\"";
    out += ",\"signatures_broken\":";
    out += json_bool(r.signatures_broken);
    out += ",\"certification_broken\":";
    out += json_bool(r.certification_broken);
    out += ",\"encryption_kept\":";
    out += json_bool(r.encryption_kept);
    out += ",\"permissions_altered\":";
    out += json_bool(r.permissions_altered);
    out += ",\"dry_run\":";
    out += json_bool(r.dry_run);
    out += ",\"pages_total\":" + std::to_string(r.pages_total);
    out += ",\"signed\":";
    out += json_bool(r.input_signed);
    out += ",\"encrypted\":";
    out += json_bool(r.input_encrypted);
    out += ",\"pdfa\":";
    if (r.pdfa.empty())
        out += "null";
    else
        json_string(out, r.pdfa.c_str());
    out += ",\"notes\":[";
    for (size_t k = 0; k < r.notes.size(); ++k) {
        if (k)
            out += ',';
        json_string(out, r.notes[k].c_str());
    }
    out += ']';
    out += ",\"repairs\":{\"xref_rebuilt\":";
    out += json_bool(r.repairs.xref_rebuilt);
    out += ",\"lengths_fixed\":" + std::to_string(r.repairs.lengths_fixed);
    out += ",\"page_counts_fixed\":" + std::to_string(r.repairs.page_counts_fixed);
    out += ",\"pages_found_by_type\":";
    out += json_bool(r.repairs.pages_found_by_type);
    out += ",\"balancing_added\":" + std::to_string(r.repairs.balancing_added);
    out += "}}";
    return out;
}

void set_report(orvik_job* job, JobReport r) {
    job->report = report_json(r);
    job->result = std::move(r);
}

// The report of a run that ended: in full, or, when there is no memory left for it, only
// whether the run succeeded. A written output is never reported as a failure for want of
// room for its report.
void record_run(orvik_job* job, int ok, const StampJob& run, const StampReport& done) {
    try {
        set_report(job, report_of(ok != 0, run, done, error_text()));
    } catch (const std::bad_alloc&) {
        job->result = JobReport();
        job->result.ran = true;
        job->result.ok = ok != 0;
        job->report = ok ? "{\"ok\":true}" : "{\"ok\":false}";
    }
}

bool forward_progress(void* ctx, int64_t done, int64_t total) {
    const orvik_job* job = static_cast<const orvik_job*>(ctx);
    return job->progress(job->progress_user, done, total) == 0;
}

JobContent content_of(const char* command) {
    if (!command)
        return JobContent::none;
    if (!std::strcmp(command, "text"))
        return JobContent::text;
    if (!std::strcmp(command, "datetime"))
        return JobContent::datetime;
    if (!std::strcmp(command, "image"))
        return JobContent::image;
    if (!std::strcmp(command, "pdf"))
        return JobContent::pdf;
    if (!std::strcmp(command, "remove"))
        return JobContent::remove;
    return JobContent::none;
}

// --replace: the stamps of the run's label are removed into memory first, and the stamp goes
// onto that; an input without them is stamped as it is.
int replace_and_stamp(const StampIo& io, StampJob& run, StampReport& report) {
    HeapBytes cleaned;
    size_t cleaned_len = 0;
    // The file as it is before the removal reads it: the stamp that follows reads the
    // removal's bytes from memory, and its output is refused if the file has changed since.
    FileId origin;
    if (io.input_path && !file_id_at(io.input_path, origin))
        return 0;
    StampIo first = io;
    first.output_path = nullptr;
    first.output_data = &cleaned;
    first.output_len = &cleaned_len;
    StampJob removal = run;
    bool found = false;
    const char* label = run.features.name ? run.features.name : "orvik";
    if (!execute_remove_io(first, &removal, nullptr, label, &found)) {
        if (found)
            return 0;
        return execute_stamp_io(io, &run, &report);
    }
    StampIo second = io;
    second.origin_path = io.input_path;
    second.origin_id = origin;
    second.input_path = nullptr;
    second.input_data = cleaned.get();
    second.input_len = cleaned_len;
    return execute_stamp_io(second, &run, &report);
}

// One run: the stamp record from the settings and the content, then the driver.
int run_job(orvik_job* job, const StampIo& io) {
    const JobSettings& s = job->settings;
    if (job->content == JobContent::none) {
        set_error(ErrorCode::usage, "nothing to stamp: choose text, datetime, image or pdf");
        return 0;
    }
    if (std::string problem = check_option_use(s, job->content); !problem.empty()) {
        set_error(ErrorCode::usage, "%s", problem.c_str());
        return 0;
    }
    StampJob run = s.stamp;
    if (s.have_name)
        run.features.name = s.name.c_str();
    if (s.have_password)
        run.features.password = s.password.c_str();
    if (job->content == JobContent::remove) {
        StampReport done;
        int ok = execute_remove_io(io, &run, &done, s.have_name ? s.name.c_str() : nullptr);
        record_run(job, ok, run, done);
        return ok;
    }
    // The run reads the clock once: the date/time text, {date:...} and every page show the
    // same moment.
    run.features.now = stamp_moment(run.features);
    run.features.now_given = true;
    std::string text;
    if (job->content == JobContent::image) {
        const StampJob& f = job->picture->fields;
        run.kind = StampKind::image;
        run.is_jpeg = f.is_jpeg;
        run.width = f.width;
        run.height = f.height;
        run.components = f.components;
        run.jpeg_data = f.jpeg_data;
        run.jpeg_len = f.jpeg_len;
        run.rgb_data = f.rgb_data;
        run.rgb_len = f.rgb_len;
        run.alpha_data = f.alpha_data;
        run.alpha_len = f.alpha_len;
        run.has_alpha = f.has_alpha;
        run.jpeg_adobe = f.jpeg_adobe;
        if (run.scale <= 0)
            run.scale = 1;
    } else if (job->content == JobContent::pdf) {
        run.kind = StampKind::pdf;
        run.stamp_path = job->text.c_str();
        if (job->stamp_pdf) {
            run.stamp_path = "<memory>";
            run.stamp_data = job->stamp_pdf->data();
            run.stamp_len = job->stamp_pdf->size();
        }
        if (s.have_stamp_password)
            run.stamp_password = s.stamp_password.c_str();
        if (run.scale <= 0)
            run.scale = 1;
    } else {
        run.kind = StampKind::text;
        text = job->content == JobContent::datetime
                   ? format_datetime(s.have_format ? s.format.c_str() : nullptr,
                                     static_cast<time_t>(run.features.now))
                   : job->text;
        run.text = text.c_str();
        if (!s.font.empty())
            run.features.font = s.font.c_str();
        if (!s.language.empty())
            run.features.language = s.language.c_str();
        if (!s.shaping_features.empty())
            run.features.shaping_features = s.shaping_features.c_str();
    }
    if (s.have_password)
        run.features.password = s.password.c_str();
    if (!s.link.empty())
        run.features.link = s.link.c_str();
    if (!s.pages.empty()) {
        run.pages = s.pages.data();
        run.page_count = static_cast<int32_t>(s.pages.size());
    }
    if (job->progress) {
        run.progress = forward_progress;
        run.progress_ctx = job;
    }
    StampReport done;
    int ok = s.replace ? replace_and_stamp(io, run, done) : execute_stamp_io(io, &run, &done);
    record_run(job, ok, run, done);
    return ok;
}

// on_job for a run: a run that fails before the driver reports (or by an exception) still
// leaves a report of the failure.
template <class Fn> int on_run(orvik_job* job, Fn&& fn) noexcept {
    if (!job) {
        set_error(ErrorCode::usage, "NULL job");
        return 0;
    }
    job->report.clear();
    int ok = on_job(job, fn);
    if (job->report.empty()) {
        try {
            set_report(job, report_of(false, StampJob(), StampReport(), job->error.c_str()));
        } catch (...) {
            job->result = JobReport();
            job->result.ran = true;
            job->report = "{\"ok\":false}";
        }
    }
    return ok;
}

} // namespace

extern "C" {

ORVIK_API orvik_job* orvik_job_new(void) {
    try {
        clear_error();
        return new orvik_job;
    } catch (...) {
        set_error(ErrorCode::out_of_memory, "out of memory");
        return nullptr;
    }
}

ORVIK_API orvik_job* orvik_job_clone(const orvik_job* job) {
    if (!job) {
        set_error(ErrorCode::usage, "NULL job");
        return nullptr;
    }
    try {
        auto* copy = new orvik_job(*job);
        copy->report = "{}";
        copy->result = JobReport();
        copy->error.clear();
        copy->error_code = ErrorCode::none;
        clear_error();
        return copy;
    } catch (...) {
        set_error(ErrorCode::out_of_memory, "out of memory");
        return nullptr;
    }
}

ORVIK_API void orvik_job_free(orvik_job* job) { delete job; }

ORVIK_API int orvik_job_set(orvik_job* job, const char* name, const char* value) {
    return on_job(job, [&] {
        std::string problem;
        if (!apply_option(name, value, job->settings, problem)) {
            set_error(ErrorCode::usage, "%s", problem.c_str());
            return 0;
        }
        return 1;
    });
}

ORVIK_API int orvik_option_kind(const char* name) {
    const OptionDef* o = find_option(name);
    return !o ? -1 : o->value_name ? 1 : 0;
}

ORVIK_API const char* orvik_options_usage(void) {
    try {
        return options_usage().c_str();
    } catch (...) {
        return "";
    }
}

ORVIK_API int orvik_job_stamp_text(orvik_job* job, const char* text) {
    return on_job(job, [&] {
        job->text = text ? text : "";
        job->content = JobContent::text;
        job->picture.reset();
        job->stamp_pdf.reset();
        return 1;
    });
}

ORVIK_API int orvik_job_remove(orvik_job* job) {
    return on_job(job, [&] {
        job->content = JobContent::remove;
        job->text.clear();
        job->picture.reset();
        job->stamp_pdf.reset();
        return 1;
    });
}

ORVIK_API int orvik_job_stamp_datetime(orvik_job* job) {
    return on_job(job, [&] {
        job->content = JobContent::datetime;
        job->text.clear();
        job->picture.reset();
        job->stamp_pdf.reset();
        return 1;
    });
}

ORVIK_API int orvik_job_stamp_image(orvik_job* job, const char* image_path) {
    return on_job(job, [&] {
        auto pic = std::make_shared<PreparedPicture>();
        if (!prepare_image(image_path, pic->fields, pic->img))
            return 0;
        job->picture = std::move(pic);
        job->content = JobContent::image;
        job->text.clear();
        job->stamp_pdf.reset();
        return 1;
    });
}

ORVIK_API int orvik_job_stamp_image_data(orvik_job* job, const void* data, size_t len) {
    return on_job(job, [&] {
        auto pic = std::make_shared<PreparedPicture>();
        if (!prepare_image_data(static_cast<const uint8_t*>(data), len, "<memory>", pic->fields,
                                pic->img))
            return 0;
        job->picture = std::move(pic);
        job->content = JobContent::image;
        job->text.clear();
        job->stamp_pdf.reset();
        return 1;
    });
}

ORVIK_API int orvik_job_stamp_pdf(orvik_job* job, const char* stamp_path) {
    return on_job(job, [&] {
        if (!stamp_path) {
            set_error(ErrorCode::usage, "NULL stamp_path");
            return 0;
        }
        job->text = stamp_path; // read when the job runs
        job->content = JobContent::pdf;
        job->picture.reset();
        job->stamp_pdf.reset();
        return 1;
    });
}

ORVIK_API int orvik_job_stamp_pdf_data(orvik_job* job, const void* data, size_t len) {
    return on_job(job, [&] {
        if (!data && len) {
            set_error(ErrorCode::usage, "NULL buffer argument");
            return 0;
        }
        const auto* bytes = static_cast<const uint8_t*>(data);
        job->stamp_pdf = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + len);
        job->text.clear();
        job->content = JobContent::pdf;
        job->picture.reset();
        return 1;
    });
}

ORVIK_API int orvik_job_check(orvik_job* job, const char* command) {
    return on_job(job, [&] {
        JobContent c = command ? content_of(command) : job->content;
        if (command && c == JobContent::none) {
            set_error(ErrorCode::usage, "unknown command %s", command);
            return 0;
        }
        std::string problem = check_option_use(job->settings, c);
        if (!problem.empty()) {
            set_error(ErrorCode::usage, "%s", problem.c_str());
            return 0;
        }
        return 1;
    });
}

ORVIK_API void orvik_job_progress(orvik_job* job, orvik_progress_fn fn, void* user) {
    if (!job)
        return;
    job->progress = fn;
    job->progress_user = user;
}

ORVIK_API int orvik_job_run(orvik_job* job, const char* input_path, const char* output_path) {
    return on_run(job, [&] {
        if (!input_path || !output_path) {
            set_error(ErrorCode::usage, "NULL path argument");
            return 0;
        }
        return run_job(job, StampIo::files(input_path, output_path));
    });
}

ORVIK_API int orvik_job_run_memory_to_file(orvik_job* job, const void* input, size_t input_len,
                                           const char* output_path) {
    return on_run(job, [&] {
        if (!input || !output_path) {
            set_error(ErrorCode::usage, "NULL buffer argument");
            return 0;
        }
        StampIo io;
        io.input_data = static_cast<const uint8_t*>(input);
        io.input_len = input_len;
        io.output_path = output_path;
        return run_job(job, io);
    });
}

ORVIK_API int orvik_job_run_memory(orvik_job* job, const void* input, size_t input_len,
                                   void** output, size_t* output_len) {
    if (output)
        *output = nullptr;
    if (output_len)
        *output_len = 0;
    return on_run(job, [&] {
        if (!input || !output || !output_len) {
            set_error(ErrorCode::usage, "NULL buffer argument");
            return 0;
        }
        HeapBytes out;
        size_t out_len = 0;
        StampIo io;
        io.input_data = static_cast<const uint8_t*>(input);
        io.input_len = input_len;
        io.output_data = &out;
        io.output_len = &out_len;
        if (!run_job(job, io))
            return 0;
        *output = out.release();
        *output_len = out_len;
        return 1;
    });
}

ORVIK_API const char* orvik_job_report(const orvik_job* job) {
    return job ? job->report.c_str() : "{}";
}

ORVIK_API const char* orvik_job_error(const orvik_job* job) {
    return job ? job->error.c_str() : "NULL job";
}

ORVIK_API orvik_error orvik_job_error_code(const orvik_job* job) {
    return job ? static_cast<orvik_error>(job->error_code) : ORVIK_OK;
}

ORVIK_API orvik_error orvik_last_error_code(void) { return static_cast<orvik_error>(error_code()); }

ORVIK_API int64_t orvik_job_report_int(const orvik_job* job, const char* name) {
    if (!job || !name || !job->result.ran)
        return -1;
    const JobReport& r = job->result;
    std::string_view n = name;
    if (n.substr(0, 8) == "repairs.")
        n.remove_prefix(8);
    else if (n == "pages_stamped")
        return r.pages_stamped;
    else if (n == "pages_total")
        return r.pages_total;
    else if (n == "pages")
        return r.pages;
    if (n == "lengths_fixed")
        return r.repairs.lengths_fixed;
    if (n == "page_counts_fixed")
        return r.repairs.page_counts_fixed;
    if (n == "balancing_added")
        return r.repairs.balancing_added;
    return -1;
}

ORVIK_API int orvik_job_report_flag(const orvik_job* job, const char* name) {
    if (!job || !name || !job->result.ran)
        return -1;
    const JobReport& r = job->result;
    std::string_view n = name;
    if (n.substr(0, 8) == "repairs.") {
        n.remove_prefix(8);
    } else {
        if (n == "ok")
            return r.ok;
        if (n == "incremental")
            return r.incremental;
        if (n == "signatures_broken")
            return r.signatures_broken;
        if (n == "certification_broken")
            return r.certification_broken;
        if (n == "encryption_kept")
            return r.encryption_kept;
        if (n == "permissions_altered")
            return r.permissions_altered;
        if (n == "dry_run")
            return r.dry_run;
        if (n == "signed")
            return r.input_signed;
        if (n == "encrypted")
            return r.input_encrypted;
    }
    if (n == "xref_rebuilt")
        return r.repairs.xref_rebuilt;
    if (n == "pages_found_by_type")
        return r.repairs.pages_found_by_type;
    return -1;
}

ORVIK_API const char* orvik_job_report_note(const orvik_job* job, size_t i) {
    if (!job || i >= job->result.notes.size())
        return nullptr;
    return job->result.notes[i].c_str();
}

ORVIK_API const char* orvik_version(void) { return ORVIK_VERSION_STRING; }

ORVIK_API void orvik_free(void* p) { std::free(p); }

} // extern "C"
