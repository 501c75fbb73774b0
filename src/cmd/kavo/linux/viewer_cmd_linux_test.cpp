#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cmd/kavo/cmd_test_util.h"
#include "cmd/kavo/local.h"

namespace kavo::cmd {
namespace {

// Sets an environment variable for the length of a test, or removes it (none).
class envFor {
 public:
  envFor(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~envFor() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// On a server without a desktop there is no window to open: the user reads where the viewer is,
// and how to reach it from another machine.
TEST(Viewer, WithoutADesktopPrintsTheViewersAddress) {
  envFor display("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", "");
  testing::RunningNode node;
  testing::Console console;
  ASSERT_TRUE(cmdViewer(console.cli, node.args()));
  const std::string port = std::to_string(node.panel.port());
  EXPECT_EQ(console.out.str(), "No hay escritorio en este equipo. Abre el visor en un navegador: http://" +
                                   node.ui() + "/\nDesde otro equipo, a través de un túnel: ssh -L " + port +
                                   ":" + node.ui() + " ESTE_EQUIPO\n");
  EXPECT_TRUE(console.boxes.empty());
}

}  // namespace
}  // namespace kavo::cmd
