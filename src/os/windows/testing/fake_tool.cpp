// A stand-in for a system tool, built as netsh.exe, powershell.exe, icacls.exe and cmd.exe. It appends one
// line to the file named by KAVO_FAKE_TOOL_LOG: the tool's name (netsh, powershell, icacls, cmd), then each
// argument as it arrived, separated by tabs, in UTF-8. Then it prints KAVO_FAKE_TOOL_STDOUT to standard
// output and KAVO_FAKE_TOOL_STDERR to standard error, and exits with KAVO_FAKE_TOOL_EXIT (default 0).
// The printed text is UTF-8, or in the console's OEM code page, as netsh and icacls write, when
// KAVO_FAKE_TOOL_OEM is set.

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string encode(const std::wstring& w, UINT codePage) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(codePage, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  ::WideCharToMultiByte(codePage, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string utf8(const std::wstring& w) {
  return encode(w, CP_UTF8);
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

// The executable's name without folder and extension.
std::string toolName() {
  wchar_t path[MAX_PATH];
  std::wstring p(path, ::GetModuleFileNameW(nullptr, path, MAX_PATH));
  p = p.substr(p.find_last_of(L"\\/") + 1);
  return utf8(p.substr(0, p.rfind(L'.')));
}

void writeAll(HANDLE h, const std::string& text) {
  DWORD written = 0;
  if (h && h != INVALID_HANDLE_VALUE && !text.empty())
    ::WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string line = toolName();
  for (int i = 1; i < argc; ++i) {
    line += '\t';
    line += utf8(argv[i]);
  }
  line += '\n';

  const std::wstring log = env(L"KAVO_FAKE_TOOL_LOG");
  if (!log.empty()) {
    HANDLE f = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    writeAll(f, line);  // one write, so lines of tools run at once do not interleave
    if (f != INVALID_HANDLE_VALUE) ::CloseHandle(f);
  }
  const UINT printed = env(L"KAVO_FAKE_TOOL_OEM").empty() ? CP_UTF8 : ::GetOEMCP();
  writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), encode(env(L"KAVO_FAKE_TOOL_STDOUT"), printed));
  writeAll(::GetStdHandle(STD_ERROR_HANDLE), encode(env(L"KAVO_FAKE_TOOL_STDERR"), printed));
  return _wtoi(env(L"KAVO_FAKE_TOOL_EXIT").c_str());
}
