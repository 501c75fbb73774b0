#pragma once
// The simple case folding of every code point that has one, sorted by code point (generated at
// build time into casefold_table.cpp by casefold_gen.py).

#include <cstddef>

namespace kavo::detail {

struct CaseFold {
  char32_t from, to;
};

extern const CaseFold kCaseFolds[];
extern const size_t kCaseFoldCount;

}  // namespace kavo::detail
