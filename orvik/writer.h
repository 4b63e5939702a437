// writer.h: assembly of the complete output file.
#pragma once

#include <vector>

#include "orvik/stamp.h"

struct OutputPlan {
    const PdfDoc& doc;
    const StampJob& job;
    const AddedObjects& added;
    const std::vector<PageState>& states;
    const std::vector<uint8_t>& drop;        // per object number: replaced content left out
    const std::vector<int32_t>& page_of_obj; // per object number: first selected page, or -1
    const SharedStamp* shared = nullptr;     // the stamp as one form, when it is shared
};

// Assembles the whole output file into out. False with the error text set.
bool assemble_output(const OutputPlan& plan, ByteBuf& out);
