// lex.h: scanning functions over raw PDF bytes. Each looks at a range of a text and returns
// an offset, -1 when nothing was found; none reads at or past the range's end.
#pragma once

#include <cstdint>
#include <string>

bool is_pdf_ws(uint8_t c);  // 00 09 0A 0C 0D 20
bool is_line_ws(uint8_t c); // 09 0A 0D 20
bool is_space(uint8_t c);   // 20 09 0A 0B 0C 0D
bool is_digit(uint8_t c);
bool is_alnum(uint8_t c);
bool is_delim(uint8_t c); // ( ) / < > [ ]
// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(uint8_t c);

int64_t skip_ws(const uint8_t* t, int64_t pos, int64_t len);
int64_t parse_int_at(const uint8_t* t, int64_t len, int64_t* pos);
int kw_at(const uint8_t* t, int64_t pos, int64_t len, const char* kw);
int64_t find_kw(const uint8_t* t, int64_t len, int64_t from, const char* kw);
int64_t find_name(const uint8_t* t, int64_t len, int64_t from, int64_t limit, const char* name);
int64_t find_name_top(const uint8_t* t, int64_t len, int64_t from, int64_t limit,
                      const char* name);
int64_t skip_pdf_value(const uint8_t* t, int64_t len, int64_t pos);
// Skips the literal string whose "(" is at pos: nesting counted, a backslash skipping the byte
// after it. Returns the offset after the balancing ")", or limit when the string runs to it.
int64_t skip_string_body(const uint8_t* t, int64_t pos, int64_t limit);
int64_t find_dict_close(const uint8_t* t, int64_t len, int64_t pos, int64_t limit);
// Copies the dictionary at pos up to its closing ">>" into out; false when it does not close.
bool dict_text_at(const uint8_t* t, int64_t len, int64_t pos, std::string& out);
