// The configuration socket on Linux: a Unix stream socket, owner-only (a get hands out the
// private key). The server's loop is portable (os/uapi_server.cpp); this is its system side.
//
// Every blocking wait polls its socket together with one eventfd that stop() makes readable, so
// a stop wakes the accept loop and every connection at once.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "os/linux/sys_error_linux.h"
#include "os/uapi_listener.h"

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
bool sendAll(int fd, std::string_view data, int stop) {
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

// A connection; its waits end when `stop` (the listener's) becomes readable.
class UnixConnection final : public UapiConnection {
 public:
  UnixConnection(Fd conn, int stop) : conn_(std::move(conn)), stop_(stop) {}

  size_t read(std::span<char> buf) override {
    for (;;) {
      if (!waitFor(conn_.get(), POLLIN, stop_)) return 0;
      ssize_t n = ::recv(conn_.get(), buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }
  bool writeAll(std::string_view data) override { return sendAll(conn_.get(), data, stop_); }

 private:
  const Fd conn_;
  const int stop_;
};

class UnixListener final : public UapiListener {
 public:
  UnixListener(std::string path, Fd listener, Fd stop, ino_t inode)
      : path_(std::move(path)), listener_(std::move(listener)), stop_(std::move(stop)), inode_(inode) {}
  ~UnixListener() override {
    // Remove the socket only if it is still ours: another instance may have replaced it.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }

  const std::string& path() const override { return path_; }

  std::unique_ptr<UapiConnection> accept() override {
    while (waitFor(listener_.get(), POLLIN, stop_.get())) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;  // the client gave up already, or a transient shortage
      return std::make_unique<UnixConnection>(Fd(fd), stop_.get());
    }
    return nullptr;
  }

  void stop() override {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }

 private:
  const std::string path_;
  const Fd listener_;
  const Fd stop_;  // eventfd: readable once stop() has been called
  const ino_t inode_;
};

}  // namespace

Result<std::unique_ptr<UapiListener>> openUapiListener(const std::string& ifname, std::string_view dir) {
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
  return std::make_unique<UnixListener>(std::move(path), std::move(listener), std::move(stop), st.st_ino);
}

}  // namespace kavo::os
