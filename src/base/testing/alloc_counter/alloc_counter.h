#pragma once
// Counting the allocations of a test program, for tests that check a data path allocates nothing
// per packet.
//
// alloc_counter.cpp replaces the global operator new, so only the test programs that count link
// it (the kavo_alloc_counter object library); kavo_base_testing does not hold it, or every program
// linked with the test helpers would count too.

#include <cstdint>

namespace kavo::testing {

// Every operator new of the program so far, on any thread. A test reads it before and after the
// work it checks; other threads of the program add to it meanwhile only if they allocate.
uint64_t allocations();

}  // namespace kavo::testing
