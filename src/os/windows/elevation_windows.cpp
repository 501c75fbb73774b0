// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstddef>
#include <cstdint>

#include "os/elevation.h"
#include "os/winquote.h"
#include "os/winutil.h"

namespace kavo::os {
namespace {

// The system's SHELLEXECUTEINFOW, field for field in the platform's order, so that every value we
// hand to ShellExecuteExW is visible in one place.
struct shellExecuteInfo {
  uint32_t cbSize;
  uint32_t fMask;
  HWND hwnd;
  const wchar_t* lpVerb;
  const wchar_t* lpFile;
  const wchar_t* lpParameters;
  const wchar_t* lpDirectory;
  int32_t nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  const wchar_t* lpClass;
  HKEY hkeyClass;
  uint32_t dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;  // filled in by the call
};
// These checks keep the cast in relaunchElevated valid: if a field had another size or place than
// in the system's structure, the build would stop instead of the call reading wrong values.
static_assert(sizeof(shellExecuteInfo) == sizeof(SHELLEXECUTEINFOW));
static_assert(offsetof(shellExecuteInfo, hwnd) == offsetof(SHELLEXECUTEINFOW, hwnd));
static_assert(offsetof(shellExecuteInfo, nShow) == offsetof(SHELLEXECUTEINFOW, nShow));
static_assert(offsetof(shellExecuteInfo, hInstApp) == offsetof(SHELLEXECUTEINFOW, hInstApp));
static_assert(offsetof(shellExecuteInfo, dwHotKey) == offsetof(SHELLEXECUTEINFOW, dwHotKey));
static_assert(offsetof(shellExecuteInfo, hProcess) == offsetof(SHELLEXECUTEINFOW, hProcess));

constexpr uint32_t kSeeMaskNoCloseProcess = 0x40;  // give us the process handle to wait on
constexpr uint32_t kSeeMaskNoAsync = 0x100;        // finish the launch before returning
constexpr int32_t kSwShowNormal = 1;
constexpr DWORD kErrorCancelled = 1223;  // the user answered No in the elevation prompt

}  // namespace

// Asks the process's own token whether it is elevated. A token that cannot be opened or queried
// counts as not elevated.
bool isElevated() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  OwnedHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

// Starts this same executable again through the "runas" verb with `args`, blocks until that copy
// ends and returns its exit code. An error means that no copy could be waited for, not that the
// copy failed.
Result<int> relaunchElevated(const std::vector<std::string>& args) {
  const auto exe = executablePath();
  if (!exe) return exe.error();
  // Both strings need names of their own: `info` keeps only raw pointers into them, so they must
  // live until ShellExecuteExW returns.
  const std::wstring parameters = widen(joinWindowsArgs(args));
  const std::wstring directory = folderOf(*exe);

  shellExecuteInfo info{};
  // The call uses the size to recognise the structure, so it must be set before it.
  info.cbSize = sizeof info;
  info.fMask = kSeeMaskNoCloseProcess | kSeeMaskNoAsync;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = exe->c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = kSwShowNormal;
  if (!::ShellExecuteExW(reinterpret_cast<SHELLEXECUTEINFOW*>(&info))) {
    // Read at once, since a later system call could overwrite it.
    const DWORD code = ::GetLastError();
    if (code == kErrorCancelled)
      return Error("se necesitan permisos de administrador y se canceló la autorización");
    return errorf("no se pudo pedir permisos de administrador: {}", windowsError(code));
  }
  // The call can succeed without starting a process, and then there is nothing to wait on.
  if (!info.hProcess)
    return errorf("no se pudo pedir permisos de administrador: {}", windowsError(ERROR_INVALID_HANDLE));
  OwnedHandle process(info.hProcess);
  ::WaitForSingleObject(process.get(), INFINITE);
  // An exit code that cannot be read is reported as 1, so it never passes for success.
  DWORD exitCode = 1;
  if (!::GetExitCodeProcess(process.get(), &exitCode)) exitCode = 1;
  return static_cast<int>(exitCode);
}

}  // namespace kavo::os
