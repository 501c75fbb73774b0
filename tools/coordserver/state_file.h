#pragma once
// Whole-file reads and replacing writes for the server's state file.

#include <optional>
#include <string>

#include "base/error.h"

namespace kavo::coord {

// The file's text, or nothing when it does not exist.
Result<std::optional<std::string>> readStateFile(const std::string& path);

// Writes `text` to path + ".tmp" (owner-only), flushes it to disk and renames it over `path`, so
// a crash leaves either the old file or the new one.
Result<void> writeStateFile(const std::string& path, const std::string& text);

}  // namespace kavo::coord
