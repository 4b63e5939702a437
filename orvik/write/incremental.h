// incremental.h: the output as an update appended to the input, which stays byte for byte.
#pragma once

#include "orvik/pdf/xref.h"
#include "orvik/write/writer.h"

// Assembles the input's bytes followed by an update: a line end when the input lacks one, the
// added objects, the changed input objects under their own numbers and generations, a
// cross-reference section for those alone (a stream when the input's newest section is one,
// else a table) and a trailer that continues `chain`. False with the error text set.
bool assemble_incremental(const OutputPlan& plan, const XrefChain& chain, OutputFile& out);
