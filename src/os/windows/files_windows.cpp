#include <algorithm>

#include "os/files.h"
#include "os/files_platform.h"
#include "os/winutil.h"

namespace kavo::os {
namespace {

// "<what> <path>: <system text>", carrying the Windows error number.
Error fileError(std::string_view what, const std::string& path, DWORD code = ::GetLastError()) {
  // A missing file and a missing folder on the way to it both count as not existing.
  const bool notExist = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error::withDetail(FileError{static_cast<int>(code), notExist},
                           fmt::format("{} {}: {}", what, path, windowsError(code).message()));
}

// `path` with its short names expanded as far as it exists: GetLongPathNameW fails for a path
// whose last part is missing, so the parent is expanded and the missing part kept as written.
std::wstring expandShortNames(const std::wstring& path) {
  if (const DWORD size = ::GetLongPathNameW(path.c_str(), nullptr, 0); size > 0) {
    std::wstring out(size, L'\0');
    const DWORD n = ::GetLongPathNameW(path.c_str(), out.data(), size);
    if (n > 0 && n < size) return out.substr(0, n);
  }
  const size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos || cut < 3) return path;  // nothing above the drive's root
  return expandShortNames(path.substr(0, cut)) + path.substr(cut);
}

std::wstring fullPath(const std::wstring& path) {
  const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring out(size, L'\0');
  const DWORD n = ::GetFullPathNameW(path.c_str(), size, out.data(), nullptr);
  return n > 0 && n < size ? out.substr(0, n) : path;
}

}  // namespace

const char kSeparator = '\\';
bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// Compares without regard to case and independently of the locale, so "A.txt" equals "a.TXT".
bool sameFileName(std::string_view a, std::string_view b) {
  const std::wstring wa = widen(a), wb = widen(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

std::string longPath(const std::string& path) {
  std::wstring p = widen(path);
  if (p.starts_with(L"\\\\?\\UNC\\")) {
    p = L"\\\\" + p.substr(8);
  } else if (p.starts_with(L"\\\\?\\")) {
    p = p.substr(4);
  }
  return narrow(expandShortNames(fullPath(p)));
}

bool isDirectory(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  // The failure value has every bit set, so the directory bit alone would make a missing path look
  // like a folder.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// New folders inherit their parent's access list; the state directory's own list is set at
// installation.
Result<void> makeOneDir(const std::string& path) {
  // Makes one level only; a missing parent or a folder that already exists is an error.
  if (!::CreateDirectoryW(widen(path).c_str(), nullptr))
    return fileError("no se puede crear la carpeta", path);
  return ok();
}

Result<std::string> readFile(const std::string& path) {
  OwnedHandle h(::CreateFileW(widen(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fileError("no se puede abrir", path);
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return fileError("no se puede leer", path);
    // A successful read of zero bytes is the end of the file, so an empty file gives an empty
    // string.
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<void> replaceFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  // As on Linux: whatever has the temporary name is removed (a link itself, not what it names),
  // and the new file is made exclusively.
  if (!::DeleteFileW(widen(tmp).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return fileError("no se puede quitar", tmp);
  OwnedHandle h(::CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fileError("no se puede crear", tmp);
  for (size_t done = 0; done < data.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
    DWORD n = 0;
    if (!::WriteFile(h.get(), data.data() + done, chunk, &n, nullptr))
      return fileError("no se puede escribir", tmp);
    done += n;
  }
  // On disk before the rename, so a crash leaves the old file or the new one, never an empty one.
  if (!::FlushFileBuffers(h.get())) return fileError("no se puede escribir", tmp);
  h.reset();
  if (!::MoveFileExW(widen(tmp).c_str(), widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    return fileError(fmt::format("no se puede renombrar {} a", tmp), path, code);
  }
  return ok();
}

}  // namespace kavo::os
