// doc.h: the parsed input document: object table, page list, and the reader's services
// for the composition and the writer (lookups, stream decoding, dictionary text editing).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik/base/mem.h"
#include "orvik/pdf/object.h"
#include "orvik/pdf/repairs.h"
#include "orvik/pdf/security.h"

// One object of the input: by byte offsets into the file (direct objects) or by a pointer into
// a decoded object stream (in_objstm). -1 means absent or unresolved.
struct ObjEntry {
    int64_t num = 0;
    int64_t gen = 0;
    int64_t hdr_off = -1;
    int64_t dict_off = -1;
    int64_t stream_kw_off = -1;
    int64_t data_off = -1;
    int64_t data_end = -1;
    int64_t endobj_off = -1;
    int64_t end_off = -1;
    int64_t stream_len = -1;
    int32_t has_stream = 0;
    int32_t in_objstm = 0;
    const uint8_t* body = nullptr;
    int64_t body_len = 0;
    // For a packed object, the header offset of its object stream: where the object stands in
    // the file when definitions are compared. -1 for a direct object.
    int64_t objstm_off = -1;
    // End of a direct object's dictionary range: the stream keyword, the endobj, or, for a
    // dictionary that runs on without either, the next object's header (the file's end when
    // there is none). -1 until the extents are known.
    int64_t range_end = -1;
};

// One page: its object, the node whose /Kids listed it (-1 when none), and its page box.
struct PageEntry {
    int64_t page_obj = 0;
    int64_t parent_obj = -1;
    double box_x = 0, box_y = 0, box_w = 595, box_h = 842;
};

struct PdfDoc {
    HeapBytes file_data;  // the whole input, with one NUL stored after the last byte
    int64_t file_len = 0; // the NUL not counted
    std::vector<ObjEntry> objs;
    std::vector<PageEntry> page_list;
    std::vector<HeapBytes> objstm_bufs; // decoded object streams that entries point into
    std::vector<int32_t> index;         // object number -> position in objs, -1 when absent
    // The same map as sorted pairs, used instead of index when the numbers are sparse.
    std::vector<std::pair<int64_t, int32_t>> sparse_index;
    int32_t startxref_seen = 0;
    int64_t startxref_off = -1;
    int64_t trailer_root = -1;
    int64_t trailer_info = -1;
    int32_t encrypted = 0;
    // The trailer's /Encrypt and /ID values: offsets of their first bytes in file_data, or -1.
    // The /ID is that of the trailer naming /Encrypt, else of the one startxref leads to.
    int64_t trailer_encrypt_at = -1;
    int64_t trailer_id_at = -1;
    // The password doc_parse opens an encrypted file with (null: the empty password), set by
    // the caller; and, once opened, the file's security state (null when not encrypted).
    const char* password = nullptr;
    std::unique_ptr<SecurityState> security;
    int64_t root_obj = -1;
    int64_t info_obj = -1;
    int64_t max_obj = 0;
    bool inline_kids = false; // the page walk met an inline dictionary in /Kids
    // The page tree nodes the walk entered, sorted by object number, with the number of pages
    // found below each. Empty when the tree shares or repeats a node, or has none.
    std::vector<std::pair<int64_t, int64_t>> node_pages;
    // A page tree root found without the catalogue (whose /Pages leads nowhere); the output's
    // catalogue names it. -1 when the catalogue's own tree is used.
    int64_t tree_root = -1;
    // The page tree root the catalogue's /Pages led to when its walk found the pages, else -1.
    int64_t pages_root = -1;
    bool pages_from_scan = false; // the pages are the /Type /Page objects, no tree led to them
    // Per object number: how many references "N G R" the objects of the table make to it
    // (their dictionaries and values, not stream data), at most 255.
    std::vector<uint8_t> ref_counts;
    // What the reader mended.
    DocRepairs repairs;
};

// How many references the objects of the table make to the object num (at most 255).
inline int reference_count(const PdfDoc& doc, int64_t num) {
    return num >= 0 && static_cast<uint64_t>(num) < doc.ref_counts.size()
               ? doc.ref_counts[static_cast<size_t>(num)]
               : 0;
}

// The number of pages the walk found below a page tree node, or -1 for any other object.
int64_t node_page_count(const PdfDoc& doc, int64_t num);

// Builds the object table from file_data/file_len. False with the error text set and the
// document released.
bool doc_parse(PdfDoc& doc, const char* path);

// True when the file's last cross-reference section (a classic table or a stream) agrees with
// the objects found by their headers; false when it is missing or leads elsewhere.
bool xref_data_usable(const PdfDoc& doc);

// Releases everything the document holds and empties it.
void doc_free(PdfDoc& doc);

// Resolves root_obj and info_obj and fills page_list. False with the error text set.
bool find_pages(PdfDoc& doc, const char* path);

// Whether an update can reach the pages: they were found along a page tree from the catalogue
// that the trailer names, an object of the file. An update leaves the input's objects as they
// are, so pages found only by their type, or a catalogue missing or found elsewhere, stay out
// of a reader's reach.
bool pages_reachable_by_update(const PdfDoc& doc);

// The entry with that object number, or null. O(1) after doc_parse.
const ObjEntry* find_obj(const PdfDoc& doc, int64_t num);

// The text in which an entry's own keys are looked up: body[0, body_len) for an object-stream
// object; for a direct object file_data from dict_off up to stream_kw_off, endobj_off or
// file_len (the first above 0). False for a direct object without a dictionary.
struct DictRange {
    const uint8_t* text = nullptr;
    int64_t start = 0;
    int64_t end = 0;
};
bool obj_dict_range(const PdfDoc& doc, const ObjEntry& e, DictRange& out);
// The dictionary at the start of a range (blanks skipped), read through the object view; one
// that does not close runs to the range's end. `owner`/`owner_gen` name the object whose text
// it is, for its strings' key. Absent when no "<<" starts the range.
PdfValue range_dict(const DictRange& r, int64_t owner = -1, int64_t owner_gen = 0);
// An entry's own dictionary: range_dict over obj_dict_range, absent when it has none.
PdfValue entry_dict(const PdfDoc& doc, const ObjEntry& e);
// The object number a value names: that of a reference "N G R", or a plain integer taken as
// one, as damaged files write it. False for any other value.
bool object_number_of(const PdfValue& v, int64_t& num);

// The offset of the keyword of the first object header ("N G obj") whose keyword lies in
// t[from, len), as the reader's scan of a file finds headers, or -1 when there is none;
// number_at, when given, receives the offset of the header's object number.
int64_t find_obj_header(const uint8_t* t, int64_t len, int64_t from, int64_t* number_at = nullptr);

// Copies an entry's dictionary, from its "<<" to its closing ">>". False when there is none.
bool get_obj_dict_text(const PdfDoc& doc, const ObjEntry& e, std::string& out);

// Applies the stream's whole /Filter chain (Flate with predictors, ASCIIHex, ASCII85,
// RunLength, LZW). `out` views the result: the stored bytes when there is no filter, else
// `scratch`. False for unsupported filters, undecodable data, or output past 256 MiB.
bool decode_stream_filters(const PdfDoc& doc, const ObjEntry& e, std::vector<uint8_t>& scratch,
                           std::span<const uint8_t>& out);

// The deflate blocks of a stream as stored, for a new zlib stream that takes them over instead
// of compressing their bytes again. `usable` only for a stream whose one filter is FlateDecode
// without decode parameters, whose data holds its whole declared /Length and starts with a
// zlib header without preset dictionary, and whose blocks decode to the bytes given back,
// followed by their correct Adler-32.
struct FlateBlocks {
    bool usable = false;
    const uint8_t* deflate = nullptr; // the blocks, after the zlib header
    size_t deflate_len = 0;           // bytes from there up to the checksum
    uint64_t final_header_bit = 0;    // where the final block's header lies, from `deflate`
    uint64_t end_bit = 0;             // where the final block ends
    uint32_t adler = 0;               // the checksum of the decoded bytes
    // The decrypted stream data the blocks lie in, for an encrypted file; without encryption
    // they lie in the file's bytes, which outlive every page.
    std::shared_ptr<const std::vector<uint8_t>> plain;
};

// decode_stream_filters, that also tells in `blocks` whether the stream's blocks can be taken
// over as they are stored, from the same decoding.
bool decode_stream_filters(const PdfDoc& doc, const ObjEntry& e, std::vector<uint8_t>& scratch,
                           std::span<const uint8_t>& out, FlateBlocks* blocks);

// Dictionary text editing on complete dictionary texts ("<< ... >>"). Running out of memory
// throws std::bad_alloc, for the driver to report.
// Adds `entry` (a key and its value, e.g. "/F_STAMP 12 0 R") to the sub-dictionary under
// `key`, inlining an indirect one. False when the text could not take it.
bool insert_subdict_entry(const PdfDoc& doc, std::string& dict, const char* key, const char* entry);
// Removes every top-level entry with that key and its value; false when none was removed.
bool strip_dict_entry(std::string& dict, const char* key);
// Writes each key of the dictionary and of its direct sub-dictionaries once: a key given more
// than once keeps its last entry, the one readers take. False (text unchanged) when no key
// is repeated.
bool drop_repeated_keys(std::string& dict);
// Inserts text before the final ">>"; false (text unchanged) when it does not end in ">>".
bool dict_append_before_close(std::string& dict, std::string_view text);

// Reader internals shared between its files.

// Indexes the table's entries by object number (where a number is given twice, its later
// entry), for find_obj.
void index_table(PdfDoc& doc);

// A stream whose dictionary names ObjStm: its objects are read into the table instead.
bool is_objstm_container(const PdfDoc& doc, const ObjEntry& e);

// Appends the objects packed in every object-stream container of the table. False with the
// error text set when a container's data cannot be decoded (may throw std::bad_alloc).
bool expand_object_streams(PdfDoc& doc, const char* path);

// 1 for a page, 2 for a page tree node, 0 for anything else (by the dictionary's own /Type).
int obj_type(const PdfDoc& doc, const ObjEntry& e);

// The page box of a page: its own /CropBox, an ancestor's /CropBox, its own /MediaBox, an
// ancestor's /MediaBox, else 595 x 842. Ancestors are parent_obj (when not -1) and then /Parent.
void page_box(const PdfDoc& doc, int64_t page_obj, int64_t parent_obj, double& x, double& y,
              double& w, double& h);

// The decoded bytes of every object stream are limited to this size, like filter output.
inline constexpr int64_t k_max_decoded_stream = int64_t{256} << 20;
