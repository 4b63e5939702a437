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
    a.last_obj = next - 1;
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

// Calls fn with the text each selected page shows: once when no placeholder varies by page.
// Stops, false, at the first call of fn that fails.
template <class Fn>
bool for_each_page_text(const StampJob& job, const std::vector<bool>& selected, time_t now,
                        Fn&& fn) {
    std::string_view text = job.text ? job.text : "";
    auto total = static_cast<int64_t>(selected.size());
    if (job.features.placeholders && placeholders_vary_by_page(text)) {
        int64_t sequence = 0;
        for (int64_t i = 0; i < total; ++i)
            if (selected[static_cast<size_t>(i)] &&
                !fn(expand_placeholders(text, page_numbers(job.features, i + 1, total, ++sequence),
                                        now)))
                return false;
        return true;
    }
    if (job.features.placeholders)
        return fn(expand_placeholders(text, page_numbers(job.features, 1, total, 1), now));
    return fn(text);
}

} // namespace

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
bool prepare_font_subset(StampFont& font, const StampJob& job, const std::vector<bool>& selected,
                         time_t now) {
    if (!font_prepare_shaping(font, job.features))
        return false;
    return for_each_page_text(
               job, selected, now,
               [&](std::string_view text) { return font_collect_text(font, text); }) &&
           font_finish(font);
}

// The notes of a text stamp's characters that its font has no glyph for (drawn blank).
void note_missing_glyphs(StampJob& job, const std::vector<bool>& selected, time_t now) {
    constexpr size_t k_listed = 8; // characters named one by one; the rest are counted
    MissingChars missing;
    for_each_page_text(job, selected, now, [&](std::string_view text) {
        font_missing_chars(job.font, text, missing);
        return true;
    });
    const std::string font = job.font ? job.font->label : "Helvetica";
    for (size_t k = 0; k < missing.chars.size() && k < k_listed; ++k)
        job.notes.push_back(font + " has no glyph for " + font_char_label(missing.chars[k]) +
                            "; it is drawn blank");
    if (missing.count > k_listed)
        job.notes.push_back(font + " has " + std::to_string(missing.count - k_listed) +
                            " more characters without a glyph; they are drawn blank");
}

// The notes of pages whose opaque picture hides a stamp drawn under them.
void note_hidden_stamps(StampJob& job, const std::vector<int>& pages) {
    constexpr size_t k_listed = 10;
    for (size_t k = 0; k < pages.size() && k < k_listed; ++k)
        job.notes.push_back("page " + std::to_string(pages[k]) +
                            " is an opaque picture; an --under stamp is hidden there (try "
                            "--blend multiply)");
    if (pages.size() > k_listed)
        job.notes.push_back(std::to_string(pages.size() - k_listed) +
                            " more pages are opaque pictures; an --under stamp is hidden there");
}

// Everything after loading: the document is parsed, its pages stamped, the output written.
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

int stamp_document(PdfDoc& doc, const char* input_path, const StampIo& io, StampJob& job,
                   const FileId* input_id, StampFont& font) {
    const StampFeatures& features = job.features;
    if (!prepare_text(job, font) || !open_document(doc, input_path, features))
        return 0;
    const auto page_total = static_cast<int64_t>(doc.page_list.size());
    bool every_page = !job.pages || job.page_count <= 0;
    if (!pages_in_range(job, page_total))
        return 0;
    if (job.opacity < 0)
        job.opacity = 0;
    if (job.opacity > 1)
        job.opacity = 1;

    // A PDF/A input keeps its level: the stamp is fitted to it, or refused naming the rule;
    // with pdfa_drop the output stops claiming it instead.
    const PdfaClaim pdfa = read_pdfa_claim(doc);
    job.pdfa = pdfa.label();
    std::string metadata_without_claim;
    if (pdfa.claimed() && !features.pdfa_drop && !fit_stamp_to_pdfa(pdfa, job, font, input_path))
        return 0;
    if (pdfa.claimed() && features.pdfa_drop)
        metadata_without_claim = metadata_without_pdfa(doc, pdfa);

    // A page of another PDF: the stamp file is read whole before any page is composed.
    std::unique_ptr<ImportedStamp> imported;
    int64_t stamp_pages = 0;
    if (job.kind == StampKind::pdf) {
        imported = std::make_unique<ImportedStamp>();
        if (!open_stamp_file(job, *imported))
            return 0;
        if (pdfa.claimed() && !features.pdfa_drop &&
            !stamp_file_fits_pdfa(pdfa, imported->doc, input_path, job.stamp_path))
            return 0;
        stamp_pages = static_cast<int64_t>(imported->doc.page_list.size());
        int64_t want = job.stamp_page > 0 ? job.stamp_page : 1;
        if (!features.multistamp && want > stamp_pages) {
            set_error(ErrorCode::usage, "stamp page %ld is out of range (%s has %ld pages)",
                      static_cast<long>(want), job.stamp_path, static_cast<long>(stamp_pages));
            return 0;
        }
    }

    // A signed file is updated, never rewritten, unless the caller asks for the rewrite: its
    // signatures then break, which the caller is told. A certified file allows no change to
    // its pages at all, so only the rewrite that the caller asks for (which breaks the
    // certification) stamps it.
    const SignatureState sig = find_signatures(doc);
    // An author who allows annotations (/P 3) takes the stamp as one.
    const bool annotating = features.annotation != StampAnnotation::none;
    const int allowed = sig.certified ? docmdp_permission(doc) : 0;
    if (sig.certified && !features.rewrite && !(annotating && allowed == 3)) {
        set_error(ErrorCode::signed_refused,
                  allowed == 3 ? "%s is certified against changes to its pages; its "
                                 "certification allows annotations: stamp it with --annotation"
                               : "%s is certified against changes to its pages",
                  input_path);
        return 0;
    }
    const bool incremental = features.incremental || (sig.is_signed && !features.rewrite);
    XrefChain chain;
    int64_t first_free = doc.max_obj + 1;
    if (incremental && !chain_to_append_to(doc, input_path, features, sig, chain, first_free))
        return 0;

    AddedObjects added = number_added_objects(job, first_free);
    if (added.group_obj > 0)
        added.group_props_obj = group_properties_holder(doc);

    std::vector<PageState> states;
    std::vector<uint8_t> drop, keep;
    std::vector<int32_t> page_of_obj;
    try {
        states.resize(static_cast<size_t>(page_total));
        drop.assign(static_cast<size_t>(doc.max_obj) + 64, 0);
        keep.assign(static_cast<size_t>(doc.max_obj) + 64, 0);
        page_of_obj.assign(static_cast<size_t>(doc.max_obj) + 1, -1);
    } catch (const std::bad_alloc&) {
        set_error(ErrorCode::out_of_memory, "out of memory allocating page state");
        return 0;
    }

    // A page's selection is settled before any page is composed, so the streams that pages
    // outside the selection draw with are known before any stream is dropped.
    // The listed pages are marked once: a list of a million entries on a document of a
    // hundred thousand pages costs one pass over each, not their product.
    std::vector<bool> selected(static_cast<size_t>(page_total), every_page);
    if (!every_page)
        for (int32_t k = 0; k < job.page_count; ++k)
            selected[static_cast<size_t>(job.pages[k] - 1)] = true; // checked above: 1..total
    if (imported && features.multistamp) // pages past the stamp file's last get nothing
        for (int64_t i = stamp_pages; i < page_total; ++i)
            selected[static_cast<size_t>(i)] = false;
    for (int64_t i = 0; i < page_total; ++i) {
        if (!selected[static_cast<size_t>(i)])
            mark_page_contents(doc, doc.page_list[static_cast<size_t>(i)], keep);
    }

    auto now = static_cast<time_t>(stamp_moment(features));
    // The pages' records of the stamp show the same moment as its text.
    job.features.now = now;
    job.features.now_given = true;
    if (font_is_embedded(job.font) && !prepare_font_subset(font, job, selected, now))
        return 0;
    job.notes.clear();
    if (job.kind == StampKind::text && !features.strict_text)
        note_missing_glyphs(job, selected, now);
    PageComposer pc{doc, job, added, keep, drop};
    pc.keep_streams = incremental; // an update never holds the input's drawing again
    SharedRecords records;
    pc.records = &records;
    NodeKeyCache node_keys;
    pc.node_keys = &node_keys;
    // One work area of the compressor serves every page of the call.
    std::unique_ptr<DeflateWork, void (*)(DeflateWork*)> deflate_work(ko_deflate_work_new(),
                                                                      ko_deflate_work_free);
    pc.deflate = deflate_work.get();
    PageViewFinder views(doc);
    pc.views = &views;
    pc.page_total = page_total;
    pc.now = now;
    // A stamp that is the same on every page is written once, as a form that pages draw.
    SharedStamp shared;
    const bool varies = job.kind == StampKind::text && features.placeholders &&
                        placeholders_vary_by_page(job.text ? job.text : "");
    if (annotating && varies) {
        set_error(ErrorCode::usage, "--annotation takes a stamp that is the same on every page");
        return 0;
    }
    // A tiled text is drawn as a form too, so that a repeat costs bytes, not glyphs.
    bool is_shared =
        (features.shared || annotating || (features.tile && job.kind == StampKind::text)) &&
        !varies;
    // A page of another PDF is always a form; each page only places it.
    bool wrapped = added.gs_obj > 0;
    if (imported) {
        is_shared = true;
        pc.shared = &shared;
        shared.per_page = features.multistamp;
        if (!features.multistamp) {
            if (!import_stamp_page(*imported, job.stamp_page > 0 ? job.stamp_page : 1, wrapped,
                                   &added.last_obj))
                return 0;
            const ImportedPage& ip = imported->pages.back();
            shared.form_obj = ip.drawn_obj;
            shared.block_w = ip.w;
            shared.block_h = ip.h;
        }
    } else if (is_shared) {
        shared.form_obj = ++added.last_obj;
        pc.shared = &shared;
        if (!build_shared_form(pc, shared))
            return 0;
    }
    shared.streams_deflated = features.tile;
    bool any_kept = false;
    int64_t stamped = 0;
    int64_t to_stamp = 0;
    for (int64_t i = 0; i < page_total; ++i)
        to_stamp += selected[static_cast<size_t>(i)] ? 1 : 0;
    // In an update, pages whose stamp streams come out the same share one stream object,
    // compressed once: the update then grows by little more than the pages' dictionaries.
    std::unordered_map<std::string, int64_t> same_stream;
    for (int64_t i = 0; i < page_total; ++i) {
        if (!selected[static_cast<size_t>(i)])
            continue;
        const PageEntry& page = doc.page_list[static_cast<size_t>(i)];
        PageState& st = states[static_cast<size_t>(i)];
        if (imported && features.multistamp) {
            if (!import_stamp_page(*imported, i + 1, wrapped, &added.last_obj))
                return 0;
            const ImportedPage& ip = imported->pages.back();
            shared.form_obj = ip.drawn_obj;
            shared.block_w = ip.w;
            shared.block_h = ip.h;
        }
        // Kept content is finished once every number is known, so an update numbers the
        // page's stream after composing it.
        if (!is_shared && !incremental)
            st.content_obj = ++added.last_obj;
        if (features.link)
            st.link_obj = ++added.last_obj;
        if (!compose_page(pc, page, static_cast<int>(i + 1), input_path, st))
            return 0;
        if (!st.bracket.empty())
            st.bracket_obj = ++added.last_obj;
        if (!is_shared && incremental) {
            auto [it, fresh] = same_stream.try_emplace(st.placement, 0);
            if (fresh) {
                it->second = ++added.last_obj;
                uint8_t* z = nullptr;
                if (ko_deflate_with(pc.deflate,
                                    reinterpret_cast<const uint8_t*>(st.placement.data()),
                                    st.placement.size(), &z, &st.content_len) != 0) {
                    set_error(ErrorCode::out_of_memory, "out of memory building output");
                    return 0;
                }
                st.content.reset(z);
            } else {
                st.content_shared = true;
            }
            st.content_obj = it->second;
            std::string().swap(st.placement);
        }
        if (is_shared && st.kept_content) {
            auto [it, fresh] = shared.stream_of.try_emplace(st.placement, 0);
            if (fresh) {
                it->second = ++added.last_obj;
                if (shared.streams_deflated) {
                    uint8_t* z = nullptr;
                    size_t z_len = 0;
                    if (ko_deflate_with(pc.deflate,
                                        reinterpret_cast<const uint8_t*>(st.placement.data()),
                                        st.placement.size(), &z, &z_len) != 0) {
                        set_error(ErrorCode::out_of_memory, "out of memory building output");
                        return 0;
                    }
                    HeapBytes owner(z);
                    shared.streams.emplace_back(it->second,
                                                std::string(reinterpret_cast<char*>(z), z_len));
                } else {
                    shared.streams.emplace_back(it->second, st.placement);
                }
            }
            st.content_obj = it->second;
            st.content_shared = true;
            std::string().swap(st.placement);
        } else if (is_shared && st.annot.empty()) {
            st.content_obj = ++added.last_obj;
        }
        any_kept = any_kept || st.kept_content;
        ++stamped;
        if (job.progress && !job.progress(job.progress_ctx, stamped, to_stamp)) {
            set_error(ErrorCode::cancelled, "cancelled");
            return 0;
        }
        if (page.page_obj >= 1 && page.page_obj <= doc.max_obj &&
            page_of_obj[static_cast<size_t>(page.page_obj)] < 0)
            page_of_obj[static_cast<size_t>(page.page_obj)] = static_cast<int32_t>(i);
    }
    settle_replaced_content(pc);
    if (any_kept) {
        if (stamp_goes_under(job))
            added.suffix_obj = ++added.last_obj;
        else
            added.prefix_obj = ++added.last_obj;
    }
    // Pages found only by their type are listed in a new tree node that the catalogue names
    // (the input's, or one the writer adds when the input has none it can use), so that
    // readers reach the stamped pages, not only the library.
    if (doc.pages_from_scan) {
        added.tree_obj = ++added.last_obj;
        doc.tree_root = added.tree_obj;
    }
    // The pages' records of the stamp come last, so that the other objects keep their numbers.
    number_records(records, &added.last_obj);
    for (PageState& st : states) {
        place_record_ref(st.page_dict, {st.record_at, st.record_list}, records);
        if (!st.annot.empty()) {
            st.annot_obj = ++added.last_obj;
            place_annotation_ref(st);
        }
    }
    if ((any_kept || is_shared) && !finish_pages(pc, states, input_path))
        return 0;
    if (imported)
        collect_stamp_groups(*imported, doc);

    OutputFile out;
    OutputPlan plan{doc, job, added, states, drop, page_of_obj, is_shared ? &shared : nullptr};
    plan.imported = imported.get();
    if (!metadata_without_claim.empty()) {
        plan.metadata_obj = pdfa.metadata_obj;
        plan.new_metadata = &metadata_without_claim;
        job.notes.push_back("the output no longer claims PDF/A");
    }
    plan.records = &records;
    if (input_id)
        out.set_input_file(io.input_path, *input_id, doc.file_data.get(), doc.file_len);
    if (incremental) {
        if (!assemble_incremental(plan, chain, out))
            return 0;
    } else if (!assemble_output(plan, out)) {
        return 0;
    }
    same_stream.clear();
    states.clear();
    if (!features.dry_run &&
        (io.output_path ? !write_output_file(io.output_path, out)
                        : !output_to_memory(out, *io.output_data, *io.output_len)))
        return 0;
    note_hidden_stamps(job, pc.opaque_pages);
    job.page_total = page_total;
    job.input_signed = sig.is_signed;
    job.input_encrypted = doc.security != nullptr;
    job.pages_stamped = stamped;
    job.document_pages = page_total;
    job.encryption_kept = doc.security != nullptr;
    job.permissions_altered = doc.security && doc.security->permissions_altered;
    job.repairs = doc.repairs;
    job.incremental_written = incremental;
    job.rewrote_signed = sig.is_signed && !incremental;
    job.rewrote_certified = sig.certified && !incremental;
    return 1;
}

} // namespace

int execute_stamp(const char* input_path, const char* output_path, StampJob* job) {
    if (!input_path || !output_path) {
        set_error(ErrorCode::usage, "NULL path argument");
        return 0;
    }
    return execute_stamp_io(StampIo::files(input_path, output_path), job);
}

int execute_stamp_io(const StampIo& io, StampJob* job) {
    bool memory_in = !io.input_path, memory_out = !io.output_path;
    if ((memory_in && !io.input_data) || (memory_out && (!io.output_data || !io.output_len)) ||
        !job) {
        set_error(ErrorCode::usage, "NULL path argument");
        return 0;
    }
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
    try {
        ok = stamp_document(doc, input_name, io, *job, memory_in ? nullptr : &input_id, font);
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
