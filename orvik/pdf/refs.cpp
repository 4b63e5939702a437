// refs.cpp: the references of an object's text, by one pass of tokens: strings, hex strings,
// names and comments are stepped over, and two integers followed by the keyword R make one.
#include "orvik/pdf/refs.h"

#include "orvik/pdf/lex.h"

namespace {

bool regular_char(uint8_t c) {
    return !is_pdf_ws(c) && !is_delim(c) && c != '{' && c != '}' && c != '%';
}

} // namespace

void each_text_ref(std::string_view text, const std::function<void(const TextRef&)>& fn) {
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int64_t>(text.size());
    int64_t int_at[2] = {0, 0}, int_val[2] = {0, 0};
    int ints = 0;
    int64_t p = 0;
    while (p < n) {
        const uint8_t c = t[p];
        if (is_pdf_ws(c)) {
            ++p;
            continue;
        }
        if (c == '%') {
            while (p < n && t[p] != '\r' && t[p] != '\n')
                ++p;
        } else if (c == '(') {
            p = skip_string_body(t, p, n);
        } else if (c == '<' && !(p + 1 < n && t[p + 1] == '<')) {
            while (p < n && t[p] != '>')
                ++p;
            p = p < n ? p + 1 : n;
        } else if (c == '/') {
            for (++p; p < n && regular_char(t[p]);)
                ++p;
        } else if (!regular_char(c)) {
            p += (c == '<' || c == '>') && p + 1 < n && t[p + 1] == c ? 2 : 1;
        } else {
            int64_t s = p;
            while (p < n && regular_char(t[p]))
                ++p;
            if (p - s == 1 && t[s] == 'R' && ints == 2) {
                fn(TextRef{int_val[0], int_val[1], int_at[0], p});
                ints = 0;
                continue;
            }
            bool digits = p - s <= 10; // longer runs are no object numbers
            int64_t v = 0;
            for (int64_t k = s; digits && k < p; ++k) {
                digits = is_digit(t[k]);
                v = v * 10 + (t[k] - '0');
            }
            if (digits) {
                if (ints == 2) {
                    int_at[0] = int_at[1];
                    int_val[0] = int_val[1];
                    ints = 1;
                }
                int_at[ints] = s;
                int_val[ints] = v;
                ++ints;
                continue;
            }
        }
        ints = 0;
    }
}

std::vector<int64_t> refs_in(std::string_view text) {
    std::vector<int64_t> nums;
    each_text_ref(text, [&](const TextRef& r) { nums.push_back(r.num); });
    return nums;
}

void rewrite_refs(std::string_view text, std::string& out,
                  const std::function<std::string(int64_t num, int64_t gen)>& fn) {
    size_t copied = 0;
    each_text_ref(text, [&](const TextRef& r) {
        out.append(text, copied, static_cast<size_t>(r.begin) - copied);
        out += fn(r.num, r.gen);
        copied = static_cast<size_t>(r.end);
    });
    out.append(text, copied, std::string_view::npos);
}

std::string without_refs_to(std::string_view text, int64_t num) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    each_text_ref(text, [&](const TextRef& r) {
        if (r.num != num)
            return;
        out.append(text, copied, static_cast<size_t>(r.begin) - copied);
        copied = static_cast<size_t>(r.end);
    });
    out.append(text, copied, std::string_view::npos);
    return out;
}
