// driver.h: one stamp job from reading the input to writing the output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvik/base/file_io.h"
#include "orvik/base/mem.h"
#include "orvik/stamp/job.h"

struct PdfDoc;

// Where a call's input comes from and where its output goes: a file at a path, or memory.
struct StampIo {
    const char* input_path = nullptr; // read whole; null: input_data
    const uint8_t* input_data = nullptr;
    size_t input_len = 0;
    const char* output_path = nullptr; // replaced atomically; null: output_data
    HeapBytes* output_data = nullptr;  // the whole output file, when there is no output_path
    size_t* output_len = nullptr;
    // A memory input made from this file (the input with its stamps removed, for a stamp
    // that replaces them): the output is refused when the file changed meanwhile.
    const char* origin_path = nullptr;
    FileId origin_id{};

    // A run from one file into another.
    static StampIo files(const char* input_path, const char* output_path) {
        StampIo io;
        io.input_path = input_path;
        io.output_path = output_path;
        return io;
    }
};

// Returns 1 when the output was written completely, 0 with the error text set. A memory run
// touches no file. `report`, when given, receives what the run did.
int execute_stamp_io(const StampIo& io, StampJob* job, StampReport* report);

// Whether a call's input and output are given (and its job): false with the error text "NULL
// path argument" otherwise.
bool io_given(const StampIo& io, const StampJob* job);

// The input's bytes into doc.file_data: a copy of the memory input, or the file read whole
// (its identity in `id`, for an update that copies it). False with the error text set.
bool read_input(const StampIo& io, const char* name, PdfDoc& doc, FileId& id);

// Reads the document in doc.file_data (with the features' password), checks that its
// permissions allow changes (unless the features ignore them) and finds its pages. False with
// the error text set.
bool open_document(PdfDoc& doc, const char* input_path, const StampFeatures& features);

// Returns 1 when the output file was written completely, 0 with the error text set.
int execute_stamp(const char* input_path, const char* output_path, StampJob* job);
