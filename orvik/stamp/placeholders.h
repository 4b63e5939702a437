// placeholders.h: the placeholders of a stamp text, checked and expanded page by page.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "orvik/stamp/features.h"

// Checks the placeholders of a stamp text: every "{" opens a known placeholder or is doubled,
// every "}" closes one or is doubled. False with the error text set.
[[nodiscard]] bool check_placeholders(std::string_view text);

// Whether the text holds a placeholder whose value differs from page to page.
bool placeholders_vary_by_page(std::string_view text);

// What the placeholders of one page stand for.
struct PageNumbers {
    int64_t page = 1;     // the page's number in the document, from 1
    int64_t pages = 1;    // the document's page count
    int64_t sequence = 1; // the page's position among the stamped pages, from 1
    // In a batch numbered across its files: the pages of the files before this one, the
    // pages of every file ({docpage}, {docpages}), and the pages stamped before it ({bates}).
    int64_t page_offset = 0;
    int64_t pages_total = 0; // 0: this document's pages
    int64_t sequence_offset = 0;
};

// The numbers of one page with the job's batch offsets.
PageNumbers page_numbers(const StampFeatures& f, int64_t page, int64_t pages, int64_t sequence);

// The text with its placeholders replaced; the text must have passed check_placeholders.
std::string expand_placeholders(std::string_view text, const PageNumbers& nums, time_t now);

// Lower- or upper-case Roman numeral of 1 to 3999; other values in decimal digits.
std::string roman_numeral(int64_t n, bool upper);
