// node_addon.cpp: the Node-API addon of the JavaScript package. It loads liborvik.so.1 at run
// time, wraps an orvik_job in a JS object and runs it on libuv's thread pool, so a stamp never
// blocks the event loop. Only the public job interface of orvik.h is used.
#include "orvik.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <napi.h>

namespace {

// The library's functions, looked up once per process; the library is never unloaded, so
// buffers it handed out stay releasable for as long as the process lives.
struct Library {
    std::string path;
    decltype(&orvik_job_new) job_new = nullptr;
    decltype(&orvik_job_free) job_free = nullptr;
    decltype(&orvik_job_set) job_set = nullptr;
    decltype(&orvik_option_kind) option_kind = nullptr;
    decltype(&orvik_options_usage) options_usage = nullptr;
    decltype(&orvik_job_stamp_text) stamp_text = nullptr;
    decltype(&orvik_job_stamp_datetime) stamp_datetime = nullptr;
    decltype(&orvik_job_stamp_image) stamp_image = nullptr;
    decltype(&orvik_job_stamp_image_data) stamp_image_data = nullptr;
    decltype(&orvik_job_stamp_pdf) stamp_pdf = nullptr;
    decltype(&orvik_job_check) job_check = nullptr;
    decltype(&orvik_job_progress) job_progress = nullptr;
    decltype(&orvik_job_run) job_run = nullptr;
    decltype(&orvik_job_run_memory) job_run_memory = nullptr;
    decltype(&orvik_job_report) job_report = nullptr;
    decltype(&orvik_job_error) job_error = nullptr;
    decltype(&orvik_free) free = nullptr;
};

std::mutex s_library_lock;
const Library* s_library = nullptr; // set once, under s_library_lock, then read-only

template <class Fn> bool find_symbol(void* handle, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
    return fn != nullptr;
}

// Opens path and finds every function; on failure says why in `why`.
std::unique_ptr<Library> open_library(const std::string& path, std::string& why) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = ::dlerror();
        why = e ? e : path + ": cannot be loaded";
        return nullptr;
    }
    auto lib = std::make_unique<Library>();
    const char* missing = nullptr;
#define ORVIK_FIND(field, name)                                                                    \
    if (!missing && !find_symbol(handle, name, lib->field))                                        \
    missing = name
    ORVIK_FIND(job_new, "orvik_job_new");
    ORVIK_FIND(job_free, "orvik_job_free");
    ORVIK_FIND(job_set, "orvik_job_set");
    ORVIK_FIND(option_kind, "orvik_option_kind");
    ORVIK_FIND(options_usage, "orvik_options_usage");
    ORVIK_FIND(stamp_text, "orvik_job_stamp_text");
    ORVIK_FIND(stamp_datetime, "orvik_job_stamp_datetime");
    ORVIK_FIND(stamp_image, "orvik_job_stamp_image");
    ORVIK_FIND(stamp_image_data, "orvik_job_stamp_image_data");
    ORVIK_FIND(stamp_pdf, "orvik_job_stamp_pdf");
    ORVIK_FIND(job_check, "orvik_job_check");
    ORVIK_FIND(job_progress, "orvik_job_progress");
    ORVIK_FIND(job_run, "orvik_job_run");
    ORVIK_FIND(job_run_memory, "orvik_job_run_memory");
    ORVIK_FIND(job_report, "orvik_job_report");
    ORVIK_FIND(job_error, "orvik_job_error");
    ORVIK_FIND(free, "orvik_free");
#undef ORVIK_FIND
    if (missing) {
        why = path + " has no " + missing + " (the job interface needs liborvik 0.2.0 or later)";
        ::dlclose(handle);
        return nullptr;
    }
    // The file actually loaded, whichever way the loader found it.
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(lib->job_new), &info) && info.dli_fname)
        lib->path = info.dli_fname;
    else
        lib->path = path;
    return lib;
}

// What one environment (the main thread, or a worker_threads Worker) keeps.
struct EnvData {
    Napi::FunctionReference error_class; // OrvikError, given by index.js
};

const Library& library(const Napi::Env& env) {
    const Library* lib = nullptr;
    {
        std::lock_guard<std::mutex> hold(s_library_lock);
        lib = s_library;
    }
    if (!lib)
        throw Napi::Error::New(env, "liborvik is not loaded");
    return *lib;
}

// An OrvikError carrying the library's message.
Napi::Error orvik_error(const Napi::Env& env, const std::string& message) {
    EnvData* data = env.GetInstanceData<EnvData>();
    if (!data || data->error_class.IsEmpty())
        return Napi::Error::New(env, message);
    Napi::Object e = data->error_class.New({Napi::String::New(env, message)});
    return Napi::Error(env, e);
}

// A string argument that becomes a C string: no NUL inside.
std::string c_string(const Napi::Value& v, const char* what) {
    if (!v.IsString())
        throw Napi::TypeError::New(v.Env(), std::string(what) + " must be a string");
    std::string s = v.As<Napi::String>().Utf8Value();
    if (s.find('\0') != std::string::npos)
        throw Napi::TypeError::New(v.Env(), std::string(what) + " contains a NUL character");
    return s;
}

// The bytes of a Uint8Array (a Buffer is one), an ArrayBuffer or any other typed array,
// copied: the caller may change or transfer its memory while a run reads the copy.
std::vector<uint8_t> copy_bytes(const Napi::Value& v, const char* what) {
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (v.IsTypedArray()) {
        auto a = v.As<Napi::TypedArray>();
        p = static_cast<const uint8_t*>(a.ArrayBuffer().Data()) + a.ByteOffset();
        n = a.ByteLength();
    } else if (v.IsDataView()) {
        auto a = v.As<Napi::DataView>();
        p = static_cast<const uint8_t*>(a.ArrayBuffer().Data()) + a.ByteOffset();
        n = a.ByteLength();
    } else if (v.IsArrayBuffer()) {
        auto a = v.As<Napi::ArrayBuffer>();
        p = static_cast<const uint8_t*>(a.Data());
        n = a.ByteLength();
    } else {
        throw Napi::TypeError::New(v.Env(), std::string(what) +
                                                " must be a Uint8Array, Buffer or ArrayBuffer");
    }
    return std::vector<uint8_t>(p, p + n);
}

// Reads the regular file at path whole, with the library's messages for what fails.
bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        why = "cannot open " + path + ": " + std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        ok = false;
    } else if (ok && st.st_size < 1) {
        why = "empty file: " + path;
        ok = false;
    }
    if (ok) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        try {
            out.resize(static_cast<size_t>(st.st_size));
        } catch (const std::bad_alloc&) {
            why = "out of memory reading " + path;
            ok = false;
        }
    }
    size_t got = 0;
    while (ok && got < out.size()) {
        ssize_t r = ::read(fd, out.data() + got, out.size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    if (ok && got != out.size()) {
        why = "failed to read " + path;
        ok = false;
    }
    ::close(fd);
    return ok;
}

// Replaces every occurrence of from in s by to.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty())
        return;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// What a run shares between the worker thread, the progress calls and the JS thread.
struct RunState {
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> total{0};
    std::atomic<bool> pending{false}; // a progress call is queued to the JS thread
    std::atomic<bool> cancel{false};
    // The rest belongs to the JS thread.
    int64_t delivered = 0; // the pages_done last handed to the callback
    bool finished = false;
    Napi::FunctionReference progress;
    std::optional<Napi::ThreadSafeFunction> tsfn;
    Napi::Reference<Napi::Value> thrown; // what the progress callback threw, if anything
};

// Hands the latest count to the progress callback, on the JS thread. A callback returning
// false cancels the run; one that throws cancels it too, and the run then rejects with what
// it threw.
void deliver_progress(RunState& s) {
    int64_t done = s.done.load();
    if (s.progress.IsEmpty() || done <= s.delivered || !s.thrown.IsEmpty())
        return;
    s.delivered = done;
    Napi::Env env = s.progress.Env();
    try {
        Napi::Value r =
            s.progress.Call({Napi::Number::New(env, static_cast<double>(done)),
                             Napi::Number::New(env, static_cast<double>(s.total.load()))});
        if (r.IsBoolean() && !r.As<Napi::Boolean>().Value())
            s.cancel.store(true);
    } catch (const Napi::Error& e) {
        s.thrown = Napi::Reference<Napi::Value>::New(e.Value(), 1);
        s.cancel.store(true);
    }
}

// The library's progress callback, on the worker thread: it keeps the latest count and queues
// one call to the JS thread unless one is waiting already, so a fast run does not flood the
// event loop. user is the run's std::shared_ptr<RunState>.
int on_progress(void* user, int64_t done, int64_t total) {
    const auto& state = *static_cast<const std::shared_ptr<RunState>*>(user);
    state->done.store(done);
    state->total.store(total);
    if (state->tsfn && !state->pending.exchange(true)) {
        std::shared_ptr<RunState> hold = state;
        napi_status st = state->tsfn->NonBlockingCall([hold](Napi::Env, Napi::Function) {
            hold->pending.store(false);
            if (!hold->finished)
                deliver_progress(*hold);
        });
        if (st != napi_ok)
            state->pending.store(false);
    }
    return state->cancel.load() ? 1 : 0;
}

class Job;

// One run on the thread pool. The JS job object is held until the run is over, so the job
// cannot be collected while the library works on it.
class RunWorker : public Napi::AsyncWorker {
  public:
    enum class Mode { file_to_file, bytes_to_file, file_to_bytes, bytes_to_bytes };

    RunWorker(Napi::Env env, Job* job, Napi::Object self, std::shared_ptr<RunState> state)
        : Napi::AsyncWorker(env, "orvik.run"), deferred_(Napi::Promise::Deferred::New(env)),
          job_(job), self_(Napi::Persistent(self)), state_(std::move(state)) {}

    Napi::Promise promise() const { return deferred_.Promise(); }

    Mode mode = Mode::bytes_to_bytes;
    std::string input_path, output_path;
    std::vector<uint8_t> input;

    void Execute() override;
    void OnOK() override;
    void OnError(const Napi::Error& e) override;

  private:
    void finish(Napi::Env env);

    Napi::Promise::Deferred deferred_;
    Job* job_;
    Napi::ObjectReference self_;
    std::shared_ptr<RunState> state_;
    bool ok_ = false;
    std::string message_;
    std::string report_;
    void* output_ = nullptr;
    size_t output_len_ = 0;
};

class Job : public Napi::ObjectWrap<Job> {
  public:
    static Napi::Function define(Napi::Env env) {
        return DefineClass(
            env, "NativeJob",
            {InstanceMethod<&Job::set>("set"), InstanceMethod<&Job::stamp_text>("stampText"),
             InstanceMethod<&Job::stamp_datetime>("stampDatetime"),
             InstanceMethod<&Job::stamp_image>("stampImage"),
             InstanceMethod<&Job::stamp_pdf>("stampPdf"), InstanceMethod<&Job::check>("check"),
             InstanceMethod<&Job::run>("run"), InstanceMethod<&Job::cancel>("cancel"),
             InstanceMethod<&Job::report>("report"), InstanceMethod<&Job::close>("close"),
             InstanceAccessor<&Job::running>("running")});
    }

    explicit Job(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Job>(info) {
        lib_ = &library(info.Env());
        job_ = lib_->job_new();
        if (!job_)
            throw Napi::Error::New(info.Env(), "out of memory");
    }

    // A job is collected only when no run holds it, except when the environment is torn down
    // (the process exits) with a run still on a pool thread: the job is then left to it.
    ~Job() override {
        if (job_ && !run_)
            lib_->job_free(job_);
    }

    // Called on the JS thread once a run is over, with the run's report.
    void run_over(std::string report) {
        report_ = std::move(report);
        run_.reset();
        if (close_pending_)
            release();
    }

    orvik_job* handle() const { return job_; }
    const Library& lib() const { return *lib_; }

  private:
    // A job that is closed or running takes no call that reads or changes it.
    orvik_job* usable(const Napi::Env& env) {
        if (!job_ || close_pending_)
            throw Napi::Error::New(env, "the job is closed");
        if (run_)
            throw Napi::Error::New(env, "the job is running; wait for its run to finish");
        return job_;
    }

    void check_ok(const Napi::Env& env, int ok) {
        if (!ok)
            throw orvik_error(env, lib_->job_error(job_));
    }

    // set(name, value | null): null sets a flag.
    Napi::Value set(const Napi::CallbackInfo& info) {
        orvik_job* job = usable(info.Env());
        std::string name = c_string(info[0], "option name");
        if (info[1].IsNull() || info[1].IsUndefined()) {
            check_ok(info.Env(), lib_->job_set(job, name.c_str(), nullptr));
        } else {
            std::string value = c_string(info[1], "option value");
            check_ok(info.Env(), lib_->job_set(job, name.c_str(), value.c_str()));
        }
        return info.Env().Undefined();
    }

    Napi::Value stamp_text(const Napi::CallbackInfo& info) {
        orvik_job* job = usable(info.Env());
        std::string text = c_string(info[0], "text");
        check_ok(info.Env(), lib_->stamp_text(job, text.c_str()));
        return info.Env().Undefined();
    }

    Napi::Value stamp_datetime(const Napi::CallbackInfo& info) {
        check_ok(info.Env(), lib_->stamp_datetime(usable(info.Env())));
        return info.Env().Undefined();
    }

    // stampImage(path | bytes)
    Napi::Value stamp_image(const Napi::CallbackInfo& info) {
        orvik_job* job = usable(info.Env());
        if (info[0].IsString()) {
            std::string path = c_string(info[0], "image");
            check_ok(info.Env(), lib_->stamp_image(job, path.c_str()));
        } else {
            std::vector<uint8_t> data = copy_bytes(info[0], "image");
            check_ok(info.Env(), lib_->stamp_image_data(job, data.data(), data.size()));
        }
        return info.Env().Undefined();
    }

    Napi::Value stamp_pdf(const Napi::CallbackInfo& info) {
        orvik_job* job = usable(info.Env());
        std::string path = c_string(info[0], "pdf");
        check_ok(info.Env(), lib_->stamp_pdf(job, path.c_str()));
        return info.Env().Undefined();
    }

    // check(command | null)
    Napi::Value check(const Napi::CallbackInfo& info) {
        orvik_job* job = usable(info.Env());
        if (info[0].IsNull() || info[0].IsUndefined()) {
            check_ok(info.Env(), lib_->job_check(job, nullptr));
        } else {
            std::string command = c_string(info[0], "command");
            check_ok(info.Env(), lib_->job_check(job, command.c_str()));
        }
        return info.Env().Undefined();
    }

    // run(input: string | bytes, output: string | null, progress: function | null): Promise.
    Napi::Value run(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        usable(env);
        auto state = std::make_shared<RunState>();
        auto* worker = new RunWorker(env, this, info.This().As<Napi::Object>(), state);
        try {
            bool input_is_path = info[0].IsString();
            bool output_is_path = !(info[1].IsNull() || info[1].IsUndefined());
            if (input_is_path)
                worker->input_path = c_string(info[0], "input");
            else
                worker->input = copy_bytes(info[0], "input");
            if (output_is_path)
                worker->output_path = c_string(info[1], "output");
            worker->mode = input_is_path ? (output_is_path ? RunWorker::Mode::file_to_file
                                                           : RunWorker::Mode::file_to_bytes)
                                         : (output_is_path ? RunWorker::Mode::bytes_to_file
                                                           : RunWorker::Mode::bytes_to_bytes);
            if (info[2].IsFunction()) {
                state->progress = Napi::Persistent(info[2].As<Napi::Function>());
                state->tsfn = Napi::ThreadSafeFunction::New(env, info[2].As<Napi::Function>(),
                                                            "orvik.progress", 0, 1);
            } else if (!(info[2].IsNull() || info[2].IsUndefined())) {
                throw Napi::TypeError::New(env, "progress must be a function");
            }
        } catch (...) {
            delete worker;
            throw;
        }
        run_ = state;
        Napi::Promise promise = worker->promise();
        worker->Queue();
        return promise;
    }

    // Asks the running run to stop at its next page; it then fails with "cancelled".
    Napi::Value cancel(const Napi::CallbackInfo& info) {
        if (run_)
            run_->cancel.store(true);
        return info.Env().Undefined();
    }

    // The JSON report of the last run, kept when the job is closed.
    Napi::Value report(const Napi::CallbackInfo& info) {
        return Napi::String::New(info.Env(), report_);
    }

    // Releases the job now, or once its run is over.
    Napi::Value close(const Napi::CallbackInfo& info) {
        if (run_)
            close_pending_ = true;
        else
            release();
        return info.Env().Undefined();
    }

    Napi::Value running(const Napi::CallbackInfo& info) {
        return Napi::Boolean::New(info.Env(), run_ != nullptr);
    }

    void release() {
        if (job_)
            lib_->job_free(job_);
        job_ = nullptr;
        close_pending_ = false;
    }

    const Library* lib_ = nullptr;
    orvik_job* job_ = nullptr;
    std::shared_ptr<RunState> run_; // the run in progress, if any
    bool close_pending_ = false;
    std::string report_ = "{}";
};

void RunWorker::Execute() {
    const Library& lib = job_->lib();
    orvik_job* job = job_->handle();
    lib.job_progress(job, on_progress, &state_);
    // The name messages give the input when the library reads it from elsewhere than the
    // caller's path, and the name they should give instead.
    std::string shown_as, shown_name;
    switch (mode) {
    case Mode::file_to_file:
        ok_ = lib.job_run(job, input_path.c_str(), output_path.c_str()) != 0;
        break;
    case Mode::bytes_to_file: {
        // The library's own atomic write makes the file; it reads the input from an anonymous
        // in-memory file, so the document touches no disk until the output is written.
        int fd = ::memfd_create("orvik-input", MFD_CLOEXEC);
        size_t put = 0;
        while (fd >= 0 && put < input.size()) {
            ssize_t w = ::write(fd, input.data() + put, input.size() - put);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            put += static_cast<size_t>(w);
        }
        if (fd < 0 || put != input.size()) {
            message_ = std::string("cannot hold the input in memory: ") + std::strerror(errno);
            ok_ = false;
        } else {
            std::vector<uint8_t>().swap(input); // the memory file has the bytes now
            shown_as = "/proc/self/fd/" + std::to_string(fd);
            shown_name = "<memory>";
            ok_ = lib.job_run(job, shown_as.c_str(), output_path.c_str()) != 0;
        }
        if (fd >= 0)
            ::close(fd);
        break;
    }
    case Mode::file_to_bytes:
        if (!read_file(input_path, input, message_)) {
            ok_ = false;
            break;
        }
        shown_as = "<memory>";
        shown_name = input_path;
        [[fallthrough]];
    case Mode::bytes_to_bytes: {
        // An empty input is an empty file, not a missing buffer.
        static const uint8_t none = 0;
        const uint8_t* data = input.empty() ? &none : input.data();
        ok_ = lib.job_run_memory(job, data, input.size(), &output_, &output_len_) != 0;
    } break;
    }
    lib.job_progress(job, nullptr, nullptr);
    std::vector<uint8_t>().swap(input);
    // A run that failed before the library had the document has no report of its own.
    bool library_ran = message_.empty();
    if (!ok_ && library_ran)
        message_ = lib.job_error(job);
    report_ = library_ran ? lib.job_report(job) : "{}";
    replace_all(message_, shown_as, shown_name);
    replace_all(report_, shown_as, shown_name);
}

void RunWorker::OnOK() { finish(Env()); }

void RunWorker::OnError(const Napi::Error&) { finish(Env()); }

void RunWorker::finish(Napi::Env env) {
    RunState& s = *state_;
    deliver_progress(s); // the last count, before the promise settles
    s.finished = true;
    if (s.tsfn) {
        s.tsfn->Release();
        s.tsfn.reset();
    }
    job_->run_over(std::move(report_));
    Napi::Value thrown = s.thrown.IsEmpty() ? Napi::Value() : s.thrown.Value();
    s.thrown.Reset();
    s.progress.Reset();
    if (!thrown.IsEmpty()) {
        if (output_)
            job_->lib().free(output_);
        deferred_.Reject(thrown);
    } else if (!ok_) {
        deferred_.Reject(orvik_error(env, message_).Value());
    } else if (output_) {
        auto release = job_->lib().free;
        void* out = output_;
        output_ = nullptr;
        deferred_.Resolve(
            Napi::Buffer<uint8_t>::NewOrCopy(env, static_cast<uint8_t*>(out), output_len_,
                                             [release](Napi::Env, uint8_t* p) { release(p); }));
    } else {
        deferred_.Resolve(env.Undefined());
    }
    output_ = nullptr;
    self_.Reset();
}

// load(candidates: string[], OrvikError): loads the first library that opens and returns its
// path; throws with the reason of each candidate otherwise. Later calls return the one loaded.
Napi::Value load(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info[1].IsFunction()) {
        EnvData* data = env.GetInstanceData<EnvData>();
        data->error_class = Napi::Persistent(info[1].As<Napi::Function>());
    }
    std::lock_guard<std::mutex> hold(s_library_lock);
    if (s_library)
        return Napi::String::New(env, s_library->path);
    if (!info[0].IsArray())
        throw Napi::TypeError::New(env, "candidates must be an array");
    auto candidates = info[0].As<Napi::Array>();
    std::string tried;
    for (uint32_t k = 0; k < candidates.Length(); ++k) {
        std::string path = c_string(candidates.Get(k), "library path");
        std::string why;
        if (auto lib = open_library(path, why)) {
            s_library = lib.release();
            return Napi::String::New(env, s_library->path);
        }
        tried += (tried.empty() ? "" : "; ") + why;
    }
    throw Napi::Error::New(env, "cannot load liborvik.so.1 (" + tried + ")");
}

Napi::Value option_kind(const Napi::CallbackInfo& info) {
    std::string name = c_string(info[0], "option name");
    return Napi::Number::New(info.Env(), library(info.Env()).option_kind(name.c_str()));
}

Napi::Value options_usage(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), library(info.Env()).options_usage());
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
    env.SetInstanceData(new EnvData());
    exports.Set("load", Napi::Function::New<load>(env, "load"));
    exports.Set("optionKind", Napi::Function::New<option_kind>(env, "optionKind"));
    exports.Set("optionsUsage", Napi::Function::New<options_usage>(env, "optionsUsage"));
    exports.Set("NativeJob", Job::define(env));
    return exports;
}

} // namespace

NODE_API_MODULE(orvik, init)
