// job.h: the record each exported stamp function fills and lends to the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvik/pdf/repairs.h"
#include "orvik/stamp/features.h"

struct StampFont;

// What a job stamps: text (a text, or the date and time as text), a picture, or a page of
// another PDF file.
enum class StampKind : int32_t { text, image, pdf };

// What a run did, for the caller's report: filled by the driver, apart from the request.
struct StampReport {
    int64_t pages_stamped = 0;    // how many pages the call stamped (or removed stamps from)
    int64_t document_pages = 0;   // how many pages the document has
    bool encryption_kept = false; // the input was encrypted, and the output is so
    // The input's /P was altered after encryption; its own permissions applied.
    bool permissions_altered = false;
    bool incremental_written = false; // the output is the input and an update
    bool rewrote_signed = false;      // a signed input was rewritten in full
    bool rewrote_certified = false;   // ... and it was certified: its certification is broken
    bool input_signed = false;        // the input holds signatures
    bool input_encrypted = false;     // the input is encrypted
    // What the caller should be told about a run that succeeded, one sentence each ("page 3
    // is an opaque picture; ...").
    std::vector<std::string> notes;
    std::string pdfa;   // the PDF/A level the input claims ("2b"), empty when none
    DocRepairs repairs; // what the reader and the writer mended
};

// What one call stamps and how: the request the driver works from.
struct StampJob {
    StampKind kind = StampKind::text;
    const char* text = nullptr;
    int32_t font_size = 0; // 0 or less: 24
    float rotation = 0;
    int32_t r = 0, g = 0, b = 0;
    int32_t is_jpeg = 0;
    int32_t width = 0, height = 0;
    int32_t components = 0;
    const uint8_t* jpeg_data = nullptr;
    size_t jpeg_len = 0;
    const uint8_t* rgb_data = nullptr;
    size_t rgb_len = 0;
    const uint8_t* alpha_data = nullptr;
    size_t alpha_len = 0;
    int32_t has_alpha = 0;
    int32_t jpeg_adobe = 0; // 4-component JPEG with an Adobe segment: inverted CMYK
    float scale = 0;
    float x = 0, y = 0;
    float opacity = 0;
    const int32_t* pages = nullptr;
    int32_t page_count = 0;
    // A page of another PDF as the stamp (kind pdf): the file, the page (from 1; 0 or less: 1)
    // and the file's password (null: none, or an empty user password).
    const char* stamp_path = nullptr;
    // The stamp file held in memory instead (stamp_path then names it in messages).
    const uint8_t* stamp_data = nullptr;
    size_t stamp_len = 0;
    int32_t stamp_page = 0;
    const char* stamp_password = nullptr;
    StampFeatures features; // the optional features, all off by default
    // Called after each stamped page with the pages done and the pages to stamp; false
    // cancels the call, which then fails with "cancelled" and writes nothing. Null: no calls.
    bool (*progress)(void* ctx, int64_t done, int64_t total) = nullptr;
    void* progress_ctx = nullptr;
    // Set by the driver from features.font for the call; null: Helvetica.
    const StampFont* font = nullptr;
};
