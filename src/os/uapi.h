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

// Where the stock tools look for the sockets.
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

// Creates DIR/IFNAME.sock (DIR made if missing) and serves it, one thread per connection. A stale
// socket file is replaced; one that another process still serves is an error. Handlers are called
// from the connection threads, possibly at the same time.
Result<std::unique_ptr<UapiServer>> ListenUapi(const std::string& ifname, UapiHandlers handlers,
                                               std::string_view dir = kUapiDir);

}  // namespace kavo::os
