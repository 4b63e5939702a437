// pdfa.cpp: the PDF/A claim of a file's XMP metadata and its output intent.
#include "orvik/pdf/pdfa.h"

#include <cctype>
#include <span>
#include <vector>

#include "orvik/pdf/doc.h"
#include "orvik/pdf/object.h"

namespace {

constexpr std::string_view k_pdfaid_ns = "http://www.aiim.org/pdfa/ns/id/";

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == ':';
}

// After an attribute's name at q: blanks, "=", blanks and the opening quote. The quote's
// offset, or npos when the text is not an attribute's value there.
size_t attribute_quote(const std::string& x, size_t q) {
    while (q < x.size() && std::isspace(static_cast<unsigned char>(x[q])))
        ++q;
    if (q >= x.size() || x[q] != '=')
        return std::string::npos;
    ++q;
    while (q < x.size() && std::isspace(static_cast<unsigned char>(x[q])))
        ++q;
    return q < x.size() && (x[q] == '"' || x[q] == '\'') ? q : std::string::npos;
}

// The prefixes an XMP packet binds to the PDF/A identification namespace; "pdfaid" when it
// binds none (the conventional prefix, which some writers use without declaring it).
std::vector<std::string> pdfaid_prefixes(const std::string& x) {
    std::vector<std::string> found;
    for (size_t at = x.find("xmlns:"); at != std::string::npos; at = x.find("xmlns:", at + 6)) {
        size_t p = at + 6, e = p;
        while (e < x.size() && is_name_char(x[e]) && x[e] != ':')
            ++e;
        size_t q = attribute_quote(x, e);
        if (q != std::string::npos && e > p &&
            x.compare(q + 1, k_pdfaid_ns.size(), k_pdfaid_ns) == 0)
            found.push_back(x.substr(p, e - p));
    }
    if (found.empty())
        found.push_back("pdfaid");
    return found;
}

// The value of property `prop` (qualified name "P:prop") written as an attribute
// (P:prop="v") or as an element (<P:prop>v</P:prop>); empty when there is neither.
std::string property(const std::string& x, const std::string& qname) {
    for (size_t at = x.find(qname); at != std::string::npos; at = x.find(qname, at + 1)) {
        if (at > 0 && is_name_char(x[at - 1]))
            continue;
        size_t e = at + qname.size();
        if (e < x.size() && is_name_char(x[e]))
            continue;
        bool element = at > 0 && x[at - 1] == '<';
        size_t q = e;
        while (q < x.size() && std::isspace(static_cast<unsigned char>(x[q])))
            ++q;
        std::string v;
        if (element) {
            if (q >= x.size() || x[q] != '>')
                continue;
            for (++q; q < x.size() && x[q] != '<'; ++q)
                v += x[q];
        } else {
            q = attribute_quote(x, e);
            if (q == std::string::npos)
                continue;
            char quote = x[q];
            for (++q; q < x.size() && x[q] != quote; ++q)
                v += x[q];
        }
        size_t b = v.find_first_not_of(" \t\r\n"), l = v.find_last_not_of(" \t\r\n");
        if (b != std::string::npos)
            return v.substr(b, l - b + 1);
    }
    return {};
}

// Removes every occurrence of the attribute or element with that qualified name.
void erase_property(std::string& x, const std::string& qname) {
    std::string open = "<" + qname, close = "</" + qname + ">";
    for (size_t at = x.find(open); at != std::string::npos; at = x.find(open, at)) {
        size_t e = at + open.size();
        if (e < x.size() && is_name_char(x[e])) {
            at = e;
            continue;
        }
        size_t end = x.find(close, e);
        size_t self = x.find("/>", e), gt = x.find('>', e);
        if (self != std::string::npos && gt == self + 1)
            end = self + 2;
        else if (end != std::string::npos)
            end += close.size();
        else
            break;
        x.erase(at, end - at);
    }
    for (size_t at = x.find(qname); at != std::string::npos; at = x.find(qname, at)) {
        size_t e = at + qname.size();
        if ((at > 0 && is_name_char(x[at - 1])) || (e < x.size() && is_name_char(x[e]))) {
            at = e;
            continue;
        }
        size_t q = attribute_quote(x, e);
        if (q == std::string::npos) {
            at = e;
            continue;
        }
        size_t closing = x.find(x[q], q + 1);
        if (closing == std::string::npos)
            break;
        size_t start = at;
        while (start > 0 && std::isspace(static_cast<unsigned char>(x[start - 1])))
            --start;
        x.erase(start, closing + 1 - start);
        at = start;
    }
}

} // namespace

std::string PdfaClaim::label() const {
    if (part <= 0)
        return {};
    std::string s = std::to_string(part);
    if (conformance)
        s += conformance;
    return s;
}

PdfaClaim parse_pdfa_xmp(const std::string& xmp) {
    PdfaClaim c;
    for (const std::string& prefix : pdfaid_prefixes(xmp)) {
        std::string part = property(xmp, prefix + ":part");
        if (part.size() != 1 || part[0] < '1' || part[0] > '9')
            continue;
        c.part = part[0] - '0';
        std::string conf = property(xmp, prefix + ":conformance");
        if (conf.size() == 1 && std::isalpha(static_cast<unsigned char>(conf[0])))
            c.conformance = static_cast<char>(std::tolower(static_cast<unsigned char>(conf[0])));
        return c;
    }
    return c;
}

std::string drop_pdfa_xmp(const std::string& xmp) {
    std::string x = xmp;
    for (const std::string& prefix : pdfaid_prefixes(xmp)) {
        for (const char* prop : {"part", "conformance", "amd", "corr", "rev"})
            erase_property(x, prefix + ":" + prop);
        erase_property(x, "xmlns:" + prefix);
    }
    return x;
}

namespace {

// The decoded bytes of a metadata stream; false when it has none or they do not decode.
bool metadata_text(const PdfDoc& doc, int64_t num, std::string& out) {
    const ObjEntry* md = find_obj(doc, num);
    if (!md || !md->has_stream)
        return false;
    std::vector<uint8_t> scratch;
    std::span<const uint8_t> bytes;
    if (!decode_stream_filters(doc, *md, scratch, bytes))
        return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

} // namespace

std::string metadata_without_pdfa(const PdfDoc& doc, const PdfaClaim& claim) {
    std::string xmp;
    if (claim.metadata_obj < 0 || !metadata_text(doc, claim.metadata_obj, xmp))
        return {};
    return drop_pdfa_xmp(xmp);
}

PdfaClaim read_pdfa_claim(const PdfDoc& doc) {
    PdfaClaim c;
    PdfValue root = object_value(doc, doc.root_obj);
    int64_t num = 0, gen = 0;
    std::string xmp;
    if (!root.get("Metadata").as_ref(num, gen) || !metadata_text(doc, num, xmp))
        return c;
    c = parse_pdfa_xmp(xmp);
    c.metadata_obj = num;
    lookup(doc, root, "OutputIntents").each_element([&](const PdfValue& item) {
        PdfValue intent = resolve(doc, item);
        if (!intent.get("S").is_name("GTS_PDFA1"))
            return true;
        int64_t n = 0;
        if (lookup(doc, lookup(doc, intent, "DestOutputProfile"), "N").as_int(n) &&
            (n == 1 || n == 3 || n == 4))
            c.intent_components = static_cast<int32_t>(n);
        return false;
    });
    return c;
}
