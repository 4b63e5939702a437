// pdfa_stamp.h: a stamp fitted to the PDF/A level its input claims, or refused with the rule
// it would break.
#pragma once

#include "orvik/pdf/pdfa.h"
#include "orvik/stamp/job.h"
#include "orvik/stamp/stamp_font.h"

struct PdfDoc;

// Fits the job to the claim: the stamp becomes an artifact in a level a file; a standard
// face is replaced by its metric-compatible URW face, embedded (with /CIDSet in PDF/A-1);
// colours are written in the space the output intent allows. False with the error text set,
// naming the rule, when the stamp cannot keep the level: transparency in PDF/A-1, device
// colour the intent does not cover, a standard face with no URW face installed.
bool fit_stamp_to_pdfa(const PdfaClaim& claim, StampJob& job, StampFont& font, const char* path);

// For a PDF page stamp onto a PDF/A input: false with the error text set unless the stamp
// file claims PDF/A itself under an output intent of the same colours, and, for PDF/A-1,
// its objects use no transparency (a soft mask, an opacity below 1, a blend mode, a
// transparency group).
bool stamp_file_fits_pdfa(const PdfaClaim& claim, const PdfDoc& stamp_doc, const char* path,
                          const char* stamp_path);
