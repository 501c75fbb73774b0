#pragma once
// Windows only, private to net: UTF-8 to the wide text of the Windows API, for net's Windows
// sources (the certificate check's and TLS's server names).

#include <windows.h>

#include <string>
#include <string_view>

namespace kavo::net {

// Invalid UTF-8 becomes U+FFFD.
inline std::wstring widen(std::string_view text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace kavo::net
