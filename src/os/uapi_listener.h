#pragma once
// The system side of the configuration socket under one set of names (internal to os; includes no
// OS header): the Unix socket of os/linux/uapi_linux.cpp and the named pipe of
// os/windows/uapi_windows.cpp implement it with their system calls alone, and uapi_server.cpp
// holds the accept loop and the connection threads once for both.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavo::os {

// One client's connection. Its reads and writes end early once the listener that accepted it is
// stopped; it is closed when destroyed.
class UapiConnection {
 public:
  virtual ~UapiConnection() = default;
  // Waits for what the client sends and reads it into `buf`: the count of bytes, or 0 when the
  // client hung up, the read failed or the listener was stopped.
  virtual size_t read(std::span<char> buf) = 0;
  // Writes all of `data`; false when the client went away or the listener was stopped, so a client
  // that never reads cannot hold a stop up.
  virtual bool writeAll(std::string_view data) = 0;
};

// The socket (or pipe) that clients connect to. Destroying it, once nothing waits on it any more,
// closes it and removes what it left in the file system.
class UapiListener {
 public:
  virtual ~UapiListener() = default;
  // Where the clients connect (the socket's path, the pipe's name).
  virtual const std::string& path() const = 0;
  // Waits for the next client; null once the listener is stopped or can take no more clients.
  virtual std::unique_ptr<UapiConnection> accept() = 0;
  // Wakes accept and every connection's wait at once, for good. May be called from any thread.
  virtual void stop() = 0;
};

// Creates the platform's listener for the interface `ifname` (`dir` holds the Linux sockets); the
// errors read as ListenUapi's.
Result<std::unique_ptr<UapiListener>> openUapiListener(const std::string& ifname, std::string_view dir);

}  // namespace kavo::os
