// security.cpp: the standard security handler. Revisions 2 to 4 derive the file key from an
// MD5 chain over the padded password, /O, /P and the first /ID string and encrypt each object
// with a key of its own (RC4 or AES-128); revisions 5 and 6 unwrap a random AES-256 file key
// with a SHA-2 hash of the password (the hardened iterated hash for revision 6).
#include "orvik/pdf/security.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "crypt/crypt.h"
#include "orvik/base/error.h"
#include "orvik/pdf/doc.h"
#include "orvik/pdf/lex.h"

namespace {

// The padding that completes a password to 32 bytes in revisions 2 to 4.
constexpr uint8_t k_pad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                               0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                               0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// The longest password revisions 5 and 6 take, in bytes of UTF-8.
constexpr size_t k_max_utf8_password = 127;

// Strings of the /Encrypt dictionary longer than this are damaged, not keys.
constexpr size_t k_max_key_string = 1024;

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The object number of the reference "N G R" that starts at v, or -1 when the value there is
// no reference.
int64_t reference_value(const uint8_t* t, int64_t v, int64_t end) {
    if (v < 0 || v >= end || !is_digit(t[v]))
        return -1;
    int64_t p = v;
    int64_t num = parse_int_at(t, end, &p);
    if (p >= end || !is_pdf_ws(t[p]))
        return -1;
    p = skip_ws(t, p, end);
    if (p >= end || !is_digit(t[p]))
        return -1;
    parse_int_at(t, end, &p);
    if (p >= end || !is_pdf_ws(t[p]))
        return -1;
    p = skip_ws(t, p, end);
    if (p >= end || t[p] != 'R' || (p + 1 < end && !is_space(t[p + 1]) && !is_delim(t[p + 1])))
        return -1;
    return num >= 1 ? num : -1;
}

const ObjEntry* direct_object(const PdfDoc& doc, int64_t num);

// A value of a dictionary: its first byte and the end of the text it lies in.
struct Value {
    int64_t at = -1;
    int64_t end = 0;
};

// A text range with the lookups the handler needs from dictionaries. With `doc` set, a value
// given as a reference to a direct object is that object's value.
struct Range {
    const uint8_t* t;
    int64_t start;
    int64_t end;
    const PdfDoc* doc = nullptr;

    // The value under a top-level key, from its first byte up to the range's end.
    Value value(const char* key) const {
        PdfValue entry = PdfValue::dict_at(t, end, start).get(key);
        if (!entry.present())
            return {};
        int64_t v = entry.begin();
        int64_t num = doc ? reference_value(t, v, end) : -1;
        if (num < 0)
            return {v, end};
        const ObjEntry* e = direct_object(*doc, num);
        return e ? object_value(*e) : Value{};
    }
    // Where the value of a direct object lies in the file, which t is.
    Value object_value(const ObjEntry& e) const {
        DictRange r;
        if (obj_dict_range(*doc, e, r) && r.text == t)
            return {r.start, r.end};
        int64_t len = doc->file_len;
        int64_t kw = e.hdr_off >= 0 ? find_kw(t, len, e.hdr_off, "obj") : -1;
        if (kw < 0)
            return {};
        int64_t v = skip_ws(t, kw + 3, len);
        int64_t bound = e.endobj_off > v ? e.endobj_off : e.range_end > v ? e.range_end : len;
        return v < bound ? Value{v, bound} : Value{};
    }
    bool has(const char* key) const { return value(key).at >= 0; }
    bool integer(const char* key, int64_t& out) const {
        Value v = value(key);
        if (v.at < 0 || !(is_digit(t[v.at]) || t[v.at] == '-' || t[v.at] == '+'))
            return false;
        out = parse_int_at(t, v.end, &v.at);
        return true;
    }
    // A name value without its slash; empty when the value is not a name.
    std::string name(const char* key) const { return name_at(value(key)); }
    std::string name_at(int64_t v) const { return name_at({v, end}); }
    static std::string name_at(const uint8_t* t, Value v) {
        if (v.at < 0 || v.at >= v.end || t[v.at] != '/')
            return {};
        int64_t e = v.at + 1;
        while (e < v.end && !is_space(t[e]) && !is_delim(t[e]) && t[e] != '%' && t[e] != '{' &&
               t[e] != '}')
            ++e;
        return std::string(reinterpret_cast<const char*>(t + v.at + 1),
                           static_cast<size_t>(e - v.at - 1));
    }
    std::string name_at(Value v) const { return name_at(t, v); }
    bool boolean(const char* key, bool dflt) const {
        Value v = value(key);
        if (v.at < 0)
            return dflt;
        if (kw_at(t, v.at, v.end, "false"))
            return false;
        if (kw_at(t, v.at, v.end, "true"))
            return true;
        return dflt;
    }
    // The dictionary a value stands for, with the same way of following references.
    bool dict_at(Value v, Range& out) const {
        if (v.at < 0 || v.at + 1 >= v.end || t[v.at] != '<' || t[v.at + 1] != '<')
            return false;
        int64_t close = find_dict_close(t, v.end, v.at, -1);
        if (close < 0)
            return false;
        out = {t, v.at, close, doc};
        return true;
    }
    // The sub-dictionary value of a key.
    bool dict(const char* key, Range& out) const { return dict_at(value(key), out); }
};

// Reads the literal string whose "(" is at pos into out; returns the offset after it.
int64_t read_literal(const uint8_t* t, int64_t pos, int64_t end, std::string& out) {
    out.clear();
    int64_t depth = 1;
    int64_t i = pos + 1;
    while (i < end) {
        uint8_t c = t[i++];
        if (c == '\\') {
            if (i >= end)
                break;
            uint8_t d = t[i++];
            switch (d) {
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case '\r':
                if (i < end && t[i] == '\n')
                    ++i;
                break;
            case '\n':
                break;
            default:
                if (d >= '0' && d <= '7') {
                    int v = d - '0';
                    for (int k = 0; k < 2 && i < end && t[i] >= '0' && t[i] <= '7'; ++k)
                        v = v * 8 + (t[i++] - '0');
                    out.push_back(static_cast<char>(v & 0xFF));
                } else {
                    out.push_back(static_cast<char>(d));
                }
                break;
            }
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0)
                return i;
        } else if (c == '\r') {
            // An end of line inside a string reads as one LF, whatever its bytes.
            if (i < end && t[i] == '\n')
                ++i;
            c = '\n';
        }
        out.push_back(static_cast<char>(c));
    }
    return end;
}

// Reads the hex string whose "<" is at pos into out; returns the offset after its ">".
int64_t read_hex(const uint8_t* t, int64_t pos, int64_t end, std::string& out) {
    out.clear();
    int hi = -1;
    int64_t i = pos + 1;
    for (; i < end && t[i] != '>'; ++i) {
        int v = hex_digit_value(t[i]);
        if (v < 0)
            continue; // whitespace, or junk a reader skips as well
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0)
        out.push_back(static_cast<char>(hi << 4));
    return i < end ? i + 1 : end;
}

// Reads the string value at v (literal or hex); false when there is none.
bool string_at(const uint8_t* t, int64_t v, int64_t end, std::string& out) {
    if (v < 0 || v >= end)
        return false;
    if (t[v] == '(') {
        read_literal(t, v, end, out);
        return true;
    }
    if (t[v] == '<' && !(v + 1 < end && t[v + 1] == '<')) {
        read_hex(t, v, end, out);
        return true;
    }
    return false;
}

void append_literal(std::string& out, const std::string& s) {
    out.push_back('(');
    for (char ch : s) {
        switch (ch) {
        case '(':
            out += "\\(";
            break;
        case ')':
            out += "\\)";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out.push_back(ch);
            break;
        }
    }
    out.push_back(')');
}

void append_hex(std::string& out, const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    out.push_back('<');
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    out.push_back('>');
}

// Calls f on every string of an object text, in order, and rebuilds the text with what f
// appends in each string's place. Comments are copied; names and other tokens pass as they are.
template <class F> bool map_strings(std::string& text, F f) {
    const uint8_t* t = u8(text);
    auto n = static_cast<int64_t>(text.size());
    std::string out;
    std::string s;
    int64_t copied = 0;
    bool any = false;
    for (int64_t i = 0; i < n;) {
        uint8_t c = t[i];
        if (c == '%') {
            while (i < n && t[i] != '\r' && t[i] != '\n')
                ++i;
            continue;
        }
        if (c == '(' || (c == '<' && !(i + 1 < n && t[i + 1] == '<'))) {
            if (!any) {
                out.reserve(text.size() + 64);
                any = true;
            }
            out.append(text, static_cast<size_t>(copied), static_cast<size_t>(i - copied));
            int64_t after = c == '(' ? read_literal(t, i, n, s) : read_hex(t, i, n, s);
            if (!f(s, t + i, static_cast<size_t>(after - i), out))
                return false;
            i = after;
            copied = i;
            continue;
        }
        i += (c == '<' || c == '>') && i + 1 < n && t[i + 1] == c ? 2 : 1;
    }
    if (any) {
        out.append(text, static_cast<size_t>(copied), std::string::npos);
        text.swap(out);
    }
    return true;
}

void md5_parts(std::initializer_list<std::pair<const uint8_t*, size_t>> parts, uint8_t out[16]) {
    Md5 m;
    ko_md5_init(m);
    for (const auto& [p, n] : parts)
        ko_md5_update(m, p, n);
    ko_md5_final(m, out);
}

// The key of one object in revisions 2 to 4: the file key, the object's number and generation
// and, for AES, "sAlT", hashed and cut to the file key's length plus 5 (at most 16).
size_t object_key(const SecurityState& s, CryptMethod m, int64_t num, int64_t gen,
                  uint8_t out[32]) {
    if (m == CryptMethod::aesv3) {
        std::memcpy(out, s.key, s.key_len);
        return s.key_len;
    }
    uint8_t ng[5] = {static_cast<uint8_t>(num), static_cast<uint8_t>(num >> 8),
                     static_cast<uint8_t>(num >> 16), static_cast<uint8_t>(gen),
                     static_cast<uint8_t>(gen >> 8)};
    static const uint8_t salt[4] = {'s', 'A', 'l', 'T'};
    uint8_t h[16];
    md5_parts({{s.key, s.key_len}, {ng, 5}, {salt, m == CryptMethod::aesv2 ? 4u : 0u}}, h);
    size_t n = std::min<size_t>(s.key_len + 5, 16);
    std::memcpy(out, h, n);
    return n;
}

// --- passwords -------------------------------------------------------------------------------

// Decodes one UTF-8 sequence at s[i]; -1 when it is not well formed.
int32_t utf8_at(const std::string& s, size_t& i) {
    auto c = static_cast<uint8_t>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size())
        return -1;
    int32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto d = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
        if ((d & 0xC0) != 0x80)
            return -1;
        cp = cp << 6 | (d & 0x3F);
    }
    i += static_cast<size_t>(len);
    return cp;
}

// Characters of PDFDocEncoding that differ from ISO 8859-1: codes 0x18-0x1F and 0x80-0xA0.
constexpr uint16_t k_pdfdoc_low[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9,
                                      0x02DD, 0x02DB, 0x02DA, 0x02DC};
constexpr uint16_t k_pdfdoc_high[33] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0x0000, 0x20AC};

// The password in PDFDocEncoding; false when it is not UTF-8 or has a character outside it.
bool to_pdfdoc(const std::string& pw, std::string& out) {
    out.clear();
    for (size_t i = 0; i < pw.size();) {
        int32_t cp = utf8_at(pw, i);
        if (cp < 0)
            return false;
        int code = -1;
        if ((cp >= 0x20 && cp < 0x7F) || cp == '\t' || cp == '\n' || cp == '\r' ||
            (cp >= 0xA1 && cp <= 0xFF))
            code = cp;
        for (int k = 0; k < 8 && code < 0; ++k)
            if (k_pdfdoc_low[k] == cp)
                code = 0x18 + k;
        for (int k = 0; k < 33 && code < 0; ++k)
            if (k_pdfdoc_high[k] == cp && cp != 0)
                code = 0x80 + k;
        if (code < 0)
            return false;
        out.push_back(static_cast<char>(code));
    }
    return true;
}

void append_utf8(std::string& out, int32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The mapping step of SASLprep: characters commonly mapped to nothing are removed and the
// non-ASCII spaces become a space. Normalisation leaves ASCII text as it is, so for a
// password that is ASCII after the mapping this is the whole preparation.
bool saslprep_map(const std::string& pw, std::string& out) {
    out.clear();
    for (size_t i = 0; i < pw.size();) {
        int32_t cp = utf8_at(pw, i);
        if (cp < 0)
            return false;
        bool nothing = cp == 0x00AD || cp == 0x034F || cp == 0x1806 ||
                       (cp >= 0x180B && cp <= 0x180D) || (cp >= 0x200B && cp <= 0x200D) ||
                       cp == 0x2060 || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF;
        if (nothing)
            continue;
        bool space = cp == 0x00A0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                     cp == 0x202F || cp == 0x205F || cp == 0x3000;
        append_utf8(out, space ? 0x20 : cp);
    }
    return true;
}

// --- revisions 2 to 4 ------------------------------------------------------------------------

struct Params {
    int32_t v = 0, r = 0;
    uint32_t p = 0;
    size_t key_len = 5;
    bool encrypt_metadata = true;
    std::string o, u, oe, ue, id0;
};

void padded(const std::string& pw, uint8_t out[32]) {
    size_t n = std::min<size_t>(pw.size(), 32);
    std::memcpy(out, pw.data(), n);
    std::memcpy(out + n, k_pad, 32 - n);
}

// The file key for a user password already padded to 32 bytes.
void file_key_r4(const Params& pr, const uint8_t pw32[32], uint8_t key[16]) {
    uint8_t pbytes[4] = {static_cast<uint8_t>(pr.p), static_cast<uint8_t>(pr.p >> 8),
                         static_cast<uint8_t>(pr.p >> 16), static_cast<uint8_t>(pr.p >> 24)};
    static const uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t h[16];
    md5_parts({{pw32, 32},
               {u8(pr.o), 32},
               {pbytes, 4},
               {u8(pr.id0), pr.id0.size()},
               {ff, (pr.r >= 4 && !pr.encrypt_metadata) ? 4u : 0u}},
              h);
    if (pr.r >= 3)
        for (int k = 0; k < 50; ++k)
            ko_md5(h, pr.key_len, h);
    std::memcpy(key, h, pr.key_len);
}

void rc4_with(const uint8_t* key, size_t n, uint8_t* data, size_t len) {
    Rc4 rc;
    ko_rc4_init(rc, key, n);
    ko_rc4_apply(rc, data, data, len);
}

// RC4 with the key, then 19 times with the key's bytes XORed with 1..19 (revision 3 on).
void rc4_rounds(const uint8_t* key, size_t n, uint8_t* data, size_t len, bool down) {
    uint8_t k2[16];
    for (int r = 0; r < 20; ++r) {
        int x = down ? 19 - r : r;
        for (size_t i = 0; i < n; ++i)
            k2[i] = static_cast<uint8_t>(key[i] ^ x);
        rc4_with(k2, n, data, len);
    }
}

// Whether the padded password is the user password; the file key in key when it is.
bool user_r4(const Params& pr, const uint8_t pw32[32], uint8_t key[16]) {
    file_key_r4(pr, pw32, key);
    if (pr.r == 2) {
        uint8_t u[32];
        std::memcpy(u, k_pad, 32);
        rc4_with(key, pr.key_len, u, 32);
        return std::memcmp(u, pr.u.data(), 32) == 0;
    }
    uint8_t h[16];
    md5_parts({{k_pad, 32}, {u8(pr.id0), pr.id0.size()}}, h);
    rc4_rounds(key, pr.key_len, h, 16, false);
    return std::memcmp(h, pr.u.data(), 16) == 0;
}

// Whether the password is the owner password: it decrypts /O to the user password.
bool owner_r4(const Params& pr, const std::string& pw, uint8_t key[16]) {
    uint8_t pw32[32];
    padded(pw, pw32);
    uint8_t h[16];
    ko_md5(pw32, 32, h);
    if (pr.r >= 3)
        for (int k = 0; k < 50; ++k)
            ko_md5(h, 16, h);
    uint8_t user[32];
    std::memcpy(user, pr.o.data(), 32);
    if (pr.r == 2)
        rc4_with(h, pr.key_len, user, 32);
    else
        rc4_rounds(h, pr.key_len, user, 32, true);
    return user_r4(pr, user, key);
}

// --- revisions 5 and 6 -----------------------------------------------------------------------

void r5_hash(const std::string& pw, const uint8_t* salt, const uint8_t* udata, size_t ulen,
             int32_t r, uint8_t out[32]) {
    if (r == 6) {
        r6_hash(u8(pw), pw.size(), salt, udata, ulen, out);
        return;
    }
    Sha256 s;
    ko_sha256_init(s);
    ko_sha256_update(s, u8(pw), pw.size());
    ko_sha256_update(s, salt, 8);
    ko_sha256_update(s, udata, ulen);
    ko_sha256_final(s, out);
}

bool unwrap_key(const uint8_t kek[32], const std::string& wrapped, uint8_t key[32]) {
    Aes a;
    if (!ko_aes_init(a, kek, 32))
        return false;
    uint8_t iv[16] = {};
    ko_aes_cbc_decrypt(a, iv, u8(wrapped), key, 32);
    return true;
}

bool user_r6(const Params& pr, const std::string& pw, uint8_t key[32]) {
    const uint8_t* u = u8(pr.u);
    uint8_t h[32];
    r5_hash(pw, u + 32, nullptr, 0, pr.r, h);
    if (std::memcmp(h, u, 32) != 0)
        return false;
    r5_hash(pw, u + 40, nullptr, 0, pr.r, h);
    return unwrap_key(h, pr.ue, key);
}

bool owner_r6(const Params& pr, const std::string& pw, uint8_t key[32]) {
    const uint8_t* o = u8(pr.o);
    uint8_t h[32];
    r5_hash(pw, o + 32, u8(pr.u), 48, pr.r, h);
    if (std::memcmp(h, o, 32) != 0)
        return false;
    r5_hash(pw, o + 40, u8(pr.u), 48, pr.r, h);
    return unwrap_key(h, pr.oe, key);
}

// --- the /Encrypt dictionary -----------------------------------------------------------------

bool fail_unsupported(const std::string& what, const char* path) {
    set_error(ErrorCode::unsupported, "unsupported PDF encryption (%s): %s", what.c_str(), path);
    return false;
}

bool fail_damaged(const std::string& what, const char* path) {
    set_error(ErrorCode::damaged, "damaged PDF encryption data (%s): %s", what.c_str(), path);
    return false;
}

bool method_of(const std::string& cfm, CryptMethod& m) {
    if (cfm == "None" || cfm.empty())
        m = CryptMethod::identity;
    else if (cfm == "V2")
        m = CryptMethod::rc4;
    else if (cfm == "AESV2")
        m = CryptMethod::aesv2;
    else if (cfm == "AESV3")
        m = CryptMethod::aesv3;
    else
        return false;
    return true;
}

// Real files define one to three crypt filters; more is damage, and each one given by
// reference is a lookup of its own.
constexpr size_t k_max_crypt_filters = 256;

// Reads the crypt filters of /CF into s.filters; each may be given by reference. False with
// the message set.
bool read_filters(const Range& cf, SecurityState& s, const char* path) {
    const uint8_t* t = cf.t;
    int64_t i = skip_ws(t, cf.start + 2, cf.end);
    while (i < cf.end && t[i] == '/') {
        std::string name = cf.name_at(i);
        int64_t v = skip_ws(t, i + 1 + static_cast<int64_t>(name.size()), cf.end);
        int64_t after = skip_pdf_value(t, cf.end, v);
        if (after < 0 || after <= v)
            return fail_damaged("/CF is not a dictionary of crypt filters", path);
        if (s.filters.size() >= k_max_crypt_filters)
            return fail_damaged("/CF holds more than 256 crypt filters", path);
        Value fv{v, after};
        int64_t num = cf.doc ? reference_value(t, v, after) : -1;
        if (num >= 1) {
            const ObjEntry* e = direct_object(*cf.doc, num);
            fv = e ? cf.object_value(*e) : Value{};
        }
        Range f{t, 0, 0, cf.doc};
        if (cf.dict_at(fv, f)) {
            std::string cfm = f.name("CFM");
            CryptMethod m;
            if (!method_of(cfm, m))
                return fail_unsupported("crypt method /" + cfm, path);
            s.filters.emplace_back(name, m);
        }
        i = skip_ws(t, after, cf.end);
    }
    return true;
}

bool filter_method(const SecurityState& s, const std::string& name, CryptMethod& m) {
    if (name.empty() || name == "Identity") {
        m = CryptMethod::identity;
        return true;
    }
    for (const auto& [n, fm] : s.filters) {
        if (n == name) {
            m = fm;
            return true;
        }
    }
    return false;
}

// The last direct definition of an object: the handler opens before the object streams are
// read, when the table's index holds the direct objects only.
const ObjEntry* direct_object(const PdfDoc& doc, int64_t num) {
    const ObjEntry* e = find_obj(doc, num);
    return e && !e->in_objstm ? e : nullptr;
}

bool read_string(const Range& d, const char* key, std::string& out) {
    Value v = d.value(key);
    return string_at(d.t, v.at, v.end, out) && out.size() <= k_max_key_string;
}

// /Perms holds the permissions as they were encrypted with the file key: when /P says
// otherwise, /P was edited after encryption and the encrypted ones apply. A /Perms that does
// not decrypt to its marker says nothing, and /P stands.
void check_perms(const Range& d, SecurityState& s) {
    std::string perms;
    if (!read_string(d, "Perms", perms) || perms.size() < 16)
        return;
    Aes a;
    if (!ko_aes_init(a, s.key, 32))
        return;
    uint8_t block[16];
    ko_aes_decrypt_block(a, u8(perms), block);
    if (std::memcmp(block + 9, "adb", 3) != 0)
        return;
    uint32_t p = static_cast<uint32_t>(block[0]) | static_cast<uint32_t>(block[1]) << 8 |
                 static_cast<uint32_t>(block[2]) << 16 | static_cast<uint32_t>(block[3]) << 24;
    if (p != s.p) {
        s.p = p;
        s.permissions_altered = true;
    }
}

} // namespace

void r6_hash(const uint8_t* pw, size_t pw_len, const uint8_t salt[8], const uint8_t* udata,
             size_t udata_len, uint8_t out[32]) {
    uint8_t k[64];
    size_t k_len = 32;
    Sha256 s;
    ko_sha256_init(s);
    ko_sha256_update(s, pw, pw_len);
    ko_sha256_update(s, salt, 8);
    ko_sha256_update(s, udata, udata_len);
    ko_sha256_final(s, k);
    // One round's block: 64 copies of password, K and the user data; at most 64 * (127 + 64
    // + 48) bytes.
    std::vector<uint8_t> k1;
    k1.reserve(64 * (pw_len + 64 + udata_len) + 16);
    for (int round = 0;; ++round) {
        k1.clear();
        for (int rep = 0; rep < 64; ++rep) {
            k1.insert(k1.end(), pw, pw + pw_len);
            k1.insert(k1.end(), k, k + k_len);
            k1.insert(k1.end(), udata, udata + udata_len);
        }
        Aes a;
        ko_aes_init(a, k, 16);
        uint8_t iv[16];
        std::memcpy(iv, k + 16, 16);
        ko_aes_cbc_encrypt(a, iv, k1.data(), k1.data(), k1.size());
        unsigned sum = 0;
        for (int b = 0; b < 16; ++b)
            sum += k1[static_cast<size_t>(b)];
        switch (sum % 3) {
        case 0:
            ko_sha256(k1.data(), k1.size(), k);
            k_len = 32;
            break;
        case 1:
            ko_sha384(k1.data(), k1.size(), k);
            k_len = 48;
            break;
        default:
            ko_sha512(k1.data(), k1.size(), k);
            k_len = 64;
            break;
        }
        int last = k1.back();
        if (round + 1 >= 64 && last <= round + 1 - 32)
            break;
    }
    std::memcpy(out, k, 32);
}

std::vector<std::string> password_candidates(const std::string& password, int32_t revision) {
    std::vector<std::string> out{password};
    std::string alt;
    bool ok = revision >= 5 ? saslprep_map(password, alt) : to_pdfdoc(password, alt);
    if (ok && alt != password)
        out.push_back(alt);
    if (revision >= 5)
        for (std::string& s : out)
            if (s.size() > k_max_utf8_password)
                s.resize(k_max_utf8_password);
    return out;
}

namespace {

// The trailer's /Encrypt: a dictionary written in the trailer, or a reference to a direct
// object (the handler reads it before the table decrypts anything). False with the error set.
bool locate_encrypt_dict(const PdfDoc& doc, SecurityState& s, Range& d, const char* path) {
    const uint8_t* t = doc.file_data.get();
    int64_t len = doc.file_len;
    int64_t at = doc.trailer_encrypt_at;
    if (at < 0 || at >= len)
        return fail_damaged("no /Encrypt dictionary", path);
    if (t[at] == '<') {
        int64_t close = find_dict_close(t, len, at, -1);
        if (close < 0)
            return fail_damaged("the /Encrypt dictionary does not close", path);
        d = {t, at, close, &doc};
        s.encrypt_text.assign(reinterpret_cast<const char*>(t + at),
                              static_cast<size_t>(close - at));
        return true;
    }
    int64_t p = at;
    int64_t num = is_digit(t[at]) ? parse_int_at(t, len, &p) : -1;
    const ObjEntry* e = num >= 1 ? direct_object(doc, num) : nullptr;
    DictRange r;
    if (!e || !obj_dict_range(doc, *e, r))
        return fail_damaged("the /Encrypt dictionary is missing", path);
    d = {r.text, r.start, r.end, &doc};
    s.encrypt_obj = num;
    return true;
}

// The first string of the trailer's /ID, which the file key is made with; the /ID's text is
// kept for the output.
std::string read_first_id(const PdfDoc& doc, SecurityState& s) {
    const uint8_t* t = doc.file_data.get();
    int64_t len = doc.file_len;
    std::string id0;
    if (doc.trailer_id_at >= 0) {
        int64_t v = doc.trailer_id_at;
        int64_t e = skip_pdf_value(t, len, v);
        if (e > v && t[v] == '[') {
            s.id_text.assign(reinterpret_cast<const char*>(t + v), static_cast<size_t>(e - v));
            string_at(t, skip_ws(t, v + 1, e), e, id0);
        }
    }
    return id0;
}

// The handler, its version, revision and permissions; false with the error set for any other
// handler than the standard one or a combination it does not define.
bool read_handler(const Range& d, Params& pr, SecurityState& s, const char* path) {
    std::string filter = d.name("Filter");
    if (filter.empty())
        return fail_damaged("no /Filter in the /Encrypt dictionary", path);
    if (filter != "Standard")
        return fail_unsupported("/" + filter, path);
    int64_t v = 0, r = 0, p = 0;
    d.integer("V", v);
    if (!d.integer("R", r))
        return fail_damaged("no /R", path);
    if (!d.integer("P", p))
        return fail_damaged("no /P", path);
    if (v != 1 && v != 2 && v != 4 && v != 5)
        return fail_unsupported("/V " + std::to_string(v), path);
    if (r < 2 || r > 6)
        return fail_unsupported("revision " + std::to_string(r), path);
    if ((v == 5) != (r >= 5))
        return fail_unsupported("/V " + std::to_string(v) + " with revision " + std::to_string(r),
                                path);
    pr.v = static_cast<int32_t>(v);
    pr.r = static_cast<int32_t>(r);
    pr.p = static_cast<uint32_t>(p);
    pr.encrypt_metadata = d.boolean("EncryptMetadata", true);
    s.v = pr.v;
    s.r = pr.r;
    s.p = pr.p;
    s.encrypt_metadata = pr.encrypt_metadata;
    return true;
}

// The methods for streams and strings: RC4 below /V 4, else the crypt filters /StmF and /StrF
// name, each of a kind the version allows. False with the error set.
bool read_crypt_methods(const PdfDoc& doc, const Range& d, SecurityState& s, const char* path) {
    const int32_t v = s.v;
    if (v != 4 && v != 5) {
        s.stm = s.str = CryptMethod::rc4;
        return true;
    }
    Range cf{doc.file_data.get(), 0, 0, &doc};
    bool has_cf = d.dict("CF", cf);
    if (has_cf && !read_filters(cf, s, path))
        return false;
    std::string stmf = d.name("StmF"), strf = d.name("StrF");
    for (const std::string* nm : {&stmf, &strf}) {
        CryptMethod m;
        if (filter_method(s, *nm, m))
            continue;
        if (!has_cf)
            return fail_damaged("/V " + std::to_string(v) + " without /CF", path);
        return fail_unsupported("crypt filter /" + *nm, path);
    }
    filter_method(s, stmf, s.stm);
    filter_method(s, strf, s.str);
    for (const auto& f : s.filters) {
        if (v == 5 && f.second != CryptMethod::aesv3 && f.second != CryptMethod::identity)
            return fail_unsupported("a crypt filter other than /AESV3 in /V 5", path);
        if (v == 4 && f.second == CryptMethod::aesv3)
            return fail_unsupported("/AESV3 in /V 4", path);
    }
    return true;
}

// The key length and the password check strings (/O and /U, and /OE and /UE from revision 5),
// each as long as the revision needs. False with the error set.
bool read_key_strings(const Range& d, Params& pr, const char* path) {
    const int32_t r = pr.r;
    if (r >= 5) {
        if (!read_string(d, "O", pr.o) || !read_string(d, "U", pr.u) ||
            !read_string(d, "OE", pr.oe) || !read_string(d, "UE", pr.ue))
            return fail_damaged("no /O, /U, /OE or /UE string", path);
        if (pr.o.size() < 48)
            return fail_damaged("/O is shorter than 48 bytes", path);
        if (pr.u.size() < 48)
            return fail_damaged("/U is shorter than 48 bytes", path);
        if (pr.oe.size() < 32 || pr.ue.size() < 32)
            return fail_damaged("/OE or /UE is shorter than 32 bytes", path);
        pr.key_len = 32;
        return true;
    }
    int64_t bits = 40;
    if (r >= 3) {
        bits = pr.v == 4 ? 128 : 40;
        d.integer("Length", bits);
        if (bits % 8 != 0)
            return fail_damaged("/Length " + std::to_string(bits) + " is not a multiple of 8",
                                path);
        if (bits < 40 || bits > 128)
            return fail_damaged("/Length " + std::to_string(bits) + " is out of range", path);
    }
    pr.key_len = static_cast<size_t>(bits / 8);
    if (!read_string(d, "O", pr.o) || !read_string(d, "U", pr.u))
        return fail_damaged("no /O or /U string", path);
    if (pr.o.size() < 32)
        return fail_damaged("/O is shorter than 32 bytes", path);
    if (pr.u.size() < 32 && !(r >= 3 && pr.u.size() >= 16))
        return fail_damaged("/U is shorter than 32 bytes", path);
    return true;
}

// The file key from the given password (or its alternative spellings), as owner first: a
// file whose two passwords are the same opens as owner. False when none opens the file.
bool authenticate(const PdfDoc& doc, const Params& pr, SecurityState& s) {
    std::string given = doc.password ? doc.password : "";
    for (const std::string& pw : password_candidates(given, pr.r)) {
        if (pr.r <= 4) {
            uint8_t pw32[32];
            padded(pw, pw32);
            if (owner_r4(pr, pw, s.key)) {
                s.owner = true;
                return true;
            }
            if (user_r4(pr, pw32, s.key))
                return true;
        } else {
            if (owner_r6(pr, pw, s.key)) {
                s.owner = true;
                return true;
            }
            if (user_r6(pr, pw, s.key))
                return true;
        }
    }
    return false;
}

} // namespace

bool security_open(PdfDoc& doc, const char* path) {
    auto s = std::make_unique<SecurityState>();
    Range d{doc.file_data.get(), 0, 0, &doc};
    if (!locate_encrypt_dict(doc, *s, d, path))
        return false;
    Params pr;
    pr.id0 = read_first_id(doc, *s);
    if (!read_handler(d, pr, *s, path) || !read_crypt_methods(doc, d, *s, path) ||
        !read_key_strings(d, pr, path))
        return false;
    if (!authenticate(doc, pr, *s)) {
        set_error(ErrorCode::encrypted_password,
                  "PDF is encrypted; the password is missing or wrong: %s", path);
        return false;
    }
    s->key_len = pr.key_len;
    if (pr.r >= 5)
        check_perms(d, *s);
    doc.security = std::move(s);
    return true;
}

bool stream_crypt_method(const PdfDoc& doc, const ObjEntry& e, CryptMethod& m) {
    m = CryptMethod::identity;
    const SecurityState* s = doc.security.get();
    if (!s || e.in_objstm || e.num == s->encrypt_obj)
        return true;
    DictRange dr;
    if (!obj_dict_range(doc, e, dr))
        return true;
    Range r{dr.text, dr.start, dr.end};
    std::string type = r.name("Type");
    if (type == "XRef" || (type == "Metadata" && !s->encrypt_metadata))
        return true;
    // A stream whose first filter is /Crypt names its own crypt filter (/Identity when none).
    int64_t f = r.value("Filter").at;
    if (f >= 0 && r.t[f] == '[')
        f = skip_ws(r.t, f + 1, r.end);
    if (r.name_at(f) == "Crypt") {
        int64_t parms = r.value("DecodeParms").at;
        std::string name;
        if (parms >= 0) {
            // The parameters of a filter array are an array too: its crypt filter's /Name is
            // the first one at any depth.
            int64_t pe = skip_pdf_value(r.t, r.end, parms);
            PdfValue v;
            if (pe > parms && find_nested_name(r.t, pe, parms, "Name", &v) >= 0 && v.present())
                name = r.name_at(v.begin());
        }
        return filter_method(*s, name, m);
    }
    m = s->stm;
    return true;
}

namespace {

// Identity and RC4, where encrypting and decrypting are one operation: true with the result in
// out. For AES, false with the object's key expanded into a (rounds 0 when it is unusable).
bool symmetric_pass(const SecurityState& s, CryptMethod m, int64_t num, int64_t gen,
                    const uint8_t* in, size_t n, std::vector<uint8_t>& out, Aes& a) {
    if (m == CryptMethod::identity) {
        out.assign(in, in + n);
        return true;
    }
    uint8_t key[32];
    size_t klen = object_key(s, m, num, gen, key);
    if (m == CryptMethod::rc4) {
        out.resize(n);
        Rc4 rc;
        ko_rc4_init(rc, key, klen);
        ko_rc4_apply(rc, in, out.data(), n);
        return true;
    }
    if (!ko_aes_init(a, key, klen))
        a.rounds = 0;
    return false;
}

} // namespace

bool stream_decrypts(const PdfDoc& doc, const ObjEntry& e) {
    CryptMethod m;
    if (!doc.security || e.data_off < 0 || e.data_end < e.data_off || e.data_end > doc.file_len)
        return true;
    if (!stream_crypt_method(doc, e, m))
        return false;
    std::vector<uint8_t> plain;
    return security_decrypt(*doc.security, m, e.num, e.gen, doc.file_data.get() + e.data_off,
                            static_cast<size_t>(e.data_end - e.data_off), plain);
}

bool security_decrypt(const SecurityState& s, CryptMethod m, int64_t num, int64_t gen,
                      const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    Aes a;
    if (symmetric_pass(s, m, num, gen, in, n, out, a))
        return true;
    if (n == 0 || n == 16) {
        out.clear(); // nothing, or an IV with nothing after it: the empty text
        return true;
    }
    if (n < 32 || n % 16 != 0 || a.rounds == 0)
        return false;
    out.resize(n - 16);
    long got = ko_aes_cbc_decrypt_pkcs7(a, in, in + 16, n - 16, out.data());
    if (got < 0)
        return false;
    out.resize(static_cast<size_t>(got));
    return true;
}

bool security_encrypt(const SecurityState& s, CryptMethod m, int64_t num, int64_t gen,
                      const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    Aes a;
    if (symmetric_pass(s, m, num, gen, in, n, out, a))
        return true;
    if (a.rounds == 0)
        return false;
    out.resize(16 + n + 16 - n % 16);
    if (!ko_random_bytes(out.data(), 16))
        return false;
    size_t w = ko_aes_cbc_encrypt_pkcs7(a, out.data(), in, n, out.data() + 16);
    out.resize(16 + w);
    return true;
}

void security_decrypt_strings(const SecurityState& s, int64_t num, int64_t gen, std::string& text) {
    if (s.str == CryptMethod::identity)
        return;
    std::vector<uint8_t> plain;
    map_strings(text,
                [&](const std::string& str, const uint8_t* raw, size_t raw_len, std::string& out) {
                    if (security_decrypt(s, s.str, num, gen, u8(str), str.size(), plain))
                        append_literal(out, std::string(plain.begin(), plain.end()));
                    else
                        out.append(reinterpret_cast<const char*>(raw), raw_len);
                    return true;
                });
}

bool security_encrypt_strings(const SecurityState& s, int64_t num, int64_t gen, std::string& text) {
    if (s.str == CryptMethod::identity)
        return true;
    std::vector<uint8_t> sealed;
    return map_strings(text, [&](const std::string& str, const uint8_t*, size_t, std::string& out) {
        if (!security_encrypt(s, s.str, num, gen, u8(str), str.size(), sealed))
            return false;
        append_hex(out, sealed.data(), sealed.size());
        return true;
    });
}

void doc_decrypt_strings(const PdfDoc& doc, int64_t num, int64_t gen, std::string& text) {
    if (doc.security && num != doc.security->encrypt_obj)
        security_decrypt_strings(*doc.security, num, gen, text);
}

bool doc_encrypt_strings(const PdfDoc& doc, int64_t num, int64_t gen, std::string& text) {
    if (!doc.security || num == doc.security->encrypt_obj)
        return true;
    return security_encrypt_strings(*doc.security, num, gen, text);
}

bool doc_encrypt_stream(const PdfDoc& doc, int64_t num, int64_t gen, const uint8_t*& data,
                        size_t& n, std::vector<uint8_t>& store) {
    const SecurityState* s = doc.security.get();
    if (!s || s->stm == CryptMethod::identity)
        return true;
    if (!security_encrypt(*s, s->stm, num, gen, data, n, store))
        return false;
    data = store.data();
    n = store.size();
    return true;
}

bool doc_encrypts_stream_dict(const PdfDoc& doc, const std::string& dict) {
    const SecurityState* s = doc.security.get();
    if (!s || s->encrypt_metadata)
        return true;
    Range r{u8(dict), 0, static_cast<int64_t>(dict.size())};
    return r.name("Type") != "Metadata";
}
