// filters.cpp: stream decoding: a stream's whole /Filter chain with its /DecodeParms, for
// page content and object streams written by any generator.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "flate/flate.h"
#include "orvik/pdf/doc.h"
#include "orvik/pdf/lex.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The longest /Filter chain that is decoded.
constexpr size_t k_max_filters = 16;

// A zlib header: deflate method, top bit clear, and the check bits.
bool has_zlib_header(const uint8_t* p, int64_t n) {
    return n >= 3 && (p[0] & 0x0F) == 8 && (p[0] & 0x80) == 0 && ((p[0] << 8) | p[1]) % 31 == 0;
}

// Inflates deflate data (with or without its zlib header) into out. The output area starts
// at 4 times the input plus 4 KiB (at most `cap`) and grows by a factor of 4 up to `cap`
// while the result does not fit. False when the data does not decode within that bound.
bool inflate_growing(const uint8_t* p, int64_t n, int64_t cap, Bytes& out,
                     InflateBlocks* blocks = nullptr) {
    if (has_zlib_header(p, n)) {
        // Data compressed against a preset dictionary cannot be decoded without it; read
        // from after the header it would give made-up bytes.
        if (p[1] & 0x20) {
            out.clear();
            return false;
        }
        p += 2;
        n -= 2;
    }
    int64_t size = std::min(n * 4 + 4096, cap);
    // The work area is not cleared: data that fails early touches little of it.
    for (;;) {
        HeapBytes area(static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(size))));
        if (!area)
            throw std::bad_alloc();
        long got = ko_inflate_blocks(p, static_cast<size_t>(n), area.get(),
                                     static_cast<size_t>(size), blocks);
        if (got >= 0) {
            out.assign(area.get(), area.get() + got);
            return true;
        }
        if (size >= cap)
            break;
        size = std::min(size * 4, cap);
    }
    out.clear();
    return false;
}

// The integer value of a stream's /Length (direct or through a reference), -1 when unknown.
int64_t declared_length(const PdfDoc& doc, const DictRange& r);

// Decodes a stream of one FlateDecode filter without parameters and tells whether its blocks
// can be taken over: see FlateBlocks.
bool inflate_spliceable(const PdfDoc& doc, const DictRange& r, const uint8_t* p, int64_t n,
                        bool decrypted, Bytes& out, FlateBlocks& blocks) {
    blocks = FlateBlocks{};
    InflateBlocks where{};
    if (!inflate_growing(p, n, k_max_decoded_stream, out, &where))
        return false;
    // /Length counts the stored bytes; decrypted data is shorter by its IV and padding, and
    // decryption has already found it whole.
    int64_t declared = decrypted ? -1 : declared_length(doc, r);
    // A zlib header without preset dictionary, the whole declared length stored, and the
    // Adler-32 after the blocks matching what they decode to.
    if (!has_zlib_header(p, n) || (declared >= 0 && declared > n))
        return true;
    const uint8_t* deflate = p + 2;
    const uint64_t avail = static_cast<uint64_t>(n - 2);
    const uint64_t stored_to = (where.end_bit + 7) / 8;
    if (stored_to + 4 > avail)
        return true;
    const uint8_t* c = deflate + stored_to;
    uint32_t stored = uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
    uint32_t adler = ko_adler32(1, out.data(), out.size());
    if (stored != adler)
        return true;
    blocks = FlateBlocks{
        true,  deflate, static_cast<size_t>(stored_to), where.final_header_bit, where.end_bit,
        adler, nullptr};
    return true;
}

bool ascii_hex(const uint8_t* p, int64_t n, Bytes& out) {
    out.clear();
    out.reserve(static_cast<size_t>(n / 2 + 1));
    int hi = -1;
    for (int64_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        if (c == '>')
            break;
        if (is_pdf_ws(c))
            continue;
        int v = hex_digit_value(c);
        if (v < 0)
            return false;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0)
        out.push_back(static_cast<uint8_t>(hi << 4));
    return true;
}

bool ascii85(const uint8_t* p, int64_t n, Bytes& out) {
    out.clear();
    out.reserve(static_cast<size_t>(n / 5 * 4 + 4));
    uint32_t group[5];
    int count = 0;
    int64_t i = 0;
    if (n >= 2 && p[0] == '<' && p[1] == '~')
        i = 2;
    for (; i < n; ++i) {
        uint8_t c = p[i];
        if (c == '~')
            break;
        if (is_pdf_ws(c))
            continue;
        if (c == 'z' && count == 0) {
            out.insert(out.end(), 4, 0);
            continue;
        }
        if (c < '!' || c > 'u')
            return false;
        group[count++] = c - '!';
        if (count == 5) {
            uint64_t v = 0;
            for (uint32_t g : group)
                v = v * 85 + g;
            if (v > 0xFFFFFFFFu)
                return false;
            for (int s = 24; s >= 0; s -= 8)
                out.push_back(static_cast<uint8_t>(v >> s));
            count = 0;
        }
    }
    if (count == 1)
        return false;
    if (count > 1) {
        uint64_t v = 0;
        for (int k = 0; k < 5; ++k)
            v = v * 85 + (k < count ? group[k] : 84);
        if (v > 0xFFFFFFFFu)
            return false;
        for (int k = 0; k < count - 1; ++k)
            out.push_back(static_cast<uint8_t>(v >> (24 - 8 * k)));
    }
    return true;
}

bool run_length(const uint8_t* p, int64_t n, int64_t cap, Bytes& out) {
    out.clear();
    int64_t i = 0;
    while (i < n) {
        int len = p[i++];
        if (len == 128)
            break;
        if (len < 128) {
            int64_t take = std::min<int64_t>(len + 1, n - i);
            out.insert(out.end(), p + i, p + i + take);
            i += take;
        } else {
            if (i >= n)
                break;
            out.insert(out.end(), static_cast<size_t>(257 - len), p[i++]);
        }
        if (static_cast<int64_t>(out.size()) > cap)
            return false;
    }
    return true;
}

// LZW with 9- to 12-bit codes, clear code 256 and end code 257; `early` is /EarlyChange.
bool lzw(const uint8_t* p, int64_t n, int early, int64_t cap, Bytes& out) {
    out.clear();
    // Each table entry: its previous code, its last byte, its length.
    std::vector<int32_t> prev(4096);
    std::vector<uint8_t> last(4096);
    std::vector<int32_t> length(4096);
    for (int k = 0; k < 256; ++k) {
        prev[k] = -1;
        last[k] = static_cast<uint8_t>(k);
        length[k] = 1;
    }
    int next = 258, width = 9, old = -1;
    uint32_t acc = 0;
    int bits = 0;
    int64_t i = 0;
    auto emit = [&](int code) {
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(length[code]));
        for (int c = code, k = length[code] - 1; c >= 0; c = prev[c], --k)
            out[at + static_cast<size_t>(k)] = last[c];
    };
    for (;;) {
        while (bits < width && i < n) {
            acc = (acc << 8) | p[i++];
            bits += 8;
        }
        if (bits < width)
            break;
        int code = static_cast<int>((acc >> (bits - width)) & ((1u << width) - 1));
        bits -= width;
        if (code == 256) {
            next = 258;
            width = 9;
            old = -1;
            continue;
        }
        if (code == 257)
            break;
        if (old < 0) {
            if (code > 255)
                return false;
            emit(code);
            old = code;
            continue;
        }
        uint8_t first;
        if (code < next) {
            size_t at = out.size();
            emit(code);
            first = out[at];
        } else if (code == next) {
            size_t at = out.size();
            emit(old);
            first = out[at];
            out.push_back(first);
        } else {
            return false;
        }
        if (next < 4096) {
            prev[next] = old;
            last[next] = first;
            length[next] = length[old] + 1;
            ++next;
        }
        if (next + early >= (1 << width) && width < 12)
            ++width;
        old = code;
        if (static_cast<int64_t>(out.size()) > cap)
            return false;
    }
    return true;
}

// An integer entry of a decode-parameters dictionary, or the default (also for a negative or
// malformed value).
int64_t parm_int(const PdfValue& parms, const char* key, int64_t dflt) {
    int64_t v = -1;
    return parms.get(key).as_int(v) && v >= 0 ? v : dflt;
}

// A filter's decode-parameters dictionary; absent when the filter has none.
using Parms = PdfValue;

// Undoes a TIFF (2) or PNG (10-15) predictor in place, rows packed without their tags.
bool unpredict(const Parms& pm, Bytes& data) {
    int64_t predictor = parm_int(pm, "Predictor", 1);
    if (predictor <= 1)
        return true;
    int64_t colors = parm_int(pm, "Colors", 1);
    int64_t bpc = parm_int(pm, "BitsPerComponent", 8);
    int64_t columns = parm_int(pm, "Columns", 1);
    if (colors < 1 || colors > 32 || columns < 1 || columns > (int64_t{1} << 24) ||
        (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16))
        return false;
    int64_t row = (colors * bpc * columns + 7) / 8;
    int64_t bpp = std::max<int64_t>(1, colors * bpc / 8);
    if (predictor == 2) {
        if (bpc != 8 && bpc != 16)
            return false;
        int64_t rows = static_cast<int64_t>(data.size()) / row;
        for (int64_t y = 0; y < rows; ++y) {
            uint8_t* r = data.data() + y * row;
            if (bpc == 8) {
                for (int64_t x = bpp; x < row; ++x)
                    r[x] = static_cast<uint8_t>(r[x] + r[x - bpp]);
            } else {
                for (int64_t x = bpp; x + 1 < row; x += 2) {
                    unsigned v = ((r[x] << 8) | r[x + 1]) + ((r[x - bpp] << 8) | r[x - bpp + 1]);
                    r[x] = static_cast<uint8_t>(v >> 8);
                    r[x + 1] = static_cast<uint8_t>(v);
                }
            }
        }
        return true;
    }
    if (predictor < 10 || predictor > 15)
        return false;
    int64_t in_row = row + 1;
    int64_t rows = static_cast<int64_t>(data.size()) / in_row;
    if (rows == 0) {
        data.clear(); // not one whole row: nothing to allocate for a declared width
        return true;
    }
    Bytes prior(static_cast<size_t>(row), 0);
    uint8_t* dst = data.data();
    for (int64_t y = 0; y < rows; ++y) {
        const uint8_t* src = data.data() + y * in_row;
        int tag = src[0];
        // Move the row to its packed place first; the source lies at or after it.
        std::memmove(dst, src + 1, static_cast<size_t>(row));
        uint8_t* r = dst;
        for (int64_t x = 0; x < row; ++x) {
            int a = x >= bpp ? r[x - bpp] : 0;
            int b = prior[static_cast<size_t>(x)];
            int c = x >= bpp ? prior[static_cast<size_t>(x - bpp)] : 0;
            int add;
            switch (tag) {
            case 0:
                add = 0;
                break;
            case 1:
                add = a;
                break;
            case 2:
                add = b;
                break;
            case 3:
                add = (a + b) / 2;
                break;
            case 4: {
                int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                add = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                break;
            }
            default:
                return false;
            }
            r[x] = static_cast<uint8_t>(r[x] + add);
        }
        std::memcpy(prior.data(), r, static_cast<size_t>(row));
        dst += row;
    }
    data.resize(static_cast<size_t>(rows * row));
    return true;
}

// The filter names of a /Filter value (a name or an array of names, either given through a
// reference) and, for each, its decode parameters. False when the value is not understood.
bool read_chain(const PdfDoc& doc, const PdfValue& dict, std::vector<std::string>& names,
                std::vector<Parms>& parms) {
    // One walk over the dictionary for the three keys, each taken at its last entry.
    static constexpr std::string_view k_keys[] = {"Filter", "DecodeParms", "DP"};
    PdfValue found[3];
    dict.get_each(k_keys, 3, found);
    const PdfValue &entry = found[0], &long_parms = found[1], &short_parms = found[2];
    if (!entry.present())
        return true;
    PdfValue f = resolve(doc, entry);
    bool understood = true;
    if (f.kind() == PdfValue::Kind::name) {
        names.push_back(f.name());
    } else if (f.is_array()) {
        f.each_element([&](const PdfValue& v) {
            understood = v.kind() == PdfValue::Kind::name;
            if (understood)
                names.push_back(v.name());
            return understood;
        });
    } else {
        understood = false;
    }
    // Real chains hold two or three filters; a long one is only a way to repeat the work.
    if (!understood || names.size() > k_max_filters)
        return false;
    parms.assign(names.size(), Parms{});
    PdfValue d = resolve(doc, long_parms.present() ? long_parms : short_parms);
    auto parms_of = [&](const PdfValue& v) {
        PdfValue r = resolve(doc, v);
        return r.is_dict() ? r : Parms{};
    };
    if (d.is_array()) {
        size_t k = 0;
        d.each_element([&](const PdfValue& v) {
            if (k >= parms.size())
                return false;
            parms[k++] = parms_of(v);
            return true;
        });
    } else if (!parms.empty()) {
        parms[0] = parms_of(d);
    }
    return true;
}

int64_t declared_length(const PdfDoc& doc, const DictRange& r) {
    int64_t n = -1;
    return lookup(doc, range_dict(r), "Length").as_int(n) && n >= 0 ? n : -1;
}

} // namespace

bool decode_stream_filters(const PdfDoc& doc, const ObjEntry& e, std::vector<uint8_t>& scratch,
                           std::span<const uint8_t>& out) {
    return decode_stream_filters(doc, e, scratch, out, nullptr);
}

bool decode_stream_filters(const PdfDoc& doc, const ObjEntry& e, std::vector<uint8_t>& scratch,
                           std::span<const uint8_t>& out, FlateBlocks* blocks) {
    if (blocks)
        *blocks = FlateBlocks{};
    const uint8_t* f = doc.file_data.get();
    if (!e.has_stream || e.in_objstm || !f || e.data_off < 0 || e.data_end < e.data_off ||
        e.data_end > doc.file_len)
        return false;
    DictRange r;
    if (!obj_dict_range(doc, e, r))
        return false;
    std::vector<std::string> names;
    std::vector<Parms> parms;
    if (!read_chain(doc, range_dict(r), names, parms))
        return false;
    std::span<const uint8_t> cur(f + e.data_off, static_cast<size_t>(e.data_end - e.data_off));
    std::shared_ptr<const std::vector<uint8_t>> plain;
    if (doc.security) {
        // Decryption comes before every filter; a /Crypt filter has done its part with it.
        CryptMethod m;
        if (!stream_crypt_method(doc, e, m))
            return false;
        if (m != CryptMethod::identity && blocks) {
            // The blocks may be taken over from the decrypted data, which then lives as long
            // as they do (the output's stream is encrypted anew).
            auto decrypted = std::make_shared<std::vector<uint8_t>>();
            if (!security_decrypt(*doc.security, m, e.num, e.gen, cur.data(), cur.size(),
                                  *decrypted))
                return false;
            cur = std::span<const uint8_t>(decrypted->data(), decrypted->size());
            plain = std::move(decrypted);
        } else if (m != CryptMethod::identity) {
            if (!security_decrypt(*doc.security, m, e.num, e.gen, cur.data(), cur.size(), scratch))
                return false;
            cur = std::span<const uint8_t>(scratch.data(), scratch.size());
        }
        if (!names.empty() && names.front() == "Crypt") {
            names.erase(names.begin());
            parms.erase(parms.begin());
        }
    }
    if (names.empty()) {
        if (plain) // the decrypted bytes are the stream's data: kept in the caller's buffer
            scratch.assign(plain->begin(), plain->end());
        out = plain ? std::span<const uint8_t>(scratch.data(), scratch.size()) : cur;
        return true;
    }
    const int64_t cap = k_max_decoded_stream;
    Bytes next;
    for (size_t k = 0; k < names.size(); ++k) {
        const std::string& nm = names[k];
        const uint8_t* p = cur.data();
        int64_t n = static_cast<int64_t>(cur.size());
        bool ok;
        if ((nm == "FlateDecode" || nm == "Fl") && blocks && names.size() == 1 &&
            !parms[k].present()) {
            ok = inflate_spliceable(doc, r, p, n, plain != nullptr, next, *blocks);
        } else if (nm == "FlateDecode" || nm == "Fl") {
            ok = inflate_growing(p, n, cap, next) && unpredict(parms[k], next);
        } else if (nm == "LZWDecode" || nm == "LZW") {
            int early = static_cast<int>(parm_int(parms[k], "EarlyChange", 1) != 0);
            ok = lzw(p, n, early, cap, next) && unpredict(parms[k], next);
        } else if (nm == "ASCIIHexDecode" || nm == "AHx") {
            ok = ascii_hex(p, n, next);
        } else if (nm == "ASCII85Decode" || nm == "A85") {
            ok = ascii85(p, n, next);
        } else if (nm == "RunLengthDecode" || nm == "RL") {
            ok = run_length(p, n, cap, next);
        } else {
            ok = false;
        }
        if (!ok || static_cast<int64_t>(next.size()) > cap)
            return false;
        if (blocks && blocks->usable)
            blocks->plain = plain;
        scratch.swap(next);
        cur = std::span<const uint8_t>(scratch.data(), scratch.size());
    }
    out = cur;
    return true;
}
