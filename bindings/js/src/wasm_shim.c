/* wasm_shim.c: the two system calls the library uses that Debian's emscripten does not provide.
 * getrandom draws from the host's cryptographic generator through getentropy (crypto's
 * getRandomValues in a browser); copy_file_range is refused, and the library then writes
 * every byte from memory, as it does when the kernel copies nothing. */
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

ssize_t getrandom(void* buf, size_t len, unsigned flags) {
    (void)flags;
    unsigned char* p = buf;
    size_t done = 0;
    while (done < len) {
        size_t n = len - done < 256 ? len - done : 256; /* getentropy's largest request */
        if (getentropy(p + done, n) != 0)
            return done > 0 ? (ssize_t)done : -1;
        done += n;
    }
    return (ssize_t)done;
}

ssize_t copy_file_range(int fd_in, off_t* off_in, int fd_out, off_t* off_out, size_t len,
                        unsigned flags) {
    (void)fd_in, (void)off_in, (void)fd_out, (void)off_out, (void)len, (void)flags;
    errno = ENOSYS;
    return -1;
}
