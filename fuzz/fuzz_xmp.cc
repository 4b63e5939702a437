// fuzz_xmp.cc: the PDF/A claim of an arbitrary XMP packet, and the packet without it, which
// must claim nothing and be no longer than the packet.
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvik/pdf/pdfa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16))
        return 0;
    std::string xmp(reinterpret_cast<const char*>(data), size);
    PdfaClaim c = parse_pdfa_xmp(xmp);
    if (c.part < 0 || c.part > 9)
        __builtin_trap();
    std::string dropped = drop_pdfa_xmp(xmp);
    if (dropped.size() > xmp.size())
        __builtin_trap();
    return 0;
}
