// fuzz_crypt.cc: the security handler and the decrypting reader on arbitrary bytes. An input
// that starts with "PW:" gives the password up to the first LF; the rest is the PDF. When the
// file opens, every stream is decrypted and decoded, every dictionary's strings decrypted, and
// the writer's direction checked against the reader's: what is encrypted decrypts back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "orvik/pdf/doc.h"
#include "orvik/pdf/security.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20))
        return 0;
    std::string password;
    bool have_password = false;
    if (size > 3 && std::memcmp(data, "PW:", 3) == 0) {
        const void* lf = std::memchr(data + 3, '\n', size - 3);
        if (!lf)
            return 0;
        size_t n = static_cast<const uint8_t*>(lf) - (data + 3);
        password.assign(reinterpret_cast<const char*>(data + 3), n);
        have_password = true;
        data += n + 4;
        size -= n + 4;
        if (size == 0)
            return 0;
    }
    PdfDoc doc;
    doc.file_data.reset(static_cast<uint8_t*>(std::malloc(size + 1)));
    std::memcpy(doc.file_data.get(), data, size);
    doc.file_data[size] = 0;
    doc.file_len = static_cast<int64_t>(size);
    doc.password = have_password ? password.c_str() : nullptr;
    if (!doc_parse(doc, "fuzz.pdf")) {
        if (!doc.objs.empty() || doc.file_data || doc.security)
            __builtin_trap(); // a failed parse releases the document
        return 0;
    }
    if (!doc.security)
        return 0;
    const SecurityState& s = *doc.security;
    if (s.key_len == 0 || s.key_len > sizeof s.key)
        __builtin_trap();
    std::vector<uint8_t> scratch, sealed, back;
    std::string text;
    for (const ObjEntry& e : doc.objs) {
        if (get_obj_dict_text(doc, e, text)) {
            // Strings in their plain form survive an encryption and decryption round.
            std::string once = text;
            if (!doc_encrypt_strings(doc, e.num, e.gen, once))
                continue;
            doc_decrypt_strings(doc, e.num, e.gen, once);
            std::string twice = once;
            if (doc_encrypt_strings(doc, e.num, e.gen, twice)) {
                doc_decrypt_strings(doc, e.num, e.gen, twice);
                if (e.num != s.encrypt_obj && twice != once)
                    __builtin_trap();
            }
        }
        if (!e.has_stream || e.in_objstm)
            continue;
        std::span<const uint8_t> out;
        if (decode_stream_filters(doc, e, scratch, out) &&
            out.size() > size_t(k_max_decoded_stream))
            __builtin_trap();
        stream_decrypts(doc, e);
    }
    // A new stream of every method decrypts to its data.
    static const uint8_t sample[37] = "a new stream's data, 36 bytes long.";
    for (CryptMethod m : {s.stm, s.str}) {
        if (m == CryptMethod::aesv3 && s.key_len != 32)
            continue;
        for (size_t n : {size_t(0), size_t(16), sizeof sample}) {
            if (!security_encrypt(s, m, 7, 0, sample, n, sealed))
                continue;
            if (!security_decrypt(s, m, 7, 0, sealed.data(), sealed.size(), back) ||
                back.size() != n || (n && std::memcmp(back.data(), sample, n) != 0))
                __builtin_trap();
        }
    }
    return 0;
}
