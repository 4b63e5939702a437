// fuzz_xref.cc: the cross-reference chain reader and the signature search on arbitrary bytes,
// as an update about to be appended runs them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "orvik/base/mem.h"
#include "orvik/pdf/doc.h"
#include "orvik/pdf/xref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20))
        return 0;
    PdfDoc doc;
    doc.file_data.reset(static_cast<uint8_t*>(std::malloc(size + 1)));
    std::memcpy(doc.file_data.get(), data, size);
    doc.file_data[size] = 0;
    doc.file_len = static_cast<int64_t>(size);
    if (!doc_parse(doc, "fuzz.pdf"))
        return 0;
    XrefChain chain = read_xref_chain(doc);
    // A usable chain starts inside the file, names a catalogue and a size an update can
    // number its objects above.
    if (chain.usable && (chain.last_off < 0 || chain.last_off >= doc.file_len ||
                         chain.root.empty() || chain.size < 1 || chain.size > 8388608))
        __builtin_trap();
    SignatureState sig = find_signatures(doc);
    if (sig.certified && !sig.is_signed && !memmem(data, size, "/DocMDP", 7))
        __builtin_trap();
    return 0;
}
