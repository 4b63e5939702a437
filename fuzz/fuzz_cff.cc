// fuzz_cff.cc: the CFF subsetter on arbitrary tables. The first byte chooses how many glyphs
// are asked for (up to 15 after .notdef) and the next pairs of bytes which; the rest is the table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "font/cff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    size_t wanted = data[0] % 16;
    size_t at = 1;
    std::vector<uint16_t> gids{0};
    for (size_t i = 0; i < wanted && at + 2 <= size; i++, at += 2)
        gids.push_back(uint16_t(data[at] << 8 | data[at + 1]) % 64);
    std::vector<uint8_t> out;
    std::string error;
    if (!font_cff_subset(data + at, size - at, gids, out, error) && error.rfind("font: ", 0) != 0)
        __builtin_trap();
    // A subset is itself a table the subsetter reads.
    if (!out.empty()) {
        std::vector<uint16_t> again;
        for (size_t i = 0; i < gids.size(); i++)
            again.push_back(uint16_t(i));
        std::vector<uint8_t> out2;
        if (!font_cff_subset(out.data(), out.size(), again, out2, error))
            __builtin_trap();
    }
    return 0;
}
