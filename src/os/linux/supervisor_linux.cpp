// systemd's readiness protocol (sd_notify) and its journal stream, without libsystemd: both are
// small, stable interfaces (one datagram; one environment variable).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/linux/sys_error_linux.h"
#include "os/supervisor.h"

namespace kavo::os {

Result<void> notifyTo(const std::string& socketPath, std::string_view state) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (socketPath.size() < 2 || socketPath.size() >= sizeof sa.sun_path ||
      (socketPath[0] != '/' && socketPath[0] != '@'))
    return errorf("socket de notificación no válido: {}", socketPath);
  std::memcpy(sa.sun_path, socketPath.data(), socketPath.size());
  if (socketPath[0] == '@') sa.sun_path[0] = '\0';  // abstract namespace
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errorf("socket de notificación: {}", sysError(errno));
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
  const int err = errno;
  ::close(fd);
  if (sent < 0) return errorf("notificando a {}: {}", socketPath, sysError(err));
  return ok();
}

void notifyReady() {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (!socketPath || !*socketPath) return;
  (void)notifyTo(socketPath, "READY=1");
}

bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // "DEVICE:INODE" in decimal; a child whose standard error was redirected elsewhere inherits the
  // variable but no longer matches it.
  return std::string(stream) == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace kavo::os
