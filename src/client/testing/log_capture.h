#pragma once
// Collects the process log's lines (without the time prefix) for the life of the object.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace kavo::client::testing {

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

}  // namespace kavo::client::testing
