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
// text set: "cannot open %s: %s", "empty file: %s", "out of memory reading %s", "failed to
// read %s", or "%s changed while it was being stamped" (changed_during_call) when the file
// ends early or its size or modification time moves while it is read. `id`, when given,
// receives the identity of the file read.
bool read_input_file(const char* path, HeapBytes& data, int64_t& len, FileId* id = nullptr);

// True when the file at path is still the one `id` describes: the same file (device and
// inode) with the same size and modification time. False with the error text "%s changed
// while it was being stamped" (changed_during_call) otherwise, or when it is gone.
bool input_unchanged(const char* path, const FileId& id);

// The identity of the file at path now. False with the error text "%s changed while it was
// being stamped" (changed_during_call) when it cannot be read.
bool file_id_at(const char* path, FileId& id);

// Copies a PDF held in memory as read_input_file holds a file, with one NUL after its last
// byte. False with the error text set: "empty file: %s" or "out of memory reading %s", `name`
// standing for the path.
bool copy_input_bytes(const void* bytes, size_t n, const char* name, HeapBytes& data, int64_t& len);

// Reads any file whole (for pictures). Returns 0 on success, else the errno of the failure
// (ENOMEM when the bytes cannot be held, EIO for a short read).
int read_whole_file(const char* path, HeapBytes& data, size_t& len);

// One run of the output. With file_off set, the same bytes are also the source file's from
// that offset on, and are copied in the kernel (copy_file_range) when the source is still the
// file that was read; data holds them and is written instead when it is not, or when the
// system cannot copy between the two files.
struct WriteSpan {
    const uint8_t* data;
    size_t len;
    int64_t file_off = -1;
};

// The file the output was made from, with the state of it that was read.
struct SourceFile {
    const char* path = nullptr;
    FileId id{};
};

// Writes the runs in order to a temporary file beside path and renames it over path; when a
// file is there, the new one is flushed to disk before it takes its place. With a source, the
// runs it holds are copied from it, and just before the rename the source must still be the
// file that was read (input_unchanged), and after a kernel copy also unchanged in its status
// (ctime), since the copy read it. On failure nothing at path changes and no temporary file is
// left. False with the error text set: "cannot open output file %s for writing: %s", "write
// error on %s", or "%s changed while it was being stamped" (naming the source).
bool write_file_atomic(const char* path, const WriteSpan* spans, size_t count,
                       const SourceFile* source = nullptr);
