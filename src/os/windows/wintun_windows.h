#pragma once
// A thin loader over the Wintun driver library (wintun.dll), which makes virtual network adapters
// and moves packets through rings it shares with the driver.
//
// The library is found and loaded once per process, at the first CreateAdapter, and never freed;
// a failed load is final for the life of the process. Failed library calls give their Windows
// error number unchanged (errorAs<WindowsErrno>), 31 (ERROR_GEN_FAILURE) when none was set, so the
// TUN layer can tell "ring empty" (259), "session closing" (38), "ring corrupt" (13) and "ring
// full" (111) apart.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kavo::os::wintun {

// A session's packet rings; passed by value, no locking: the reader and the writer use it at once.
struct Session {
  void* handle = nullptr;

  // The next packet the system sent, as a view into the receive ring that stays valid until
  // ReleaseReceivePacket. Copies nothing.
  Result<std::span<uint8_t>> ReceivePacket() const;
  // A writable view of exactly `size` bytes (1 to 65535, else error 87 without a library call) in
  // the send ring, handed over with SendPacket. Copies nothing.
  Result<std::span<uint8_t>> AllocateSendPacket(int size) const;
};

// One virtual adapter. Closing it (or destroying it) removes it; a closed adapter has handle 0.
class Adapter {
 public:
  Adapter() = default;
  explicit Adapter(void* handle) : handle_(handle) {}
  Adapter(Adapter&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  Adapter& operator=(Adapter&& o) noexcept;
  ~Adapter() { Close(); }

  void* handle() const { return handle_; }

  // capacity: a power of two from 0x20000 to 0x4000000, checked before the library is called.
  Result<Session> StartSession(uint32_t capacity) const;
  // Never fails; a second call does nothing.
  void Close();

 private:
  void* handle_ = nullptr;
};

// Creates an adapter; loads the library on first use. requestedGuid may be null.
Result<Adapter> CreateAdapter(std::string_view name, std::string_view tunnelType, const GUID* requestedGuid);

// Entry points the TUN layer calls directly, without added logic. Only valid once an adapter
// exists (the library is loaded).
void EndSession(Session session);
HANDLE GetReadWaitEvent(Session session);
void ReleaseReceivePacket(Session session, const uint8_t* packet);
void SendPacket(Session session, const uint8_t* packet);

namespace detail {

// LoadLibraryExW without the file handle argument.
using LoadLibraryFn = std::function<HMODULE(const wchar_t* file, DWORD flags)>;

// The library's search: the bare name in the application and system folders first, then the
// executable's own folder by full path (for systems that refuse the search flags). exePath is
// empty when the running executable's path is unknown. On failure returns null and sets
// *lastError to the error of the last call.
HMODULE findLibrary(const LoadLibraryFn& load, const std::wstring& exePath, DWORD* lastError);

}  // namespace detail
}  // namespace kavo::os::wintun
