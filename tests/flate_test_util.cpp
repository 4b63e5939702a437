// flate_test_util.cpp: inputs and zlib oracles shared by the flate and inflate tests.
#include "flate_test_util.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

// Supplies test input and the means to write deflate data by hand. The generators depend only on
// size and seed, so a failing case can be repeated; corpus_streams gathers real zlib streams from
// PDF and PNG files once and keeps them for later calls. BitWriter is the base of the handmade
// streams: put_dynamic_lengths turns lengths into code-length symbols, and put_dynamic_header
// writes them with codes from canonical_codes. Apart from the trimming of trailing zero lengths,
// the header writers send what they are given without checking it, so a test can also build
// invalid blocks.
Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b)
        c = uint8_t(rng());
    return b;
}

Bytes content_text(size_t n, unsigned seed) {
    static const char* words[] = {"the",    "page",  "stamp", "invoice", "total",
                                  "amount", "date",  "Orvik", "report",  "section",
                                  "figure", "table", "of",    "and"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s.append("BT /F1 ").append(std::to_string(8 + rng() % 8)).append(" Tf ");
        s.append(std::to_string(rng() % 600)).append(" ").append(std::to_string(rng() % 800));
        s.append(" Td (");
        // nw is drawn once, giving 2 to 7 words per line.
        for (unsigned k = 0, nw = 2 + rng() % 6; k < nw; k++)
            s.append(k ? " " : "").append(words[rng() % 14]);
        s.append(" ").append(std::to_string(rng() % 100000)).append(") Tj ET\n");
    }
    // Cuts to exactly n bytes, possibly in the middle of an operator. n only decides where the
    // text stops, so a shorter text is a prefix of a longer one with the same seed.
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// Returns an empty vector if zlib refuses the parameters.
Bytes zlib_compress(const Bytes& in, int level, int strategy, int window_bits, size_t flush_every,
                    int flush) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, strategy) != Z_OK)
        return {};
    // deflateBound does not allow for flushes in between, so each gets 16 bytes more. The loop
    // depends on this room: it moves next_in on by n each time without looking at what deflate
    // left over.
    Bytes out(deflateBound(&zs, in.size()) + 16 * (flush_every ? in.size() / flush_every : 0) + 64);
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    size_t off = 0;
    for (;;) {
        // With 100 bytes and flush_every 30 the pieces are 30, 30, 30 and 10, the last with
        // Z_FINISH. Empty input goes straight to Z_FINISH.
        size_t n = flush_every ? std::min(flush_every, in.size() - off) : in.size() - off;
        zs.next_in = const_cast<Bytef*>(in.data()) + off;
        zs.avail_in = uInt(n);
        off += n;
        bool last = off == in.size();
        // Z_BUF_ERROR only means that a call could make no progress, so the loop goes on after it.
        int rc = deflate(&zs, last ? Z_FINISH : flush);
        if (last || (rc != Z_OK && rc != Z_BUF_ERROR))
            break;
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

namespace {

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Every "stream" ... "endstream" body that zlib inflates completely.
void add_pdf_streams(const std::string& name, const Bytes& pdf, std::vector<CorpusStream>& out) {
    const std::string_view text(reinterpret_cast<const char*>(pdf.data()), pdf.size());
    size_t pos = 0;
    while ((pos = text.find("stream", pos)) != std::string_view::npos) {
        size_t start = pos + 6;
        // Set before the checks below, so each continue resumes behind this keyword and the search
        // always advances.
        pos = start;
        // Skips the tail of "endstream": if that word starts at 100, "stream" is found at 103,
        // start is 109, and the text at 100 reads "end".
        if (start > 9 && text.substr(start - 9, 3) == "end")
            continue;
        if (start < text.size() && text[start] == '\r')
            start++;
        // Only a keyword followed by a line end opens a body; the word elsewhere is passed over.
        if (start >= text.size() || text[start] != '\n')
            continue;
        start++;
        size_t end = text.find("endstream", start);
        if (end == std::string_view::npos)
            break;
        Bytes raw;
        // The dictionary is not read. A stream with another filter or none drops out because zlib
        // cannot inflate it, as does one that yields more than 8 MiB.
        if (end - start > 2 && zlib_inflate(pdf.data() + start, end - start, false, 8u << 20, raw))
            out.push_back({name, Bytes(pdf.begin() + long(start), pdf.begin() + long(end)), raw});
        pos = end + 9;
    }
}

// The concatenated IDAT data of a PNG, if zlib inflates it.
void add_png_data(const std::string& name, const Bytes& png, std::vector<CorpusStream>& out) {
    if (png.size() < 8)
        return;
    Bytes z;
    // Skips the 8-byte signature without checking it.
    size_t pos = 8;
    // A chunk has 12 bytes besides its data: length, type and CRC. An IHDR chunk with 13 data
    // bytes thus advances pos by 25.
    while (png.size() - pos >= 12) {
        uint32_t len = uint32_t(png[pos]) << 24 | uint32_t(png[pos + 1]) << 16 |
                       uint32_t(png[pos + 2]) << 8 | png[pos + 3];
        // Stops at a truncated chunk. It also keeps pos within the file, so the subtraction in the
        // loop condition cannot wrap.
        if (len > png.size() - pos - 12)
            break;
        // One zlib stream can be split over several IDAT chunks at any byte, so the pieces must be
        // joined before inflating.
        if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0)
            z.insert(z.end(), png.begin() + long(pos + 8), png.begin() + long(pos + 8 + len));
        pos += 12 + len;
    }
    Bytes raw;
    if (z.size() > 2 && zlib_inflate(z.data(), z.size(), false, 64u << 20, raw))
        out.push_back({name, z, raw});
}

} // namespace

const std::vector<CorpusStream>& corpus_streams() {
    static const std::vector<CorpusStream> streams = [] {
        std::vector<CorpusStream> out;
        namespace fs = std::filesystem;
        const fs::path root = ORVIK_CORPUS;
        std::vector<fs::path> files;
        for (const char* sub : {"pdf", "png"}) {
            std::error_code ec;
            // With ec given, a missing directory yields no entries instead of an exception, so
            // without a corpus the list is empty.
            for (const auto& e : fs::directory_iterator(root / sub, ec))
                files.push_back(e.path());
        }
        // Directory order is unspecified; sorting keeps the order of the streams the same on each
        // run.
        std::sort(files.begin(), files.end());
        for (const auto& p : files) {
            Bytes b = read_file(p);
            if (p.extension() == ".pdf")
                add_pdf_streams(p.filename().string(), b, out);
            else
                add_png_data(p.filename().string(), b, out);
        }
        return out;
    }();
    return streams;
}

// value must have no bits above its low n, or they would spill into the bits that follow.
void BitWriter::put(uint32_t value, int n) {
    acc_ |= uint64_t(value) << n_;
    n_ += n;
    while (n_ >= 8) {
        bytes_.push_back(uint8_t(acc_));
        acc_ >>= 8;
        n_ -= 8;
    }
}

// Sends one bit at a time from the top, so code 6 of length 3 goes out as 1, 1, 0. Codes from
// canonical_codes must be written this way, as they are not reversed.
void BitWriter::put_code(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; i--)
        put((code >> i) & 1, 1);
}

void BitWriter::align() {
    if (n_ > 0)
        put(0, 8 - n_);
}

// Pads the last byte with zeros and returns a copy, so the writer can go on from the next byte.
Bytes BitWriter::finish() {
    align();
    return bytes_;
}

// Lengths must be 0 to 15. Lengths 2, 1, 3, 3 start at 0, 2 and 6 for one, two and three bits, so
// the codes are 2, 0, 6, 7.
std::vector<uint32_t> canonical_codes(const std::vector<int>& lengths) {
    int count[16] = {};
    for (int l : lengths)
        count[l]++;
    count[0] = 0;
    uint32_t next[16] = {};
    for (int b = 1; b < 16; b++)
        next[b] = (next[b - 1] + uint32_t(count[b - 1])) << 1;
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); s++)
        if (lengths[s])
            codes[s] = next[lengths[s]]++;
    return codes;
}

std::vector<int> standard_cl_lens() {
    // Symbols 0-12 get 4 bits and 13-18 get 5: a complete code.
    std::vector<int> cl(19);
    // 13 codes of 4 bits and 6 of 5 bits fill 26/32 + 6/32 = 1 of the code space.
    for (int s = 0; s < 19; s++)
        cl[size_t(s)] = s < 13 ? 4 : 5;
    return cl;
}

void put_dynamic_header(BitWriter& w, bool final, int nlit, int ndist,
                        const std::vector<int>& cl_lens, const std::vector<ClSym>& seq) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int ncl = 19;
    // The field stores ncl - 4, so at least four lengths are sent. With standard_cl_lens nothing
    // is dropped, since symbol 15, last in the order, has a length.
    while (ncl > 4 && cl_lens[size_t(order[ncl - 1])] == 0)
        ncl--;
    w.put(final ? 1 : 0, 1);
    w.put(2, 2);
    w.put(uint32_t(nlit - 257), 5);
    w.put(uint32_t(ndist - 1), 5);
    w.put(uint32_t(ncl - 4), 4);
    for (int k = 0; k < ncl; k++)
        w.put(uint32_t(cl_lens[size_t(order[k])]), 3);
    std::vector<uint32_t> codes = canonical_codes(cl_lens);
    for (const ClSym& s : seq) {
        w.put_code(codes[size_t(s.sym)], cl_lens[size_t(s.sym)]);
        // extra is the raw field, not the repeat count: 0 after symbol 16 means three copies.
        if (s.sym == 16)
            w.put(uint32_t(s.extra), 2);
        else if (s.sym == 17)
            w.put(uint32_t(s.extra), 3);
        else if (s.sym == 18)
            w.put(uint32_t(s.extra), 7);
    }
}

void put_dynamic_lengths(BitWriter& w, bool final, const std::vector<int>& lit,
                         const std::vector<int>& dist) {
    std::vector<ClSym> seq;
    // A length from 0 to 15 is its own code-length symbol, so no repeat symbols are used and the
    // extra value is ignored.
    for (int l : lit)
        seq.push_back({l, 0});
    for (int l : dist)
        seq.push_back({l, 0});
    put_dynamic_header(w, final, int(lit.size()), int(dist.size()), standard_cl_lens(), seq);
}
