// The Windows side of installation: the environment, the uninstall entry in the registry and the
// detached self-removal command.

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cmd/kavo/install_platform.h"
#include "cmd/kavo/systemd.h"
#include "os/winutil.h"

namespace kavo::cmd::platform {
namespace {

constexpr const wchar_t* kUninstallKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\SolvaneVPN";

void writeValue(HKEY key, const registryValue& v) {
  const std::wstring name = os::widen(v.name);
  if (const auto* text = std::get_if<std::string>(&v.data)) {
    const std::wstring data = os::widen(*text);
    (void)::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  } else if (const auto* number = std::get_if<uint32_t>(&v.data)) {
    const DWORD data = *number;
    (void)::RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                           sizeof data);
  } else {
    (void)::RegDeleteValueW(key, name.c_str());
  }
}

}  // namespace

std::string env(const char* name) {
  // The wide form: the narrow environment is in the ANSI code page, not UTF-8.
  const wchar_t* value = _wgetenv(os::widen(name).c_str());
  return value ? os::narrow(value) : std::string();
}

Result<std::string> executablePath() {
  auto path = os::executablePath();
  if (!path) return path.error();
  return os::narrow(*path);
}

Result<void> writeUninstallKey(const std::vector<registryValue>& values) {
  HKEY key = nullptr;
  const LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return os::windowsError(static_cast<uint32_t>(status));
  for (const auto& v : values) writeValue(key, v);
  ::RegCloseKey(key);
  return ok();
}

void deleteUninstallKey() {
  (void)::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kUninstallKey);
}

Result<void> startDetachedCmd(const std::string& commandLine) {
  auto cmd = os::systemProgram(L"cmd.exe");
  if (!cmd) return cmd.error();
  // Neither this process nor the command may keep the program folder open as working folder.
  std::error_code ignored;
  std::filesystem::current_path(std::filesystem::temp_directory_path(ignored), ignored);
  const std::string systemRoot = env("SystemRoot");
  const std::wstring workDir = os::widen(systemRoot);
  std::wstring line = os::widen(commandLine);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(cmd->c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        systemRoot.empty() ? nullptr : workDir.c_str(), &startup, &process))
    return os::windowsError(::GetLastError());
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return ok();
}

}  // namespace kavo::cmd::platform

namespace kavo::cmd {

// The systemd installation is Linux's; the command table never picks it here.
Result<void> cmdInstallSystemd(Cli&, std::span<const std::string>) {
  return Error("no hay systemd en este sistema");
}

Result<void> cmdUninstallSystemd(Cli&, std::span<const std::string>) {
  return Error("no hay systemd en este sistema");
}

}  // namespace kavo::cmd
