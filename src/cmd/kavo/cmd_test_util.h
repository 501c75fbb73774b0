#pragma once
// Shared pieces of the command tests: a temporary state directory, a command's console, and a
// running panel (over a scripted engine) with the administration key in its state directory.

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/fake_clock.h"
#include "client/adminkey.h"
#include "client/testing/panel_harness.h"
#include "cmd/kavo/app.h"
#include "os/files.h"

namespace kavo::cmd::testing {

class TempDir {
 public:
  TempDir() {
    path_ = (std::filesystem::temp_directory_path() / ("kavo-cmd-" + std::to_string(std::random_device{}())))
                .string();
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return os::joinPath(path_, name); }

 private:
  std::string path_;
};

struct Box {
  std::string text;
  uint32_t type;
  bool operator==(const Box&) const = default;
};

// A command's console: what it prints and the message boxes it shows.
struct Console {
  std::ostringstream out, err;
  std::vector<Box> boxes;
  Cli cli{out, err, [this](std::string_view text, uint32_t type) {
            boxes.push_back({std::string(text), type});
            return 1;
          }};
};

// A node's panel answering on its own viewer address, with admin.key in its state directory.
struct RunningNode {
  kavo::testing::FakeClock clock;
  client::testing::FakePanelEngine engine;
  client::testing::PanelServer panel{engine, clock, std::chrono::milliseconds(0), "127.0.0.1:0"};
  TempDir state;

  RunningNode() {
    (void)os::replaceFile(client::adminKeyPath(state.path()), client::testing::PanelServer::kAdminKey);
  }

  std::string ui() const { return "127.0.0.1:" + std::to_string(panel.port()); }
  opts options() const { return {state.path(), ui(), "SolvaneVPN", 0}; }
  // The common options on a command line.
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> all{"-state", state.path(), "-ui", ui()};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
};

// A viewer address where nothing listens.
inline std::string deadAddress() {
  return "127.0.0.1:1";
}

}  // namespace kavo::cmd::testing
