// repairs.h: what the reader and the writer mended in a document on its way through a call,
// for the job report.
#pragma once

#include <cstdint>

struct DocRepairs {
    bool xref_rebuilt = false;        // the file's cross-reference data was missing or broken
    int64_t lengths_fixed = 0;        // stream dictionaries whose /Length was wrong or missing
    int64_t page_counts_fixed = 0;    // page tree nodes whose /Count was not their page count
    bool pages_found_by_type = false; // no page tree led to the pages; found by /Type /Page
    int64_t balancing_added = 0;      // pages whose content got q/Q (or ET) to balance it
};
