#include "base/log.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/chrono.h>

#include "base/text.h"

namespace kavo::log {
namespace {

void writeTo(std::FILE* file, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
}

struct State {
  std::mutex mu;  // guards sink, and serialises the calls into it
  Sink sink = [](std::string_view line) { writeTo(stderr, line); };
  std::atomic<bool> timePrefix{true};
};

State& state() {
  static State s;  // never destroyed before the last log line of a static destructor
  return s;
}

void setSink(Sink sink) {
  std::lock_guard lock(state().mu);
  state().sink = std::move(sink);
}

std::string timePrefix() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(now));
}

}  // namespace

void toConsole() {
  setSink([](std::string_view line) { writeTo(stderr, line); });
}

void toJournal() {
  toConsole();
  setTimePrefix(false);
}

Result<void> toPath(const std::filesystem::path& path) {
  auto file = std::make_shared<std::ofstream>(path, std::ios::app | std::ios::binary);
  if (!*file) {
    const std::u8string name = path.u8string();
    return errorf("no se puede abrir el registro {}", quote(std::string(name.begin(), name.end())));
  }
  setSink([file](std::string_view line) {
    file->write(line.data(), std::streamsize(line.size()));
    file->flush();
  });
  return {};
}

void discard() {
  setSink([](std::string_view) {});
}

void toSink(Sink sink) {
  setSink(std::move(sink));
}

void setTimePrefix(bool on) {
  state().timePrefix = on;
}

void write(std::string_view message) {
  std::string line = state().timePrefix ? timePrefix() : std::string();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(state().mu);
  state().sink(line);
}

}  // namespace kavo::log
