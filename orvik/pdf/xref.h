// xref.h: the file's own cross-reference data, read for appending an update to it, and the
// signatures the file holds.
#pragma once

#include <cstdint>
#include <string>

#include "orvik/pdf/doc.h"

// The cross-reference chain from startxref back through /Prev, as an appended update must
// continue it.
struct XrefChain {
    bool usable = false;         // every section read and every in-use entry checked
    bool last_is_stream = false; // the newest section is a cross-reference stream
    int64_t last_off = -1;       // where the newest section starts (the update's /Prev)
    int64_t size = 0;            // the largest /Size of the chain
    // Values of the newest trailer that has each key, as written ("12 0 R", "[<...><...>]");
    // empty when no trailer has it.
    std::string root, info, id, encrypt;
};

// Reads and checks the chain in one pass over its entries. The chain is unusable when
// startxref leads to neither a table nor a cross-reference stream, when a /Prev or /XRefStm
// loops or leaves the file, when a section cannot be read, or when an in-use entry does not
// point at its own object's header (number and generation). Never fails otherwise.
XrefChain read_xref_chain(const PdfDoc& doc);

// What the file's signatures allow.
struct SignatureState {
    bool is_signed = false; // a signature field holds a signature, or /Perms names one
    bool certified = false; // a /DocMDP signature: the author forbids changes to pages
};

// Read from the objects of the table, wherever they are stored (signatures.cpp): every
// signature field (/FT /Sig, given or inherited) whose /V, a reference or a dictionary, has
// /ByteRange and /Contents, and the catalogue's /Perms. /AcroForm /SigFlags bit 1 only widens
// the search to signature dictionaries that no field leads to.
SignatureState find_signatures(const PdfDoc& doc);
