// Installation and uninstallation started through another spelling of the program folder: the
// short 8.3 form (a command prompt or a setup tool may hand it over) or the \\?\ form.

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "cmd/kavo/install.h"
#include "cmd/kavo/install_test_util.h"
#include "os/winutil.h"

namespace kavo::cmd {
namespace {

using testing::Console;
using testing::FakeSystem;

std::string shortPathOf(const std::string& path) {
  const std::wstring wide = os::widen(path);
  std::wstring out(MAX_PATH, L'\0');
  out.resize(::GetShortPathNameW(wide.c_str(), out.data(), MAX_PATH));
  return os::narrow(out);
}

// The installed program, held open the way Windows holds a running executable: it can be read,
// not written.
struct RunningInstalled {
  FakeSystem sys;
  Console console;
  installPlaces p = sys.places();
  os::OwnedHandle image;

  explicit RunningInstalled(const std::function<std::string(const std::string&)>& spell) {
    sys.placeExecutable(p.exe, true);
    image.reset(::CreateFileW(os::widen(p.exe).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    sys.runningExe = spell(p.programDir) + "\\kavo.exe";
  }
};

TEST(OtherSpellings, OfTheProgramFolderAreTheProgramFolder) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> spell;
  } cases[] = {
      {"short", [](const std::string& dir) { return shortPathOf(dir); }},
      {"\\\\?\\ long", [](const std::string& dir) { return "\\\\?\\" + dir; }},
      {"\\\\?\\ short", [](const std::string& dir) { return "\\\\?\\" + shortPathOf(dir); }},
  };
  for (const auto& c : cases) {
    RunningInstalled update(c.spell);
    ASSERT_TRUE(update.image) << c.name;
    ASSERT_NE(update.sys.runningExe, update.p.exe) << c.name;
    // A copy would write onto the running program and fail after its 20 attempts.
    auto installed = doInstall(update.console.cli, update.sys, true);
    EXPECT_TRUE(installed) << c.name << ": " << installed.error().message();

    RunningInstalled removal(c.spell);
    ASSERT_TRUE(doUninstall(removal.sys)) << c.name;
    ASSERT_FALSE(removal.sys.events.empty()) << c.name;
    EXPECT_EQ(removal.sys.events.back(), "detached " + selfRemovalCommandLine(removal.p.programDir))
        << c.name << ": the folder was deleted from inside";
  }
}

}  // namespace
}  // namespace kavo::cmd
