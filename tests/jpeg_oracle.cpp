// jpeg_oracle.cpp: the libjpeg-turbo calls behind the JPEG tests, with errors turned into
// results instead of exits.
#include "jpeg_oracle.h"

#include <csetjmp>
#include <cstdlib>

namespace {

struct OracleError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    int warnings;
};

void oracle_error_exit(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<OracleError*>(cinfo->err)->jump, 1);
}
void oracle_emit(j_common_ptr cinfo, int level) {
    if (level < 0)
        reinterpret_cast<OracleError*>(cinfo->err)->warnings++;
}
void oracle_output(j_common_ptr) {}

void quiet_errors(OracleError& err) {
    jpeg_std_error(&err.mgr);
    err.mgr.error_exit = oracle_error_exit;
    err.mgr.emit_message = oracle_emit;
    err.mgr.output_message = oracle_output;
}

} // namespace

OracleHeader oracle_header(const Bytes& data) {
    OracleHeader h;
    jpeg_decompress_struct cinfo{};
    OracleError err{};
    quiet_errors(err);
    cinfo.err = &err.mgr;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return OracleHeader{};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
        h.ok = true;
        h.width = int(cinfo.image_width);
        h.height = int(cinfo.image_height);
        h.components = cinfo.num_components;
        h.precision = cinfo.data_precision;
        h.progressive = cinfo.progressive_mode;
        h.arithmetic = cinfo.arith_code;
        h.warnings = err.warnings;
        for (int t = 0; t < 4; ++t) {
            if (!cinfo.quant_tbl_ptrs[t])
                continue;
            h.has_quant[t] = true;
            for (int k = 0; k < 64; ++k)
                h.quant[t][k] = cinfo.quant_tbl_ptrs[t]->quantval[k];
        }
    }
    jpeg_destroy_decompress(&cinfo);
    return h;
}

OracleImage oracle_decode(const Bytes& jpg, bool raw_components) {
    // Kept out of the frame that setjmp returns to: only trivially destructible locals there.
    static thread_local OracleImage img;
    img = OracleImage{};
    jpeg_decompress_struct cinfo{};
    OracleError err{};
    quiet_errors(err);
    cinfo.err = &err.mgr;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return OracleImage{};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&cinfo, TRUE);
    if (raw_components) {
        cinfo.out_color_space = cinfo.jpeg_color_space;
    } else if (cinfo.num_components == 4) {
        cinfo.out_color_space = JCS_CMYK;
        img.cmyk_like = true;
    } else {
        cinfo.out_color_space = JCS_RGB;
    }
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.dct_method = JDCT_FLOAT;
    jpeg_start_decompress(&cinfo);
    img.width = int(cinfo.output_width);
    img.height = int(cinfo.output_height);
    img.channels = cinfo.output_components;
    img.pixels.resize(size_t(img.width) * size_t(img.height) * size_t(img.channels));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = img.pixels.data() +
                       size_t(cinfo.output_scanline) * size_t(img.width) * size_t(img.channels);
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    img.ok = true;
    img.warnings = err.warnings;
    return img;
}

std::vector<int16_t> oracle_coefficients(const Bytes& jpg, int component, int* blocks_x) {
    static thread_local std::vector<int16_t> out;
    out.clear();
    jpeg_decompress_struct cinfo{};
    OracleError err{};
    quiet_errors(err);
    cinfo.err = &err.mgr;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return {};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr* coefs = jpeg_read_coefficients(&cinfo);
    jpeg_component_info* ci = &cinfo.comp_info[component];
    if (blocks_x)
        *blocks_x = int(ci->width_in_blocks);
    for (JDIMENSION by = 0; by < ci->height_in_blocks; ++by) {
        JBLOCKARRAY row = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo),
                                                        coefs[component], by, 1, FALSE);
        for (JDIMENSION bx = 0; bx < ci->width_in_blocks; ++bx)
            out.insert(out.end(), row[0][bx], row[0][bx] + 64);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

Bytes oracle_encode(const Bytes& pixels, int width, int height, const OracleEncode& opt) {
    static thread_local Bytes out;
    out.clear();
    unsigned char* mem = nullptr;
    unsigned long mem_len = 0;
    jpeg_compress_struct cinfo{};
    OracleError err{};
    quiet_errors(err);
    cinfo.err = &err.mgr;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(mem);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &mem_len);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = opt.in_components;
    cinfo.in_color_space = opt.in_space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, opt.jpeg_space);
    if (opt.in_space == JCS_UNKNOWN) {
        cinfo.num_components = opt.in_components;
        for (int c = 0; c < opt.in_components; ++c) {
            cinfo.comp_info[c].component_id = c + 1;
            cinfo.comp_info[c].h_samp_factor = 1;
            cinfo.comp_info[c].v_samp_factor = 1;
        }
    }
    if (!opt.adobe_marker)
        cinfo.write_Adobe_marker = FALSE;
    cinfo.comp_info[0].h_samp_factor = opt.luma_h;
    cinfo.comp_info[0].v_samp_factor = opt.luma_v;
    for (int c = 1; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.restart_interval = unsigned(opt.restart_interval);
    cinfo.optimize_coding = opt.optimize ? TRUE : FALSE;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_set_quality(&cinfo, opt.quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data()) +
                       size_t(cinfo.next_scanline) * size_t(width) * size_t(opt.in_components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    out.assign(mem, mem + mem_len);
    std::free(mem);
    return out;
}
