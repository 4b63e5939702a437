// file_io.h: reading the input whole and replacing the output atomically.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvik/base/mem.h"

// Reads a regular file whole, with one NUL stored after its last byte. False with the error
// text set: "cannot open %s: %s", "empty file: %s", "out of memory reading %s",
// "failed to read %s".
bool read_input_file(const char* path, HeapBytes& data, int64_t& len);

// Reads any file whole (for pictures). Returns 0 on success, else the errno of the failure
// (ENOMEM when the bytes cannot be held, EIO for a short read).
int read_whole_file(const char* path, HeapBytes& data, size_t& len);

// One run of the bytes of a file.
struct WriteSpan {
    const uint8_t* data;
    size_t len;
};

// Writes the runs in order to a temporary file beside path and renames it over path; when a
// file is there, the new one is flushed to disk before it takes its place. On failure nothing
// at path changes and no temporary file is left. False with the error text set: "cannot open
// output file %s for writing: %s" or "write error on %s".
bool write_file_atomic(const char* path, const WriteSpan* spans, size_t count);
