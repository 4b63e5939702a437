// incremental.cpp: an update appended to the input. Nothing of the input is copied into the
// update or rewritten: its bytes go to the output first, as they are, and every object the
// update holds is new or replaces one of them under the same number and generation.
#include "orvik/write/incremental.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "flate/flate.h"
#include "orvik/base/error.h"

namespace {

struct XrefEntry {
    int64_t num, gen, off;
};

// The runs of consecutive numbers in sorted entries: [begin, end) index pairs.
std::vector<std::pair<size_t, size_t>> runs_of(const std::vector<XrefEntry>& e) {
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t k = 0; k < e.size();) {
        size_t j = k + 1;
        while (j < e.size() && e[j].num == e[j - 1].num + 1)
            ++j;
        runs.emplace_back(k, j);
        k = j;
    }
    return runs;
}

// The trailer keys both section forms carry after /Size.
void put_trailer_keys(ByteBuf& out, const XrefChain& chain) {
    buf_str(out, " /Root ");
    buf_bytes(out, chain.root.data(), chain.root.size());
    for (auto [key, value] : {std::pair<const char*, const std::string*>{" /Info ", &chain.info},
                              {" /Encrypt ", &chain.encrypt},
                              {" /ID ", &chain.id}}) {
        if (value->empty())
            continue;
        buf_str(out, key);
        buf_bytes(out, value->data(), value->size());
    }
    buf_str(out, " /Prev ");
    buf_int(out, chain.last_off);
}

void put_table(ByteBuf& out, const std::vector<XrefEntry>& entries, int64_t size,
               const XrefChain& chain) {
    buf_str(out, "xref\n");
    for (auto [b, e] : runs_of(entries)) {
        buf_int(out, entries[b].num);
        buf_str(out, " ");
        buf_int(out, static_cast<int64_t>(e - b));
        buf_str(out, "\n");
        for (size_t k = b; k < e; ++k)
            buf_fmt(out, 64, "%010ld %05ld n \n", static_cast<long>(entries[k].off),
                    static_cast<long>(entries[k].gen));
    }
    buf_str(out, "trailer\n<< /Size ");
    buf_int(out, size);
    put_trailer_keys(out, chain);
    buf_str(out, " >>\n");
}

bool put_stream(ByteBuf& out, const std::vector<XrefEntry>& entries, int64_t num, int64_t size,
                const XrefChain& chain) {
    int64_t top = 0;
    for (const XrefEntry& e : entries)
        top = std::max(top, e.off);
    int width = 1;
    while (width < 8 && (top >> (8 * width)) != 0)
        ++width;
    const size_t row = 1 + static_cast<size_t>(width) + 2;
    std::vector<uint8_t> rows(entries.size() * row);
    for (size_t k = 0; k < entries.size(); ++k) {
        uint8_t* r = rows.data() + k * row;
        r[0] = 1;
        for (int b = 0; b < width; ++b)
            r[1 + b] = static_cast<uint8_t>(entries[k].off >> (8 * (width - 1 - b)));
        r[1 + width] = static_cast<uint8_t>(entries[k].gen >> 8);
        r[2 + width] = static_cast<uint8_t>(entries[k].gen);
    }
    uint8_t* z = nullptr;
    size_t z_len = 0;
    if (ko_deflate(rows.data(), rows.size(), &z, &z_len) != 0)
        return false;
    put_obj_header(out, num, 0);
    buf_str(out, "<< /Type /XRef /Size ");
    buf_int(out, size);
    buf_fmt(out, 64, " /W [1 %d 2] /Index [", width);
    bool first = true;
    for (auto [b, e] : runs_of(entries)) {
        buf_str(out, first ? "" : " ");
        first = false;
        buf_int(out, entries[b].num);
        buf_str(out, " ");
        buf_int(out, static_cast<int64_t>(e - b));
    }
    buf_str(out, "]");
    put_trailer_keys(out, chain);
    buf_str(out, " /Filter /FlateDecode /Length ");
    buf_int(out, static_cast<int64_t>(z_len));
    buf_str(out, " >>\nstream\n");
    buf_bytes(out, z, z_len);
    std::free(z);
    buf_str(out, "\nendstream\nendobj\n");
    return true;
}

} // namespace

bool assemble_incremental(const OutputPlan& p, const XrefChain& chain, OutputFile& file_out) {
    ByteBuf& out = file_out.buf.b;
    const PdfDoc& doc = p.doc;
    const int64_t last = p.added.numbers.last();
    std::vector<int64_t> offsets;
    std::vector<uint8_t> written;
    std::vector<XrefEntry> entries;
    try {
        offsets.assign(static_cast<size_t>(last) + 16, -1);
        written.assign(static_cast<size_t>(last) + 1, 0);
    } catch (const std::bad_alloc&) {
        set_error(ErrorCode::out_of_memory, "out of memory allocating offsets");
        return false;
    }
    // The update follows the input's bytes, kept whole and copied from the file where it can.
    if (!file_out.put_input_start(doc.file_data.get(), static_cast<size_t>(doc.file_len)))
        return false;
    const uint8_t end = doc.file_data[static_cast<size_t>(doc.file_len - 1)];
    buf_reserve(out, 65536);
    if (end != '\n' && end != '\r')
        buf_str(out, "\n");

    // The added objects are written into the buffer, which follows the input's bytes.
    put_added_objects(p, out, offsets);
    for (int64_t n = 1; n <= last; ++n) {
        int64_t& off = offsets[static_cast<size_t>(n)];
        if (off >= 0) {
            off += doc.file_len;
            entries.push_back(XrefEntry{n, 0, off});
            written[static_cast<size_t>(n)] = 1;
        }
    }

    // The changed objects of the input, under their own numbers and generations.
    for (const ObjEntry& e : doc.objs) {
        if (e.num < 1 || e.num > last || written[static_cast<size_t>(e.num)])
            continue;
        const size_t before = out.length;
        const auto at = static_cast<int64_t>(file_out.length());
        const int64_t gen = written_gen(e);
        put_obj_header(out, e.num, gen);
        if (!put_changed_object(p, e, out)) {
            if (!out.failed) {
                out.length = before;
                out.data[before] = 0;
            }
            continue;
        }
        written[static_cast<size_t>(e.num)] = 1;
        entries.push_back(XrefEntry{e.num, gen, at});
    }
    std::sort(entries.begin(), entries.end(),
              [](const XrefEntry& a, const XrefEntry& b) { return a.num < b.num; });

    const auto xref_at = static_cast<int64_t>(file_out.length());
    int64_t size = std::max(chain.size, last + 1);
    if (chain.last_is_stream) {
        const int64_t num = size; // the section's own stream, listed in itself
        entries.push_back(XrefEntry{num, 0, xref_at});
        if (!put_stream(out, entries, num, num + 1, chain)) {
            set_error(ErrorCode::out_of_memory, "out of memory building output");
            return false;
        }
    } else {
        put_table(out, entries, size, chain);
    }
    if (p.crypt_failed) {
        set_error(ErrorCode::io, "no random bytes from the system to encrypt the output");
        return false;
    }
    return put_file_end(out, xref_at);
}
