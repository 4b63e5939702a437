// identity.cpp: the stamp's record in the page's /PieceInfo: written when a page is stamped,
// read and taken out again when stamps are removed.
//
//   /PieceInfo << /orvik << /LastModified (D:...) /Private << /Stamps [
//       << /Name (LABEL) /Resources [/F_STAMP /GS_STAMP] /Time (D:...) /Options (...) >> ...
//   ] >> >> >>
#include "orvik/stamp/identity.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "orvik/pdf/edit.h"
#include "orvik/pdf/refs.h"
#include "orvik/stamp/layout.h"

namespace {

// The key of the library's data in a page-piece dictionary.
constexpr const char* k_piece_key = "orvik";

// Stands for the reference to a shared page-piece dictionary until that is numbered; no
// dictionary of the input can hold it, since braces are no part of a dictionary's syntax.
constexpr const char* k_placeholder = "{orvik-records}";

// Records kept per page; a page stamped more often than this is treated as holding no more.
constexpr size_t k_max_records = 4096;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int64_t slen(const std::string& s) { return static_cast<int64_t>(s.size()); }

bool is_dict_text(const std::string& s) { return s.size() >= 4 && s[0] == '<' && s[1] == '<'; }

// A value that is a reference "N G R" to a dictionary object: that dictionary's text; a
// dictionary: itself; anything else: empty.
std::string dict_value(const PdfDoc& doc, const std::string& value) {
    if (is_dict_text(value))
        return value;
    int64_t num = 0, gen = 0;
    const ObjEntry* e = text_value(value).as_ref(num, gen) ? find_obj(doc, num) : nullptr;
    std::string text;
    if (!e || !get_obj_dict_text(doc, *e, text))
        return {};
    return text;
}

void put_literal(std::string& out, std::string_view s) {
    out += '(';
    for (char c : s) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        if (c == '\r') {
            out += "\\r";
            continue;
        }
        out += c;
    }
    out += ')';
}

// The bytes of a string value's text, its escapes resolved; empty for any other value.
std::string read_literal(const std::string& value) {
    std::string s;
    text_value(value).as_string(s);
    return s;
}

// The names of an array text "[/A /B]", as written.
std::vector<std::string> read_names(const std::string& arr) {
    std::vector<std::string> out;
    text_value(arr).each_element([&](const PdfValue& v) {
        if (v.kind() == PdfValue::Kind::name)
            out.emplace_back(v.raw().substr(1));
        return true;
    });
    return out;
}

// The dictionary texts that are the elements of an array text, in order.
std::vector<std::string> array_dicts(const std::string& arr) {
    std::vector<std::string> out;
    text_value(arr).each_element([&](const PdfValue& v) {
        if (v.is_dict())
            out.emplace_back(v.raw());
        return out.size() < k_max_records;
    });
    return out;
}

// The options that place and shape the stamp, as the command line writes them.
std::string options_summary(const StampJob& job) {
    const StampFeatures& f = job.features;
    std::string s = job.kind == StampKind::text    ? "text"
                    : job.kind == StampKind::image ? "image"
                                                   : "pdf";
    auto add = [&](const char* opt, const std::string& v) {
        s.append(" --").append(opt).append(v);
    };
    if (job.kind == StampKind::text)
        add("size ", std::to_string(job.font_size > 0 ? job.font_size : 24));
    add("at ", compact_number(job.x) + "," + compact_number(job.y));
    if (job.rotation != 0)
        add("rotate ", compact_number(job.rotation));
    if (job.opacity < 0.999f)
        add("opacity ", compact_number(job.opacity));
    if (job.scale > 0 && job.kind != StampKind::text)
        add("scale ", compact_number(job.scale));
    if (job.kind == StampKind::text && (job.r || job.g || job.b))
        add("color ",
            std::to_string(job.r) + "," + std::to_string(job.g) + "," + std::to_string(job.b));
    if (f.anchor != StampAnchor::none)
        add("anchor ", std::to_string(static_cast<int>(f.anchor)));
    if (f.under)
        add("under", "");
    if (f.artifact)
        add("artifact", "");
    if (f.shared)
        add("shared", "");
    if (f.upright)
        add("upright", "");
    if (f.placeholders)
        add("placeholders", "");
    if (f.font && *f.font)
        add("font ", f.font);
    return s;
}

// The /orvik data dictionary inside a page-piece dictionary text, or empty.
std::string piece_data(const PdfDoc& doc, const std::string& pieces) {
    return dict_value(doc, entry_text(pieces, k_piece_key));
}

std::string stamps_array(const PdfDoc& doc, const std::string& data) {
    std::string priv = dict_value(doc, entry_text(data, "Private"));
    std::string arr = entry_text(priv, "Stamps");
    return !arr.empty() && arr[0] == '[' ? arr : std::string();
}

// Replaces (or adds) a top-level entry of a dictionary text.
bool set_entry(std::string& dict, const char* key, const std::string& value) {
    while (strip_dict_entry(dict, key)) {
    }
    return dict_append_before_close(dict, std::string(" /") + key + " " + value);
}

} // namespace

std::string pdf_date(int64_t when) {
    time_t t = static_cast<time_t>(when);
    struct tm u;
    if (!gmtime_r(&t, &u))
        return "(D:19700101000000Z)";
    char buf[40];
    std::snprintf(buf, sizeof buf, "(D:%04d%02d%02d%02d%02d%02dZ)", u.tm_year + 1900, u.tm_mon + 1,
                  u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
    return buf;
}

bool is_stamp_resource_name(std::string_view name) {
    for (std::string_view base : {"F_STAMP", "GS_STAMP", "Im_STAMP", "Fm_STAMP", "OC_STAMP"}) {
        if (name.substr(0, base.size()) != base)
            continue;
        std::string_view rest = name.substr(base.size());
        bool digits = true;
        for (char c : rest)
            digits = digits && c >= '0' && c <= '9';
        if (digits)
            return true;
    }
    return false;
}

bool add_stamp_record(const PdfDoc& doc, std::string& page_dict, const StampJob& job,
                      const std::vector<std::string>& resources, SharedRecords* shared,
                      RecordRef* ref) {
    const StampFeatures& f = job.features;
    const std::string when = pdf_date(f.now_given ? f.now : 0);
    std::string record = "<< /Name ";
    put_literal(record, f.name && *f.name ? f.name : k_default_stamp_name);
    record += " /Resources [";
    for (size_t k = 0; k < resources.size(); ++k)
        record.append(k ? " /" : "/").append(resources[k]);
    record += "] /Time " + when + " /Options ";
    put_literal(record, options_summary(job));
    record += " >>";

    std::string pieces = dict_value(doc, entry_text(page_dict, "PieceInfo"));
    if (pieces.empty())
        pieces = "<< >>";
    std::string data = piece_data(doc, pieces);
    std::string arr = data.empty() ? std::string() : stamps_array(doc, data);
    if (arr.empty())
        arr = "[ ]";
    arr.insert(arr.size() - 1, record + " ");
    if (data.empty())
        data = "<< >>";
    std::string priv = dict_value(doc, entry_text(data, "Private"));
    if (priv.empty())
        priv = "<< >>";
    if (!set_entry(priv, "Stamps", arr) || !set_entry(data, "LastModified", when) ||
        !set_entry(data, "Private", priv) || !set_entry(pieces, k_piece_key, data))
        return false;
    size_t list = 0;
    if (shared && ref) {
        auto [it, fresh] = shared->index_of.try_emplace(pieces, shared->objects.size());
        if (fresh)
            shared->objects.emplace_back(0, pieces);
        list = it->second;
        pieces = k_placeholder;
    }
    if (!set_entry(page_dict, "PieceInfo", pieces) || !set_entry(page_dict, "LastModified", when))
        return false;
    if (shared && ref) {
        ref->at = page_dict.rfind(k_placeholder);
        ref->list = list;
    }
    return true;
}

void number_records(SharedRecords& shared, ObjectNumbers& numbers) {
    for (auto& [num, text] : shared.objects)
        num = numbers.take();
}

void place_record_ref(std::string& page_dict, const RecordRef& ref, const SharedRecords& shared) {
    if (ref.at == std::string::npos || ref.list >= shared.objects.size())
        return;
    size_t at = ref.at;
    if (page_dict.compare(at, std::strlen(k_placeholder), k_placeholder) != 0)
        at = page_dict.rfind(k_placeholder); // the text changed after the record was made
    if (at == std::string::npos)
        return;
    page_dict.replace(at, std::strlen(k_placeholder),
                      std::to_string(shared.objects[ref.list].first) + " 0 R");
}

std::vector<StampRecord> read_stamp_records(const PdfDoc& doc, const std::string& page_dict) {
    std::vector<StampRecord> out;
    std::string pieces = dict_value(doc, entry_text(page_dict, "PieceInfo"));
    std::string data = pieces.empty() ? std::string() : piece_data(doc, pieces);
    if (data.empty())
        return out;
    for (const std::string& rec : array_dicts(stamps_array(doc, data))) {
        StampRecord r;
        std::string name = entry_text(rec, "Name");
        r.name = read_literal(name);
        r.names = read_names(entry_text(rec, "Resources"));
        out.push_back(std::move(r));
    }
    return out;
}

void strip_stamp_records(const PdfDoc& doc, std::string& page_dict, const char* label) {
    std::string pieces = dict_value(doc, entry_text(page_dict, "PieceInfo"));
    std::string data = pieces.empty() ? std::string() : piece_data(doc, pieces);
    if (data.empty())
        return;
    // The records of other labels are written back.
    std::string stay;
    for (const std::string& rec : array_dicts(stamps_array(doc, data))) {
        std::string name = entry_text(rec, "Name");
        if (label && read_literal(name) != label)
            stay.append(stay.empty() ? "" : " ").append(rec);
    }
    if (!stay.empty()) {
        std::string priv = dict_value(doc, entry_text(data, "Private"));
        if (priv.empty() || !set_entry(priv, "Stamps", "[" + stay + "]") ||
            !set_entry(data, "Private", priv) || !set_entry(pieces, k_piece_key, data))
            return;
        set_entry(page_dict, "PieceInfo", pieces);
        return;
    }
    strip_dict_entry(pieces, k_piece_key);
    while (strip_dict_entry(page_dict, "PieceInfo")) {
    }
    // Entries of other programs keep the page-piece dictionary and the page's /LastModified.
    if (!PdfValue::at(bytes(pieces), slen(pieces), 2).present()) {
        while (strip_dict_entry(page_dict, "LastModified")) {
        }
        return;
    }
    dict_append_before_close(page_dict, " /PieceInfo " + pieces);
}

std::string stamp_group_text(const StampJob& job) {
    const StampFeatures& f = job.features;
    const bool prints = f.visibility != StampVisibility::screen;
    const bool shows = f.visibility != StampVisibility::print;
    std::string s = "<< /Type /OCG /Name ";
    put_literal(s, f.name && *f.name ? f.name : k_default_stamp_name);
    s += " /Intent /View /Usage << /CreatorInfo << /Creator (orvik) /Subtype /Artwork >> "
         "/PageElement << /Subtype ";
    s += f.under ? "/BG" : "/FG";
    s += " >> /Print << /Subtype /Watermark /PrintState ";
    s += prints ? "/ON" : "/OFF";
    s += " >> /View << /ViewState ";
    s += shows ? "/ON" : "/OFF";
    s += " >> >> >>";
    return s;
}

int64_t group_properties_holder(const PdfDoc& doc) {
    const ObjEntry* cat = find_obj(doc, doc.root_obj);
    std::string dict;
    if (!cat || !get_obj_dict_text(doc, *cat, dict))
        return -1;
    int64_t num = 0, gen = 0;
    if (!entry_value(dict, "OCProperties").as_ref(num, gen))
        return -1;
    const ObjEntry* e = num != doc.root_obj ? find_obj(doc, num) : nullptr;
    return e && !e->has_stream && obj_type(doc, *e) == 0 ? num : -1;
}

bool add_group_to_properties(std::string& props, int64_t group, StampVisibility visibility) {
    const std::string ref = std::to_string(group) + " 0 R";
    const bool hidden = visibility == StampVisibility::print; // until it prints
    std::string as;
    if (visibility != StampVisibility::always)
        as = "<< /Event /View /OCGs [" + ref + "] /Category [/View] >> << /Event /Print /OCGs [" +
             ref + "] /Category [/Print] >>";
    if (props.empty()) {
        props = "<< /OCGs [" + ref + "] /D << /Order [" + ref + "]";
        if (hidden)
            props += " /OFF [" + ref + "]";
        if (!as.empty())
            props += " /AS [" + as + "]";
        props += " >> >>";
        return true;
    }
    if (!is_dict_text(props))
        return false;
    std::string merged = props;
    if (!add_to_array_entry(merged, "OCGs", ref))
        return false;
    std::string config = entry_text(merged, "D");
    std::string next = config.empty() ? "<< >>" : config;
    if (!is_dict_text(next))
        return false;
    // A configuration that starts with every group off lists the shown ones.
    const bool base_off = entry_text(next, "BaseState") == "/OFF";
    if (base_off != hidden && !add_to_array_entry(next, base_off ? "ON" : "OFF", ref))
        return false;
    if (!entry_text(next, "Order").empty() && !add_to_array_entry(next, "Order", ref))
        return false;
    if (!as.empty() && !add_to_array_entry(next, "AS", as))
        return false;
    if (config.empty() ? !dict_append_before_close(merged, " /D " + next)
                       : !replace_entry_value(merged, "D", next))
        return false;
    props.swap(merged);
    return true;
}

void strip_group_from_properties(std::string& props, int64_t group) {
    // Every "N G R" naming the group, wherever it stands (the arrays of /OCGs, /D and its
    // /Order, /ON, /OFF, /AS, /Locked, and alternate configurations).
    props = without_refs_to(props, group);
}
