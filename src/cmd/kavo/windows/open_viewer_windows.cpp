#include <windows.h>

#include <cstdlib>

#include "cmd/kavo/local.h"
#include "os/winquote.h"
#include "os/winutil.h"

namespace kavo::cmd {
namespace {

bool fileExists(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(os::widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Starts `program` with `args` and leaves it running.
bool startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> line{program};
  line.insert(line.end(), args.begin(), args.end());
  std::wstring cmdline = os::widen(os::joinWindowsArgs(line));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

std::string env(const char* name) {
  const DWORD n = GetEnvironmentVariableW(os::widen(name).c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(os::widen(name).c_str(), value.data(), n);
  value.resize(got);
  return os::narrow(value);
}

}  // namespace

void openViewer(const std::string& url) {
  for (const auto& b : browserCandidates(url, env)) {
    if (fileExists(b.program) && startDetached(b.program, b.args)) return;
  }
  // The system's handler for web addresses; whether it starts is not ours to know.
  startDetached("rundll32", {"url.dll,FileProtocolHandler", url});
}

}  // namespace kavo::cmd
