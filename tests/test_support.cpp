// test_support.cpp: helpers for end-to-end tests.
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace ts {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/orvik-test-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()))
        path = name.data();
}

TempDir::~TempDir() {
    if (!path.empty())
        run("rm -rf '" + path + "'");
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

int run(const std::string& cmd, std::string* out) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0)
        text.append(chunk, n);
    int status = ::pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tool(const char* name) {
    return run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

const std::string& helvetica_note() {
    static const std::string note = [] {
        std::string family;
        if (!have_tool("fc-match") ||
            run("fc-match -f '%{family[0]}' Helvetica 2>/dev/null", &family) != 0 || family.empty())
            return std::string("; fontconfig cannot say which face poppler draws Helvetica with; "
                               "install fontconfig and fonts-urw-base35");
        // Faces drawn to Helvetica's metrics (the URW clones and their relatives).
        for (const char* same :
             {"Nimbus Sans", "Helvetica", "TeX Gyre Heros", "FreeSans", "Liberation Sans", "Arimo"})
            if (family.rfind(same, 0) == 0)
                return std::string();
        return "; poppler substitutes " + family + " for Helvetica; install fonts-urw-base35";
    }();
    return note;
}

bool qpdf_clean(const std::string& pdf, std::string* report) {
    std::string out;
    int rc = run("qpdf --check '" + pdf + "' 2>&1", &out);
    if (report)
        *report = out;
    return rc == 0 && out.find("WARNING") == std::string::npos;
}

int run_tool(const std::string& program, const std::string& args, std::string* err) {
    std::string text;
    int st = run(quote(program) + " " + args + " 2>&1 >/dev/null", &text);
    if (err)
        *err = text;
    return st;
}

std::string qdf(const std::string& pdf) {
    std::string out;
    run("qpdf --qdf --object-streams=disable " + quote(pdf) + " - 2>/dev/null", &out);
    return out;
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string pdf_text(const std::string& pdf, int page) {
    std::string range =
        page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
    std::string out;
    run("pdftotext -q" + range + " '" + pdf + "' - 2>/dev/null", &out);
    return out;
}

std::string stream_obj(const std::string& dict_entries, const std::string& data) {
    return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
           data + "\nendstream";
}

std::string make_pdf(const std::vector<std::string>& objs, const std::string& trailer_extra) {
    std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<long> offsets(objs.size() + 1, -1);
    for (size_t i = 0; i < objs.size(); ++i) {
        if (objs[i].empty())
            continue;
        offsets[i + 1] = static_cast<long>(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    long xref = static_cast<long>(out.size());
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t n = 1; n <= objs.size(); ++n) {
        char line[32];
        if (offsets[n] >= 0)
            std::snprintf(line, sizeof line, "%010ld 00000 n \n", offsets[n]);
        else
            std::snprintf(line, sizeof line, "0000000000 65535 f \n");
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R" + trailer_extra +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string append_packed_update(const std::string& pdf, const std::vector<UpdateObj>& direct,
                                 const std::vector<UpdateObj>& packed, long root, bool flate) {
    const size_t sx = pdf.rfind("startxref");
    const long prev = sx == std::string::npos ? 0 : std::atol(pdf.c_str() + sx + 9);
    const size_t sz = pdf.rfind("/Size");
    long next = sz == std::string::npos ? 1 : std::atol(pdf.c_str() + sz + 5);
    for (const auto* list : {&direct, &packed})
        for (const UpdateObj& o : *list)
            next = std::max(next, o.num + 1);
    const long objstm = next, xref = next + 1;

    std::string out = pdf;
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    // Rows of the stream: type, field 2 (offset or object stream), field 3 (generation or index).
    struct Row {
        long num, type, f2, f3;
    };
    std::vector<Row> rows;
    for (const UpdateObj& o : direct) {
        rows.push_back({o.num, 1, static_cast<long>(out.size()), 0});
        out += std::to_string(o.num) + " 0 obj\n" + o.body + "\nendobj\n";
    }
    if (!packed.empty()) {
        std::string header, bodies;
        for (size_t i = 0; i < packed.size(); ++i) {
            header += std::to_string(packed[i].num) + " " + std::to_string(bodies.size()) + " ";
            bodies += packed[i].body + "\n";
            rows.push_back({packed[i].num, 2, objstm, static_cast<long>(i)});
        }
        std::string data = header + bodies;
        rows.push_back({objstm, 1, static_cast<long>(out.size()), 0});
        out +=
            std::to_string(objstm) + " 0 obj\n" +
            stream_obj("/Type /ObjStm /N " + std::to_string(packed.size()) + " /First " +
                           std::to_string(header.size()) + (flate ? " /Filter /FlateDecode" : ""),
                       flate ? zlib_compress(data) : data) +
            "\nendobj\n";
    }
    rows.push_back({xref, 1, static_cast<long>(out.size()), 0});
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.num < b.num; });
    std::string index, data;
    for (const Row& r : rows) {
        index += std::to_string(r.num) + " 1 ";
        data += static_cast<char>(r.type);
        for (int k = 3; k >= 0; --k)
            data += static_cast<char>((r.f2 >> (8 * k)) & 0xff);
        data += static_cast<char>((r.f3 >> 8) & 0xff);
        data += static_cast<char>(r.f3 & 0xff);
    }
    const long at = static_cast<long>(out.size());
    out += std::to_string(xref) + " 0 obj\n" +
           stream_obj("/Type /XRef /Size " + std::to_string(xref + 1) + " /W [1 4 2] /Index [" +
                          index + "] /Root " + std::to_string(root) + " 0 R /Prev " +
                          std::to_string(prev),
                      data) +
           "\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    return out;
}

Raster render(const std::string& pdf, int page, const std::string& dir, const char* tag) {
    Raster r;
    std::string prefix = dir + "/" + tag + std::to_string(page);
    std::string p = std::to_string(page);
    if (run("pdftoppm -r 72 -cropbox -f " + p + " -l " + p + " -singlefile " + quote(pdf) + " " +
            quote(prefix) + " 2>/dev/null") != 0)
        return r;
    std::string ppm = read_file(prefix + ".ppm");
    int maxval = 0, used = 0;
    if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &r.w, &r.h, &maxval, &used) != 3 || maxval != 255)
        return {};
    r.px = ppm.substr(static_cast<size_t>(used) + 1);
    if (r.px.size() < static_cast<size_t>(r.w) * r.h * 3)
        return {};
    return r;
}

bool is_red(const uint8_t* p) { return p[0] > 180 && p[1] < 110 && p[2] < 110; }

InkBox red_box(const Raster& r) {
    InkBox b;
    for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x)
            if (is_red(r.at(x, y))) {
                b.x0 = std::min(b.x0, x);
                b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x);
                b.y1 = std::max(b.y1, y);
                ++b.count;
            }
    return b;
}

std::string zlib_compress(const std::string& data) {
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
             static_cast<uLong>(data.size()));
    out.resize(n);
    return out;
}

bool zlib_uncompress_exact(const std::string& data, std::string& out) {
    z_stream z{};
    inflateInit(&z);
    out.clear();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char chunk[65536];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    } while (rc == Z_OK);
    const uInt rest = z.avail_in;
    inflateEnd(&z);
    return rc == Z_STREAM_END && rest == 0;
}

std::string zlib_uncompress(const std::string& data) {
    std::string out;
    zlib_uncompress_exact(data, out);
    return out;
}

std::string object_text(const std::string& pdf, long num) {
    std::string head = "\n";
    head += std::to_string(num);
    head += " 0 obj\n";
    size_t at = pdf.find(head);
    if (at == std::string::npos)
        return {};
    size_t end = pdf.find("\nendobj\n", at + head.size());
    if (end == std::string::npos)
        return {};
    return pdf.substr(at + head.size(), end - at - head.size());
}

std::string stream_data(const std::string& pdf, long num) {
    std::string obj = object_text(pdf, num);
    size_t s = obj.find(">>\nstream\n");
    size_t e = obj.rfind("\nendstream");
    if (s == std::string::npos || e == std::string::npos || e < s + 10)
        return {};
    std::string raw = obj.substr(s + 10, e - s - 10);
    return obj.find("/FlateDecode") != std::string::npos ? zlib_uncompress(raw) : raw;
}

std::string append_update(const std::string& pdf,
                          const std::vector<std::pair<int, std::string>>& objs) {
    size_t trailer = pdf.rfind("trailer");
    size_t dict = pdf.find("<<", trailer), close = pdf.find("startxref", dict);
    std::string t = pdf.substr(dict, pdf.rfind(">>", close) + 2 - dict);
    long prev = std::stol(pdf.substr(close + 9));
    size_t size_at = t.find("/Size ");
    size_t size_end = t.find_first_of(" />", size_at + 6);
    long size = std::stol(t.substr(size_at + 6));
    std::string out = pdf.back() == '\n' ? pdf : pdf + "\n";
    std::string xref = "xref\n";
    for (const auto& [num, body] : objs) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", out.size());
        xref += std::to_string(num) + " 1\n" + line;
        out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
        size = std::max(size, static_cast<long>(num) + 1);
    }
    t.replace(size_at, size_end - size_at, "/Size " + std::to_string(size));
    size_t old_prev = t.find("/Prev ");
    if (old_prev != std::string::npos)
        t.erase(old_prev, t.find_first_of(" />", old_prev + 6) - old_prev);
    t.insert(t.size() - 2, " /Prev " + std::to_string(prev) + " ");
    size_t at = out.size();
    return out + xref + "trailer\n" + t + "\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
}

std::string without_id(const std::string& pdf) {
    size_t trailer = pdf.rfind("trailer");
    size_t at = pdf.find(" /ID [", trailer == std::string::npos ? 0 : trailer);
    size_t close = at == std::string::npos ? at : pdf.find(']', at);
    if (close == std::string::npos)
        return pdf;
    return pdf.substr(0, at) + pdf.substr(close + 1);
}

std::string undated(std::string text) {
    for (size_t at = text.find("(D:"); at != std::string::npos; at = text.find("(D:", at + 1)) {
        bool stamped = at + 19 <= text.size() && text[at + 17] == 'Z' && text[at + 18] == ')';
        for (size_t k = at + 3; stamped && k < at + 17; ++k)
            stamped = text[k] >= '0' && text[k] <= '9';
        if (stamped)
            text.replace(at + 3, 14, 14, '0');
    }
    return text;
}

} // namespace ts
