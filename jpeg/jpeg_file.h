// jpeg_file.h: whole-file loading shared by the JPEG probe and decoder.
#pragma once

#include <cstdint>

// A whole file in memory; `data` comes from malloc and belongs to whoever filled the record.
struct FileBytes {
    uint8_t* data;
    uint64_t len;
};

// Reads the file named by path whole into out (handed in zero-filled). Returns 1 on success;
// 0 when it cannot be opened, positioned or read, is 1 byte or shorter, or memory runs out,
// and then out owns no memory.
[[nodiscard]] int jpg_read_file(const char* path, FileBytes* out);
