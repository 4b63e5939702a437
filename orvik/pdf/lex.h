// lex.h: scanning functions over raw PDF bytes. Each looks at a range of a text and returns
// an offset, -1 when nothing was found; none reads at or past the range's end.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// The character classes, one table lookup each; defined here so that the scanning loops of
// every caller inline them.
namespace lex_classes {
enum : uint8_t {
    pdf_ws = 1,  // whitespace between tokens (NUL and FF included)
    line_ws = 2, // whitespace around object headers and dictionary edits
    space = 4,   // ends names and bare tokens (VT included)
    digit = 8,
    alpha = 16,
    delim = 32,
};

constexpr std::array<uint8_t, 256> make() {
    std::array<uint8_t, 256> c{};
    for (int ch : {0x00, 0x09, 0x0A, 0x0C, 0x0D, 0x20})
        c[ch] |= pdf_ws;
    for (int ch : {0x09, 0x0A, 0x0D, 0x20})
        c[ch] |= line_ws;
    for (int ch : {0x20, 0x09, 0x0A, 0x0B, 0x0C, 0x0D})
        c[ch] |= space;
    for (int ch = '0'; ch <= '9'; ++ch)
        c[ch] |= digit;
    for (int ch = 'A'; ch <= 'Z'; ++ch)
        c[ch] |= alpha;
    for (int ch = 'a'; ch <= 'z'; ++ch)
        c[ch] |= alpha;
    for (char ch : {'(', ')', '/', '<', '>', '[', ']'})
        c[static_cast<uint8_t>(ch)] |= delim;
    return c;
}

inline constexpr std::array<uint8_t, 256> table = make();

inline bool has(uint8_t c, uint8_t cls) { return (table[c] & cls) != 0; }
} // namespace lex_classes

// 00 09 0A 0C 0D 20
inline bool is_pdf_ws(uint8_t c) { return lex_classes::has(c, lex_classes::pdf_ws); }
// 09 0A 0D 20
inline bool is_line_ws(uint8_t c) { return lex_classes::has(c, lex_classes::line_ws); }
// 20 09 0A 0B 0C 0D
inline bool is_space(uint8_t c) { return lex_classes::has(c, lex_classes::space); }
inline bool is_digit(uint8_t c) { return lex_classes::has(c, lex_classes::digit); }
inline bool is_alnum(uint8_t c) {
    return lex_classes::has(c, lex_classes::digit | lex_classes::alpha);
}
// ( ) / < > [ ]
inline bool is_delim(uint8_t c) { return lex_classes::has(c, lex_classes::delim); }
// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(uint8_t c);

int64_t skip_ws(const uint8_t* t, int64_t pos, int64_t len);
int64_t parse_int_at(const uint8_t* t, int64_t len, int64_t* pos);
int kw_at(const uint8_t* t, int64_t pos, int64_t len, const char* kw);
int64_t find_kw(const uint8_t* t, int64_t len, int64_t from, const char* kw);
// The last offset at which kw_at finds the keyword, searched backwards from the end of t (one
// pass over the bytes at most); -1 when there is none.
int64_t find_last_kw(const uint8_t* t, int64_t len, const char* kw);
// One top-level entry of a dictionary: its key from the "/" up to key_end, and its value from
// value_at up to value_end (both key_end for a key without a value).
struct DictEntry {
    int64_t key_at = 0;
    int64_t key_end = 0;
    int64_t value_at = 0;
    int64_t value_end = 0;
};
// Where the walk over the entries of the dictionary at from begins: after its "<<", or from
// itself when no "<<" follows there.
int64_t dict_entries_begin(const uint8_t* t, int64_t len, int64_t from);
// Reads the entry at or after pos and moves pos past it. False at the dictionary's closing
// ">>" (pos then after it) or at len. A value without a key before it is stepped over.
bool next_dict_entry(const uint8_t* t, int64_t len, int64_t& pos, DictEntry& out);
int64_t skip_pdf_value(const uint8_t* t, int64_t len, int64_t pos);
// Skips the literal string whose "(" is at pos: nesting counted, a backslash skipping the byte
// after it. Returns the offset after the balancing ")", or limit when the string runs to it.
int64_t skip_string_body(const uint8_t* t, int64_t pos, int64_t limit);
int64_t find_dict_close(const uint8_t* t, int64_t len, int64_t pos, int64_t limit);
// Copies the dictionary at pos up to its closing ">>" into out; false when it does not close.
bool dict_text_at(const uint8_t* t, int64_t len, int64_t pos, std::string& out);
