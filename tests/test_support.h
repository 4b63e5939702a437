// test_support.h: small helpers shared by the library's end-to-end tests: temporary folders,
// whole-file reads and writes, running the real PDF readers, and building small PDF fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/orvik.h"

namespace ts {

// A fresh folder under the system's temporary folder, removed with its content at the end.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// The names in a folder, without "." and "..", in the order the system lists them.
std::vector<std::string> names_in(const std::string& dir);

// A text as one single-quoted word of a shell command.
std::string quote(const std::string& s);
// Runs a shell command; returns its exit status and fills out with standard output.
int run(const std::string& cmd, std::string* out = nullptr);
// Runs a program with its arguments (a shell command's rest); returns its exit status, with its
// standard error in *err (standard output dropped).
int run_tool(const std::string& program, const std::string& args, std::string* err = nullptr);
// The file as qpdf writes it out uncompressed, objects one by one ("" when qpdf cannot).
std::string qdf(const std::string& pdf);
bool have_tool(const char* name);

// qpdf --check passes without errors or warnings.
bool qpdf_clean(const std::string& pdf, std::string* report = nullptr);
// Why a drawn text may be off when a test measures the ink poppler draws: "" when fontconfig
// gives poppler a face with Helvetica's widths for the stamp's Helvetica, else a note naming
// the face it substitutes and the package that brings a matching one. Appended to the failure
// messages of such checks.
const std::string& helvetica_note();
// The text pdftotext extracts from one page (1-based), or from every page with page 0.
std::string pdf_text(const std::string& pdf, int page = 0);

// A page rendered at 72 dpi (one pixel per point), its visible box, as pdftoppm draws it.
struct Raster {
    int w = 0, h = 0;
    std::string px; // RGB, rows from the top
    const uint8_t* at(int x, int y) const {
        return reinterpret_cast<const uint8_t*>(px.data()) + (static_cast<size_t>(y) * w + x) * 3;
    }
};
// Renders page `page` (from 1) of pdf through files in dir named by `tag`; empty (w == 0)
// when it fails. dir is the test's own folder: one shared with other processes (such as /tmp)
// would let two runs read each other's pictures.
Raster render(const std::string& pdf, int page, const std::string& dir, const char* tag = "r");

bool is_red(const uint8_t* p);

// The bounding box of the red pixels; empty (x0 > x1) when there are none.
struct InkBox {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    long count = 0;
    bool empty() const { return x1 < x0; }
};
InkBox red_box(const Raster& r);

// Builds a PDF from object bodies: objs[i] becomes object i + 1 ("" leaves the number free).
// A classic cross-reference table and a trailer naming /Root 1 0 R are added.
std::string make_pdf(const std::vector<std::string>& objs, const std::string& trailer_extra = "");
// One object of an update: its number and its body ("<< ... >>", or a stream object's body).
struct UpdateObj {
    long num;
    std::string body;
};
// Appends an update to pdf that ends in a cross-reference stream whose /Prev is pdf's last
// startxref: `direct` objects as they are, `packed` ones in one object stream (compressed with
// zlib when `flate`), then the stream, numbered after every object of the file and the update.
// The update's trailer names /Root root.
std::string append_packed_update(const std::string& pdf, const std::vector<UpdateObj>& direct,
                                 const std::vector<UpdateObj>& packed, long root,
                                 bool flate = false);
// A stream object body with its /Length: "<< dict /Length n >>\nstream\n...\nendstream".
std::string stream_obj(const std::string& dict_entries, const std::string& data);
// zlib-compresses bytes (for FlateDecode fixtures).
std::string zlib_compress(const std::string& data);
std::string zlib_uncompress(const std::string& data);
// zlib's strict reading: true when the stream ends, its checksum matches and no byte follows.
bool zlib_uncompress_exact(const std::string& data, std::string& out);

// The whole file with an update appended: its objects (number, body) and a cross-reference
// section for them, whose trailer is the last one's with /Prev and /Size set.
std::string append_update(const std::string& pdf,
                          const std::vector<std::pair<int, std::string>>& objs);
// A whole output without the /ID of its last trailer, whose second string is new in every
// output: two runs of the same job compare equal this way.
std::string without_id(const std::string& pdf);
// The text with every PDF date of the form orvik writes, "(D:20270101093000Z)", made
// "(D:00000000000000Z)": the pages record the moment of their stamp, which the seven
// functions take from the clock.
std::string undated(std::string text);

// Streams of an output file, by object number, as stored.
std::string object_text(const std::string& pdf, long num);
// The inflated data of the stream object num in pdf.
std::string stream_data(const std::string& pdf, long num);

// A job of the C interface, freed with its scope.
struct Job {
    orvik_job* j = orvik_job_new();
    Job() = default;
    Job(const Job&) = delete;
    ~Job() { orvik_job_free(j); }
    operator orvik_job*() const { return j; }
};

} // namespace ts
