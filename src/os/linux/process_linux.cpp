#include <unistd.h>

#include <cstdio>

#include "os/process.h"

namespace kavo::os {

uint64_t residentBytes() {
  // /proc/self/statm: total and resident size, in pages.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long total = 0, resident = 0;
  const bool read = std::fscanf(f, "%llu %llu", &total, &resident) == 2;
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  return read && page > 0 ? resident * static_cast<uint64_t>(page) : 0;
}

}  // namespace kavo::os
