// jpeg_codec.h: JPEG header probe, decoding to 8-bit RGBA and baseline encoding.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads width, height and component count from the first baseline or progressive frame
// header of a JPEG file. Returns 1 and stores them, or 0 and stores nothing.
int ko_jpeg_info(const char* path, int* width, int* height, int* components);

// The same for JPEG bytes in memory.
int ko_jpeg_info_mem(const uint8_t* data, uint64_t len, int* width, int* height, int* components);

// Tells whether the JPEG bytes carry an Adobe APP14 segment (inverted CMYK as Photoshop
// writes it).
bool ko_jpeg_has_adobe(const uint8_t* data, uint64_t len);

// Decodes a JPEG file or JPEG bytes to RGBA (A always 255), released with free(). On failure
// returns null and points *error at a constant message beginning with "jpeg: ".
uint8_t* ko_jpeg_decode(const char* path, int* width, int* height, const char** error);
uint8_t* ko_jpeg_decode_impl(const uint8_t* data, uint64_t len, int* width, int* height,
                             const char** error);

// Encodes RGBA pixels as a baseline JPEG file image (released with free()); null on failure.
uint8_t* ko_jpeg_write_mem(int width, int height, const uint8_t* rgba, int quality,
                           uint64_t* out_len);

// Writes RGBA pixels as a JPEG file at quality 75; 1 when every byte was written, else 0.
int ko_jpeg_write(const char* path, int width, int height, const uint8_t* rgba);
