#pragma once
// The process-wide logger.
//
// Every line goes to one switchable sink: the console (standard error, the default), a file, or
// nowhere. Lines begin with the local time "YYYY/MM/DD HH:MM:SS " unless that prefix is switched
// off. Safe to use from any thread; each line reaches the sink whole.
//
//   log::printf("conectado a {}", server);
//
// A Logger adds a prefix of its own and may pass only error lines, for a component as chatty as
// the WireGuard device:
//
//   log::Logger wgLog("wg: ", log::Level::error);
//   wgLog.verbose("handshake");   // dropped
//   wgLog.error("peer {}: {}", id, err);   // "2024/05/01 10:00:00 wg: peer 7: ..."

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace kavo::log {

// Receives whole lines, each ending in '\n'. Never called by two threads at once.
using Sink = std::function<void(std::string_view line)>;

void toConsole();
// Standard error without the time prefix, for when the journal reads it: journald stamps every
// line itself, and a second stamp would only double the line.
void toJournal();
// Appends to the file at `path`, creating it; the logger keeps it open until the sink changes.
Result<void> toPath(const std::filesystem::path& path);
void discard();
void toSink(Sink sink);

// Switches the local-time prefix on or off (on at start).
void setTimePrefix(bool on);

// Writes one line; a line feed is added unless `message` ends in one.
void write(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  write(fmt::format(format, std::forward<Args>(args)...));
}

enum class Level { verbose, error };

class Logger {
 public:
  explicit Logger(std::string prefix = {}, Level minimum = Level::verbose)
      : prefix_(std::move(prefix)), minimum_(minimum) {}

  template <class... Args>
  void verbose(fmt::format_string<Args...> format, Args&&... args) const {
    if (minimum_ > Level::verbose) return;
    write(prefix_ + fmt::format(format, std::forward<Args>(args)...));
  }

  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    write(prefix_ + fmt::format(format, std::forward<Args>(args)...));
  }

  // A logger whose lines carry this one's prefix, then `prefix`, and that passes only lines of
  // `minimum` and above (never fewer than this one passes).
  Logger child(std::string_view prefix, Level minimum) const {
    return Logger(prefix_ + std::string(prefix), std::max(minimum_, minimum));
  }

 private:
  std::string prefix_;
  Level minimum_;
};

}  // namespace kavo::log
