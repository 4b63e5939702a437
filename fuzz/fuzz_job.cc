// fuzz_job.cc: the job interface on arbitrary bytes. The first line holds options as
// "name=value" separated by ";" (a name alone is a flag), the rest is the input PDF, stamped
// with a text in memory. Options the table refuses must leave a message; a run that succeeds
// must hand back a PDF, one that fails nothing. A PDF here is a document that starts with a
// header, or an incremental update: the input's own bytes first, whatever they start with
// (the reader tolerates a missing or displaced header, and an update keeps it so).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "include/orvik.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const void* nl = std::memchr(data, '\n', size);
    size_t head = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) : size;
    std::string options(text, head);
    orvik_job* job = orvik_job_new();
    if (!job)
        return 0;
    for (size_t at = 0; at <= options.size();) {
        size_t end = options.find(';', at);
        if (end == std::string::npos)
            end = options.size();
        std::string item = options.substr(at, end - at);
        at = end + 1;
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        const char* value = eq == std::string::npos ? nullptr : item.c_str() + eq + 1;
        if (!orvik_job_set(job, name.c_str(), value) && !orvik_job_error(job)[0])
            std::abort(); // a refused option always says why
    }
    orvik_job_stamp_text(job, "Fuzz {page}");
    void* out = nullptr;
    size_t out_len = 0;
    const uint8_t* pdf = head < size ? data + head + 1 : data;
    size_t pdf_len = head < size ? size - head - 1 : 0;
    int ok = orvik_job_run_memory(job, pdf, pdf_len, &out, &out_len);
    bool header = out_len >= 5 && std::memcmp(out, "%PDF-", 5) == 0;
    bool update = pdf_len > 0 && out_len > pdf_len && std::memcmp(out, pdf, pdf_len) == 0;
    if (ok != (out != nullptr) || (ok && !header && !update))
        std::abort();
    if (!ok && !orvik_job_error(job)[0])
        std::abort();
    orvik_free(out);
    orvik_job_free(job);
    return 0;
}
