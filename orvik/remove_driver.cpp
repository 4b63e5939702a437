// remove_driver.cpp: one removal from reading the input to writing the output: the stamps of
// a label (or every stamp) taken out of the pages, written as a full rewrite or an update.
#include "orvik/remove_driver.h"

#include <algorithm>
#include <new>
#include <vector>

#include "orvik/base/error.h"
#include "orvik/base/file_io.h"
#include "orvik/pdf/doc.h"
#include "orvik/pdf/docmdp.h"
#include "orvik/pdf/xref.h"
#include "orvik/stamp/remove.h"
#include "orvik/write/incremental.h"
#include "orvik/write/writer.h"

namespace {

bool to_memory(const OutputFile& out, HeapBytes& data, size_t& len) {
    const size_t total = out.length();
    HeapBytes block(static_cast<uint8_t*>(mem_alloc_large(total + 1)));
    if (!block) {
        set_error(ErrorCode::out_of_memory, "out of memory building output");
        return false;
    }
    uint8_t* at = block.get();
    size_t from = 0;
    const ByteBuf& b = out.buf.b;
    for (const OutputFile::Span& sp : out.spans) {
        std::copy(b.data + from, b.data + sp.at, at);
        at += sp.at - from;
        std::copy(sp.data, sp.data + sp.len, at);
        at += sp.len;
        from = sp.at;
    }
    std::copy(b.data + from, b.data + b.length, at);
    at += b.length - from;
    *at = 0;
    data = std::move(block);
    len = total;
    return true;
}

int remove_document(PdfDoc& doc, const char* input_path, const StampIo& io, StampJob& job,
                    StampReport& report, const char* label, const FileId* input_id, bool& found) {
    const StampFeatures& features = job.features;
    if (!open_document(doc, input_path, features))
        return 0;
    RemovalPlan plan;
    if (!plan_removal(doc, label, plan))
        return 0;
    if (plan.pages == 0) {
        if (label)
            set_error(ErrorCode::usage, "no stamp named %s in %s", label, input_path);
        else
            set_error(ErrorCode::usage, "no stamp in %s", input_path);
        return 0;
    }
    found = true;
    // As for stamping: a signed file is updated unless a full rewrite is asked for, and a
    // certified one allows no change to its pages.
    const SignatureState sig = find_signatures(doc);
    const bool incremental = features.incremental || (sig.is_signed && !features.rewrite);
    // Annotation stamps leave a file certified to allow annotations as they came in.
    if (incremental && sig.certified && (plan.beyond_annotations || docmdp_permission(doc) != 3)) {
        set_error(ErrorCode::signed_refused, "%s is certified against changes to its pages",
                  input_path);
        return 0;
    }
    XrefChain chain;
    int64_t first_free = doc.max_obj + 1;
    if (incremental) {
        chain = read_xref_chain(doc);
        if (!chain.usable) {
            set_error(ErrorCode::damaged,
                      "cannot append to %s: its cross-reference data is damaged; remove "
                      "without --incremental to write a repaired copy",
                      input_path);
            return 0;
        }
        first_free = std::max(first_free, chain.size);
    }
    AddedObjects added;
    added.numbers = ObjectNumbers(first_free);
    std::vector<PageState> states;
    std::vector<uint8_t> drop;
    std::vector<int32_t> page_of_obj;
    try {
        drop.assign(static_cast<size_t>(doc.max_obj) + 64, 0);
    } catch (const std::bad_alloc&) {
        set_error(ErrorCode::out_of_memory, "out of memory allocating page state");
        return 0;
    }
    // An update cannot take objects out of the bytes it keeps; a rewrite leaves them out.
    if (!incremental)
        for (int64_t n : plan.unused)
            if (n >= 1 && n <= doc.max_obj)
                drop[static_cast<size_t>(n)] = 1;
    OutputFile out;
    DocRepairs repairs = doc.repairs; // the reader's, and what the writer mends
    OutputPlan op{doc, job, added, states, drop, page_of_obj, repairs, nullptr};
    op.replaced = &plan.replaced;
    if (input_id)
        out.set_input_file(io.input_path, *input_id, doc.file_data.get(), doc.file_len);
    if (incremental) {
        if (!assemble_incremental(op, chain, out))
            return 0;
    } else if (!assemble_output(op, out)) {
        return 0;
    }
    if (io.output_path ? !write_output_file(io.output_path, out)
                       : !to_memory(out, *io.output_data, *io.output_len))
        return 0;
    // An output in memory replaces nothing, but it is the input of a later step (the stamp
    // that follows a removal): made from a file that moved meanwhile, it must not be used.
    if (!io.output_path && out.input_path && !input_unchanged(out.input_path, out.input_id)) {
        io.output_data->reset();
        *io.output_len = 0;
        return 0;
    }
    report.pages_stamped = plan.pages;
    report.document_pages = static_cast<int64_t>(doc.page_list.size());
    report.encryption_kept = doc.security != nullptr;
    report.input_encrypted = doc.security != nullptr;
    report.input_signed = sig.is_signed;
    report.repairs = repairs;
    report.incremental_written = incremental;
    report.rewrote_signed = sig.is_signed && !incremental;
    return 1;
}

} // namespace

int execute_remove_io(const StampIo& io, StampJob* job, StampReport* report, const char* label,
                      bool* found) {
    if (found)
        *found = false;
    if (!io_given(io, job))
        return 0;
    const bool memory_in = !io.input_path;
    const char* input_name = memory_in ? "<memory>" : io.input_path;
    PdfDoc doc;
    FileId input_id;
    if (!read_input(io, input_name, doc, input_id))
        return 0;
    bool any = false;
    int ok = 0;
    StampReport unreported;
    try {
        ok = remove_document(doc, input_name, io, *job, report ? *report : unreported, label,
                             memory_in ? nullptr : &input_id, any);
    } catch (const std::bad_alloc&) {
        set_error(ErrorCode::out_of_memory, "out of memory building output");
        return 0;
    }
    if (found)
        *found = any;
    if (ok)
        clear_error();
    return ok;
}
