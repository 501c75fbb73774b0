#pragma once
// Collects the process log's lines (without the time prefix and the closing newline) for the
// life of the object. One at a time: the log has one sink.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace kavo::testing {

class LogCapture {
 public:
  LogCapture() {
    log::setTimePrefix(false);
    log::toSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(0, line.find_last_not_of('\n') + 1));
    });
  }
  ~LogCapture() {
    log::toConsole();
    log::setTimePrefix(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far; take() also forgets them.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  int count(std::string_view line) {
    std::lock_guard lock(mu_);
    return int(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace kavo::testing
