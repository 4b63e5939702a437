// writer.h: assembly of the complete output file.
#pragma once

#include <vector>

#include "orvik/stamp/stamp.h"

struct OutputPlan {
    const PdfDoc& doc;
    const StampJob& job;
    const AddedObjects& added;
    const std::vector<PageState>& states;
    const std::vector<uint8_t>& drop;        // per object number: replaced content left out
    const std::vector<int32_t>& page_of_obj; // per object number: first selected page, or -1
    const SharedStamp* shared = nullptr;     // the stamp as one form, when it is shared
};

// The output file: the bytes built in `buf`, with spans of the input file between them. Large
// stream data goes to the file straight from the input instead of through the buffer.
struct OutputFile {
    struct Span {
        size_t at; // offset in buf before which the span goes
        const uint8_t* data;
        size_t len;
    };
    ScopedBuf buf;
    std::vector<Span> spans;
    size_t span_bytes = 0;

    size_t length() const { return buf.b.length + span_bytes; }
    // Appends n bytes of the input, kept by reference when the run is long.
    void put_input(const uint8_t* data, size_t n);
};

// Assembles the whole output file into out. False with the error text set.
bool assemble_output(const OutputPlan& plan, OutputFile& out);

// Writes out at path, replacing what is there only once it is complete (write_file_atomic).
bool write_output_file(const char* path, const OutputFile& out);
