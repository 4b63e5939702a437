// driver.cpp: one stamp job from start to end: read the input, build the object table and the
// page list, number the added objects, compose every selected page, write the output.
#include "orvik/driver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "flate/flate.h"
#include "orvik/base/error.h"
#include "orvik/base/file_io.h"
#include "orvik/base/pool.h"
#include "orvik/pdf/doc.h"
#include "orvik/pdf/docmdp.h"
#include "orvik/pdf/pdfa.h"
#include "orvik/pdf/xref.h"
#include "orvik/stamp/annotation.h"
#include "orvik/stamp/identity.h"
#include "orvik/stamp/import.h"
#include "orvik/stamp/pdfa_stamp.h"
#include "orvik/stamp/stamp.h"
#include "orvik/stamp/stamp_font.h"
#include "orvik/stamp/text.h"
#include "orvik/write/incremental.h"
#include "orvik/write/writer.h"

namespace {

bool numbers_are_finite(const StampJob& job) {
    return std::isfinite(job.x) && std::isfinite(job.y) && std::isfinite(job.rotation) &&
           std::isfinite(job.opacity) && std::isfinite(job.scale) &&
           std::isfinite(job.features.margin);
}

// The whole output file in one block of memory.
bool output_to_memory(const OutputFile& out, HeapBytes& data, size_t& len) {
    const size_t total = out.length();
    HeapBytes block(static_cast<uint8_t*>(mem_alloc_large(total + 1)));
    if (!block) {
        set_error(ErrorCode::out_of_memory, "out of memory building output");
        return false;
    }
    const ByteBuf& b = out.buf.b;
    uint8_t* at = block.get();
    size_t from = 0;
    for (const OutputFile::Span& sp : out.spans) {
        if (sp.at > from)
            std::memcpy(at, b.data + from, sp.at - from);
        at += sp.at - from;
        if (sp.len)
            std::memcpy(at, sp.data, sp.len);
        at += sp.len;
        from = sp.at;
    }
    if (b.length > from) {
        std::memcpy(at, b.data + from, b.length - from);
        at += b.length - from;
    }
    *at = 0;
    data = std::move(block);
    len = total;
    return true;
}

// Numbers the added objects from first_free on.
AddedObjects number_added_objects(const StampJob& job, int64_t first_free) {
    AddedObjects a;
    int64_t next = first_free;
    if (job.kind == StampKind::text) {
        a.font_obj = next++;
        a.gs_obj = next++; // text always gets its transparency state, whatever its opacity
        if (int extra = font_extra_objects(job.font)) {
            a.font_extra_obj = next;
            next += extra;
        }
    } else if (job.kind == StampKind::pdf) {
        if (job.opacity < 0.999f || job.features.blend_multiply)
            a.gs_obj = next++;
    } else {
        if (job.opacity < 0.999f || job.features.blend_multiply)
            a.gs_obj = next++;
        if (job.has_alpha == 1)
            a.smask_obj = next++;
        a.image_obj = next++;
    }
    if (stamp_has_group(job.features))
        a.group_obj = next++;
    a.numbers = ObjectNumbers(next);
    return a;
}

// Whether a text holds a UTF-8 character above U+00FF (its lead byte is 0xC4 or above).
bool has_wide_chars(std::string_view text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c >= 0xC4 && c <= 0xF4 && (static_cast<uint8_t>(text[i + 1]) & 0xC0) == 0x80)
            return true;
    }
    return false;
}

} // namespace

bool io_given(const StampIo& io, const StampJob* job) {
    if ((!io.input_path && !io.input_data) ||
        (!io.output_path && (!io.output_data || !io.output_len)) || !job) {
        set_error(ErrorCode::usage, "NULL path argument");
        return false;
    }
    return true;
}

bool read_input(const StampIo& io, const char* name, PdfDoc& doc, FileId& id) {
    if (!io.input_path)
        return copy_input_bytes(io.input_data, io.input_len, name, doc.file_data, doc.file_len);
    return read_input_file(io.input_path, doc.file_data, doc.file_len, &id);
}

bool open_document(PdfDoc& doc, const char* input_path, const StampFeatures& features) {
    doc.password = features.password;
    if (!doc_parse(doc, input_path))
        return false;
    if (doc.security && !doc.security->may_modify() && !features.ignore_permissions) {
        set_error(ErrorCode::permissions,
                  "PDF permissions do not allow changes to %s; give the owner password",
                  input_path);
        return false;
    }
    return find_pages(doc, input_path);
}

namespace {

// Collects the glyphs an embedded font draws on every selected page, then makes its subset.
bool prepare_font_subset(StampFont& font, const StampJob& job, const PageTexts& texts) {
    if (!font_prepare_shaping(font, job.features))
        return false;
    for (size_t k = 0; k < texts.size(); ++k)
        if (!font_collect_text(font, texts.at(k)))
            return false;
    return font_finish(font);
}

// The notes of a text stamp's characters that its font has no glyph for (drawn blank).
void note_missing_glyphs(StampReport& report, const StampFont* stamp_font, const PageTexts& texts) {
    constexpr size_t k_listed = 8; // characters named one by one; the rest are counted
    MissingChars missing;
    for (size_t k = 0; k < texts.size(); ++k)
        font_missing_chars(stamp_font, texts.at(k), missing);
    const std::string font = stamp_font ? stamp_font->label : "Helvetica";
    for (size_t k = 0; k < missing.chars.size() && k < k_listed; ++k)
        report.notes.push_back(font + " has no glyph for " + font_char_label(missing.chars[k]) +
                               "; it is drawn blank");
    if (missing.count > k_listed)
        report.notes.push_back(font + " has " + std::to_string(missing.count - k_listed) +
                               " more characters without a glyph; they are drawn blank");
}

// The notes of pages whose opaque picture hides a stamp drawn under them.
void note_hidden_stamps(StampReport& report, const std::vector<int>& pages) {
    constexpr size_t k_listed = 10;
    for (size_t k = 0; k < pages.size() && k < k_listed; ++k)
        report.notes.push_back("page " + std::to_string(pages[k]) +
                               " is an opaque picture; an --under stamp is hidden there (try "
                               "--blend multiply)");
    if (pages.size() > k_listed)
        report.notes.push_back(std::to_string(pages.size() - k_listed) +
                               " more pages are opaque pictures; an --under stamp is hidden there");
}

// The text stamp's checks and font, before the document is read: placeholders that parse,
// the chosen font opened, a standard face's codes for characters past Latin-1, and a font
// file for vertical text. False with the error text set.
bool prepare_text(StampJob& job, StampFont& font) {
    const StampFeatures& features = job.features;
    if (job.kind == StampKind::text && features.placeholders &&
        !check_placeholders(job.text ? job.text : ""))
        return false;
    if (features.link && features.placeholders && !check_placeholders(features.link))
        return false;
    if (job.kind == StampKind::text && features.font) {
        bool is_default = false;
        if (!open_stamp_font(features.font, font, is_default))
            return false;
        job.font = is_default ? nullptr : &font;
    }
    // Text with characters above U+00FF is drawn through the face's codes: the characters
    // WinAnsi has beyond Latin-1 (the euro sign, the dashes, the curly quotes) show, the
    // others are left blank, as with any chosen face.
    if (job.kind == StampKind::text && !job.font && has_wide_chars(job.text ? job.text : "")) {
        bool is_default = false;
        if (!open_stamp_font("Helvetica", font, is_default))
            return false;
        job.font = &font;
    }
    if (job.kind == StampKind::text && features.vertical && !font_is_embedded(job.font)) {
        set_error(ErrorCode::usage, "--vertical needs a font file (--font FILE)");
        return false;
    }
    return true;
}

// Whether every listed page is one of the document's. False with the error text set.
bool pages_in_range(const StampJob& job, int64_t page_total) {
    if (!job.pages || job.page_count <= 0)
        return true;
    for (int32_t k = 0; k < job.page_count; ++k) {
        if (job.pages[k] < 1 || job.pages[k] > page_total) {
            set_error(ErrorCode::usage, "page %d is out of range (document has %ld pages)",
                      job.pages[k], static_cast<long>(page_total));
            return false;
        }
    }
    return true;
}

// The input's own cross-reference chain, which an update continues, and the first object
// number the update may give. False with the error text set when the chain is damaged or an
// update would not reach the pages.
bool chain_to_append_to(const PdfDoc& doc, const char* input_path, const StampFeatures& features,
                        const SignatureState& sig, XrefChain& chain, int64_t& first_free) {
    chain = read_xref_chain(doc);
    if (!chain.usable) {
        if (sig.is_signed)
            set_error(ErrorCode::damaged,
                      "cannot append to %s: its cross-reference data is damaged; --rewrite "
                      "writes a repaired copy, which invalidates its signatures",
                      input_path);
        else
            set_error(ErrorCode::damaged,
                      "cannot append to %s: its cross-reference data is damaged; stamp "
                      "without --incremental to write a repaired copy",
                      input_path);
        return false;
    }
    if (!pages_reachable_by_update(doc)) {
        set_error(ErrorCode::damaged,
                  features.incremental
                      ? "cannot append to %s: its page tree is damaged; stamp without "
                        "--incremental to write a repaired copy"
                      : "cannot append to %s: its page tree is damaged; --rewrite writes a "
                        "repaired copy, which invalidates its signatures",
                  input_path);
        return false;
    }
    first_free = std::max(first_free, chain.size);
    return true;
}

// Everything one stamp call decides and builds, phase by phase: the opened document, the
// checks of its signatures, the selected pages and their texts, the composed pages and the
// numbers of what the output adds.
struct StampRun {
    StampRun(PdfDoc& d, const char* path, const StampIo& i, const FileId* id, StampJob& j,
             StampReport& rep, StampFont& f)
        : doc(d), input_path(path), io(i), input_id(id), job(j), report(rep), font(f) {}

    PdfDoc& doc;
    const char* input_path; // as messages name the input
    const StampIo& io;
    const FileId* input_id; // the input file as read; null for a memory input
    StampJob& job;
    StampReport& report;
    StampFont& font;

    int64_t page_total = 0;
    PdfaClaim pdfa;
    std::string metadata_without_claim;      // the input's metadata, its PDF/A claim dropped
    std::unique_ptr<ImportedStamp> imported; // a page of another PDF as the stamp
    int64_t stamp_pages = 0;
    SignatureState sig;
    bool incremental = false;
    XrefChain chain; // with an update: the input's chain, which it continues
    AddedObjects added;
    DocRepairs repairs;         // what the reader mended, and then the composition and the writer
    std::vector<bool> selected; // per page: stamped
    int64_t to_stamp = 0;
    PageTexts texts; // the text each stamped page shows, expanded once
    std::vector<PageState> states;
    std::vector<uint8_t> drop, keep;
    std::vector<int32_t> page_of_obj; // per object number: the first stamped page it is
    SharedRecords records;
    SharedStamp shared;
    bool annotating = false;
    bool is_shared = false; // the stamp is one form that every page draws
    bool any_kept = false;  // a page keeps its content streams as stored
    int64_t stamped = 0;
    // In an update, pages whose stamp streams come out the same share one stream object.
    std::unordered_map<std::string, int64_t> same_stream;
    InheritCache node_keys; // every walk up the page tree, the page views and resources alike
    std::unique_ptr<DeflateWork, void (*)(DeflateWork*)> deflate{nullptr, ko_deflate_work_free};
};

// A page of another PDF as the stamp: the stamp file read whole, fitted to a PDF/A input,
// and the stamp page in range. False with the error text set.
bool open_stamp_pdf(StampRun& r) {
    const StampFeatures& features = r.job.features;
    r.imported = std::make_unique<ImportedStamp>();
    if (!open_stamp_file(r.job, *r.imported))
        return false;
    if (r.pdfa.claimed() && !features.pdfa_drop &&
        !stamp_file_fits_pdfa(r.pdfa, r.imported->doc, r.input_path, r.job.stamp_path))
        return false;
    r.stamp_pages = static_cast<int64_t>(r.imported->doc.page_list.size());
    int64_t want = r.job.stamp_page > 0 ? r.job.stamp_page : 1;
    if (!features.multistamp && want > r.stamp_pages) {
        set_error(ErrorCode::usage, "stamp page %ld is out of range (%s has %ld pages)",
                  static_cast<long>(want), r.job.stamp_path, static_cast<long>(r.stamp_pages));
        return false;
    }
    return true;
}

// Opens the document and what the stamp needs: the text's font, the page list, a PDF/A
// input's level (the stamp fitted to it, or refused naming the rule; with pdfa_drop the
// output stops claiming it instead) and a stamp file. False with the error text set.
bool open_run(StampRun& r) {
    StampJob& job = r.job;
    const StampFeatures& features = job.features;
    if (!prepare_text(job, r.font) || !open_document(r.doc, r.input_path, features))
        return false;
    r.page_total = static_cast<int64_t>(r.doc.page_list.size());
    r.repairs = r.doc.repairs;
    if (!pages_in_range(job, r.page_total))
        return false;
    job.opacity = std::clamp(job.opacity, 0.0f, 1.0f);
    r.pdfa = read_pdfa_claim(r.doc);
    r.report.pdfa = r.pdfa.label();
    if (r.pdfa.claimed() && !features.pdfa_drop &&
        !fit_stamp_to_pdfa(r.pdfa, job, r.font, r.input_path))
        return false;
    if (r.pdfa.claimed() && features.pdfa_drop)
        r.metadata_without_claim = metadata_without_pdfa(r.doc, r.pdfa);
    return job.kind != StampKind::pdf || open_stamp_pdf(r);
}

// A signed file is updated, never rewritten, unless the caller asks for the rewrite: its
// signatures then break, which the caller is told. A certified file allows no change to its
// pages at all, so only the rewrite that the caller asks for (which breaks the certification)
// stamps it; an author who allows annotations (/P 3) takes the stamp as one. Settles the
// form of the output and numbers the objects every stamp adds. False with the error text set.
bool check_signatures(StampRun& r) {
    const StampFeatures& features = r.job.features;
    r.sig = find_signatures(r.doc);
    r.annotating = features.annotation != StampAnnotation::none;
    const int allowed = r.sig.certified ? docmdp_permission(r.doc) : 0;
    if (r.sig.certified && !features.rewrite && !(r.annotating && allowed == 3)) {
        set_error(ErrorCode::signed_refused,
                  allowed == 3 ? "%s is certified against changes to its pages; its "
                                 "certification allows annotations: stamp it with --annotation"
                               : "%s is certified against changes to its pages",
                  r.input_path);
        return false;
    }
    r.incremental = features.incremental || (r.sig.is_signed && !features.rewrite);
    int64_t first_free = r.doc.max_obj + 1;
    if (r.incremental &&
        !chain_to_append_to(r.doc, r.input_path, features, r.sig, r.chain, first_free))
        return false;
    r.added = number_added_objects(r.job, first_free);
    if (r.added.group_obj > 0)
        r.added.group_props_obj = group_properties_holder(r.doc);
    return true;
}

// The texts each stamped page shows, in page order: one for all when no placeholder varies
// by page. The font's subset, its missing glyphs and the pages all read these.
void expand_page_texts(StampRun& r) {
    const StampJob& job = r.job;
    std::string_view text = job.text ? job.text : "";
    const auto now = static_cast<time_t>(job.features.now);
    if (!job.features.placeholders) {
        r.texts.add(text);
    } else if (!placeholders_vary_by_page(text)) {
        r.texts.add(expand_placeholders(text, page_numbers(job.features, 1, r.page_total, 1), now));
    } else {
        int64_t sequence = 0;
        for (int64_t i = 0; i < r.page_total; ++i)
            if (r.selected[static_cast<size_t>(i)])
                r.texts.add(expand_placeholders(
                    text, page_numbers(job.features, i + 1, r.page_total, ++sequence), now));
    }
}

// Settles which pages get the stamp and what they show, before any page is composed: the
// streams that pages outside the selection draw with are then known before any stream is
// dropped. The listed pages are marked once: a list of a million entries on a document of a
// hundred thousand pages costs one pass over each, not their product. False with the error
// text set.
bool select_pages(StampRun& r) {
    StampJob& job = r.job;
    const auto total = static_cast<size_t>(r.page_total);
    const auto objects = static_cast<size_t>(r.doc.max_obj);
    try {
        r.states.resize(total);
        r.drop.assign(objects + 64, 0);
        r.keep.assign(objects + 64, 0);
        r.page_of_obj.assign(objects + 1, -1);
    } catch (const std::bad_alloc&) {
        set_error(ErrorCode::out_of_memory, "out of memory allocating page state");
        return false;
    }
    const bool every_page = !job.pages || job.page_count <= 0;
    r.selected.assign(total, every_page);
    if (!every_page)
        for (int32_t k = 0; k < job.page_count; ++k)
            r.selected[static_cast<size_t>(job.pages[k] - 1)] = true; // checked: 1..total
    if (r.imported && job.features.multistamp) // pages past the stamp file's last get nothing
        for (int64_t i = r.stamp_pages; i < r.page_total; ++i)
            r.selected[static_cast<size_t>(i)] = false;
    for (size_t i = 0; i < total; ++i) {
        if (!r.selected[i])
            mark_page_contents(r.doc, r.doc.page_list[i], r.keep);
        r.to_stamp += r.selected[i] ? 1 : 0;
    }
    // The pages' records of the stamp show the same moment as its text.
    job.features.now = stamp_moment(job.features);
    job.features.now_given = true;
    if (job.kind != StampKind::text)
        return true;
    expand_page_texts(r);
    if (font_is_embedded(job.font) && !prepare_font_subset(r.font, job, r.texts))
        return false;
    if (!job.features.strict_text)
        note_missing_glyphs(r.report, job.font, r.texts);
    return true;
}

// The composer of the run's pages, with the run's work areas.
PageComposer make_composer(StampRun& r, PageViewFinder& views) {
    PageComposer pc{r.doc, r.job, r.added, r.keep, r.drop};
    pc.repairs = &r.repairs;
    pc.keep_streams = r.incremental; // an update never holds the input's drawing again
    pc.records = &r.records;
    pc.node_keys = &r.node_keys;
    // One work area of the compressor serves every page of the call.
    r.deflate.reset(ko_deflate_work_new());
    pc.deflate = r.deflate.get();
    pc.views = &views;
    pc.page_total = r.page_total;
    pc.now = static_cast<time_t>(r.job.features.now);
    pc.texts = r.job.kind == StampKind::text ? &r.texts : nullptr;
    return pc;
}

// Makes page page_no of the stamp file the form the pages draw. False with the error text set.
bool import_shared_page(StampRun& r, int64_t page_no) {
    if (!import_stamp_page(*r.imported, page_no, r.added.gs_obj > 0, r.added.numbers))
        return false;
    const ImportedPage& ip = r.imported->pages.back();
    r.shared.form_obj = ip.drawn_obj;
    r.shared.block_w = ip.w;
    r.shared.block_h = ip.h;
    return true;
}

// The stamp that is the same on every page is written once, as a form that pages draw: a
// shared or annotation stamp, a tiled text (a repeat then costs bytes, not glyphs), and a
// page of another PDF (each page only places it). False with the error text set.
bool build_shared_stamp(StampRun& r, PageComposer& pc) {
    const StampFeatures& features = r.job.features;
    const bool varies = r.job.kind == StampKind::text && features.placeholders &&
                        placeholders_vary_by_page(r.job.text ? r.job.text : "");
    if (r.annotating && varies) {
        set_error(ErrorCode::usage, "--annotation takes a stamp that is the same on every page");
        return false;
    }
    r.is_shared =
        (features.shared || r.annotating || (features.tile && r.job.kind == StampKind::text)) &&
        !varies;
    if (r.imported) {
        r.is_shared = true;
        pc.shared = &r.shared;
        r.shared.per_page = features.multistamp;
        if (!features.multistamp &&
            !import_shared_page(r, r.job.stamp_page > 0 ? r.job.stamp_page : 1))
            return false;
    } else if (r.is_shared) {
        r.shared.form_obj = r.added.numbers.take();
        pc.shared = &r.shared;
        if (!build_shared_form(pc, r.shared))
            return false;
    }
    r.shared.streams_deflated = features.tile;
    return true;
}

// A zlib stream of text, in the run's work area. False with the error text set.
bool deflate_text(StampRun& r, const std::string& text, HeapBytes& z, size_t& z_len) {
    uint8_t* out = nullptr;
    if (ko_deflate_with(r.deflate.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                        &out, &z_len) != 0) {
        set_error(ErrorCode::out_of_memory, "out of memory building output");
        return false;
    }
    z.reset(out);
    return true;
}

// Numbers what a composed page adds after its own drawing: the stream that brackets kept
// content, and its stamp's stream, which pages that draw alike share (compressed once: an
// update then grows by little more than the pages' dictionaries). False with the error text
// set.
bool number_page_streams(StampRun& r, PageState& st) {
    ObjectNumbers& numbers = r.added.numbers;
    if (!st.bracket.empty())
        st.bracket_obj = numbers.take();
    if (!r.is_shared && r.incremental) {
        auto [it, fresh] = r.same_stream.try_emplace(st.placement, 0);
        if (fresh) {
            it->second = numbers.take();
            if (!deflate_text(r, st.placement, st.content, st.content_len))
                return false;
        } else {
            st.content_shared = true;
        }
        st.content_obj = it->second;
        std::string().swap(st.placement);
    } else if (r.is_shared && st.kept_content) {
        auto [it, fresh] = r.shared.stream_of.try_emplace(st.placement, 0);
        if (fresh) {
            it->second = numbers.take();
            if (r.shared.streams_deflated) {
                HeapBytes z;
                size_t z_len = 0;
                if (!deflate_text(r, st.placement, z, z_len))
                    return false;
                r.shared.streams.emplace_back(
                    it->second, std::string(reinterpret_cast<const char*>(z.get()), z_len));
            } else {
                r.shared.streams.emplace_back(it->second, st.placement);
            }
        }
        st.content_obj = it->second;
        st.content_shared = true;
        std::string().swap(st.placement);
    } else if (r.is_shared && st.annot.empty()) {
        st.content_obj = numbers.take();
    }
    return true;
}

// Composes one selected page (index i) from its drawing and numbers what it adds as it is
// decided; kept content is finished once every number is known, so an update numbers the
// page's stream after composing it. Tells the progress callback. False with the error text
// set ("cancelled" when the callback asks to stop).
bool compose_one(StampRun& r, PageComposer& pc, int64_t i, PageDrawing* drawing) {
    const StampFeatures& features = r.job.features;
    const PageEntry& page = r.doc.page_list[static_cast<size_t>(i)];
    PageState& st = r.states[static_cast<size_t>(i)];
    if (r.imported && features.multistamp && !import_shared_page(r, i + 1))
        return false;
    if (!r.is_shared && !r.incremental)
        st.content_obj = r.added.numbers.take();
    if (features.link)
        st.link_obj = r.added.numbers.take();
    if (!compose_page(pc, page, static_cast<int>(i + 1), r.input_path, st, drawing) ||
        !number_page_streams(r, st))
        return false;
    r.any_kept = r.any_kept || st.kept_content;
    ++r.stamped;
    if (page.page_obj >= 1 && page.page_obj <= r.doc.max_obj &&
        r.page_of_obj[static_cast<size_t>(page.page_obj)] < 0)
        r.page_of_obj[static_cast<size_t>(page.page_obj)] = static_cast<int32_t>(i);
    if (r.job.progress && !r.job.progress(r.job.progress_ctx, r.stamped, r.to_stamp)) {
        set_error(ErrorCode::cancelled, "cancelled");
        return false;
    }
    return true;
}

// Composes every selected page, in page order. With several threads the pages go in
// batches: the batch's drawings are read and decoded at the same time, the pages composed
// and numbered one by one on the calling thread (so numbers, errors and progress come in
// page order), and their new streams compressed at the same time, each thread with its own
// work area. Every step of a page depends on that page alone, so the output is the same for
// any number of threads. False with the error text set.
bool compose_pages(StampRun& r, PageComposer& pc) {
    WorkPool pool(std::max<int>(1, r.job.features.threads));
    const int threads = pool.size();
    std::vector<int64_t> pages;
    pages.reserve(static_cast<size_t>(r.to_stamp));
    for (int64_t i = 0; i < r.page_total; ++i)
        if (r.selected[static_cast<size_t>(i)])
            pages.push_back(i);
    std::vector<std::unique_ptr<DeflateWork, void (*)(DeflateWork*)>> works;
    works.reserve(static_cast<size_t>(threads));
    for (int k = 1; k < threads; ++k) {
        std::unique_ptr<DeflateWork, void (*)(DeflateWork*)> w(nullptr, ko_deflate_work_free);
        w.reset(ko_deflate_work_new());
        works.push_back(std::move(w));
    }
    auto work_of = [&](int worker) { return worker == 0 ? pc.deflate : works[worker - 1].get(); };
    const size_t batch = threads > 1 ? 8 * static_cast<size_t>(threads) : 1;
    std::vector<std::unique_ptr<PageDrawing>> drawings(batch);
    std::vector<uint8_t> compressed(batch);
    for (size_t start = 0; start < pages.size(); start += batch) {
        const size_t n = std::min(batch, pages.size() - start);
        for (size_t k = 0; k < n; ++k)
            drawings[k] = std::make_unique<PageDrawing>();
        pool.run(threads > 1 ? n : 0, [&](size_t k, int) {
            PageDrawing& d = *drawings[k];
            try {
                read_page_drawing(pc, r.doc.page_list[static_cast<size_t>(pages[start + k])], d);
            } catch (const std::bad_alloc&) {
                d.existing.b.failed = true; // reported when the page is composed
            }
        });
        for (size_t k = 0; k < n; ++k) {
            if (!compose_one(r, pc, pages[start + k], drawings[k].get()))
                return false;
            drawings[k].reset();
        }
        pool.run(n, [&](size_t k, int worker) {
            PageState& st = r.states[static_cast<size_t>(pages[start + k])];
            try {
                compressed[k] = compress_page_content(work_of(worker), st);
            } catch (const std::bad_alloc&) {
                compressed[k] = 0;
            }
        });
        for (size_t k = 0; k < n; ++k)
            if (!compressed[k]) {
                set_error(ErrorCode::out_of_memory, "out of memory building output");
                return false;
            }
    }
    return true;
}

// Numbers what comes after the pages and finishes them. Pages found only by their type are
// listed in a new tree node that the catalogue names (the input's, or one the writer adds
// when the input has none it can use), so that readers reach the stamped pages, not only the
// library. The pages' records of the stamp come last, so that the other objects keep their
// numbers. False with the error text set.
bool plan_output(StampRun& r, PageComposer& pc) {
    ObjectNumbers& numbers = r.added.numbers;
    settle_replaced_content(pc);
    if (r.any_kept) {
        if (stamp_goes_under(r.job))
            r.added.suffix_obj = numbers.take();
        else
            r.added.prefix_obj = numbers.take();
    }
    if (r.doc.pages_from_scan) {
        r.added.tree_obj = numbers.take();
        r.doc.tree_root = r.added.tree_obj;
    }
    number_records(r.records, numbers);
    for (PageState& st : r.states) {
        place_record_ref(st.page_dict, {st.record_at, st.record_list}, r.records);
        if (!st.annot.empty()) {
            st.annot_obj = numbers.take();
            place_annotation_ref(st);
        }
    }
    if ((r.any_kept || r.is_shared) && !finish_pages(pc, r.states, r.input_path))
        return false;
    if (r.imported)
        collect_stamp_groups(*r.imported, r.doc);
    return true;
}

// Assembles the output (a full rewrite, or the input and an update), writes it to its file or
// to memory, and fills the report. False with the error text set.
bool write_run(StampRun& r, PageComposer& pc) {
    const StampFeatures& features = r.job.features;
    OutputFile out;
    OutputPlan plan{r.doc,  r.job,         r.added,   r.states,
                    r.drop, r.page_of_obj, r.repairs, r.is_shared ? &r.shared : nullptr};
    plan.imported = r.imported.get();
    if (!r.metadata_without_claim.empty()) {
        plan.metadata_obj = r.pdfa.metadata_obj;
        plan.new_metadata = &r.metadata_without_claim;
        r.report.notes.push_back("the output no longer claims PDF/A");
    }
    plan.records = &r.records;
    if (r.input_id)
        out.set_input_file(r.io.input_path, *r.input_id, r.doc.file_data.get(), r.doc.file_len);
    else if (r.io.origin_path)
        out.set_input_file(r.io.origin_path, r.io.origin_id, nullptr, 0);
    if (r.incremental) {
        if (!assemble_incremental(plan, r.chain, out))
            return false;
    } else if (!assemble_output(plan, out)) {
        return false;
    }
    r.same_stream.clear();
    r.states.clear();
    if (!features.dry_run &&
        (r.io.output_path ? !write_output_file(r.io.output_path, out)
                          : !output_to_memory(out, *r.io.output_data, *r.io.output_len)))
        return false;
    note_hidden_stamps(r.report, pc.opaque_pages);
    StampReport& rep = r.report;
    rep.input_signed = r.sig.is_signed;
    rep.input_encrypted = r.doc.security != nullptr;
    rep.pages_stamped = r.stamped;
    rep.document_pages = r.page_total;
    rep.encryption_kept = r.doc.security != nullptr;
    rep.permissions_altered = r.doc.security && r.doc.security->permissions_altered;
    rep.repairs = r.repairs;
    rep.incremental_written = r.incremental;
    rep.rewrote_signed = r.sig.is_signed && !r.incremental;
    rep.rewrote_certified = r.sig.certified && !r.incremental;
    return true;
}

// One stamp call on a read document, phase by phase. Returns 1 when the output was written,
// 0 with the error text set.
int stamp_document(StampRun& r) {
    if (!open_run(r) || !check_signatures(r) || !select_pages(r))
        return 0;
    PageViewFinder views(r.doc, r.node_keys); // one cache for every walk up the page tree
    PageComposer pc = make_composer(r, views);
    return build_shared_stamp(r, pc) && compose_pages(r, pc) && plan_output(r, pc) &&
                   write_run(r, pc)
               ? 1
               : 0;
}

} // namespace

int execute_stamp(const char* input_path, const char* output_path, StampJob* job) {
    if (!input_path || !output_path) {
        set_error(ErrorCode::usage, "NULL path argument");
        return 0;
    }
    return execute_stamp_io(StampIo::files(input_path, output_path), job, nullptr);
}

int execute_stamp_io(const StampIo& io, StampJob* job, StampReport* report) {
    if (!io_given(io, job))
        return 0;
    const bool memory_in = !io.input_path;
    if (!numbers_are_finite(*job)) {
        set_error(ErrorCode::usage, "invalid number argument");
        return 0;
    }
    // Input in memory is named so in messages, where a file would be named by its path.
    const char* input_name = memory_in ? "<memory>" : io.input_path;
    PdfDoc doc;
    FileId input_id;
    if (!read_input(io, input_name, doc, input_id))
        return 0;
    int ok = 0;
    StampFont font;
    StampReport unreported;
    try {
        StampRun run(doc, input_name, io, memory_in ? nullptr : &input_id, *job,
                     report ? *report : unreported, font);
        ok = stamp_document(run);
    } catch (const std::bad_alloc&) {
        job->font = nullptr;
        set_error(ErrorCode::out_of_memory, "out of memory building output");
        return 0;
    }
    job->font = nullptr; // the font lives only for the call
    if (ok)
        clear_error();
    return ok;
}
