// file_io.h: reading the input whole and replacing the output atomically.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvik/base/mem.h"

// Which file, and which state of it, a read saw: a later copy from the file by path is only
// the same bytes when all of this still holds.
struct FileId {
    uint64_t dev = 0, ino = 0;
    int64_t size = -1;
    int64_t mtime_ns = 0, ctime_ns = 0;
};

// Reads a regular file whole, with one NUL stored after its last byte. False with the error
// text set: "cannot open %s: %s", "empty file: %s", "out of memory reading %s",
// "failed to read %s". `id`, when given, receives the identity of the file read.
bool read_input_file(const char* path, HeapBytes& data, int64_t& len, FileId* id = nullptr);

// Copies a PDF held in memory as read_input_file holds a file, with one NUL after its last
// byte. False with the error text set: "empty file: %s" or "out of memory reading %s", `name`
// standing for the path.
bool copy_input_bytes(const void* bytes, size_t n, const char* name, HeapBytes& data, int64_t& len);

// Reads any file whole (for pictures). Returns 0 on success, else the errno of the failure
// (ENOMEM when the bytes cannot be held, EIO for a short read).
int read_whole_file(const char* path, HeapBytes& data, size_t& len);

// One run of the bytes of a file. With copy_from set, the run is the first len bytes of
// that file, copied in the kernel (copy_file_range) when the file is still the one `from_id`
// describes; data holds the same bytes and is written instead when it is not, or when the
// system cannot copy.
struct WriteSpan {
    const uint8_t* data;
    size_t len;
    const char* copy_from = nullptr;
    FileId from_id{};
};

// Writes the runs in order to a temporary file beside path and renames it over path; when a
// file is there, the new one is flushed to disk before it takes its place. On failure nothing
// at path changes and no temporary file is left. False with the error text set: "cannot open
// output file %s for writing: %s" or "write error on %s".
bool write_file_atomic(const char* path, const WriteSpan* spans, size_t count);
