#pragma once
// Figures of this process for the metrics route.

#include <cstdint>

namespace kavo::os {

// The process's resident memory in bytes; 0 when the system does not say.
uint64_t residentBytes();

}  // namespace kavo::os
