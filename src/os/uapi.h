#pragma once
// The standard WireGuard configuration socket, which the stock `wg` tool talks to.
//
// A client connects and sends requests, each ended by an empty line: "get=1\n\n" is answered with
// the device's dump followed by "errno=0\n\n"; "set=1\n" followed by key=value lines and an empty
// line is answered with "errno=N\n\n". The server knows nothing of the device: it is given one
// handler per operation, so the WireGuard tool and the engine serve the same socket.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavo::os {

// Each handler returns the status the client reads after "errno=": 0 for success, else a negated
// errno value (-22 for EINVAL), as the stock tools expect.
struct UapiHandlers {
  // Fills `dump` with key=value lines, each ended by "\n".
  std::function<int(std::string& dump)> get;
  // Applies the key=value lines of one set request, each ended by "\n".
  std::function<int(std::string_view config)> set;
};

// One connection's side of the protocol, the same on every platform: it collects what the client
// sends and answers each complete request through the handlers.
class UapiExchange {
 public:
  explicit UapiExchange(const UapiHandlers& handlers) : handlers_(handlers) {}
  // Adds `received` and appends to `answers` the answer of every request now complete. False
  // when the connection is to end once `answers` is written: an operation that is not understood,
  // or a request that grew past kMaxUapiRequest.
  bool feed(std::string_view received, std::string& answers);

 private:
  const UapiHandlers& handlers_;
  std::string buf_;  // received bytes not yet part of a complete request
};

// A set request larger than this is refused: it can only be a runaway client.
inline constexpr size_t kMaxUapiRequest = 8 << 20;

// Where the stock tools look for the sockets (Linux).
inline constexpr std::string_view kUapiDir = "/var/run/wireguard";

class UapiServer {
 public:
  virtual ~UapiServer() = default;
  // The socket's path, DIR/IFNAME.sock.
  virtual const std::string& Path() const = 0;
  // Stops accepting, ends every open connection, waits for their threads and removes the socket.
  // Safe to call more than once; the destructor calls it too.
  virtual void Close() = 0;
};

// Linux: creates DIR/IFNAME.sock (DIR made if missing, both owner-only) and serves it, one thread
// per connection. A stale socket file is replaced; one that another process still serves is an
// error. Windows: the named pipe \\.\pipe\ProtectedPrefix\Administrators\WireGuard\IFNAME (DIR is
// not used), open to administrators and the system account only. Handlers are called from the
// connection threads, possibly at the same time.
Result<std::unique_ptr<UapiServer>> ListenUapi(const std::string& ifname, UapiHandlers handlers,
                                               std::string_view dir = kUapiDir);

}  // namespace kavo::os
