// security.h: the standard security handler of encrypted PDFs: password authentication, the
// file key, and the per-object encryption of streams and strings in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PdfDoc;
struct ObjEntry;

// How the data of one stream or string is encrypted.
enum class CryptMethod : int32_t {
    identity = 0, // not encrypted
    rc4,          // RC4 with the object's key
    aesv2,        // AES-128-CBC with the object's key, a 16-byte IV first
    aesv3,        // AES-256-CBC with the file key, a 16-byte IV first
};

// The security state of an opened encrypted document.
struct SecurityState {
    int32_t v = 0;
    int32_t r = 0;
    uint32_t p = 0;     // the permission bits of /P
    bool owner = false; // opened with the owner password
    // /P differs from the permissions encrypted in /Perms, which p holds then.
    bool permissions_altered = false;
    bool encrypt_metadata = true;
    CryptMethod stm = CryptMethod::identity; // streams
    CryptMethod str = CryptMethod::identity; // strings
    // The crypt filters of /CF by name, for streams that name their own with /Crypt.
    std::vector<std::pair<std::string, CryptMethod>> filters;
    uint8_t key[32] = {};
    size_t key_len = 0;
    // The /Encrypt dictionary's object (never encrypted itself), or -1 when the trailer holds
    // the dictionary inline; then encrypt_text is its text.
    int64_t encrypt_obj = -1;
    std::string encrypt_text;
    std::string id_text; // the trailer's /ID value as written, empty when there is none

    // Whether the permissions let the opener change the document (bit 4 of /P).
    bool may_modify() const { return owner || (p & (1u << 3)) != 0; }
};

// Authenticates doc.password (null: the empty password) against the /Encrypt dictionary that
// the trailer names, and on success gives doc.security the file's state. False with the error
// text set: "PDF is encrypted; the password is missing or wrong: %s", "unsupported PDF
// encryption (...): %s", "damaged PDF encryption data (...): %s". Runs before the object
// streams are read, while every entry of doc.objs is a direct object. In revisions 5 and 6
// the permissions are those encrypted in /Perms when /P was changed after encryption.
bool security_open(PdfDoc& doc, const char* path);

// How a stored stream of the document is encrypted: identity for a cross-reference stream,
// for metadata left plain by /EncryptMetadata false, and for streams whose /Crypt filter is
// /Identity. False for a stream that names a crypt filter the file does not define.
bool stream_crypt_method(const PdfDoc& doc, const ObjEntry& e, CryptMethod& m);

// Whether a stored stream's data decrypts (true for a stream that is not encrypted). A stream
// that fails to decode for this reason is damaged encryption data, not damaged compression.
bool stream_decrypts(const PdfDoc& doc, const ObjEntry& e);

// Decrypts data of object (num, gen) encrypted with m into out. False for AES data that is
// not whole blocks, shorter than its IV plus one block, or badly padded (an empty input, or
// an IV alone, is an empty plain text).
bool security_decrypt(const SecurityState& s, CryptMethod m, int64_t num, int64_t gen,
                      const uint8_t* in, size_t n, std::vector<uint8_t>& out);

// Encrypts data for object (num, gen) with m into out; AES gets a fresh random IV. False
// only when the system gives no random bytes.
bool security_encrypt(const SecurityState& s, CryptMethod m, int64_t num, int64_t gen,
                      const uint8_t* in, size_t n, std::vector<uint8_t>& out);

// Rewrites every string of an object's text (a dictionary, array or other value) as the plain
// literal string it stands for, decrypted with the key of object (num, gen). A string that
// does not decrypt is left as it was.
void security_decrypt_strings(const SecurityState& s, int64_t num, int64_t gen, std::string& text);

// Rewrites every string of a plain object text as the hex string of its encryption for object
// (num, gen). False only when the system gives no random bytes.
bool security_encrypt_strings(const SecurityState& s, int64_t num, int64_t gen, std::string& text);

// The document-level forms the reader and the writer use: nothing happens for a document
// that is not encrypted, or for the /Encrypt dictionary's own object.
void doc_decrypt_strings(const PdfDoc& doc, int64_t num, int64_t gen, std::string& text);
bool doc_encrypt_strings(const PdfDoc& doc, int64_t num, int64_t gen, std::string& text);
// A new stream's data for object (num, gen), encrypted as the file's streams are: `data` and
// `n` are replaced by the encrypted bytes (held in `store`) when the document's streams are
// encrypted, and left as they are otherwise. False only when the system gives no random bytes.
bool doc_encrypt_stream(const PdfDoc& doc, int64_t num, int64_t gen, const uint8_t*& data,
                        size_t& n, std::vector<uint8_t>& store);

// Whether a new stream with this dictionary text is encrypted as the document's streams are
// (when they are): every one but the metadata of a document that leaves its metadata plain.
bool doc_encrypts_stream_dict(const PdfDoc& doc, const std::string& dict);

// The password forms tried for a revision: as given, then in PDFDocEncoding (revisions 2 to
// 4) or after the SASLprep mapping (revisions 5 and 6) when that differs. Exposed for tests.
std::vector<std::string> password_candidates(const std::string& password, int32_t revision);

// The R6 hash of a password with a salt and, for the owner password, the 48 bytes of /U.
void r6_hash(const uint8_t* pw, size_t pw_len, const uint8_t salt[8], const uint8_t* udata,
             size_t udata_len, uint8_t out[32]);
