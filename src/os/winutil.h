#pragma once
// Windows only: small helpers for the Windows sources of every module (src/os, src/cmd/kavo): text
// conversion, error numbers, the path of the running executable, an owned HANDLE. Implemented in
// os/windows/winutil_windows.cpp; the portable code never includes it.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavo::os {

// The detail of an error that comes from a Windows error number; callers test the number with
// errorAs<WindowsErrno>.
struct WindowsErrno {
  uint32_t code = 0;
};

// An error carrying `code`, with the system's text for it as its message.
Error windowsError(uint32_t code);

// UTF-8 to wide text and back (invalid input becomes U+FFFD).
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// Text in the code page `codePage` (850 in the console of Spanish Windows) as UTF-8.
std::string decodeCodePage(std::string_view bytes, unsigned codePage);

// The full path of the running executable, or the error of GetModuleFileNameW.
Result<std::wstring> executablePath();

// The full path of `name` in the system folder (GetSystemDirectoryW, normally
// C:\Windows\System32). Programs of the system are started by this path, never by a search:
// CreateProcessW looks in this program's folder and the working folder before System32, and a
// kavo.exe run from Downloads shares its folder with whatever else was downloaded.
Result<std::wstring> systemProgram(std::wstring_view name);

// The folder part of a path (everything before its last backslash or slash).
std::wstring folderOf(const std::wstring& path);

// A HANDLE closed when it goes out of scope.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~OwnedHandle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace kavo::os
