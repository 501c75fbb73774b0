// The configuration socket on Windows: the named pipe that the WireGuard tools open,
// \\.\pipe\ProtectedPrefix\Administrators\WireGuard\IFNAME. Only an administrator's process can
// create a pipe under ProtectedPrefix\Administrators, so no other user can put one there first;
// the pipe's own access list admits the system account and administrators alone (a get hands out
// the private key).
//
// The server's loop is portable (os/uapi_server.cpp); this is its system side. Every wait is
// overlapped and waits for one more event, which stop() sets: it wakes the accept loop and every
// connection at once.

#include <windows.h>
// sddl.h needs the types of windows.h first.
#include <sddl.h>

#include "os/uapi_listener.h"
#include "os/winutil.h"

namespace kavo::os {
namespace {

constexpr const wchar_t* kPipePrefix = L"\\\\.\\pipe\\ProtectedPrefix\\Administrators\\WireGuard\\";
// Full access for the system account and administrators only, protected from inherited entries;
// high integrity, so that no lower-integrity process of an administrator gets in either.
constexpr const wchar_t* kPipeAccess = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NWNRNX;;;HI)";
constexpr DWORD kPipeBuffer = 4096;

// The security attributes of the pipe, from kPipeAccess.
class pipeSecurity {
 public:
  pipeSecurity() {
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeAccess, SDDL_REVISION_1, &descriptor_,
                                                               nullptr)) {
      attributes_.nLength = sizeof attributes_;
      attributes_.lpSecurityDescriptor = descriptor_;
      attributes_.bInheritHandle = FALSE;
    }
  }
  ~pipeSecurity() {
    if (descriptor_) ::LocalFree(descriptor_);
  }
  pipeSecurity(const pipeSecurity&) = delete;
  pipeSecurity& operator=(const pipeSecurity&) = delete;

  SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Waits for the overlapped operation on `ov` or for `stop`; false on stop (the operation is
// cancelled then) or failure. `bytes` receives the count transferred.
bool finish(HANDLE pipe, OVERLAPPED& ov, HANDLE stop, DWORD& bytes) {
  HANDLE events[2] = {ov.hEvent, stop};
  if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &ov);
    ::GetOverlappedResult(pipe, &ov, &bytes, TRUE);
    return false;
  }
  return ::GetOverlappedResult(pipe, &ov, &bytes, FALSE);
}

// One overlapped read or write, started and waited for.
bool transfer(HANDLE pipe, bool write, void* data, DWORD size, HANDLE stop, DWORD& bytes) {
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  const BOOL done =
      write ? ::WriteFile(pipe, data, size, nullptr, &ov) : ::ReadFile(pipe, data, size, nullptr, &ov);
  if (!done && ::GetLastError() != ERROR_IO_PENDING) return false;
  return finish(pipe, ov, stop, bytes);
}

bool writePipe(HANDLE pipe, std::string_view data, HANDLE stop) {
  while (!data.empty()) {
    DWORD sent = 0;
    if (!transfer(pipe, true, const_cast<char*>(data.data()), static_cast<DWORD>(data.size()), stop, sent) ||
        sent == 0)
      return false;
    data.remove_prefix(sent);
  }
  return true;
}

// A pipe instance; the first one fails when another process already serves the name.
OwnedHandle newInstance(const std::wstring& name, pipeSecurity& security, bool first) {
  const DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h =
      ::CreateNamedPipeW(name.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS,
                         PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, security.get());
  return OwnedHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// A client's pipe instance; its waits end when `stop` (the listener's) is set.
class PipeConnection final : public UapiConnection {
 public:
  PipeConnection(OwnedHandle pipe, HANDLE stop) : pipe_(std::move(pipe)), stop_(stop) {}
  // Disconnecting drops what the client has not read yet, such as the answer to the request
  // that ended the connection: the instance waits for the client to hang up (or the listener
  // to stop) first, as a socket's peer would still read what was written before a close.
  ~PipeConnection() override {
    char discard[256];
    while (read(discard) > 0) {
    }
    ::DisconnectNamedPipe(pipe_.get());
  }

  size_t read(std::span<char> buf) override {
    DWORD n = 0;
    if (!transfer(pipe_.get(), false, buf.data(), static_cast<DWORD>(buf.size()), stop_, n)) return 0;
    return n;
  }
  bool writeAll(std::string_view data) override { return writePipe(pipe_.get(), data, stop_); }

 private:
  const OwnedHandle pipe_;
  const HANDLE stop_;
};

// Each client gets the instance it connected to; a fresh instance then waits for the next.
class PipeListener final : public UapiListener {
 public:
  PipeListener(std::wstring pipeName, OwnedHandle first, OwnedHandle stop)
      : path_(narrow(pipeName)),
        pipeName_(std::move(pipeName)),
        waiting_(std::move(first)),
        stop_(std::move(stop)) {}

  const std::string& path() const override { return path_; }

  std::unique_ptr<UapiConnection> accept() override {
    if (!waiting_ || !waitClient(waiting_.get())) {
      waiting_ = OwnedHandle();  // no instance left waiting: clients get "not found", not a hang
      return nullptr;
    }
    auto conn = std::make_unique<PipeConnection>(std::move(waiting_), stop_.get());
    waiting_ = newInstance(pipeName_, security_, false);
    return conn;
  }

  void stop() override { ::SetEvent(stop_.get()); }

 private:
  bool waitClient(HANDLE pipe) {
    OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return false;
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    if (::ConnectNamedPipe(pipe, &ov)) return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_PIPE_CONNECTED) return true;
    if (err != ERROR_IO_PENDING) return false;
    DWORD ignored = 0;
    return finish(pipe, ov, stop_.get(), ignored);
  }

  const std::string path_;
  const std::wstring pipeName_;
  OwnedHandle waiting_;     // the instance the next client connects to; accept's alone
  const OwnedHandle stop_;  // manual-reset event: set once stop() has been called
  pipeSecurity security_;
};

}  // namespace

Result<std::unique_ptr<UapiListener>> openUapiListener(const std::string& ifname, std::string_view) {
  if (ifname.empty() || ifname.find_first_of("\\/") != std::string::npos)
    return errorf("nombre de interfaz no válido: \"{}\"", ifname);
  const std::wstring name = kPipePrefix + widen(ifname);
  pipeSecurity security;
  if (!security.get())
    return errorf("permisos de la tubería de configuración: {}", windowsError(::GetLastError()));
  OwnedHandle first = newInstance(name, security, true);
  if (!first) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED)
      return errorf("{}: ya hay otro proceso sirviendo esta interfaz, o falta ser administrador",
                    narrow(name));
    return errorf("creando {}: {}", narrow(name), windowsError(err));
  }
  OwnedHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return errorf("tubería de configuración: {}", windowsError(::GetLastError()));
  return std::unique_ptr<UapiListener>(
      std::make_unique<PipeListener>(name, std::move(first), std::move(stop)));
}

}  // namespace kavo::os
