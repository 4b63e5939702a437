// numbers.h: the owner of the object numbers an output adds.
#pragma once

#include <cstdint>

// The numbers of the objects an output adds: new objects, and the objects of a stamp file,
// renumbered. Every added object takes its number here, in the order the objects are decided,
// so that one run always numbers its objects alike.
class ObjectNumbers {
  public:
    ObjectNumbers() = default;
    // Numbers start at first_free (the first the input leaves unused).
    explicit ObjectNumbers(int64_t first_free) : last_(first_free - 1) {}
    int64_t take() { return ++last_; }
    // The first of n consecutive numbers.
    int64_t take_run(int64_t n) {
        int64_t first = last_ + 1;
        last_ += n;
        return first;
    }
    int64_t last() const { return last_; }

  private:
    int64_t last_ = 0;
};
