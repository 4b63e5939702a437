// orvik_stamp.cpp: the orvik-stamp command: stamp text, the date and time, or a picture onto
// the pages of a PDF file from the shell.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "orvik/driver.h"
#include "orvik/base/error.h"
#include "orvik/stamp/text.h"
#include "tools/stamp_options.h"

namespace {

const char* const s_usage =
    "usage: orvik-stamp text IN OUT TEXT [options]\n"
    "       orvik-stamp datetime IN OUT [--format F] [options]\n"
    "       orvik-stamp image IN OUT PICTURE [--scale F] [options]\n"
    "       orvik-stamp COMMAND IN... --out-dir DIR [TEXT|PICTURE] [--jobs N] [--quiet] [options]\n"
    "\n"
    "Stamps text, the current date and time, or a PNG/JPEG picture onto the pages of a PDF.\n"
    "IN or OUT may be \"-\" for standard input or output. OUT may name IN to stamp in place.\n"

    "\n"
    "options:\n"
    "  --at X,Y          position in points from the page box's lower-left corner (default 0,0)\n"
    "  --size N          font size in points (default 24)\n"
    "  --color R,G,B     text colour, each 0-255, or #rrggbb (default black)\n"
    "  --opacity F       0 (invisible) to 1 (opaque) (default 1)\n"
    "  --rotate DEG      text rotation in degrees, counter-clockwise (default 0)\n"
    "  --pages LIST      pages to stamp, e.g. 1,3-5,9 (default every page)\n"
    "  --format F        date/time layout: strftime format or picture such as DD.MM.YYYY HH:mm\n"
    "                    (default %Y-%m-%d %H:%M:%S)\n"
    "  --scale F         picture size in points per pixel (default 1)\n" ORVIK_FEATURE_USAGE

    "  --out-dir DIR     stamp every IN into DIR under its own name, several files at once\n"
    "  --jobs N          with --out-dir: files stamped at the same time (default: the cores)\n"
    "  --quiet           with --out-dir: no progress line and no summary\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "\n"
    "Exit status: 0 stamped, 1 the stamp failed (the reason is printed), 2 bad usage.\n";

// The positional argument at k, or "" past the end (the date/time command has none).
std::string arg_at(const std::vector<std::string>& positional, size_t k) {
    return k < positional.size() ? positional[k] : std::string();
}

// What the command stamps: the text, the date and time now, or the prepared picture (the
// argument names the picture). False with the error text set.
bool fill_content(const std::string& cmd, const std::string& arg, const char* format,
                  StampJob& job, std::string& text, PreparedImage& img) {
    if (cmd == "text") {
        text = arg;
        job.text = text.c_str();
        return true;
    }
    if (cmd == "datetime") {
        text = format_datetime(format, std::time(nullptr));
        job.text = text.c_str();
        return true;
    }
    job.kind = StampKind::image;
    if (job.scale <= 0)
        job.scale = 1;
    return prepare_image(arg.c_str(), job, img);
}

int usage_error(const std::string& what) {
    std::fprintf(stderr, "orvik-stamp: %s\nTry 'orvik-stamp --help' for more information.\n",
                 what.c_str());
    return 2;
}

bool parse_float(const char* s, float& out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    // Beyond the float range the conversion would be undefined.
    if (end == s || *end || errno == ERANGE || !std::isfinite(v) ||
        std::fabs(v) > double(std::numeric_limits<float>::max()))
        return false;
    out = static_cast<float>(v);
    return true;
}

bool parse_int(const char* s, long lo, long hi, int32_t& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end || errno == ERANGE || v < lo || v > hi)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool parse_pair(const char* s, float& a, float& b) {
    const char* comma = std::strchr(s, ',');
    if (!comma)
        return false;
    std::string first(s, comma);
    return parse_float(first.c_str(), a) && parse_float(comma + 1, b);
}

bool parse_color(const char* s, int32_t rgb[3]) {
    if (s[0] == '#') {
        if (std::strlen(s) != 7)
            return false;
        for (int k = 0; k < 3; ++k) {
            const char hi = s[1 + 2 * k], lo = s[2 + 2 * k];
            // strtol alone would take a sign or a blank as well.
            if (!std::isxdigit(static_cast<unsigned char>(hi)) ||
                !std::isxdigit(static_cast<unsigned char>(lo)))
                return false;
            char hex[3] = {hi, lo, 0};
            rgb[k] = static_cast<int32_t>(std::strtol(hex, nullptr, 16));
        }
        return true;
    }
    std::string rest = s;
    for (int k = 0; k < 3; ++k) {
        size_t comma = rest.find(',');
        if ((k < 2) != (comma != std::string::npos))
            return false;
        std::string part = rest.substr(0, comma);
        if (!parse_int(part.c_str(), 0, 255, rgb[k]))
            return false;
        rest = k < 2 ? rest.substr(comma + 1) : "";
    }
    return true;
}

// "1,3-5,9" -> 1 3 4 5 9
bool parse_pages(const char* s, std::vector<int32_t>& pages) {
    std::string list = s;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string item =
            list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t dash = item.find('-', 1);
        int32_t first = 0, last = 0;
        if (dash == std::string::npos) {
            if (!parse_int(item.c_str(), 1, INT32_MAX, first))
                return false;
            last = first;
        } else if (!parse_int(item.substr(0, dash).c_str(), 1, INT32_MAX, first) ||
                   !parse_int(item.substr(dash + 1).c_str(), 1, INT32_MAX, last) || last < first ||
                   last - first > 10000000) {
            return false;
        }
        for (int64_t p = first; p <= last; ++p)
            pages.push_back(static_cast<int32_t>(p));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return !pages.empty();
}

// A temporary file that is removed when it goes out of scope.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty())
            ::unlink(path.c_str());
    }
    bool create() {
        const char* dir = std::getenv("TMPDIR");
        std::string tmpl = std::string(dir && dir[0] ? dir : "/tmp") + "/orvik-stamp-XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        int fd = ::mkstemp(name.data());
        if (fd < 0)
            return false;
        ::close(fd);
        path = name.data();
        return true;
    }
};

bool copy_stream(FILE* from, FILE* to) {
    std::vector<char> chunk(1 << 16);
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), from)) > 0)
        if (std::fwrite(chunk.data(), 1, n, to) != n)
            return false;
    return !std::ferror(from);
}

int fail(const char* msg) {
    std::fprintf(stderr, "orvik-stamp: %s\n", msg);
    return 1;
}

// Several inputs stamped into one folder by a pool of threads; each call of the library is
// independent, so the files are simply shared out.
//
//   orvik-stamp text IN... --out-dir DIR TEXT [--jobs N] [--quiet] [options]
//   orvik-stamp datetime IN... --out-dir DIR [--jobs N] [--quiet] [options]
//   orvik-stamp image IN... --out-dir DIR PICTURE [--jobs N] [--quiet] [options]
//
// Every IN is stamped into DIR (made when missing) under its own file name, N at a time (by
// default one per core). A file that fails is reported with its message and the others go on;
// the exit status is then 1. On a terminal a progress line shows the files done and the pages
// per second; a summary follows unless --quiet.
struct Batch {
    std::vector<std::string> inputs;
    std::string out_dir;
    unsigned jobs = 0;
    bool quiet = false;
};

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool make_dir(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        errno = ENOTDIR;
        return S_ISDIR(st.st_mode);
    }
    return ::mkdir(dir.c_str(), 0777) == 0;
}

class BatchRun {
  public:
    BatchRun(const Batch& b, const StampJob& job) : b_(b), job_(job) {
        show_progress_ = !b.quiet && ::isatty(STDERR_FILENO);
    }

    int run() {
        start_ = std::chrono::steady_clock::now();
        unsigned n = std::min<unsigned>(b_.jobs, static_cast<unsigned>(b_.inputs.size()));
        std::vector<std::thread> pool;
        try {
            for (unsigned k = 1; k < n; ++k)
                pool.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // The system gives no more threads: the ones started (and this one) share the files.
        }
        work();
        for (std::thread& t : pool)
            t.join();
        if (show_progress_)
            std::fputs("\r\033[K", stderr);
        if (!b_.quiet) {
            double secs = elapsed();
            std::fprintf(stderr,
                         "orvik-stamp: stamped %zu of %zu files (%lld pages) in %.2f s, "
                         "%.0f pages/s%s\n",
                         done_ - failed_, b_.inputs.size(), static_cast<long long>(pages_), secs,
                         secs > 0 ? static_cast<double>(pages_) / secs : 0.0,
                         failed_ ? (", " + std::to_string(failed_) + " failed").c_str() : "");
        }
        return failed_ ? 1 : 0;
    }

  private:
    void work() {
        for (;;) {
            size_t i = next_.fetch_add(1);
            if (i >= b_.inputs.size())
                return;
            const std::string& in = b_.inputs[i];
            std::string out = b_.out_dir + "/" + base_name(in);
            StampJob job = job_; // the driver adjusts its copy (opacity, page count)
            bool ok = execute_stamp(in.c_str(), out.c_str(), &job) != 0;
            std::string msg = ok ? "" : error_text();
            std::lock_guard<std::mutex> lock(mu_);
            ++done_;
            if (ok) {
                pages_ += job.pages_stamped;
            } else {
                ++failed_;
                if (show_progress_)
                    std::fputs("\r\033[K", stderr);
                std::fprintf(stderr, "orvik-stamp: %s: %s\n", in.c_str(), msg.c_str());
            }
            if (show_progress_) {
                double secs = elapsed();
                std::fprintf(stderr, "\r%zu/%zu files, %.0f pages/s\033[K", done_, b_.inputs.size(),
                             secs > 0 ? static_cast<double>(pages_) / secs : 0.0);
                std::fflush(stderr);
            }
        }
    }

    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

    const Batch& b_;
    const StampJob& job_;
    bool show_progress_ = false;
    std::atomic<size_t> next_{0};
    std::mutex mu_;
    size_t done_ = 0, failed_ = 0;
    int64_t pages_ = 0;
    std::chrono::steady_clock::time_point start_;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    StampJob job;
    job.opacity = 1;
    std::vector<int32_t> pages;
    std::string format;
    bool have_format = false;
    int32_t rgb[3] = {0, 0, 0};
    Batch batch;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(s_usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("orvik-stamp %s\n", ORVIK_VERSION_TEXT);
            return 0;
        }
        if (arg == "--quiet") {
            batch.quiet = true;
            continue;
        }
        std::string problem;
        if (FeatureArg got = parse_feature_option(argc, argv, i, job.features, problem);
            got != FeatureArg::not_ours) {
            if (got == FeatureArg::bad)
                return usage_error(problem);
            continue;
        }
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            if (i + 1 >= argc)
                return usage_error("option " + arg + " needs a value");
            const char* val = argv[++i];
            bool ok = true;
            if (arg == "--at")
                ok = parse_pair(val, job.x, job.y);
            else if (arg == "--size")
                ok = parse_int(val, 1, 10000, job.font_size);
            else if (arg == "--color")
                ok = parse_color(val, rgb);
            else if (arg == "--opacity")
                ok = parse_float(val, job.opacity);
            else if (arg == "--rotate")
                ok = parse_float(val, job.rotation);
            else if (arg == "--pages")
                ok = parse_pages(val, pages);
            else if (arg == "--scale")
                ok = parse_float(val, job.scale);
            else if (arg == "--out-dir") {
                batch.out_dir = val;
                ok = !batch.out_dir.empty();
            } else if (arg == "--jobs") {
                int32_t n = 0;
                ok = parse_int(val, 1, 4096, n);
                batch.jobs = static_cast<unsigned>(n);
            } else if (arg == "--format") {
                format = val;
                have_format = true;
            } else
                return usage_error("unknown option " + arg);
            if (!ok)
                return usage_error("bad value for " + arg + ": " + val);
            continue;
        }
        positional.push_back(arg);
    }
    if (positional.empty())
        return usage_error("missing command (text, datetime or image)");
    const std::string& cmd = positional[0];
    size_t want = cmd == "datetime" ? 3 : 4;
    if (cmd != "text" && cmd != "datetime" && cmd != "image")
        return usage_error("unknown command " + cmd);
    if (have_format && cmd != "datetime")
        return usage_error("--format applies to datetime only");
    if (std::string problem = check_feature_use(job.features, cmd); !problem.empty())
        return usage_error(problem);
    if (!batch.out_dir.empty()) {
        // IN... then TEXT or PICTURE: the inputs are all the positionals in between.
        size_t extra = cmd == "datetime" ? 0 : 1;
        if (positional.size() < 2 + extra)
            return usage_error("'" + cmd + "' with --out-dir takes " +
                               (extra ? cmd == "text" ? "IN... TEXT" : "IN... PICTURE" : "IN..."));
        batch.inputs.assign(positional.begin() + 1, positional.end() - static_cast<long>(extra));
        std::set<std::string> names;
        for (const std::string& in : batch.inputs) {
            if (in == "-")
                return usage_error("standard input cannot be one of several inputs");
            if (!names.insert(base_name(in)).second)
                return usage_error("two inputs are named " + base_name(in) +
                                   "; their outputs would overwrite each other");
        }
        if (extra)
            positional.erase(positional.begin() + 1, positional.end() - 1);
        else
            positional.resize(1);
    } else {
        if (batch.jobs || batch.quiet)
            return usage_error("--jobs and --quiet apply with --out-dir only");
        if (positional.size() != want)
            return usage_error("'" + cmd + "' takes " +
                               (want == 3       ? "IN OUT"
                                : cmd == "text" ? "IN OUT TEXT"
                                                : "IN OUT PICTURE"));
    }

    job.r = rgb[0];
    job.g = rgb[1];
    job.b = rgb[2];
    if (!pages.empty()) {
        job.pages = pages.data();
        job.page_count = static_cast<int32_t>(pages.size());
    }
    std::string text;
    PreparedImage img;
    if (!batch.out_dir.empty()) {
        if (!fill_content(cmd, arg_at(positional, 1), have_format ? format.c_str() : nullptr, job,
                          text, img))
            return fail(error_text());
        if (!make_dir(batch.out_dir))
            return fail(
                ("cannot create the output folder " + batch.out_dir + ": " + std::strerror(errno))
                    .c_str());
        if (batch.jobs == 0)
            batch.jobs = std::max(1u, std::thread::hardware_concurrency());
        return BatchRun(batch, job).run();
    }

    std::string in = positional[1], out = positional[2];
    TempFile in_tmp, out_tmp;
    if (in == "-") {
        if (!in_tmp.create())
            return fail("cannot create a temporary file for standard input");
        FILE* f = std::fopen(in_tmp.path.c_str(), "wb");
        bool ok = f && copy_stream(stdin, f);
        if (f && std::fclose(f) != 0)
            ok = false;
        if (!ok)
            return fail("cannot read standard input");
        in = in_tmp.path;
    }
    std::string out_path = out;
    if (out == "-") {
        if (!out_tmp.create())
            return fail("cannot create a temporary file for standard output");
        out_path = out_tmp.path;
    }

    if (!fill_content(cmd, arg_at(positional, 3), have_format ? format.c_str() : nullptr, job,
                      text, img))
        return fail(error_text());
    if (!execute_stamp(in.c_str(), out_path.c_str(), &job))
        return fail(error_text());
    if (out == "-") {
        FILE* f = std::fopen(out_path.c_str(), "rb");
        bool ok = f && copy_stream(f, stdout) && std::fflush(stdout) == 0;
        if (f)
            std::fclose(f);
        if (!ok)
            return fail("write error on standard output");
    }
    return 0;
}
