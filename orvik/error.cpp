// error.cpp: the last-error text, one per thread so that overlapping calls keep their own.
#include "orvik/error.h"

#include <cstdarg>
#include <cstdio>

namespace {
thread_local char g_err[1024];
}

void set_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
}

void clear_error() { g_err[0] = '\0'; }

const char* error_text() { return g_err; }
