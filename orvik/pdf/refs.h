// refs.h: the references "N G R" that an object's text makes, found outside its strings, names
// and comments, for renumbering a copied object and for following what an object points to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One reference of a text: its object and generation numbers and its bytes [begin, end).
struct TextRef {
    int64_t num = 0;
    int64_t gen = 0;
    int64_t begin = 0;
    int64_t end = 0;
};

// Calls fn for each reference of the text, in order. Each byte is looked at once.
void each_text_ref(std::string_view text, const std::function<void(const TextRef&)>& fn);

// The object numbers of the references of a text, in order.
std::vector<int64_t> refs_in(std::string_view text);

// Appends the text to out with each reference replaced by what fn(num, gen) returns.
void rewrite_refs(std::string_view text, std::string& out,
                  const std::function<std::string(int64_t num, int64_t gen)>& fn);

// The text without the references to object num (the blanks around them stay).
std::string without_refs_to(std::string_view text, int64_t num);
