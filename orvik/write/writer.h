// writer.h: assembly of the complete output file.
#pragma once

#include <string>
#include <vector>

#include "orvik/base/file_io.h"
#include "orvik/stamp/identity.h"
#include "orvik/stamp/import.h"
#include "orvik/stamp/remove.h"
#include "orvik/stamp/stamp.h"

struct OutputPlan {
    const PdfDoc& doc;
    const StampJob& job;
    const AddedObjects& added;
    const std::vector<PageState>& states;
    const std::vector<uint8_t>& drop;        // per object number: replaced content left out
    const std::vector<int32_t>& page_of_obj; // per object number: first selected page, or -1
    // The run's record of what was mended: the reader's, to which the composition and the
    // writer add what they mend.
    DocRepairs& repairs;
    const SharedStamp* shared = nullptr;     // the stamp as one form, when it is shared
    const ImportedStamp* imported = nullptr; // a page of another PDF as the stamp
    // The input's metadata stream written anew with this packet (a PDF/A claim dropped).
    int64_t metadata_obj = -1;
    const std::string* new_metadata = nullptr;
    // Input objects written with a new text (a removal's pages and content streams).
    const ReplacedObjects* replaced = nullptr;
    // The page-piece dictionaries of the stamp's records that the pages refer to.
    const SharedRecords* records = nullptr;
    // Set while writing when the system gave no random bytes for an encrypted output's IVs.
    mutable bool crypt_failed = false;
};

// The output file: the bytes built in `buf`, with spans of the input between them. Large stream
// data goes to the file straight from the input instead of through the buffer: from the input
// file in the kernel, when there is one and it is unchanged, else from its bytes in memory.
struct OutputFile {
    struct Span {
        size_t at; // offset in buf before which the span goes
        const uint8_t* data;
        size_t len;
        int64_t file_off = -1; // where data starts in the input file; -1: memory only
    };
    ScopedBuf buf;
    std::vector<Span> spans;
    size_t span_bytes = 0;
    // The input file the spans are copied from and checked against before the output takes
    // its place: its path, the state of it that was read, and its bytes in memory.
    const char* input_path = nullptr;
    FileId input_id;
    const uint8_t* input_data = nullptr;
    size_t input_len = 0;

    size_t length() const { return buf.b.length + span_bytes; }
    // Names the file the output is made from; data[0, len) holds its bytes as read.
    void set_input_file(const char* path, const FileId& id, const uint8_t* data, int64_t len);
    // Appends n bytes of the input, kept by reference when the run is long; a run that goes on
    // where the last span ended, with nothing written between, joins that span.
    void put_input(const uint8_t* data, size_t n);
    // Appends the first n bytes of the input file as one span (an update's copy of the input).
    bool put_input_start(const uint8_t* data, size_t n);
};

// Assembles the whole output file into out. False with the error text set.
// (The full rewrite; orvik/write/incremental.h appends an update instead.)
bool assemble_output(const OutputPlan& plan, OutputFile& out);

// Pieces of the output shared by both forms of it.
// The objects the stamp adds, numbered as the plan says; offsets[num] receives each one's
// position in `out`.
void put_added_objects(const OutputPlan& p, ByteBuf& out, std::vector<int64_t>& offsets);
// "num gen obj\n".
void put_obj_header(ByteBuf& out, int64_t num, int64_t gen);
// The generation an input object is written under.
int64_t written_gen(const ObjEntry& e);
// Writes the new text of an input object that the stamp changes (a stamped page, a resources
// object naming the shared form, a repaired page tree node or catalogue), from its body to
// its endobj; false, with nothing written, for an object that stays as it is.
bool put_changed_object(const OutputPlan& p, const ObjEntry& e, ByteBuf& out);
// Lists the stamp's optional-content group in the catalogue, or in the object that holds the
// document's /OCProperties: `text` is that object's new text, or empty for its own; false for
// any other object, or without a group (groups.cpp).
bool list_stamp_group(const OutputPlan& p, const ObjEntry& e, std::string& text);
// Writes the new text of an input object that `replaced` holds, from its body to its endobj;
// false, with nothing written, for any other object (replaced.cpp).
bool put_replaced_object(const OutputPlan& p, const ObjEntry& e, ByteBuf& out);
// "startxref", the cross-reference section's position and "%%EOF": the file's end. False with
// the error text set when the buffer lost its content for lack of memory.
bool put_file_end(ByteBuf& out, int64_t xref_at);

// Writes out at path, replacing what is there only once it is complete (write_file_atomic);
// with an input file, not when that file changed since it was read ("%s changed while it was
// being stamped").
bool write_output_file(const char* path, const OutputFile& out);
