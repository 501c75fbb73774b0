#pragma once
// Sorted, disjoint ranges of printable code points (generated into printable_table.cpp).

#include <cstddef>

namespace kavo::detail {

struct CodeRange {
  char32_t lo, hi;  // inclusive
};

extern const CodeRange kPrintableRanges[];
extern const size_t kPrintableRangeCount;

}  // namespace kavo::detail
