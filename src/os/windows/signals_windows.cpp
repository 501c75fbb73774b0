#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "os/signals.h"

namespace kavo::os {

struct StopSignal::Impl {
  std::stop_source source;
};

namespace {

std::mutex mu;                     // guards current
std::condition_variable released;  // the StopSignal was destroyed
StopSignal::Impl* current = nullptr;

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  std::unique_lock lock(mu);
  if (!current) return FALSE;
  current->source.request_stop();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The process ends when this returns: give the program its orderly shutdown first.
  released.wait_for(lock, std::chrono::milliseconds(4500), [] { return current == nullptr; });
  return TRUE;
}

}  // namespace

StopSignal::StopSignal() : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(mu);
    current = impl_.get();
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignal::~StopSignal() {
  // Release a handler that is waiting for the shutdown first: removing the handler may wait for
  // the handlers that are running to return.
  {
    std::lock_guard lock(mu);
    current = nullptr;
  }
  released.notify_all();
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

std::stop_token StopSignal::token() const {
  return impl_->source.get_token();
}

}  // namespace kavo::os
