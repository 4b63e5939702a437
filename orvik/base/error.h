// error.h: the per-thread last error, a message and its kind, that every exported function
// reports through.
#pragma once

#include <cstdint>

// The kind of a failure; the values are those of the C interface's enum orvik_error.
enum class ErrorCode : int32_t {
    none = 0,
    usage = 1,                // an argument or option the call cannot take
    io = 2,                   // a file that cannot be opened, read or written
    not_pdf = 3,              // an input that is no PDF at all
    damaged = 4,              // a PDF too damaged for the stamp
    encrypted_password = 5,   // an encrypted PDF whose password is missing or wrong
    permissions = 6,          // an encrypted PDF whose permissions forbid the change
    unsupported = 7,          // a PDF feature the library does not handle
    signed_refused = 8,       // a signed or certified file the stamp would break
    cancelled = 9,            // the progress callback asked to stop
    out_of_memory = 10,       // an allocation failed
    font = 11,                // the stamp's font cannot be used
    picture = 12,             // the stamp's picture cannot be used
    changed_during_call = 13, // the input changed while it was being stamped
    internal = 14,            // a fault of the library itself
};

// Formats a message (printf-style, cut to 1023 bytes) into this thread's error text and sets
// its kind.
void set_error(ErrorCode code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Empties this thread's error text; its kind becomes none.
void clear_error();

// This thread's error text; never null.
const char* error_text();

// The kind of this thread's last error; none when the text is empty.
ErrorCode error_code();
