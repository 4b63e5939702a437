// font_metrics.h: the WinAnsi codes of a line of stamp text, and the lines of a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The font codes one line of stamp text is written as, the way the stamp escapes it: UTF-8
// up to U+00FF becomes its WinAnsi code, a UTF-8 character above U+00FF its WinAnsi code when
// the encoding has it (the euro sign, the dashes, the curly quotes, ...), other bytes of 0x80
// and above pass as single-byte codes, control bytes are dropped. A character above U+00FF
// that the encoding lacks is left out; with strict it stops the conversion instead: false
// with *bad set to the character.
bool line_codes(const uint8_t* s, size_t n, bool strict, std::vector<uint16_t>& codes,
                uint32_t* bad);

// The lines of a text: up to each LF, a CR before it dropped; a final LF adds no line.
std::vector<std::string_view> split_lines(std::string_view text);
