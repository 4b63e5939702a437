// inherit.h: page attributes inherited through the page tree (/MediaBox, /CropBox, /Rotate,
// /Resources, ...): one walk up /Parent, bounded and safe against loops, that reads each
// node's entries once however many pages lie below it.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvik/pdf/doc.h"
#include "orvik/pdf/object.h"

// Ancestors followed at most above a page; a deeper tree is taken to end there.
inline constexpr int k_max_inherit_ancestors = 64;

// What the walk has read of each object: its /Parent and the entries asked for so far. The
// caller keeps it while it reads one document, so that the nodes that many pages share are
// read once (the walk is then linear in the tree, not in pages times nodes).
struct InheritCache {
    // The keys read in the one walk over an object's dictionary; others are read on demand.
    static constexpr std::string_view k_known[] = {"Parent", "Resources", "MediaBox", "CropBox",
                                                   "Rotate"};
    struct Node {
        int64_t parent = -1;
        PdfValue known[std::size(k_known)];
        std::vector<std::pair<std::string, PdfValue>> others;
    };
    std::unordered_map<int64_t, Node> nodes;
};

// The object number a /Parent value names: the integer it starts with when it starts with a
// digit ("12 0 R", or "12" as damaged files write it); -1 for anything else or below 1.
int64_t parent_number(const PdfValue& v);

class InheritedAttrs {
  public:
    InheritedAttrs(const PdfDoc& doc, InheritCache& cache) : doc_(doc), cache_(cache) {}

    // Calls accept(holder, value) for the entry `key` of each object a page takes attributes
    // from, nearest first, where that entry is present: the page itself, the node that listed
    // it (parent_hint when >= 1, else the page's /Parent), then each /Parent up, at most
    // k_max_inherit_ancestors of them and never an object twice. Stops when accept returns
    // true and gives that holder; -1 when no entry was accepted.
    template <class Fn>
    int64_t find(int64_t page, int64_t parent_hint, std::string_view key, Fn&& accept) {
        if (page != page_num_) { // the page itself is read once per walker, never kept
            page_ = read_node(page);
            page_num_ = page;
        }
        int64_t chain[k_max_inherit_ancestors + 1];
        int count = 0;
        chain[count++] = page;
        int64_t up = parent_hint >= 1 ? parent_hint : parent(page);
        for (int k = 0;; ++k) {
            PdfValue v = own(chain[k], key);
            if (v.present() && accept(chain[k], v))
                return chain[k];
            if (k + 1 < count)
                continue;
            if (up < 1 || count > k_max_inherit_ancestors || contains(chain, count, up))
                return -1;
            chain[count++] = up;
            up = parent(up);
        }
    }

    // An object's own top-level entry under key, as damaged dictionaries are read; absent when
    // it has none.
    PdfValue own(int64_t num, std::string_view key);
    // An object's /Parent (parent_number), or -1.
    int64_t parent(int64_t num) { return node(num).parent; }

  private:
    static bool contains(const int64_t* chain, int count, int64_t num) {
        for (int k = 0; k < count; ++k)
            if (chain[k] == num)
                return true;
        return false;
    }
    InheritCache::Node read_node(int64_t num) const;
    InheritCache::Node& node(int64_t num);

    const PdfDoc& doc_;
    InheritCache& cache_;
    // The page of the last walk: pages are many and each is read by one or two walkers, so
    // only the nodes above them go into the cache.
    int64_t page_num_ = -1;
    InheritCache::Node page_;
};
