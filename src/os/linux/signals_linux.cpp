#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "os/signals.h"

namespace kavo::os {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The write end of the current StopSignal's pipe; -1 while there is none. A signal handler may
// only make async-signal-safe calls, so it just writes a byte that the watcher thread reads.
std::atomic<int> wakeFd{-1};

void onSignal(int) {
  const int saved = errno;
  const int fd = wakeFd.load();
  if (fd >= 0) {
    const char byte = 's';
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

struct StopSignal::Impl {
  std::stop_source source;
  int pipe[2] = {-1, -1};
  std::atomic<bool> closing{false};
  struct sigaction previous[std::size(kSignals)]{};
  std::thread watcher;

  void watch() {
    char byte;
    for (;;) {
      ssize_t n = ::read(pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || closing.load()) return;
      source.request_stop();
    }
  }
};

StopSignal::StopSignal() : impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->pipe, O_CLOEXEC) != 0) std::abort();  // out of descriptors at start-up
  wakeFd.store(impl_->pipe[1]);
  impl_->watcher = std::thread([impl = impl_.get()] { impl->watch(); });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); i++) ::sigaction(kSignals[i], &action, &impl_->previous[i]);
}

StopSignal::~StopSignal() {
  for (size_t i = 0; i < std::size(kSignals); i++) ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
  impl_->closing.store(true);
  wakeFd.store(-1);
  const char byte = 'q';
  (void)!::write(impl_->pipe[1], &byte, 1);
  impl_->watcher.join();
  ::close(impl_->pipe[0]);
  ::close(impl_->pipe[1]);
}

std::stop_token StopSignal::token() const {
  return impl_->source.get_token();
}

}  // namespace kavo::os
