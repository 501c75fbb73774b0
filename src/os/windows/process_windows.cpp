#include <windows.h>
// psapi.h needs the types of windows.h first.
#include <psapi.h>

#include "os/process.h"

namespace kavo::os {

uint64_t residentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  // The kernel32 entry point: no psapi.dll to link.
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

}  // namespace kavo::os
