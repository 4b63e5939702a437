// flate_zlib.cpp: zlib's own verdict on deflate data, for the flate tests and fuzz harnesses.
#include "flate_test_util.h"

#include <zlib.h>

bool zlib_inflate(const uint8_t* src, size_t len, bool raw, size_t cap, Bytes& out) {
    z_stream zs{};
    if (inflateInit2(&zs, raw ? -15 : 15) != Z_OK)
        return false;
    out.assign(cap + 1, 0);
    zs.next_in = const_cast<Bytef*>(src);
    zs.avail_in = uInt(len);
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    int rc = inflate(&zs, Z_FINISH);
    size_t n = zs.total_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || n > cap)
        return false;
    out.resize(n);
    return true;
}
