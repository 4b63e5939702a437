// error.h: the per-thread last-error text that every exported function reports through.
#pragma once

// Formats a message (printf-style, cut to 1023 bytes) into this thread's error text.
void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Empties this thread's error text.
void clear_error();

// This thread's error text; never null.
const char* error_text();
