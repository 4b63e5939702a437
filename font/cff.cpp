// cff.cpp: CID-keyed subsets of CFF fonts. The table is read through bounds-checked INDEX and
// DICT readers; the chosen glyphs' Type 2 charstrings are walked to find the subroutines they
// call. Only those are written, numbered anew, with each call's number rewritten; where a call's
// number cannot be rewritten (it is not the literal right before the call) the old numbering
// stays and the unused subroutines are emptied to a lone `return`.
#include "font/cff.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace {

constexpr uint8_t k_op_return = 11;
constexpr int k_max_dict_operands = 48;
constexpr int k_max_charstring_stack = 48;
constexpr int k_max_subr_depth = 10;
constexpr int k_transient_size = 32;
// Work allowed for walking the charstrings of one subset (bytes decoded, subroutine bodies
// counted each time they are entered). Past it every subroutine is kept whole.
constexpr uint64_t k_walk_budget = uint64_t(1) << 26;
constexpr size_t k_max_output = size_t(1) << 28;
// Operators of the Top and Font DICTs; two-byte ones are 1200 + their second byte.
constexpr int k_private = 18, k_subrs = 19, k_charstrings = 17;
constexpr int k_charstring_type = 1206, k_font_matrix = 1207, k_synthetic_base = 1220;
constexpr int k_ros = 1230, k_fd_array = 1236, k_fd_select = 1237;
// The standard strings occupy SIDs 0..390; the output's own strings follow.
constexpr int k_sid_adobe = 391, k_sid_identity = 392;

uint32_t read_be(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

// An INDEX whose offsets have all been checked: item i lies within the table.
struct Index {
    size_t count = 0;
    size_t off_size = 0;
    size_t offsets_at = 0; // the offset array
    size_t data_base = 0;  // offsets count from the byte before the data
    size_t end = 0;        // first byte after the INDEX
};

struct Cff {
    const uint8_t* p;
    size_t len;
    std::string& error;

    bool fail(const std::string& msg) {
        error = "font: " + msg;
        return false;
    }

    size_t offset_of(const Index& x, size_t i) const {
        return read_be(p + x.offsets_at + i * x.off_size, x.off_size);
    }
    size_t start(const Index& x, size_t i) const { return x.data_base + offset_of(x, i); }
    size_t finish(const Index& x, size_t i) const { return x.data_base + offset_of(x, i + 1); }

    bool read_index(size_t at, Index& x, const char* what) {
        x = Index{};
        if (at > len || len - at < 2)
            return fail(std::string("CFF ") + what + " INDEX lies outside the table");
        x.count = read_be(p + at, 2);
        if (x.count == 0) {
            x.end = at + 2;
            return true;
        }
        if (len - at < 3)
            return fail(std::string("CFF ") + what + " INDEX lies outside the table");
        x.off_size = p[at + 2];
        if (x.off_size < 1 || x.off_size > 4)
            return fail(std::string("CFF ") + what + " INDEX has offset size " +
                        std::to_string(x.off_size));
        x.offsets_at = at + 3;
        uint64_t array_len = uint64_t(x.count + 1) * x.off_size;
        if (array_len > len - x.offsets_at)
            return fail(std::string("CFF ") + what + " INDEX lies outside the table");
        x.data_base = x.offsets_at + size_t(array_len) - 1;
        size_t prev = 1;
        for (size_t i = 0; i <= x.count; i++) {
            size_t o = offset_of(x, i);
            if ((i == 0 && o != 1) || o < prev)
                return fail(std::string("CFF ") + what + " INDEX offsets are out of order");
            prev = o;
        }
        if (prev - 1 > len - x.data_base - 1)
            return fail(std::string("CFF ") + what + " INDEX data runs past the end of the table");
        x.end = x.data_base + prev;
        return true;
    }
};

// One DICT entry: its operator, its operands' values and the bytes from its first operand to
// the end of its operator (copied as they are when the entry is kept).
struct DictEntry {
    int op;
    std::vector<double> values;
    size_t start, end;
};

bool parse_real(const uint8_t* p, size_t end, size_t& pos, double& value) {
    static const char* const nibble_text[] = {"0", "1", "2", "3", "4",  "5", "6", "7",
                                              "8", "9", ".", "E", "E-", "",  "-", ""};
    std::string text;
    while (true) {
        if (pos >= end || text.size() > 64)
            return false;
        uint8_t b = p[pos++];
        for (int nibble : {b >> 4, b & 15}) {
            if (nibble == 15) {
                auto r = std::from_chars(text.data(), text.data() + text.size(), value);
                if (text.empty())
                    value = 0;
                else if (r.ec != std::errc() || r.ptr != text.data() + text.size())
                    return false;
                return true;
            }
            if (nibble == 13)
                return false;
            text += nibble_text[nibble];
        }
    }
}

bool parse_dict(Cff& c, size_t at, size_t size, std::vector<DictEntry>& entries, const char* what) {
    entries.clear();
    if (at > c.len || size > c.len - at)
        return c.fail(std::string("CFF ") + what + " DICT lies outside the table");
    const uint8_t* p = c.p;
    size_t end = at + size, pos = at, entry_start = at;
    std::vector<double> operands;
    auto bad = [&] { return c.fail(std::string("CFF ") + what + " DICT is malformed"); };
    while (pos < end) {
        uint8_t b0 = p[pos];
        if (b0 <= 21) {
            int op = b0;
            pos++;
            if (b0 == 12) {
                if (pos >= end)
                    return bad();
                op = 1200 + p[pos++];
            }
            entries.push_back({op, std::move(operands), entry_start, pos});
            operands.clear();
            entry_start = pos;
            continue;
        }
        if (operands.size() >= size_t(k_max_dict_operands))
            return bad();
        double v;
        if (b0 == 28 || b0 == 29) {
            size_t n = b0 == 28 ? 2 : 4;
            if (end - pos - 1 < n)
                return bad();
            uint32_t raw = read_be(p + pos + 1, n);
            v = n == 2 ? double(int16_t(raw)) : double(int32_t(raw));
            pos += 1 + n;
        } else if (b0 == 30) {
            pos++;
            if (!parse_real(p, end, pos, v))
                return bad();
        } else if (b0 >= 32 && b0 <= 246) {
            v = int(b0) - 139;
            pos++;
        } else if (b0 >= 247 && b0 <= 254) {
            if (end - pos < 2)
                return bad();
            int w = (b0 < 251 ? (b0 - 247) : (b0 - 251)) * 256 + p[pos + 1] + 108;
            v = b0 < 251 ? w : -w;
            pos += 2;
        } else {
            return bad();
        }
        operands.push_back(v);
    }
    if (!operands.empty())
        return bad();
    return true;
}

const DictEntry* find_entry(const std::vector<DictEntry>& entries, int op) {
    for (const DictEntry& e : entries)
        if (e.op == op)
            return &e;
    return nullptr;
}

// Operand `i` of an entry as an offset or size within the table.
bool entry_offset(const DictEntry* e, size_t i, size_t limit, size_t& out) {
    if (!e || e->values.size() <= i)
        return false;
    double v = e->values[i];
    if (!(v >= 0 && v <= double(limit)) || v != double(int64_t(v)))
        return false;
    out = size_t(v);
    return true;
}

// One Font DICT's glyph program context: its Private DICT and local subroutines.
struct FontPrivate {
    std::vector<DictEntry> private_entries;
    size_t private_at = 0, private_size = 0;
    bool has_subrs = false;
    Index subrs;
    const DictEntry* font_matrix = nullptr; // in the source Font DICT (CID-keyed input)
    std::vector<DictEntry> font_entries;
};

bool read_private(Cff& c, const DictEntry* private_entry, FontPrivate& fp) {
    if (!private_entry)
        return c.fail("CFF font has no Private DICT");
    if (!entry_offset(private_entry, 0, c.len, fp.private_size) ||
        !entry_offset(private_entry, 1, c.len, fp.private_at) ||
        fp.private_size > c.len - fp.private_at)
        return c.fail("CFF Private DICT lies outside the table");
    if (!parse_dict(c, fp.private_at, fp.private_size, fp.private_entries, "Private"))
        return false;
    if (const DictEntry* s = find_entry(fp.private_entries, k_subrs)) {
        size_t rel;
        if (!entry_offset(s, 0, c.len - fp.private_at, rel))
            return c.fail("CFF local subroutines lie outside the table");
        if (!c.read_index(fp.private_at + rel, fp.subrs, "local subroutine"))
            return false;
        fp.has_subrs = true;
    }
    return true;
}

int subr_bias(size_t count) { return count < 1240 ? 107 : count < 33900 ? 1131 : 32768; }

// Charstring bodies by number: glyph g, global subroutine 0x10000 + i, local subroutine i of
// Font DICT fd 0x20000 + fd * 0x10000 + i.
uint32_t glyph_body(size_t g) { return uint32_t(g); }
uint32_t global_body(size_t i) { return uint32_t(0x10000 + i); }
uint32_t local_body(size_t fd, size_t i) { return uint32_t(0x20000 + fd * 0x10000 + i); }

// A subroutine call whose number is the literal right before it: the bytes of that literal
// (`len` of them at a body's offset) and the subroutine they name.
struct CallSite {
    uint8_t len;
    int fd; // -1 for a global subroutine
    uint32_t subr;
};

// What the walk of the chosen glyphs found.
struct WalkResult {
    std::vector<uint8_t> gused;
    std::vector<std::vector<uint8_t>> lused; // per source Font DICT
    bool keep_all = false;                   // a call could not be followed: every subroutine stays
    bool renumber = true; // every call site can be rewritten with new subroutine numbers
    std::unordered_map<uint64_t, CallSite> sites; // (body << 32 | offset in the table)
    uint64_t budget = k_walk_budget;
};

// Walks Type 2 charstrings as an interpreter would, far enough to know which subroutines they
// call: operand values are tracked (arithmetic included) and so is the number of stems, which
// sets the length of each hint mask. Anything it cannot follow makes it give up, and the caller
// keeps every subroutine.
struct Walker {
    struct Value {
        double v;
        bool known;
        uint32_t body = 0; // where a literal came from: its body, offset and length
        size_t at = 0;
        uint8_t len = 0; // 0 for a computed value
    };
    const Cff& c;
    const Index& gsubrs;
    const Index* lsubrs;
    size_t fd;
    WalkResult& r;
    uint64_t& budget;
    Value stack[k_max_charstring_stack];
    int sp = 0;
    int stems = 0;
    Value transient[k_transient_size];

    enum class Step { go_on, end_glyph, give_up };

    Walker(const Cff& cff, const Index& g, const Index* l, size_t font, WalkResult& result)
        : c(cff), gsubrs(g), lsubrs(l), fd(font), r(result), budget(result.budget) {
        for (Value& t : transient)
            t = {0, true};
    }

    bool push(double v, bool known) {
        if (sp >= k_max_charstring_stack)
            return false;
        stack[sp++] = {v, known};
        return true;
    }

    // A call at offset `op_at` of `body`; `global` chooses the subroutine INDEX.
    Step call(bool global, uint32_t body, size_t op_at, int depth) {
        const Index* subrs = global ? &gsubrs : lsubrs;
        if (!subrs || sp < 1 || depth >= k_max_subr_depth)
            return Step::give_up;
        Value idx = stack[--sp];
        if (!idx.known)
            return Step::give_up;
        double n = idx.v + subr_bias(subrs->count);
        if (!(n >= 0 && n < double(subrs->count)) || n != double(int64_t(n)))
            return Step::give_up;
        size_t i = size_t(n);
        (global ? r.gused : r.lused[fd])[i] = 1;
        if (r.renumber) {
            // The number can be rewritten only where it is the literal right before the call,
            // and only when every pass over that literal names the same subroutine.
            CallSite site{idx.len, global ? -1 : int(fd), uint32_t(i)};
            if (idx.len == 0 || idx.body != body || idx.at + idx.len != op_at) {
                r.renumber = false;
            } else {
                auto [it, fresh] = r.sites.try_emplace(uint64_t(body) << 32 | idx.at, site);
                if (!fresh && (it->second.fd != site.fd || it->second.subr != site.subr))
                    r.renumber = false;
            }
        }
        uint32_t callee = global ? global_body(i) : local_body(fd, i);
        return run(callee, c.start(*subrs, i), c.finish(*subrs, i), depth + 1);
    }

    Step arithmetic(int op) {
        auto need = [this](int n) { return sp >= n; };
        switch (op) {
        case 3:    // and
        case 4:    // or
        case 10:   // add
        case 11:   // sub
        case 12:   // div
        case 15:   // eq
        case 24: { // mul
            if (!need(2))
                return Step::give_up;
            Value b = stack[--sp], a = stack[--sp];
            double res = 0;
            bool known = a.known && b.known;
            switch (op) {
            case 3:
                res = (a.v != 0 && b.v != 0) ? 1 : 0;
                break;
            case 4:
                res = (a.v != 0 || b.v != 0) ? 1 : 0;
                break;
            case 10:
                res = a.v + b.v;
                break;
            case 11:
                res = a.v - b.v;
                break;
            case 12:
                if (b.v == 0)
                    known = false;
                else
                    res = a.v / b.v;
                break;
            case 15:
                res = a.v == b.v ? 1 : 0;
                break;
            default:
                res = a.v * b.v;
                break;
            }
            push(res, known);
            return Step::go_on;
        }
        case 5:    // not
        case 9:    // abs
        case 14:   // neg
        case 26: { // sqrt
            if (!need(1))
                return Step::give_up;
            Value& a = stack[sp - 1];
            a.len = 0;
            if (op == 5)
                a.v = a.v == 0 ? 1 : 0;
            else if (op == 9)
                a.v = a.v < 0 ? -a.v : a.v;
            else if (op == 14)
                a.v = -a.v;
            else if (a.v < 0)
                a.known = false;
            else {
                // Newton's method: the walk only needs the value when it names a subroutine.
                double x = a.v > 1 ? a.v : 1;
                for (int k = 0; k < 60; k++)
                    x = 0.5 * (x + a.v / x);
                a.v = x;
            }
            return Step::go_on;
        }
        case 18: // drop
            if (!need(1))
                return Step::give_up;
            sp--;
            return Step::go_on;
        case 20: { // put
            if (!need(2))
                return Step::give_up;
            Value i = stack[--sp], v = stack[--sp];
            if (!i.known || !(i.v >= 0 && i.v < k_transient_size))
                return Step::give_up;
            transient[int(i.v)] = v;
            return Step::go_on;
        }
        case 21: { // get
            if (!need(1))
                return Step::give_up;
            Value i = stack[sp - 1];
            if (!i.known || !(i.v >= 0 && i.v < k_transient_size))
                return Step::give_up;
            stack[sp - 1] = transient[int(i.v)];
            return Step::go_on;
        }
        case 22: { // ifelse
            if (!need(4))
                return Step::give_up;
            Value v2 = stack[--sp], v1 = stack[--sp], s2 = stack[--sp], s1 = stack[--sp];
            Value pick = v1.v <= v2.v ? s1 : s2;
            push(pick.v, pick.known && v1.known && v2.known);
            return Step::go_on;
        }
        case 23: // random
            return push(0, false) ? Step::go_on : Step::give_up;
        case 27: // dup
            if (!need(1))
                return Step::give_up;
            return push(stack[sp - 1].v, stack[sp - 1].known) ? Step::go_on : Step::give_up;
        case 28: // exch
            if (!need(2))
                return Step::give_up;
            std::swap(stack[sp - 1], stack[sp - 2]);
            return Step::go_on;
        case 29: { // index
            if (!need(1))
                return Step::give_up;
            Value i = stack[sp - 1];
            if (!i.known)
                return Step::give_up;
            int k = i.v < 0 ? 0 : int(i.v < 64 ? i.v : 64);
            if (k > sp - 2)
                return Step::give_up;
            stack[sp - 1] = stack[sp - 2 - k];
            return Step::go_on;
        }
        case 30: { // roll
            if (!need(2))
                return Step::give_up;
            Value j = stack[--sp], n = stack[--sp];
            if (!n.known || !j.known || !(n.v >= 0 && n.v <= sp) || j.v != double(int64_t(j.v)) ||
                n.v != double(int64_t(n.v)))
                return Step::give_up;
            int count = int(n.v);
            if (count == 0)
                return Step::go_on;
            int shift = int(int64_t(j.v) % count);
            if (shift < 0)
                shift += count;
            Value tmp[k_max_charstring_stack];
            Value* base = stack + sp - count;
            for (int k = 0; k < count; k++)
                tmp[(k + shift) % count] = base[k];
            for (int k = 0; k < count; k++)
                base[k] = tmp[k];
            return Step::go_on;
        }
        default: // flex, hflex, flex1, hflex1 and the reserved ones
            sp = 0;
            return Step::go_on;
        }
    }

    Step run(uint32_t body, size_t pos, size_t end, int depth) {
        const uint8_t* p = c.p;
        while (pos < end) {
            if (budget == 0)
                return Step::give_up;
            budget--;
            uint8_t b0 = p[pos];
            if (b0 >= 32 || b0 == 28) {
                size_t token_at = pos;
                double v;
                if (b0 == 28) {
                    if (end - pos < 3)
                        return Step::give_up;
                    v = int16_t(read_be(p + pos + 1, 2));
                    pos += 3;
                } else if (b0 <= 246) {
                    v = int(b0) - 139;
                    pos++;
                } else if (b0 <= 254) {
                    if (end - pos < 2)
                        return Step::give_up;
                    int w = (b0 < 251 ? (b0 - 247) : (b0 - 251)) * 256 + p[pos + 1] + 108;
                    v = b0 < 251 ? w : -w;
                    pos += 2;
                } else {
                    if (end - pos < 5)
                        return Step::give_up;
                    v = int32_t(read_be(p + pos + 1, 4)) / 65536.0;
                    pos += 5;
                }
                if (!push(v, true))
                    return Step::give_up;
                stack[sp - 1].body = body;
                stack[sp - 1].at = token_at;
                stack[sp - 1].len = uint8_t(pos - token_at);
                continue;
            }
            pos++;
            switch (b0) {
            case 1:  // hstem
            case 3:  // vstem
            case 18: // hstemhm
            case 23: // vstemhm
                stems += sp / 2;
                sp = 0;
                break;
            case 19:   // hintmask
            case 20: { // cntrmask
                // Operands left before the first mask are the arguments of an implied vstem.
                stems += sp / 2;
                sp = 0;
                size_t mask = (size_t(stems) + 7) / 8;
                if (end - pos < mask)
                    return Step::give_up;
                pos += mask;
                break;
            }
            case 10: { // callsubr
                Step s = call(false, body, pos - 1, depth);
                if (s != Step::go_on)
                    return s;
                break;
            }
            case 29: { // callgsubr
                Step s = call(true, body, pos - 1, depth);
                if (s != Step::go_on)
                    return s;
                break;
            }
            case 11: // return
                return depth > 0 ? Step::go_on : Step::give_up;
            case 14: // endchar
                return Step::end_glyph;
            case 12: {
                if (pos >= end)
                    return Step::give_up;
                Step s = arithmetic(p[pos++]);
                if (s != Step::go_on)
                    return s;
                break;
            }
            default: // path construction and the reserved operators clear the stack
                sp = 0;
                break;
            }
        }
        // A subroutine may end without `return`; a glyph program must end with endchar.
        return depth > 0 ? Step::go_on : Step::give_up;
    }
};

// Output helpers.

void put_int5(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(29);
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(v >> s));
}

// An integer in its shortest form; DICTs and Type 2 charstrings share the forms up to 16 bits
// (a charstring's numbers never need more).
void put_int(std::vector<uint8_t>& out, int v) {
    if (v >= -107 && v <= 107) {
        out.push_back(uint8_t(v + 139));
    } else if (v >= 108 && v <= 1131) {
        out.push_back(uint8_t((v - 108) / 256 + 247));
        out.push_back(uint8_t((v - 108) % 256));
    } else if (v >= -1131 && v <= -108) {
        out.push_back(uint8_t((-v - 108) / 256 + 251));
        out.push_back(uint8_t((-v - 108) % 256));
    } else if (v >= -32768 && v <= 32767) {
        out.insert(out.end(), {28, uint8_t(uint16_t(v) >> 8), uint8_t(v)});
    } else {
        put_int5(out, uint32_t(v));
    }
}

void put_op(std::vector<uint8_t>& out, int op) {
    if (op >= 1200) {
        out.push_back(12);
        out.push_back(uint8_t(op - 1200));
    } else {
        out.push_back(uint8_t(op));
    }
}

struct Piece {
    const uint8_t* data;
    size_t len;
};

size_t offset_size_for(uint64_t data) {
    return data + 1 < (1u << 8) ? 1 : data + 1 < (1u << 16) ? 2 : data + 1 < (1u << 24) ? 3 : 4;
}

uint64_t index_size(const std::vector<Piece>& items) {
    if (items.empty())
        return 2;
    uint64_t data = 0;
    for (const Piece& it : items)
        data += it.len;
    size_t off_size = offset_size_for(data);
    return 3 + (items.size() + 1) * off_size + data;
}

void put_index(std::vector<uint8_t>& out, const std::vector<Piece>& items) {
    out.push_back(uint8_t(items.size() >> 8));
    out.push_back(uint8_t(items.size()));
    if (items.empty())
        return;
    uint64_t data = 0;
    for (const Piece& it : items)
        data += it.len;
    size_t off_size = offset_size_for(data);
    out.push_back(uint8_t(off_size));
    uint64_t off = 1;
    for (size_t i = 0; i <= items.size(); i++) {
        for (size_t k = off_size; k-- > 0;)
            out.push_back(uint8_t(off >> (8 * k)));
        if (i < items.size())
            off += items[i].len;
    }
    for (const Piece& it : items)
        out.insert(out.end(), it.data, it.data + it.len);
}

// The charstrings of the output. With `renumber` only the subroutines in use are written, in
// their old order, and every call names its subroutine's new number; otherwise the numbering
// stays, subroutines not in use become a lone `return`, and those past the last one in use are
// left off as far as the bias allows. With `keep_all` every subroutine is copied.
struct Emitter {
    const Cff& c;
    const WalkResult& r;
    std::vector<std::pair<uint64_t, CallSite>> sites; // sorted by body and offset
    std::vector<uint32_t> gnew;                       // new number of each global subroutine
    std::vector<std::vector<uint32_t>> lnew;          // the same per source Font DICT
    int gbias = 0;
    std::vector<int> lbias;
    std::deque<std::vector<uint8_t>> storage; // rewritten charstrings

    Emitter(const Cff& cff, const WalkResult& result) : c(cff), r(result) {
        if (r.keep_all || !r.renumber)
            return;
        sites.assign(r.sites.begin(), r.sites.end());
        std::sort(sites.begin(), sites.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        gbias = number_used(r.gused, gnew);
        lnew.resize(r.lused.size());
        for (size_t fd = 0; fd < r.lused.size(); fd++)
            lbias.push_back(number_used(r.lused[fd], lnew[fd]));
    }

    static int number_used(const std::vector<uint8_t>& used, std::vector<uint32_t>& numbers) {
        numbers.assign(used.size(), 0);
        uint32_t next = 0;
        for (size_t i = 0; i < used.size(); i++)
            if (used[i])
                numbers[i] = next++;
        return subr_bias(next);
    }

    bool renumbering() const { return !r.keep_all && r.renumber; }

    // Body `body`, the bytes [start, end) of the table, with its call sites rewritten.
    Piece body(uint32_t body, size_t start, size_t end) {
        Piece source{c.p + start, end - start};
        if (!renumbering())
            return source;
        uint64_t first = uint64_t(body) << 32 | start, last = uint64_t(body) << 32 | end;
        auto it = std::lower_bound(sites.begin(), sites.end(), first,
                                   [](const auto& s, uint64_t key) { return s.first < key; });
        if (it == sites.end() || it->first >= last)
            return source;
        std::vector<uint8_t>& out = storage.emplace_back();
        size_t at = start;
        for (; it != sites.end() && it->first < last; ++it) {
            size_t site_at = size_t(it->first & 0xffffffffu);
            const CallSite& cs = it->second;
            out.insert(out.end(), c.p + at, c.p + site_at);
            if (cs.fd < 0)
                put_int(out, int(gnew[cs.subr]) - gbias);
            else
                put_int(out, int(lnew[size_t(cs.fd)][cs.subr]) - lbias[size_t(cs.fd)]);
            at = site_at + cs.len;
        }
        out.insert(out.end(), c.p + at, c.p + end);
        return {out.data(), out.size()};
    }

    // The subroutine INDEX items of `x`, whose bodies are numbered `body_of(i)`.
    template <class BodyOf>
    std::vector<Piece> subrs(const Index& x, const std::vector<uint8_t>& used, BodyOf body_of) {
        static const uint8_t lone_return[1] = {k_op_return};
        std::vector<Piece> items;
        if (r.keep_all) {
            for (size_t i = 0; i < x.count; i++)
                items.push_back({c.p + c.start(x, i), c.finish(x, i) - c.start(x, i)});
            return items;
        }
        if (renumbering()) {
            for (size_t i = 0; i < x.count; i++)
                if (used[i])
                    items.push_back(body(body_of(i), c.start(x, i), c.finish(x, i)));
            return items;
        }
        size_t keep = 0;
        for (size_t i = 0; i < x.count; i++)
            if (used[i])
                keep = i + 1;
        // The bias depends on the count: a shorter INDEX must stay in the same band.
        size_t band = x.count < 1240 ? 0 : x.count < 33900 ? 1240 : 33900;
        if (keep > 0 && keep < band)
            keep = band;
        for (size_t i = 0; i < keep; i++) {
            if (used[i])
                items.push_back({c.p + c.start(x, i), c.finish(x, i) - c.start(x, i)});
            else
                items.push_back({lone_return, 1});
        }
        return items;
    }
};

struct OutFont {
    size_t source_fd;
    std::vector<uint8_t> private_dict; // rebuilt with the new Subrs offset
    std::vector<Piece> subrs;
    bool has_subrs;
    std::vector<uint8_t> font_dict_extra; // FontMatrix of the source Font DICT, if any
};

} // namespace

bool font_cff_subset(const uint8_t* cff, size_t len, const std::vector<uint16_t>& gids,
                     std::vector<uint8_t>& out, std::string& error) {
    out.clear();
    error.clear();
    Cff c{cff, len, error};
    if (!cff || len < 4)
        return c.fail("CFF table is too short");
    if (uint64_t(len) >= (uint64_t(1) << 32))
        return c.fail("CFF table is too large");
    if (cff[0] != 1)
        return c.fail("CFF version " + std::to_string(cff[0]) + " is not supported");
    if (cff[2] < 4 || cff[2] > len)
        return c.fail("CFF header size is out of range");
    if (gids.empty())
        return c.fail("no glyphs to subset");
    if (gids[0] != 0)
        return c.fail("the first glyph of a subset must be .notdef (glyph 0)");

    Index names, tops, strings, gsubrs;
    if (!c.read_index(cff[2], names, "Name") || !c.read_index(names.end, tops, "Top DICT") ||
        !c.read_index(tops.end, strings, "String") ||
        !c.read_index(strings.end, gsubrs, "global subroutine"))
        return false;
    if (names.count == 0 || tops.count == 0)
        return c.fail("CFF table holds no font");

    std::vector<DictEntry> top;
    if (!parse_dict(c, c.start(tops, 0), c.finish(tops, 0) - c.start(tops, 0), top, "Top"))
        return false;
    if (const DictEntry* t = find_entry(top, k_charstring_type))
        if (t->values.size() != 1 || t->values[0] != 2)
            return c.fail("CFF charstrings are not Type 2");
    if (find_entry(top, k_synthetic_base))
        return c.fail("synthetic CFF fonts are not supported");

    Index charstrings;
    size_t at;
    if (!entry_offset(find_entry(top, k_charstrings), 0, len, at))
        return c.fail("CFF font has no CharStrings");
    if (!c.read_index(at, charstrings, "CharStrings"))
        return false;
    size_t glyph_count = charstrings.count;
    for (uint16_t g : gids)
        if (g >= glyph_count)
            return c.fail("glyph " + std::to_string(g) + " is not in the font (" +
                          std::to_string(glyph_count) + " glyphs)");

    // The Font DICTs and the Font DICT of each glyph.
    bool cid_keyed = find_entry(top, k_ros) != nullptr;
    std::vector<FontPrivate> fonts;
    std::vector<uint8_t> fd_of_glyph(glyph_count, 0);
    if (!cid_keyed) {
        fonts.resize(1);
        if (!read_private(c, find_entry(top, k_private), fonts[0]))
            return false;
    } else {
        Index fd_array;
        if (!entry_offset(find_entry(top, k_fd_array), 0, len, at))
            return c.fail("CID-keyed CFF font has no FDArray");
        if (!c.read_index(at, fd_array, "FDArray"))
            return false;
        if (fd_array.count == 0 || fd_array.count > 256)
            return c.fail("CFF FDArray has " + std::to_string(fd_array.count) + " Font DICTs");
        fonts.resize(fd_array.count);
        if (!entry_offset(find_entry(top, k_fd_select), 0, len, at) || at >= len)
            return c.fail("CID-keyed CFF font has no FDSelect");
        uint8_t format = cff[at];
        if (format == 0) {
            if (glyph_count > len - at - 1)
                return c.fail("CFF FDSelect runs past the end of the table");
            memcpy(fd_of_glyph.data(), cff + at + 1, glyph_count);
        } else if (format == 3) {
            if (len - at < 3)
                return c.fail("CFF FDSelect runs past the end of the table");
            size_t ranges = read_be(cff + at + 1, 2);
            if (ranges == 0 || uint64_t(ranges) * 3 + 2 > len - at - 3)
                return c.fail("CFF FDSelect runs past the end of the table");
            const uint8_t* r = cff + at + 3;
            for (size_t k = 0; k < ranges; k++) {
                size_t first = read_be(r + 3 * k, 2), next = read_be(r + 3 * k + 3, 2);
                if ((k == 0 && first != 0) || next < first)
                    return c.fail("CFF FDSelect ranges are out of order");
                for (size_t g = first; g < next && g < glyph_count; g++)
                    fd_of_glyph[g] = r[3 * k + 2];
            }
            if (read_be(r + 3 * ranges, 2) < glyph_count)
                return c.fail("CFF FDSelect does not cover every glyph");
        } else {
            return c.fail("CFF FDSelect format " + std::to_string(format) + " is not supported");
        }
        for (uint16_t g : gids)
            if (fd_of_glyph[g] >= fd_array.count)
                return c.fail("CFF FDSelect names Font DICT " + std::to_string(fd_of_glyph[g]) +
                              " of " + std::to_string(fd_array.count));
        // Only the Font DICTs of chosen glyphs are read; the others may stay unchecked.
        std::vector<uint8_t> wanted(fd_array.count, 0);
        for (uint16_t g : gids)
            wanted[fd_of_glyph[g]] = 1;
        for (size_t fd = 0; fd < fd_array.count; fd++) {
            if (!wanted[fd])
                continue;
            FontPrivate& fp = fonts[fd];
            if (!parse_dict(c, c.start(fd_array, fd),
                            c.finish(fd_array, fd) - c.start(fd_array, fd), fp.font_entries,
                            "Font"))
                return false;
            fp.font_matrix = find_entry(fp.font_entries, k_font_matrix);
            if (!read_private(c, find_entry(fp.font_entries, k_private), fp))
                return false;
        }
    }

    // Which subroutines the chosen glyphs call.
    WalkResult walk;
    walk.gused.assign(gsubrs.count, 0);
    walk.lused.resize(fonts.size());
    for (size_t fd = 0; fd < fonts.size(); fd++)
        walk.lused[fd].assign(fonts[fd].subrs.count, 0);
    std::vector<uint8_t> walked(glyph_count, 0);
    for (uint16_t g : gids) {
        if (walked[g] || walk.keep_all)
            continue;
        walked[g] = 1;
        size_t fd = fd_of_glyph[g];
        Walker w(c, gsubrs, fonts[fd].has_subrs ? &fonts[fd].subrs : nullptr, fd, walk);
        if (w.run(glyph_body(g), c.start(charstrings, g), c.finish(charstrings, g), 0) !=
            Walker::Step::end_glyph)
            walk.keep_all = true;
    }
    Emitter emit(c, walk);

    // The Font DICTs of the output, in the order the glyphs first use them.
    std::vector<int> new_fd(fonts.size(), -1);
    std::vector<OutFont> out_fonts;
    for (uint16_t g : gids) {
        size_t fd = fd_of_glyph[g];
        if (new_fd[fd] >= 0)
            continue;
        new_fd[fd] = int(out_fonts.size());
        const FontPrivate& fp = fonts[fd];
        OutFont of;
        of.source_fd = fd;
        for (const DictEntry& e : fp.private_entries)
            if (e.op != k_subrs)
                of.private_dict.insert(of.private_dict.end(), cff + e.start, cff + e.end);
        if (fp.has_subrs)
            of.subrs =
                emit.subrs(fp.subrs, walk.lused[fd], [fd](size_t i) { return local_body(fd, i); });
        of.has_subrs = !of.subrs.empty();
        if (of.has_subrs) {
            // The local subroutines follow their Private DICT, so the offset is its size.
            put_int5(of.private_dict, uint32_t(of.private_dict.size() + 6));
            put_op(of.private_dict, k_subrs);
        }
        if (fp.font_matrix)
            of.font_dict_extra.assign(cff + fp.font_matrix->start, cff + fp.font_matrix->end);
        out_fonts.push_back(std::move(of));
    }

    // The pieces of the output, laid out in this order: header, Name, Top DICT, String and
    // global subroutine INDEXes, charset, FDSelect, CharStrings, FDArray, then each Private DICT
    // followed by its local subroutines.
    size_t n = gids.size();
    if (n > 65535)
        return c.fail("a subset holds at most 65535 glyphs");
    std::vector<Piece> name_items{
        {cff + c.start(names, 0), c.finish(names, 0) - c.start(names, 0)}};
    static const uint8_t fallback_name[] = "Subset";
    if (name_items[0].len == 0 || cff[c.start(names, 0)] == 0)
        name_items[0] = {fallback_name, sizeof fallback_name - 1};
    static const uint8_t adobe[] = "Adobe", identity[] = "Identity";
    std::vector<Piece> string_items{{adobe, 5}, {identity, 8}};
    std::vector<Piece> gsubr_items = emit.subrs(gsubrs, walk.gused, global_body);

    std::vector<uint8_t> charset;
    charset.push_back(n > 1 ? 2 : 0);
    if (n > 1) {
        charset.insert(charset.end(), {0, 1, uint8_t((n - 2) >> 8), uint8_t(n - 2)});
    }
    std::vector<uint8_t> fd_select{3, 0, 0};
    size_t ranges = 0;
    for (size_t i = 0; i < n; i++) {
        int fd = new_fd[fd_of_glyph[gids[i]]];
        if (i == 0 || fd != new_fd[fd_of_glyph[gids[i - 1]]]) {
            fd_select.insert(fd_select.end(), {uint8_t(i >> 8), uint8_t(i), uint8_t(fd)});
            ranges++;
        }
    }
    fd_select[1] = uint8_t(ranges >> 8);
    fd_select[2] = uint8_t(ranges);
    fd_select.insert(fd_select.end(), {uint8_t(n >> 8), uint8_t(n)});

    std::vector<Piece> glyph_items(n);
    uint64_t glyph_bytes = 0;
    for (size_t i = 0; i < n; i++) {
        size_t s = c.start(charstrings, gids[i]);
        glyph_items[i] = emit.body(glyph_body(gids[i]), s, c.finish(charstrings, gids[i]));
        glyph_bytes += glyph_items[i].len;
    }
    if (glyph_bytes > k_max_output)
        return c.fail("subset is too large");

    // The Top DICT: its offsets are written in five bytes, so its size does not depend on them.
    auto build_top = [&](uint32_t charset_at, uint32_t fd_select_at, uint32_t charstrings_at,
                         uint32_t fd_array_at) {
        std::vector<uint8_t> d;
        put_int(d, k_sid_adobe);
        put_int(d, k_sid_identity);
        put_int(d, 0);
        put_op(d, k_ros);
        for (int op : {5, 1201, 1202, 1203, 1204, 1205, 1207, 1208}) // bbox, metrics, matrix
            if (const DictEntry* e = find_entry(top, op))
                d.insert(d.end(), cff + e->start, cff + e->end);
        put_int(d, int(n));
        put_op(d, 1234); // CIDCount
        put_int5(d, charset_at);
        put_op(d, 15);
        put_int5(d, fd_select_at);
        put_op(d, k_fd_select);
        put_int5(d, fd_array_at);
        put_op(d, k_fd_array);
        put_int5(d, charstrings_at);
        put_op(d, k_charstrings);
        return d;
    };
    auto build_font_dict = [](const OutFont& of, uint32_t private_at) {
        std::vector<uint8_t> d = of.font_dict_extra;
        put_int5(d, uint32_t(of.private_dict.size()));
        put_int5(d, private_at);
        put_op(d, k_private);
        return d;
    };

    size_t top_size = build_top(0, 0, 0, 0).size();
    uint64_t pos = 4 + index_size(name_items) + index_size({{nullptr, top_size}}) +
                   index_size(string_items) + index_size(gsubr_items);
    uint64_t charset_at = pos;
    pos += charset.size();
    uint64_t fd_select_at = pos;
    pos += fd_select.size();
    uint64_t charstrings_at = pos;
    pos += index_size(glyph_items);
    uint64_t fd_array_at = pos;
    std::vector<Piece> font_dict_sizes;
    for (const OutFont& of : out_fonts)
        font_dict_sizes.push_back({nullptr, build_font_dict(of, 0).size()});
    pos += index_size(font_dict_sizes);
    std::vector<uint64_t> private_at;
    for (const OutFont& of : out_fonts) {
        private_at.push_back(pos);
        pos += of.private_dict.size() + (of.has_subrs ? index_size(of.subrs) : 0);
    }
    if (pos > k_max_output)
        return c.fail("subset is too large");

    out.reserve(size_t(pos));
    out.insert(out.end(), {1, 0, 4, 4});
    put_index(out, name_items);
    std::vector<uint8_t> top_dict = build_top(uint32_t(charset_at), uint32_t(fd_select_at),
                                              uint32_t(charstrings_at), uint32_t(fd_array_at));
    put_index(out, {{top_dict.data(), top_dict.size()}});
    put_index(out, string_items);
    put_index(out, gsubr_items);
    out.insert(out.end(), charset.begin(), charset.end());
    out.insert(out.end(), fd_select.begin(), fd_select.end());
    put_index(out, glyph_items);
    std::vector<std::vector<uint8_t>> font_dicts;
    for (size_t i = 0; i < out_fonts.size(); i++)
        font_dicts.push_back(build_font_dict(out_fonts[i], uint32_t(private_at[i])));
    std::vector<Piece> font_dict_items;
    for (const auto& d : font_dicts)
        font_dict_items.push_back({d.data(), d.size()});
    put_index(out, font_dict_items);
    for (const OutFont& of : out_fonts) {
        out.insert(out.end(), of.private_dict.begin(), of.private_dict.end());
        if (of.has_subrs)
            put_index(out, of.subrs);
    }
    if (out.size() != pos) {
        out.clear();
        return c.fail("internal layout error in the CFF subset");
    }
    return true;
}
