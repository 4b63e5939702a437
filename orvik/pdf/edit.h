// edit.h: dictionary and array texts held as strings, read and edited through the object
// view: a key is a top-level key of its dictionary, and a key given twice is its last entry.
// A dictionary that does not close inside its text (a damaged file) is read entry by entry up
// to the text's end, as the reader's walk over it does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvik/pdf/object.h"

struct DictRange;

// The value a whole text holds (a dictionary, an array, ...), its strings taken as plain. The
// text must outlive the value.
PdfValue text_value(std::string_view text);

// The value of a top-level key of the dictionary at the start of a range of the document;
// absent when there is none.
PdfValue range_entry(const DictRange& r, std::string_view key);

// Where in r.text that value begins, or -1 when the key is not there. For a key without a
// value, the offset of the next token after it (the dictionary's close) when one follows.
int64_t range_entry_at(const DictRange& r, std::string_view key);

// Whether the name `name` stands anywhere in the dictionary at the start of the range: as a
// key or a value, at any depth. A tolerant reading for damaged dictionaries whose keys and
// values no longer pair up.
bool range_names_anywhere(const DictRange& r, std::string_view name);

// Whether a dictionary text has the top-level key, with a value or without one.
bool has_entry(std::string_view dict, std::string_view key);

// The value of a top-level key of a dictionary text (absent when there is none), as a view
// into the text.
PdfValue entry_value(std::string_view dict, std::string_view key);

// That value as written; empty when there is none.
std::string entry_text(std::string_view dict, std::string_view key);

// Where that value lies in the text, [begin, end); false when there is none.
bool entry_span(std::string_view dict, std::string_view key, int64_t& begin, int64_t& end);

// Replaces the value of a top-level key; false (text unchanged) when it has none.
bool replace_entry_value(std::string& dict, std::string_view key, std::string_view value);

// Replaces the whole last entry under `key` (its key and its value) with `entry`; false (text
// unchanged) when the key is not there.
bool replace_entry(std::string& dict, std::string_view key, std::string_view entry);

// Adds `items` at the end of the direct array under `key` of a dictionary text, or the key with
// "[items]" when there is none. False when the key holds anything but an array, or the text
// does not end in ">>".
bool add_to_array_entry(std::string& dict, std::string_view key, std::string_view items);

// The digits a number starts with, as damaged files write an integer ("164." or "164*" reads
// as 164); false for a value of another kind or one that starts with a sign.
bool leading_integer(const PdfValue& v, int64_t& out);

// The object number a value names: a reference's, or that of a plain number standing for one
// in a damaged file; -1 for anything else.
int64_t object_number(const PdfValue& v);
