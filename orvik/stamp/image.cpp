// image.cpp: a PNG or JPEG picture made ready for the output's image objects: a PNG
// becomes compressed RGB samples plus an alpha mask when any pixel is not opaque; a JPEG is
// embedded as it is.
#include "orvik/stamp/text.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "flate/flate.h"
#include "jpeg/jpeg_codec.h"
#include "orvik/base/error.h"
#include "orvik/base/file_io.h"
#include "png/png_codec.h"

namespace {

constexpr uint8_t s_png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool deflate_into(const uint8_t* data, size_t n, HeapBytes& out, size_t& out_len) {
    uint8_t* z = nullptr;
    size_t z_len = 0;
    if (ko_deflate(data, n, &z, &z_len) != 0)
        return false;
    out.reset(z);
    out_len = z_len;
    return true;
}

bool prepare_png(const char* path, const uint8_t* data, size_t len, StampJob& job,
                 PreparedImage& img) {
    int w = 0, h = 0;
    const char* msg = nullptr;
    HeapBytes px(ko_png_decode_mem(data, len, &w, &h, &msg));
    if (!px || w <= 0 || h <= 0) {
        set_error(ErrorCode::picture, "PNG decode error (%s): %s", msg && msg[0] ? msg : "unknown",
                  path);
        return false;
    }
    uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    bool transparent = false;
    for (uint64_t i = 0; i < n && !transparent; ++i)
        transparent = px[i * 4 + 3] != 255;
    {
        HeapBytes rgb(static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(n * 3))));
        if (!rgb) {
            set_error(ErrorCode::out_of_memory, "out of memory for PNG RGB");
            return false;
        }
        for (uint64_t i = 0; i < n; ++i)
            std::memcpy(&rgb[i * 3], &px[i * 4], 3);
        if (!deflate_into(rgb.get(), static_cast<size_t>(n * 3), img.rgb, job.rgb_len)) {
            set_error(ErrorCode::picture, "failed to deflate PNG RGB data");
            return false;
        }
    }
    if (transparent) {
        HeapBytes alpha(static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(n))));
        if (!alpha) {
            set_error(ErrorCode::out_of_memory, "out of memory for PNG mask");
            return false;
        }
        for (uint64_t i = 0; i < n; ++i)
            alpha[i] = px[i * 4 + 3];
        if (!deflate_into(alpha.get(), static_cast<size_t>(n), img.alpha, job.alpha_len)) {
            set_error(ErrorCode::picture, "failed to deflate PNG mask data");
            return false;
        }
        job.alpha_data = img.alpha.get();
        job.has_alpha = 1;
    }
    job.rgb_data = img.rgb.get();
    job.is_jpeg = 0;
    job.width = w;
    job.height = h;
    job.components = 3;
    return true;
}

bool prepare_jpeg(const char* path, StampJob& job, PreparedImage& img, size_t len) {
    int w = 0, h = 0, comps = 0;
    if (!ko_jpeg_info_mem(img.file.get(), len, &w, &h, &comps)) {
        set_error(ErrorCode::picture, "failed to parse JPEG header: %s", path);
        return false;
    }
    if (comps == 2) {
        set_error(ErrorCode::picture, "unsupported JPEG component count (2): %s", path);
        return false;
    }
    job.is_jpeg = 1;
    job.width = w;
    job.height = h;
    job.components = comps;
    job.jpeg_adobe = ko_jpeg_has_adobe(img.file.get(), len) ? 1 : 0;
    job.jpeg_data = img.file.get();
    job.jpeg_len = len;
    return true;
}

// The picture file in img.file, told apart by its first bytes.
bool prepare_file_bytes(const char* name, size_t len, StampJob& job, PreparedImage& img) {
    if (len < 8) {
        set_error(ErrorCode::picture, "image file too short: %s", name);
        return false;
    }
    const uint8_t* d = img.file.get();
    if (d[0] == 0xFF && d[1] == 0xD8)
        return prepare_jpeg(name, job, img, len);
    if (std::memcmp(d, s_png_signature, 8) == 0) {
        bool ok = prepare_png(name, d, len, job, img);
        img.file.reset(); // the PNG file itself is not embedded
        return ok;
    }
    set_error(ErrorCode::picture, "unsupported image format (must be PNG or JPEG): %s", name);
    return false;
}

} // namespace

bool prepare_image(const char* image_path, StampJob& job, PreparedImage& img) {
    if (!image_path) {
        set_error(ErrorCode::usage, "NULL image_path");
        return false;
    }
    size_t len = 0;
    int err = read_whole_file(image_path, img.file, len);
    if (err != 0) {
        set_error(ErrorCode::io, "cannot open image file %s: %s", image_path, std::strerror(err));
        return false;
    }
    return prepare_file_bytes(image_path, len, job, img);
}

bool prepare_image_data(const uint8_t* data, size_t len, const char* name, StampJob& job,
                        PreparedImage& img) {
    if (!data) {
        set_error(ErrorCode::usage, "NULL image data");
        return false;
    }
    img.file.reset(static_cast<uint8_t*>(len < SIZE_MAX ? mem_alloc(len + 1) : nullptr));
    if (!img.file) {
        set_error(ErrorCode::out_of_memory, "out of memory reading %s", name);
        return false;
    }
    std::memcpy(img.file.get(), data, len);
    img.file[len] = 0;
    return prepare_file_bytes(name, len, job, img);
}
