#pragma once
// TCP connections and listeners.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "net/addr.h"
#include "net/stream.h"

namespace kavo::net {

class SocketHandle;

class TcpStream final : public Stream {
 public:
  // Connects to `to`, giving up with errTimeout at `deadline` (TcpConnector can also cancel).
  static Result<std::unique_ptr<TcpStream>> connect(const AddrPort& to, Deadline deadline = kNoDeadline);

  ~TcpStream() override;

  Result<size_t> read(std::span<uint8_t> buf) override;
  Result<void> write(ByteView data) override;
  void setReadDeadline(Deadline deadline) override { readDeadline_ = deadline; }
  void setWriteDeadline(Deadline deadline) override { writeDeadline_ = deadline; }
  Result<void> close() override;

  // Ends our direction: the peer reads end of stream, while we can still read its answer.
  Result<void> closeWrite();

  // Turns on TCP keep-alive probes, the first after `period` of silence and then every `period`.
  Result<void> setKeepAlive(std::chrono::seconds period);

  AddrPort localAddr() const;
  AddrPort remoteAddr() const;

 private:
  friend class TcpListener;
  friend class TcpConnector;
  explicit TcpStream(std::shared_ptr<SocketHandle> handle);

  std::shared_ptr<SocketHandle> handle_;
  // Set before the calls they govern, by the thread that makes them.
  std::atomic<Deadline> readDeadline_{kNoDeadline};
  std::atomic<Deadline> writeDeadline_{kNoDeadline};
};

// Connects like TcpStream::connect, and can be cancelled from another thread while it waits.
class TcpConnector {
 public:
  TcpConnector() = default;
  Result<std::unique_ptr<TcpStream>> connect(const AddrPort& to, Deadline deadline);
  // Makes a connect in progress (and every later one) fail with errClosed.
  void cancel();

 private:
  // Makes `socket` the one cancel() closes; false when already cancelled.
  bool track(const std::shared_ptr<SocketHandle>& socket);
  void untrack();

  std::mutex mu_;  // guards cancelled_, current_
  bool cancelled_ = false;
  std::shared_ptr<SocketHandle> current_;
};

class TcpListener {
 public:
  // Listens on `local` (port 0 lets the system pick) with room for `backlog` connections that
  // wait to be accepted.
  static Result<std::unique_ptr<TcpListener>> listen(const AddrPort& local, int backlog = 128);
  ~TcpListener();

  // Waits for the next connection; errClosed once close() was called, from any thread.
  Result<std::unique_ptr<TcpStream>> accept();
  Result<void> close();
  AddrPort localAddr() const;

 private:
  explicit TcpListener(std::shared_ptr<SocketHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<SocketHandle> handle_;
};

}  // namespace kavo::net
