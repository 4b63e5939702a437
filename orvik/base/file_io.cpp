// file_io.cpp: the input is read whole and closed before anything else happens, so the output
// may replace it; the output appears at its path only once it is complete, and a file it
// replaces only once every byte is on disk.
#include "orvik/base/file_io.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "orvik/base/error.h"

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens for reading without blocking on a FIFO, and refuses what is not a regular file.
int open_regular(const char* path, int& err) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Reads exactly n bytes unless the file ends or fails first; returns the count read, with
// `err` the errno of a failure (0 when the file ended).
size_t read_fully(int fd, uint8_t* dst, size_t n, int& err) {
    size_t got = 0;
    err = 0;
    while (got < n) {
        ssize_t r = ::read(fd, dst + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            err = errno;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

bool write_fully(int fd, const uint8_t* src, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, src + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Follows a chain of symbolic links at path, as opening it for writing would.
std::string resolve_links(const char* path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return p;
        char target[PATH_MAX];
        ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return p;
        target[n] = '\0';
        if (target[0] == '/') {
            p = target;
        } else {
            size_t slash = p.rfind('/');
            p = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
        }
    }
    return p;
}

std::string dir_of(const std::string& p) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

} // namespace

namespace {

FileId file_id(const struct stat& st) {
    FileId id;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

// The same file with the same bytes, as far as its status tells: the same inode, size and
// modification time.
bool same_content(const FileId& a, const FileId& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// Also unchanged in its status: a write that restored the modification time still moved ctime.
bool same_file(const FileId& a, const FileId& b) {
    return same_content(a, b) && a.ctime_ns == b.ctime_ns;
}

void set_changed_error(const char* path) {
    set_error(ErrorCode::changed_during_call, "%s changed while it was being stamped", path);
}

// The file the kernel copies runs from, opened once for the whole output.
struct CopySource {
    Fd in;
    int64_t size = 0;
    bool usable = false; // open, and still in the state that was read
    bool copied = false; // some bytes of the output came from it through the kernel
};

void open_copy_source(CopySource& cs, const SourceFile* source) {
    if (!source || !source->path)
        return;
    int err = 0;
    cs.in.fd = open_regular(source->path, err);
    struct stat st;
    cs.usable = cs.in.fd >= 0 && ::fstat(cs.in.fd, &st) == 0 && same_file(file_id(st), source->id);
    cs.size = source->id.size;
}

// Writes one run: copied from the source in the kernel where it holds the run, from memory for
// what the kernel did not copy.
bool write_run(int out_fd, const WriteSpan& s, CopySource& cs) {
    size_t done = 0;
    if (cs.usable && s.file_off >= 0 && s.file_off <= cs.size &&
        s.len <= static_cast<uint64_t>(cs.size - s.file_off)) {
        loff_t off = s.file_off;
        while (done < s.len) {
            ssize_t n = ::copy_file_range(cs.in.fd, &off, out_fd, nullptr, s.len - done, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // Files on different systems, or a kind the kernel cannot copy between: the
                // rest goes from memory.
                cs.usable = false;
                break;
            }
            if (n == 0)
                break; // the file ended early: it changed, which the check after the copy finds
            done += static_cast<size_t>(n);
            cs.copied = true;
        }
    }
    return write_fully(out_fd, s.data + done, s.len - done);
}

} // namespace

bool copy_input_bytes(const void* bytes, size_t n, const char* name, HeapBytes& data,
                      int64_t& len) {
    if (n < 1) {
        set_error(ErrorCode::not_pdf, "empty file: %s", name);
        return false;
    }
    data.reset(static_cast<uint8_t*>(n < SIZE_MAX - 1 ? mem_alloc_large(n + 1) : nullptr));
    if (!data) {
        set_error(ErrorCode::out_of_memory, "out of memory reading %s", name);
        return false;
    }
    std::memcpy(data.get(), bytes, n);
    data[n] = 0;
    len = static_cast<int64_t>(n);
    return true;
}

bool read_input_file(const char* path, HeapBytes& data, int64_t& len, FileId* id) {
    int err = 0;
    Fd f;
    f.fd = open_regular(path, err);
    if (f.fd < 0) {
        set_error(ErrorCode::io, "cannot open %s: %s", path, std::strerror(err));
        return false;
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0 || st.st_size < 1) {
        set_error(ErrorCode::not_pdf, "empty file: %s", path);
        return false;
    }
    auto size = static_cast<uint64_t>(st.st_size);
    if (size >= SIZE_MAX - 1) {
        set_error(ErrorCode::out_of_memory, "out of memory reading %s", path);
        return false;
    }
    data.reset(static_cast<uint8_t*>(mem_alloc_large(static_cast<size_t>(size) + 1)));
    if (!data) {
        set_error(ErrorCode::out_of_memory, "out of memory reading %s", path);
        return false;
    }
    size_t got = read_fully(f.fd, data.get(), static_cast<size_t>(size), err);
    if (got != size && err != 0) {
        data.reset();
        set_error(ErrorCode::io, "failed to read %s", path);
        return false;
    }
    // A file that ends before its size, or whose status moved while it was read, was being
    // written meanwhile: its bytes in memory may be half old, half new.
    struct stat after;
    if (got != size || ::fstat(f.fd, &after) != 0 || !same_content(file_id(after), file_id(st))) {
        data.reset();
        set_changed_error(path);
        return false;
    }
    data[static_cast<size_t>(size)] = 0;
    len = static_cast<int64_t>(size);
    if (id)
        *id = file_id(st);
    return true;
}

int read_whole_file(const char* path, HeapBytes& data, size_t& len) {
    int err = 0;
    Fd f;
    f.fd = open_regular(path, err);
    if (f.fd < 0)
        return err;
    struct stat st;
    if (::fstat(f.fd, &st) != 0)
        return errno;
    auto size = static_cast<uint64_t>(st.st_size);
    if (size >= SIZE_MAX - 1)
        return ENOMEM;
    data.reset(static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(size) + 1)));
    if (!data)
        return ENOMEM;
    if (read_fully(f.fd, data.get(), static_cast<size_t>(size), err) != size) {
        data.reset();
        return EIO;
    }
    data[static_cast<size_t>(size)] = 0;
    len = static_cast<size_t>(size);
    return 0;
}

bool file_id_at(const char* path, FileId& id) {
    struct stat st;
    if (::stat(path, &st) != 0) {
        set_changed_error(path);
        return false;
    }
    id = file_id(st);
    return true;
}

bool input_unchanged(const char* path, const FileId& id) {
    struct stat st;
    if (::stat(path, &st) != 0 || !same_content(file_id(st), id)) {
        set_changed_error(path);
        return false;
    }
    return true;
}

bool write_file_atomic(const char* path, const WriteSpan* spans, size_t count,
                       const SourceFile* source) {
    std::string target = resolve_links(path);
    struct stat old_st;
    bool replacing = ::stat(target.c_str(), &old_st) == 0;
    if (replacing && S_ISDIR(old_st.st_mode)) {
        set_error(ErrorCode::io, "cannot open output file %s for writing: %s", path,
                  std::strerror(EISDIR));
        return false;
    }
    if (replacing && ::access(target.c_str(), W_OK) != 0) {
        // Replacing must not succeed where writing the file in place would be refused.
        set_error(ErrorCode::io, "cannot open output file %s for writing: %s", path,
                  std::strerror(errno));
        return false;
    }
    std::string dir = dir_of(target);
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    // A name of our own beside the target; O_EXCL makes a clash fail rather than follow a link.
    std::string tmp;
    Fd f;
    int err = EEXIST;
    for (unsigned attempt = 0; attempt < 64 && f.fd < 0 && err == EEXIST; ++attempt) {
        struct timespec ts;
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%ld.%lx%x.tmp", static_cast<long>(::getpid()),
                      static_cast<unsigned long>(ts.tv_nsec) ^
                          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&ts)),
                      attempt);
        tmp = dir + "/." + base + suffix;
        mode_t mode = replacing ? (old_st.st_mode & 07777) : 0666;
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        err = f.fd < 0 ? errno : 0;
    }
    if (f.fd < 0) {
        set_error(ErrorCode::io, "cannot open output file %s for writing: %s", path,
                  std::strerror(err));
        return false;
    }
    if (replacing) {
        // A replaced file keeps its permission bits (the umask applied to the new name).
        ::fchmod(f.fd, old_st.st_mode & 07777);
        if (::fchown(f.fd, old_st.st_uid, old_st.st_gid) != 0) {
            // Only the owner's own files can change hands; keeping ours is what a write gives.
        }
    }
    CopySource from;
    open_copy_source(from, source);
    bool ok = true;
    for (size_t k = 0; k < count && ok; ++k)
        ok = write_run(f.fd, spans[k], from);
    // What the new file replaces (the input itself, when stamping in place) must not be lost
    // to a crash before the new bytes reach the disk. A new name replaces nothing, and the
    // flush would only slow the call down.
    if (ok && replacing)
        ok = ::fsync(f.fd) == 0;
    int fd = f.fd;
    f.fd = -1;
    ok = (::close(fd) == 0) && ok;
    // The output was made from the bytes read: if the input moved since, it must not take the
    // place of anything. The kernel copies read the file itself, so after them even a change
    // of its status alone (a write that put the modification time back) counts.
    bool changed = false;
    if (ok && source && source->path) {
        struct stat st;
        changed =
            from.copied && (::fstat(from.in.fd, &st) != 0 || !same_file(file_id(st), source->id));
        if (changed)
            set_changed_error(source->path);
        else
            changed = !input_unchanged(source->path, source->id);
    }
    ok = ok && !changed && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        if (!changed)
            set_error(ErrorCode::io, "write error on %s", path);
        return false;
    }
    return true;
}
