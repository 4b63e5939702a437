// pdfa.h: what a file claims of PDF/A, from its catalogue's XMP metadata, and the output
// intent that says what its device colours mean.
#pragma once

#include <cstdint>
#include <string>

struct PdfDoc;

struct PdfaClaim {
    int32_t part = 0;     // pdfaid:part: 1, 2, 3 or 4; 0 when the file claims no PDF/A
    char conformance = 0; // pdfaid:conformance in lower case ('a', 'b', 'u'); 0 when absent
    int32_t intent_components = 0; // the PDF/A output intent's profile: 1 gray, 3 RGB, 4 CMYK;
                                   // 0 when the file has none
    int64_t metadata_obj = -1;     // the catalogue's /Metadata stream

    bool claimed() const { return part > 0; }
    // "2b", "1a", "4": as the job report names the level; empty when nothing is claimed.
    std::string label() const;
};

// The claim of the document's catalogue. A file without metadata, or whose metadata does not
// decode, claims nothing.
PdfaClaim read_pdfa_claim(const PdfDoc& doc);

// The claim in an XMP packet: pdfaid:part and pdfaid:conformance, each either an attribute of
// an rdf:Description or an element, under whatever prefix the packet binds to the PDF/A
// identification namespace. Only part and conformance are filled.
PdfaClaim parse_pdfa_xmp(const std::string& xmp);

// The XMP packet without its PDF/A identification (the properties and the namespace binding),
// for an output that no longer claims PDF/A.
std::string drop_pdfa_xmp(const std::string& xmp);

// The claim's metadata packet without its PDF/A identification, for the output's new
// metadata stream; empty when the claim has no metadata stream.
std::string metadata_without_pdfa(const PdfDoc& doc, const PdfaClaim& claim);
