#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "net/errors.h"
#include "os/daemon.h"

namespace kavo::os {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The parent's side: waits for the child's word. "" + end of stream means ready; any text is the
// failure message; end of stream with no byte at all means the child died.
[[noreturn]] void awaitChild(int fd, pid_t child) {
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got == "+") ::_exit(0);
  if (got.empty()) {
    int status = 0;
    ::waitpid(child, &status, WNOHANG);
    std::fprintf(stderr, "el proceso en segundo plano terminó antes de estar listo\n");
  } else {
    std::fprintf(stderr, "%s\n", got.substr(1).c_str());
  }
  ::_exit(1);
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Background::~Background() {
  if (fd_ >= 0) ::close(fd_);
}

void Background::ready() {
  if (fd_ < 0) return;
  writeAll(fd_, "+");
  ::close(fd_);
  fd_ = -1;
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int std = 0; std <= 2; ++std) ::dup2(null, std);
  ::close(null);
}

void Background::failed(std::string_view message) {
  if (fd_ < 0) return;
  writeAll(fd_, "-" + std::string(message));
  ::close(fd_);
  fd_ = -1;
}

Result<Background> detach() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return net::osError("segundo plano", errno);
  pid_t pid = ::fork();
  if (pid < 0) return net::osError("segundo plano", errno);
  if (pid > 0) {
    ::close(fds[1]);
    awaitChild(fds[0], pid);
  }
  ::close(fds[0]);
  // A new session: no controlling terminal, so the shell's hang-up or Ctrl+C does not reach us.
  ::setsid();
  (void)!::chdir("/");
  return Background(fds[1]);
}

void holdTerminationSignals() {
  sigset_t set = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForTermination() {
  sigset_t set = terminationSignals();
  for (;;) {
    int sig = ::sigwaitinfo(&set, nullptr);
    if (sig > 0) return sig;
  }
}

void requestTermination() {
  ::kill(::getpid(), SIGTERM);
}

}  // namespace kavo::os
