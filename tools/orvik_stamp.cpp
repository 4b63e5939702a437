// orvik_stamp.cpp: the orvik-stamp command: stamp text, the date and time, a picture or a page
// of another PDF onto the pages of a PDF file from the shell. The stamp options go to the
// library's job interface by name; this file parses only the command, its files and the batch
// options.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "orvik.h"

namespace {

const char* const s_usage_head =
    "usage: orvik-stamp text IN OUT TEXT [options]\n"
    "       orvik-stamp datetime IN OUT [--format F] [options]\n"
    "       orvik-stamp image IN OUT PICTURE [--scale F] [options]\n"
    "       orvik-stamp pdf IN OUT STAMP.pdf [--stamp-page N | --multistamp] [--fit] [options]\n"
    "       orvik-stamp remove IN OUT [--name LABEL]\n"
    "       orvik-stamp COMMAND IN... --out-dir DIR [TEXT|PICTURE|STAMP.pdf] [--jobs N] [--quiet]\n"
    "                   [options]\n"
    "\n"
    "Stamps text, the current date and time, a PNG/JPEG picture or a page of another PDF onto\n"
    "the pages of a PDF.\n"
    "IN or OUT may be \"-\" for standard input or output. OUT may name IN to stamp in place.\n"
    "\"--\" ends the options: what follows is IN, OUT, TEXT, ... even when it starts with --.\n"
    "\n"
    "options:\n";

// The lines after the library's options: those of the command itself.
const char* const s_usage_tail =
    "  --out-dir DIR     stamp every IN into DIR under its own name, several files at once\n"
    "  --jobs N          with --out-dir: files stamped at the same time (default: the cores)\n"
    "  --quiet           with --out-dir: no progress line and no summary\n"
    "  --in-place        with --out-dir: DIR may be the folder of an IN, whose file is then\n"
    "                    replaced by its stamped copy\n"
    "  --continue-numbers\n"
    "                    with --out-dir: {bates:...}, {docpage} and {docpages} run on from one\n"
    "                    file to the next, in the order given; a failed file stops them\n"
    "  --manifest FILE   with --out-dir: one CSV row per file: input, output, pages, first and\n"
    "                    last number, status\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "\n"
    "Exit status: 0 stamped, 1 the stamp failed (the reason is printed), 2 bad usage.\n";

// The positional argument at k, or "" past the end (the date/time command has none).
std::string arg_at(const std::vector<std::string>& positional, size_t k) {
    return k < positional.size() ? positional[k] : std::string();
}

// Chooses what the job stamps: the text, the date and time, or the picture the argument names.
bool choose_content(const std::string& cmd, const std::string& arg, orvik_job* job) {
    if (cmd == "text")
        return orvik_job_stamp_text(job, arg.c_str()) != 0;
    if (cmd == "datetime")
        return orvik_job_stamp_datetime(job) != 0;
    if (cmd == "pdf")
        return orvik_job_stamp_pdf(job, arg.c_str()) != 0;
    if (cmd == "remove")
        return orvik_job_remove(job) != 0;
    return orvik_job_stamp_image(job, arg.c_str()) != 0;
}

int usage_error(const std::string& what) {
    std::fprintf(stderr, "orvik-stamp: %s\nTry 'orvik-stamp --help' for more information.\n",
                 what.c_str());
    return 2;
}

bool parse_jobs(const char* s, unsigned& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end || errno == ERANGE || v < 1 || v > 4096)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// The pages a run stamped, from its report.
int64_t pages_stamped(const orvik_job* job) {
    return std::max<int64_t>(0, orvik_job_report_int(job, "pages_stamped"));
}

// Whether a run rewrote a signed input in full, as its report says.
bool signatures_broken(const orvik_job* job) {
    return orvik_job_report_flag(job, "signatures_broken") == 1;
}

// Whether that signed input was certified too.
bool certification_broken(const orvik_job* job) {
    return orvik_job_report_flag(job, "certification_broken") == 1;
}

void note_broken_signatures(const std::string& input, const orvik_job* job) {
    if (certification_broken(job))
        std::fprintf(stderr,
                     "note: %s is certified; a full rewrite breaks its certification and "
                     "invalidates its signatures\n",
                     input.c_str());
    else
        std::fprintf(stderr, "note: %s is signed; a full rewrite invalidates its signatures\n",
                     input.c_str());
}

// Whether the input's permissions had been altered after its encryption, as the report says.
bool permissions_altered(const orvik_job* job) {
    return orvik_job_report_flag(job, "permissions_altered") == 1;
}

void note_altered_permissions(const std::string& input) {
    std::fprintf(stderr,
                 "note: %s's permissions were altered after encryption; the original ones apply\n",
                 input.c_str());
}

// The notes of a run that succeeded, and with --dry-run what it would have written.
void tell_run(const orvik_job* job, const std::string& input, bool dry_run, bool name_input) {
    for (size_t k = 0; const char* note = orvik_job_report_note(job, k); ++k)
        std::fprintf(stderr, "note: %s%s%s\n", name_input ? input.c_str() : "",
                     name_input ? ": " : "", note);
    if (!dry_run)
        return;
    std::printf("%s: would stamp %lld of %lld pages; %s; %s; %s\n", input.c_str(),
                static_cast<long long>(pages_stamped(job)),
                static_cast<long long>(orvik_job_report_int(job, "pages_total")),
                orvik_job_report_flag(job, "incremental") == 1 ? "incremental update"
                                                               : "full rewrite",
                orvik_job_report_flag(job, "signed") == 1 ? "signed" : "not signed",
                orvik_job_report_flag(job, "encrypted") == 1 ? "encrypted" : "not encrypted");
}

// The folder a path's file lies in.
std::string dir_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether two paths name the same folder (false when either does not exist).
bool same_dir(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct JobFree {
    void operator()(orvik_job* job) const { orvik_job_free(job); }
};
using JobPtr = std::unique_ptr<orvik_job, JobFree>;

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
    bool in_place = false;
    bool dry_run = false;
    bool continue_numbers = false;
    std::string manifest; // the CSV file; empty: none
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
    BatchRun(const Batch& b, const orvik_job* job) : b_(b), job_(job) {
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
                         "orvik-stamp: %s %zu of %zu files (%lld pages) in %.2f s, "
                         "%.0f pages/s%s\n",
                         b_.dry_run ? "checked" : "stamped", done_ - failed_, b_.inputs.size(),
                         static_cast<long long>(pages_), secs,
                         secs > 0 ? static_cast<double>(pages_) / secs : 0.0,
                         failed_ ? (", " + std::to_string(failed_) + " failed").c_str() : "");
        }
        return failed_ ? 1 : 0;
    }

  private:
    void work() {
        // A job of this thread's own: jobs may run at once, one job only in one thread.
        JobPtr job(orvik_job_clone(job_));
        for (;;) {
            size_t i = next_.fetch_add(1);
            if (i >= b_.inputs.size())
                return;
            const std::string& in = b_.inputs[i];
            std::string out = b_.out_dir + "/" + base_name(in);
            bool ok = job && orvik_job_run(job.get(), in.c_str(), out.c_str()) != 0;
            std::string msg = ok ? "" : job ? orvik_job_error(job.get()) : orvik_last_error();
            std::lock_guard<std::mutex> lock(mu_);
            ++done_;
            if (ok) {
                pages_ += pages_stamped(job.get());
                if (show_progress_)
                    std::fputs("\r\033[K", stderr);
                if (permissions_altered(job.get()))
                    note_altered_permissions(in);
                if (signatures_broken(job.get()))
                    note_broken_signatures(in, job.get());
                tell_run(job.get(), in, b_.dry_run, true);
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
    const orvik_job* job_;
    bool show_progress_ = false;
    std::atomic<size_t> next_{0};
    std::mutex mu_;
    size_t done_ = 0, failed_ = 0;
    int64_t pages_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// A batch numbered across its files (--continue-numbers), or with a manifest: each file is
// first stamped in memory to learn its pages, in parallel; then the numbers before each file
// are known, in the order given, and the files are stamped for good, in parallel again. The
// first file that fails stops the numbering: no number is given twice, and the files after it
// are not stamped.
struct NumberedFile {
    bool ok = false;
    bool stamped = false;
    int64_t pages = 0, pages_stamped = 0;
    int64_t page_offset = 0, bates_offset = 0;
    std::string status;
};

bool read_whole(const std::string& path, std::vector<char>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Runs fn(i) for every file index on up to `jobs` threads.
template <class Fn> void for_each_file(size_t count, unsigned jobs, Fn fn) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;)
            fn(i);
    };
    std::vector<std::thread> pool;
    try {
        for (unsigned k = 1; k < std::min<size_t>(jobs, count); ++k)
            pool.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
    for (std::thread& t : pool)
        t.join();
}

std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

int run_numbered_batch(const Batch& b, const orvik_job* job) {
    const size_t count = b.inputs.size();
    std::vector<NumberedFile> files(count);
    if (b.continue_numbers) {
        for_each_file(count, b.jobs, [&](size_t i) {
            JobPtr j(orvik_job_clone(job));
            std::vector<char> bytes;
            NumberedFile& f = files[i];
            if (!j || !read_whole(b.inputs[i], bytes)) {
                f.status = "failed: cannot read " + b.inputs[i];
                return;
            }
            void* out = nullptr;
            size_t out_len = 0;
            if (!orvik_job_run_memory(j.get(), bytes.data(), bytes.size(), &out, &out_len)) {
                // The run read the file's bytes from memory; its message names the file.
                std::string msg = orvik_job_error(j.get());
                for (size_t at; (at = msg.find("<memory>")) != std::string::npos;)
                    msg.replace(at, 8, b.inputs[i]);
                f.status = "failed: " + msg;
                return;
            }
            orvik_free(out);
            f.ok = true;
            f.pages = orvik_job_report_int(j.get(), "pages");
            f.pages_stamped = orvik_job_report_int(j.get(), "pages_stamped");
        });
    }
    // The numbers before each file, in the order given, up to the first that failed.
    size_t usable = count;
    int64_t pages = 0, stamped = 0;
    for (size_t i = 0; b.continue_numbers && i < count; ++i) {
        if (!files[i].ok) {
            usable = i;
            break;
        }
        files[i].page_offset = pages;
        files[i].bates_offset = stamped;
        pages += files[i].pages;
        stamped += files[i].pages_stamped;
    }
    for (size_t i = usable; i < count; ++i)
        if (files[i].ok || files[i].status.empty())
            files[i].status = "not stamped: the numbering stopped at " + b.inputs[usable];
    const std::string total = std::to_string(pages);
    for_each_file(usable, b.jobs, [&](size_t i) {
        JobPtr j(orvik_job_clone(job));
        NumberedFile& f = files[i];
        const std::string out = b.out_dir + "/" + base_name(b.inputs[i]);
        const std::string page_offset = std::to_string(f.page_offset),
                          bates_offset = std::to_string(f.bates_offset);
        bool ok = j && (!b.continue_numbers ||
                        (orvik_job_set(j.get(), "page-offset", page_offset.c_str()) &&
                         orvik_job_set(j.get(), "pages-total", total.c_str()) &&
                         orvik_job_set(j.get(), "bates-offset", bates_offset.c_str())));
        ok = ok && orvik_job_run(j.get(), b.inputs[i].c_str(), out.c_str());
        if (!ok) {
            f.status = std::string("failed: ") + (j ? orvik_job_error(j.get()) : "out of memory");
            return;
        }
        f.stamped = true;
        f.pages = orvik_job_report_int(j.get(), "pages");
        f.pages_stamped = orvik_job_report_int(j.get(), "pages_stamped");
        f.status = "stamped";
    });
    size_t failed = 0;
    for (size_t i = 0; i < count; ++i) {
        if (files[i].stamped)
            continue;
        ++failed;
        std::fprintf(stderr, "orvik-stamp: %s: %s\n", b.inputs[i].c_str(), files[i].status.c_str());
    }
    if (!b.manifest.empty()) {
        // first, last: the numbers of the file's first and last stamped page across the batch.
        std::string csv = "input,output,pages,first,last,status\n";
        for (size_t i = 0; i < count; ++i) {
            const NumberedFile& f = files[i];
            const bool numbered = f.stamped && f.pages_stamped > 0;
            csv += csv_field(b.inputs[i]) + "," +
                   (f.stamped ? csv_field(b.out_dir + "/" + base_name(b.inputs[i])) : "") + "," +
                   (f.stamped ? std::to_string(f.pages) : "") + "," +
                   (numbered ? std::to_string(f.bates_offset + 1) : "") + "," +
                   (numbered ? std::to_string(f.bates_offset + f.pages_stamped) : "") + "," +
                   csv_field(f.status) + "\n";
        }
        FILE* m = std::fopen(b.manifest.c_str(), "wb");
        bool written = m && std::fwrite(csv.data(), 1, csv.size(), m) == csv.size();
        if (m && std::fclose(m) != 0)
            written = false;
        if (!written) {
            std::fprintf(stderr, "orvik-stamp: cannot write the manifest %s\n", b.manifest.c_str());
            return 1;
        }
    }
    if (!b.quiet)
        std::fprintf(stderr, "orvik-stamp: stamped %zu of %zu files\n", count - failed, count);
    return failed ? 1 : 0;
}

// What the command line asks for, once its options are read.
struct CommandLine {
    std::vector<std::string> positional; // the command, then its files and content
    Batch batch;
    bool threads_given = false;
};

// Reads the options into the job and the command line. Returns the exit status when the run
// ends here (--help, --version, a usage error), else -1.
int read_options(int argc, char** argv, orvik_job* job, CommandLine& cl) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_ended) {
            cl.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(s_usage_head, stdout);
            std::fputs(orvik_options_usage(), stdout);
            std::fputs(s_usage_tail, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("orvik-stamp %s\n", ORVIK_VERSION_TEXT);
            return 0;
        }
        if (arg == "--quiet") {
            cl.batch.quiet = true;
            continue;
        }
        if (arg == "--in-place") {
            cl.batch.in_place = true;
            continue;
        }
        if (arg == "--continue-numbers") {
            cl.batch.continue_numbers = true;
            continue;
        }
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::string name = arg.substr(2);
            // The library also takes "_" for "-"; the command line keeps to the names it shows.
            int kind = name.find('_') == std::string::npos ? orvik_option_kind(name.c_str()) : -1;
            if (kind == 0) {
                if (!orvik_job_set(job, name.c_str(), nullptr))
                    return usage_error(orvik_job_error(job));
                cl.batch.dry_run = cl.batch.dry_run || name == "dry-run";
                continue;
            }
            if (kind < 0 && arg != "--out-dir" && arg != "--jobs" && arg != "--manifest")
                return usage_error("unknown option " + arg +
                                   " (a text that starts with -- goes after --)");
            if (i + 1 >= argc)
                return usage_error("option " + arg + " needs a value");
            const char* val = argv[++i];
            if (arg == "--out-dir") {
                cl.batch.out_dir = val;
                if (cl.batch.out_dir.empty())
                    return usage_error("bad value for " + arg + ": " + val);
            } else if (arg == "--manifest") {
                cl.batch.manifest = val;
                if (cl.batch.manifest.empty())
                    return usage_error("bad value for " + arg + ": " + val);
            } else if (arg == "--jobs") {
                if (!parse_jobs(val, cl.batch.jobs))
                    return usage_error("bad value for " + arg + ": " + val);
            } else if (!orvik_job_set(job, name.c_str(), val)) {
                return usage_error(orvik_job_error(job));
            }
            cl.threads_given = cl.threads_given || name == "threads";
            continue;
        }
        cl.positional.push_back(arg);
    }
    return -1;
}

// Checks the command and its files. Returns the exit status of a usage error, else -1.
int check_command(orvik_job* job, CommandLine& cl) {
    if (cl.positional.empty())
        return usage_error("missing command (text, datetime, image or pdf)");
    const std::string& cmd = cl.positional[0];
    const bool no_content = cmd == "datetime" || cmd == "remove";
    size_t want = no_content ? 3 : 4;
    if (cmd != "text" && cmd != "datetime" && cmd != "image" && cmd != "pdf" && cmd != "remove")
        return usage_error("unknown command " + cmd);
    if (!orvik_job_check(job, cmd.c_str()))
        return usage_error(orvik_job_error(job));
    if (!cl.batch.out_dir.empty()) {
        // IN... then TEXT or PICTURE: the inputs are all the cl.positionals in between.
        size_t extra = no_content ? 0 : 1;
        if (cl.positional.size() < 2 + extra)
            return usage_error("'" + cmd + "' with --out-dir takes " +
                               (extra ? cmd == "text"  ? "IN... TEXT"
                                        : cmd == "pdf" ? "IN... STAMP.pdf"
                                                       : "IN... PICTURE"
                                      : "IN..."));
        cl.batch.inputs.assign(cl.positional.begin() + 1,
                               cl.positional.end() - static_cast<long>(extra));
        std::set<std::string> names;
        for (const std::string& in : cl.batch.inputs) {
            if (in == "-")
                return usage_error("standard input cannot be one of several inputs");
            if (!names.insert(base_name(in)).second)
                return usage_error("two inputs are named " + base_name(in) +
                                   "; their outputs would overwrite each other");
            if (!cl.batch.in_place && same_dir(cl.batch.out_dir, dir_name(in)))
                return usage_error("--out-dir " + cl.batch.out_dir + " is the folder of " + in +
                                   "; its stamped copy would replace it (add --in-place to "
                                   "stamp the files in place)");
        }
        if (extra)
            cl.positional.erase(cl.positional.begin() + 1, cl.positional.end() - 1);
        else
            cl.positional.resize(1);
    } else {
        if (cl.batch.jobs || cl.batch.quiet || cl.batch.in_place || cl.batch.continue_numbers ||
            !cl.batch.manifest.empty())
            return usage_error("--jobs, --quiet, --in-place, --continue-numbers and --manifest "
                               "apply with --out-dir only");
        if (cl.positional.size() != want)
            return usage_error("'" + cmd + "' takes " +
                               (want == 3       ? "IN OUT"
                                : cmd == "text" ? "IN OUT TEXT"
                                : cmd == "pdf"  ? "IN OUT STAMP.pdf"
                                                : "IN OUT PICTURE"));
    }
    return -1;
}

// Stamps the files of --out-dir.
int run_out_dir(orvik_job* job, CommandLine& cl) {
    const std::string& cmd = cl.positional[0];
    if (!choose_content(cmd, arg_at(cl.positional, 1), job))
        return fail(orvik_job_error(job));
    if (!cl.batch.dry_run && !make_dir(cl.batch.out_dir))
        return fail(
            ("cannot create the output folder " + cl.batch.out_dir + ": " + std::strerror(errno))
                .c_str());
    if (cl.batch.jobs == 0)
        cl.batch.jobs = std::max(1u, std::thread::hardware_concurrency());
    if (cl.batch.continue_numbers || !cl.batch.manifest.empty())
        return run_numbered_batch(cl.batch, job);
    return BatchRun(cl.batch, job).run();
}

// Stamps one file (standard input and output as "-").
int run_one(orvik_job* job, CommandLine& cl) {
    const std::string& cmd = cl.positional[0];
    // One file at a time: its pages are composed on the cores, up to 8, unless told otherwise.
    if (!cl.threads_given) {
        unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        orvik_job_set(job, "threads", std::to_string(cores).c_str());
    }
    std::string in = cl.positional[1], out = cl.positional[2];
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

    if (!choose_content(cmd, arg_at(cl.positional, 3), job))
        return fail(orvik_job_error(job));
    if (!orvik_job_run(job, in.c_str(), out_path.c_str()))
        return fail(orvik_job_error(job));
    if (permissions_altered(job))
        note_altered_permissions(cl.positional[1]);
    if (signatures_broken(job))
        note_broken_signatures(cl.positional[1], job);
    tell_run(job, cl.positional[1], cl.batch.dry_run, false);
    if (out == "-" && !cl.batch.dry_run) {
        FILE* f = std::fopen(out_path.c_str(), "rb");
        bool ok = f && copy_stream(f, stdout) && std::fflush(stdout) == 0;
        if (f)
            std::fclose(f);
        if (!ok)
            return fail("write error on standard output");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    JobPtr owned(orvik_job_new());
    if (!owned)
        return fail("out of memory");
    orvik_job* job = owned.get();
    CommandLine cl;
    if (int status = read_options(argc, argv, job, cl); status >= 0)
        return status;
    if (int status = check_command(job, cl); status >= 0)
        return status;
    return cl.batch.out_dir.empty() ? run_one(job, cl) : run_out_dir(job, cl);
}
