// object_text.h: objects of the input as written: the text of a direct object's value, a
// stream's dictionary, a trailer's first identifier, and texts made safe to write as objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct PdfDoc;
struct ObjEntry;
struct DictRange;

// Whether t[from, to) holds nothing but blanks (PDF whitespace).
bool only_blanks(const uint8_t* t, int64_t from, int64_t to);

// Where the value of a direct object lies in the file, [start, end): from its dictionary, or
// from after "obj", up to its endobj; without an endobj, up to the end of the value itself (an
// unclosed value stops at the next object's header, never at the end of the file). end is
// start when nothing is there.
void direct_object_span(const PdfDoc& doc, const ObjEntry& e, int64_t& start, int64_t& end);

// A stream's dictionary as written, from its "<<" to its closing ">>"; false when it does not
// close.
bool stream_dict_text(const PdfDoc& doc, const ObjEntry& e, std::string& out);

// The dictionary that starts at `at` of a range, up to its closing ">>"; false when it does
// not close inside the range.
bool range_dict_text(const DictRange& r, int64_t at, std::string& out);

// Whether a dictionary text's closing ">>" is its last byte.
bool dict_closes_at_end(std::string_view dict);

// Whether t[0, n) reads as one whole dictionary: "<<", its close, nothing but blanks after it,
// and no text that reads as an object header (a reader that finds objects by their headers
// would take a second definition of some number from it).
bool is_whole_dict(const uint8_t* t, int64_t n);

// The first string of the input trailer's /ID array as written, hex or literal; false when
// there is none, it is empty, or it is not a closed string.
bool first_id_element(const PdfDoc& doc, std::string& out);

// An object-stream member is written as a plain object of the file, where text in it that
// reads as an object header ("N G obj") would start an object of its own for a reader that
// finds objects by their headers, ours among them. Such a header inside a literal string gets
// its "o" as the escape \157 (the same string); in a comment the "o" becomes a space; anywhere
// else the member's value is broken from there on, and it ends before the header's number.
std::string member_without_headers(const uint8_t* t, int64_t n);

// Whether a direct object's text holds an object header followed by the keyword stream: a
// reader that finds objects by their headers then takes what follows for stream data, up to
// the next endstream of the file, and with it the objects written after this one.
bool holds_nested_stream(const uint8_t* t, int64_t n);
