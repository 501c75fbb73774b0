#include "os/files.h"

#include "os/files_platform.h"

namespace kavo::os {

bool isNotExist(const Error& err) {
  const FileError* f = errorAs<FileError>(err);
  return f && f->notExist;
}

Result<void> makeDirs(const std::string& dir) {
  if (isDirectory(dir)) return ok();
  const std::string parent = parentDir(dir);
  if (!parent.empty() && parent != dir) {
    if (auto r = makeDirs(parent); !r) return r;
  }
  auto made = makeOneDir(dir);
  // Another process may have made it meanwhile: only a folder that still is not there is an error.
  if (!made && isDirectory(dir)) return ok();
  return made;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && !isSeparator(out.back())) out += kSeparator;
  out += name;
  return out;
}

std::string parentDir(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && isSeparator(path[end - 1])) end--;  // "a/b/" is inside "a"
  while (end > 0 && !isSeparator(path[end - 1])) end--;
  if (end == 0) return "";
  // Keep a root ("/", "C:\") whole; drop the separator otherwise.
  if (end == 1 || (end == 3 && path[1] == ':')) return path.substr(0, end);
  return path.substr(0, end - 1);
}

}  // namespace kavo::os
