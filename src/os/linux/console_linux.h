#pragma once
// The Linux message box on given streams, so that it can be tried on a pseudo-terminal.

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace kavo::os {

// Writes `text` as a line on `err`; a question (MB_YESNO) is asked on `err` with " [s/N] " and
// answered from one line of `in` ("s" or "si" mean yes), or answered No when `in` is not a
// terminal.
int msgBoxOn(std::FILE* in, std::FILE* err, std::string_view text, uint32_t type);

}  // namespace kavo::os
