// jpeg_info.cpp: loading JPEG files and reading their size and component count from the
// first baseline or progressive frame header, without decoding anything.
#include "jpeg/jpeg_codec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jpeg/jpeg_file.h"

int jpg_read_file(const char* path, FileBytes* out) {
    if (!path || !out)
        return 0;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return 0;
    if (std::fseek(f, 0, SEEK_END) != 0) {
        std::fclose(f);
        return 0;
    }
    long size = std::ftell(f);
    if (size <= 1) { // a failed position query (-1) lands here too
        std::fclose(f);
        return 0;
    }
    std::rewind(f);
    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (!data) {
        std::fclose(f);
        return 0;
    }
    size_t got = std::fread(data, 1, static_cast<size_t>(size), f);
    std::fclose(f);
    if (got != static_cast<size_t>(size)) {
        std::free(data);
        return 0;
    }
    out->data = data;
    out->len = static_cast<uint64_t>(size);
    return 1;
}

namespace {

// One marker segment met by the header walk.
struct Segment {
    uint64_t marker; // offset of the 0xFF just before the marker code
    int code;        // marker code
    uint64_t length; // the length field (counts itself), 0 for standalone markers
};

// Walks the marker segments after the start-of-image marker. Segments are never read past
// their end nor past the data: a walk that cannot go on simply ends. The walk does not skip
// entropy-coded data, so it cannot see past a start-of-scan segment; visit returns false to
// stop early.
template <class Visit> void walk_segments(const uint8_t* data, uint64_t len, Visit&& visit) {
    uint64_t pos = 2; // bytes 0 and 1 are the start-of-image marker, seen by the caller
    while (len >= 4 && pos <= len - 4) {
        if (data[pos] != 0xFF)
            return;
        uint64_t m = pos;
        while (m + 1 < len && data[m + 1] == 0xFF)
            ++m;
        if (m + 1 >= len)
            return; // fill bytes up to the end
        int k = data[m + 1];
        uint64_t length = 0;
        uint64_t next;
        if (k == 0x01 || (k >= 0xD0 && k <= 0xD9)) {
            next = m + 2;
        } else if (k == 0x00) {
            next = m + 1; // not a marker: the walk fails on the 0x00 byte
        } else {
            if (len - m < 4)
                return;
            length = (uint64_t(data[m + 2]) << 8) | data[m + 3];
            if (length > len - m - 2)
                return;
            next = m + 2 + length;
        }
        if (!visit(Segment{m, k, length}))
            return;
        pos = next;
    }
}

} // namespace

int ko_jpeg_info_mem(const uint8_t* data, uint64_t len, int* width, int* height, int* components) {
    if (!data || !width || !height || !components || len <= 5)
        return 0;
    int w = 0, h = 0, n = 0;
    bool found = false, usable = false;
    walk_segments(data, len, [&](const Segment& s) {
        if ((s.code & ~2) != 0xC0 || s.length <= 8)
            return true;
        const uint8_t* p = data + s.marker;
        int count = p[9];
        if (count == 0)
            return true; // such a header is passed over; a later one may serve
        found = true;
        h = (p[5] << 8) | p[6];
        w = (p[7] << 8) | p[8];
        n = count;
        // The header must hold every component it declares.
        usable = s.length >= 8 + 3 * uint64_t(count);
        return false;
    });
    if (!found || !usable || w == 0 || h == 0 || n < 1 || n > 4)
        return 0;
    *width = w;
    *height = h;
    *components = n;
    return 1;
}

int ko_jpeg_info(const char* path, int* width, int* height, int* components) {
    FileBytes file{};
    if (!jpg_read_file(path, &file))
        return 0;
    int ok = ko_jpeg_info_mem(file.data, file.len, width, height, components);
    std::free(file.data);
    return ok;
}

bool ko_jpeg_has_adobe(const uint8_t* data, uint64_t len) {
    if (!data || len <= 5)
        return false;
    bool adobe = false;
    walk_segments(data, len, [&](const Segment& s) {
        if (s.code == 0xDA)
            return false;
        // Payload: length - 2 bytes after the length field, at least "Adobe".
        if (s.code == 0xEE && s.length >= 2 + 5 &&
            std::memcmp(data + s.marker + 4, "Adobe", 5) == 0) {
            adobe = true;
            return false;
        }
        return true;
    });
    return adobe;
}
