// guard.h: the frame of every exported function: nothing thrown inside crosses the C interface.
#pragma once

#include <new>

#include "orvik/base/error.h"

template <class Fn> int guarded(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        set_error(ErrorCode::out_of_memory, "out of memory");
    } catch (...) {
        set_error(ErrorCode::internal, "internal error");
    }
    return 0;
}
