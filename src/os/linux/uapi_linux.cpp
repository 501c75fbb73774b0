// The configuration socket on Linux: a Unix stream socket, owner-only (a get hands out the
// private key), served by one thread per connection.
//
// Every blocking wait polls its socket together with one eventfd that Close makes readable, so
// Close wakes the accept loop and every connection thread at once, then joins them.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "os/linux/sys_error_linux.h"
#include "os/uapi.h"

namespace kavo::os {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events` or `stop` is signalled; false on stop.
bool waitFor(int fd, short events, int stop) {
  pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && !(fds[1].revents & POLLIN);
  }
}

// Writes all of `data` to the non-blocking `fd`, giving up on stop: a client that never reads
// cannot hold Close up.
bool writeAll(int fd, std::string_view data, int stop) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (errno == EAGAIN && !waitFor(fd, POLLOUT, stop)) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// True when some process accepts connections on `path`.
bool inUse(const std::string& path) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto sa = socketAddress(path);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

class LinuxUapiServer final : public UapiServer {
 public:
  LinuxUapiServer(std::string path, UapiHandlers handlers, Fd listener, Fd stop, ino_t inode)
      : path_(std::move(path)),
        handlers_(std::move(handlers)),
        listener_(std::move(listener)),
        stop_(std::move(stop)),
        inode_(inode) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LinuxUapiServer() override { Close(); }

  const std::string& Path() const override { return path_; }

  void Close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    acceptor_.join();
    std::list<Conn> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) c.thread.join();
    // Remove the socket only if it is still ours: another instance may have replaced it.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop() {
    while (waitFor(listener_.get(), POLLIN, stop_.get())) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;  // the client gave up already, or a transient shortage
      std::lock_guard lock(mu_);
      reapFinished();
      auto& conn = conns_.emplace_back();
      conn.thread = std::thread([this, fd, &conn] {
        serve(Fd(fd));
        conn.done = true;
      });
    }
  }

  // Called with mu_ held.
  void reapFinished() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Answers requests until the client hangs up, sends nonsense or the server closes.
  void serve(Fd conn) {
    UapiExchange exchange(handlers_);
    for (;;) {
      char chunk[4096];
      if (!waitFor(conn.get(), POLLIN, stop_.get())) return;
      ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      std::string answers;
      const bool keepGoing = exchange.feed(std::string_view(chunk, static_cast<size_t>(n)), answers);
      if (!writeAll(conn.get(), answers, stop_.get()) || !keepGoing) return;
    }
  }

  const std::string path_;
  const UapiHandlers handlers_;
  const Fd listener_;
  const Fd stop_;  // eventfd: readable once Close has begun
  const ino_t inode_;
  std::atomic<bool> closed_{false};
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_
  std::list<Conn> conns_;
};

}  // namespace

Result<std::unique_ptr<UapiServer>> ListenUapi(const std::string& ifname, UapiHandlers handlers,
                                               std::string_view dir) {
  if (ifname.empty() || ifname.find('/') != std::string::npos || ifname == "." || ifname == "..")
    return errorf("nombre de interfaz no válido: \"{}\"", ifname);
  std::string path = std::string(dir) + "/" + ifname + ".sock";
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return errorf("ruta de socket demasiado larga: {}", path);

  std::error_code ec;
  std::filesystem::create_directories(std::string(dir), ec);
  if (ec) return errorf("creando {}: {}", dir, Error(ec.message()));
  // Root's alone, as the sockets are: a get hands out the private key.
  ::chmod(std::string(dir).c_str(), 0700);

  if (inUse(path)) return errorf("{}: ya hay otro proceso sirviendo esta interfaz", path);
  ::unlink(path.c_str());

  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return errorf("socket de configuración: {}", sysError(errno));
  auto sa = socketAddress(path);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return errorf("creando {}: {}", path, sysError(errno));
  // Owner-only before listen(): until then nobody can connect, so there is no window in which
  // another user could (a get hands out the private key).
  int err;
  if (::chmod(path.c_str(), 0600) < 0 || ::listen(listener.get(), 16) < 0) {
    err = errno;
    ::unlink(path.c_str());
    return errorf("escuchando en {}: {}", path, sysError(err));
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) {
    err = errno;
    ::unlink(path.c_str());
    return errorf("socket de configuración: {}", sysError(err));
  }
  return std::make_unique<LinuxUapiServer>(std::move(path), std::move(handlers), std::move(listener),
                                           std::move(stop), st.st_ino);
}

}  // namespace kavo::os
