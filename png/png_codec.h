// png_codec.h: PNG decoding to 8-bit RGBA and encoding from it.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes a PNG file to RGBA (4 bytes per pixel, rows top to bottom), released with free().
// On failure returns null and points *error at a constant message beginning with "png: ".
uint8_t* ko_png_decode(const char* path, int* width, int* height, const char** error);

// The same for a PNG held in memory.
uint8_t* ko_png_decode_mem(const uint8_t* data, size_t len, int* width, int* height,
                           const char** error);

// Encodes RGBA pixels as a PNG image in a heap block released with free(); null on failure.
uint8_t* ko_png_encode(int width, int height, const uint8_t* rgba, size_t* out_len);

// Writes RGBA pixels as a PNG file; 1 when every byte was written, else 0.
int ko_png_write(const char* path, int width, int height, const uint8_t* rgba);
