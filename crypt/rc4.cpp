// rc4.cpp: the RC4 stream cipher of the PDF security handler's revisions 2 to 4.
#include "crypt/crypt.h"

void ko_rc4_init(Rc4& r, const uint8_t* key, size_t key_len) {
    static const uint8_t zero = 0;
    if (key_len == 0) {
        key = &zero;
        key_len = 1;
    }
    if (key_len > 256)
        key_len = 256;
    for (int i = 0; i < 256; i++)
        r.s[i] = uint8_t(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; i++) {
        j = uint8_t(j + r.s[i] + key[size_t(i) % key_len]);
        uint8_t t = r.s[i];
        r.s[i] = r.s[j];
        r.s[j] = t;
    }
    r.i = 0;
    r.j = 0;
}

void ko_rc4_apply(Rc4& r, const uint8_t* in, uint8_t* out, size_t n) {
    uint8_t i = r.i, j = r.j;
    for (size_t k = 0; k < n; k++) {
        i = uint8_t(i + 1);
        uint8_t si = r.s[i];
        j = uint8_t(j + si);
        uint8_t sj = r.s[j];
        r.s[i] = sj;
        r.s[j] = si;
        out[k] = in[k] ^ r.s[uint8_t(si + sj)];
    }
    r.i = i;
    r.j = j;
}
