// jpeg_oracle.h: libjpeg-turbo as the reference for the JPEG tests: header reading,
// decoding, coefficient reading and encoding of test pictures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

using Bytes = std::vector<uint8_t>;

struct OracleHeader {
    bool ok = false;
    int width = 0, height = 0, components = 0, precision = 0;
    bool progressive = false, arithmetic = false;
    int warnings = 0; // libjpeg skipped junk or damage on its way to the frame
    bool has_quant[4] = {};
    int quant[4][64] = {}; // natural order
};

// libjpeg's own reading of the header (jpeg_read_header), or ok = false when it refuses.
OracleHeader oracle_header(const Bytes& data);

struct OracleImage {
    bool ok = false;
    int width = 0, height = 0, channels = 0;
    int warnings = 0;       // corrupt data libjpeg read past
    bool cmyk_like = false; // four components, output as CMYK
    Bytes pixels;           // width x height x channels
};

// Decodes with fancy upsampling off and the float inverse transform: RGB for one to three
// components (gray as R = G = B), CMYK for four; raw_components keeps the components as
// stored (no colour conversion).
OracleImage oracle_decode(const Bytes& jpg, bool raw_components = false);

// The quantised coefficients of one component, block by block in natural order (64 values a
// block, blocks row by row over the component), or empty when libjpeg refuses the file.
std::vector<int16_t> oracle_coefficients(const Bytes& jpg, int component, int* blocks_x = nullptr);

struct OracleEncode {
    int quality = 75;
    J_COLOR_SPACE in_space = JCS_RGB; // JCS_GRAYSCALE, JCS_RGB, JCS_CMYK or JCS_UNKNOWN
    int in_components = 3;
    J_COLOR_SPACE jpeg_space = JCS_YCbCr; // what the file stores
    int luma_h = 1, luma_v = 1;           // sampling of the first component
    int restart_interval = 0;             // MCUs between restart markers
    bool adobe_marker = true;             // for CMYK and YCCK, whether to mark them
    bool optimize = false;                // optimised Huffman tables
};

// Encodes pixels (width x height x in_components) with libjpeg; empty on failure.
Bytes oracle_encode(const Bytes& pixels, int width, int height, const OracleEncode& opt);
