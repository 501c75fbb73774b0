#include "os/service.h"

#include <windows.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <optional>

namespace kavo::os {

namespace {

struct ProcessEntry {
  DWORD parentId;
  std::wstring exeName;
};

// The entry of process `id` in a process snapshot.
std::optional<ProcessEntry> findProcess(HANDLE snapshot, DWORD id) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == id) return ProcessEntry{entry.th32ParentProcessID, entry.szExeFile};
  }
  return std::nullopt;
}

// Wine runs every process, its services.exe included, in one session other than 0.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

// The service control manager is services.exe, and a service it starts is its direct child in
// session 0. Interactive logons never get session 0 (since Windows Vista), so a program started
// from a console, Explorer or a scheduled task in a user session is never taken for a service;
// and no service dispatcher call is needed to answer (from a console program it would block).
// This is also how the .NET hosting library decides it. The session asked is this process's own:
// services.exe is a protected process whose session cannot be queried.
Result<bool> isWindowsService() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return errorf("no se puede leer la lista de procesos (error {})", GetLastError());
  }
  auto self = findProcess(snapshot, GetCurrentProcessId());
  auto parent = self ? findProcess(snapshot, self->parentId) : std::nullopt;
  CloseHandle(snapshot);
  if (!self) return errorf("este proceso no aparece en la lista de procesos");
  if (!parent) return false;  // the parent has ended: not started by the service control manager

  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return errorf("no se puede leer la sesión de este proceso (error {})", GetLastError());
  }
  return (session == 0 || underWine()) &&
         CompareStringOrdinal(parent->exeName.c_str(), -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
}

}  // namespace kavo::os
