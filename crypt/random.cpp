// random.cpp: random bytes from the kernel, for AES initialisation vectors and file keys.
#include "crypt/crypt.h"

#include <cerrno>
#include <sys/random.h>

bool ko_random_bytes(uint8_t* out, size_t n) {
    while (n > 0) {
        // getrandom returns at most 32 MiB per call and may be cut short by a signal.
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return false;
        out += got;
        n -= size_t(got);
    }
    return true;
}
