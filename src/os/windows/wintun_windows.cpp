#include "os/windows/wintun_windows.h"

#include <array>
#include <mutex>

#include "os/winutil.h"

namespace kavo::os::wintun {
namespace {

// The library's entry points, as it documents them.
using CreateAdapterFn = void*(WINAPI*)(const wchar_t* name, const wchar_t* tunnelType,
                                       const GUID* requestedGuid);
using CloseAdapterFn = void(WINAPI*)(void* adapter);
using StartSessionFn = void*(WINAPI*)(void* adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(void* session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(void* session);
using ReceivePacketFn = uint8_t*(WINAPI*)(void* session, DWORD* packetSize);
using ReleaseReceivePacketFn = void(WINAPI*)(void* session, const uint8_t* packet);
using AllocateSendPacketFn = uint8_t*(WINAPI*)(void* session, DWORD packetSize);
using SendPacketFn = void(WINAPI*)(void* session, const uint8_t* packet);

// Resolution order. All must be present, although some are never called.
enum Export : size_t {
  kCreateAdapter,
  kOpenAdapter,  // never called
  kCloseAdapter,
  kDeleteDriver,             // never called
  kGetAdapterLuid,           // never called
  kGetRunningDriverVersion,  // never called
  kStartSession,
  kEndSession,
  kGetReadWaitEvent,
  kReceivePacket,
  kReleaseReceivePacket,
  kAllocateSendPacket,
  kSendPacket,
  kExportCount,
};
constexpr std::array<const char*, kExportCount> kExportNames = {
    "WintunCreateAdapter", "WintunOpenAdapter",          "WintunCloseAdapter",
    "WintunDeleteDriver",  "WintunGetAdapterLUID",       "WintunGetRunningDriverVersion",
    "WintunStartSession",  "WintunEndSession",           "WintunGetReadWaitEvent",
    "WintunReceivePacket", "WintunReleaseReceivePacket", "WintunAllocateSendPacket",
    "WintunSendPacket",
};

constexpr DWORD kSearchAppAndSystemDirs = 0xA00;  // LOAD_LIBRARY_SEARCH_APPLICATION_DIR | _SYSTEM32
constexpr DWORD kAlteredSearchPath = 0x8;         // LOAD_WITH_ALTERED_SEARCH_PATH
constexpr DWORD kErrorGenFailure = 31;
constexpr DWORD kErrorInvalidParameter = 87;

// Written once under the once-guard, read-only afterwards.
struct Library {
  std::once_flag once;
  std::optional<Error> loadError;
  HMODULE module = nullptr;  // kept for the life of the process
  std::array<FARPROC, kExportCount> procs{};
};

Library& library() {
  static Library lib;
  return lib;
}

template <class Fn>
Fn entry(Export e) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(library().procs[e]));
}

void load(Library& lib) {
  DWORD lastError = 0;
  const auto exe = executablePath();
  lib.module = detail::findLibrary(
      [](const wchar_t* file, DWORD flags) { return ::LoadLibraryExW(file, nullptr, flags); },
      exe ? *exe : std::wstring(), &lastError);
  if (!lib.module) {
    lib.loadError =
        errorf("no se pudo cargar wintun.dll (debe estar junto al ejecutable): {}", windowsError(lastError));
    return;
  }
  for (size_t i = 0; i < kExportCount; ++i) {
    lib.procs[i] = ::GetProcAddress(lib.module, kExportNames[i]);
    if (!lib.procs[i]) {
      lib.loadError = errorf("wintun.dll: falta {}: {}", kExportNames[i], windowsError(::GetLastError()));
      return;
    }
  }
}

// Runs the load step once; the load error, if any, is final.
std::optional<Error> ensureLoaded() {
  Library& lib = library();
  std::call_once(lib.once, [&] { load(lib); });
  return lib.loadError;
}

// The error of a library call that returned null.
Error lastCallError() {
  const DWORD code = ::GetLastError();
  return windowsError(code != 0 ? code : kErrorGenFailure);
}

bool validCapacity(uint32_t capacity) {
  return capacity >= 0x20000 && capacity <= 0x4000000 && (capacity & (capacity - 1)) == 0;
}

}  // namespace

namespace detail {

HMODULE findLibrary(const LoadLibraryFn& load, const std::wstring& exePath, DWORD* lastError) {
  if (HMODULE m = load(L"wintun.dll", kSearchAppAndSystemDirs)) return m;
  *lastError = ::GetLastError();
  if (exePath.empty()) return nullptr;
  const std::wstring besideExe = folderOf(exePath) + L"\\wintun.dll";
  if (HMODULE m = load(besideExe.c_str(), kAlteredSearchPath)) return m;
  *lastError = ::GetLastError();
  return nullptr;
}

}  // namespace detail

Result<Adapter> CreateAdapter(std::string_view name, std::string_view tunnelType, const GUID* requestedGuid) {
  if (auto err = ensureLoaded()) return *err;
  if (name.find('\0') != std::string_view::npos || tunnelType.find('\0') != std::string_view::npos)
    return windowsError(kErrorInvalidParameter);
  const std::wstring wideName = widen(name), wideType = widen(tunnelType);
  void* handle = entry<CreateAdapterFn>(kCreateAdapter)(wideName.c_str(), wideType.c_str(), requestedGuid);
  if (!handle) return lastCallError();
  return Adapter(handle);
}

Adapter& Adapter::operator=(Adapter&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

Result<Session> Adapter::StartSession(uint32_t capacity) const {
  if (!validCapacity(capacity)) return Error("wintun: capacidad de anillo no válida");
  void* handle = entry<StartSessionFn>(kStartSession)(handle_, capacity);
  if (!handle) return lastCallError();
  return Session{handle};
}

void Adapter::Close() {
  if (!handle_) return;
  entry<CloseAdapterFn>(kCloseAdapter)(handle_);
  handle_ = nullptr;
}

Result<std::span<uint8_t>> Session::ReceivePacket() const {
  DWORD size = 0;
  uint8_t* packet = entry<ReceivePacketFn>(kReceivePacket)(handle, &size);
  if (!packet) return lastCallError();
  return std::span<uint8_t>(packet, size);
}

Result<std::span<uint8_t>> Session::AllocateSendPacket(int size) const {
  if (size < 1 || size > 0xFFFF) return windowsError(kErrorInvalidParameter);
  uint8_t* packet = entry<AllocateSendPacketFn>(kAllocateSendPacket)(handle, static_cast<DWORD>(size));
  if (!packet) return lastCallError();
  return std::span<uint8_t>(packet, static_cast<size_t>(size));
}

void EndSession(Session session) {
  entry<EndSessionFn>(kEndSession)(session.handle);
}

HANDLE GetReadWaitEvent(Session session) {
  return entry<GetReadWaitEventFn>(kGetReadWaitEvent)(session.handle);
}

void ReleaseReceivePacket(Session session, const uint8_t* packet) {
  entry<ReleaseReceivePacketFn>(kReleaseReceivePacket)(session.handle, packet);
}

void SendPacket(Session session, const uint8_t* packet) {
  entry<SendPacketFn>(kSendPacket)(session.handle, packet);
}

}  // namespace kavo::os::wintun
