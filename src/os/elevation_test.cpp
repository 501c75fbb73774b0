#include "os/elevation.h"

#include <optional>

#include <gtest/gtest.h>

namespace kavo::os {
namespace {

TEST(ElevatedOrWith, RunsHereWhenElevatedElseRelaunchesTheSameCommand) {
  const Error refused("se necesitan permisos de administrador y se canceló la autorización");
  const Error actionFailed("fallo de la acción");
  struct Case {
    const char* name;
    bool elevated;
    Result<int> relaunchAnswer;
    bool wantAction;
    std::optional<Error> want;  // nullopt: success
  } cases[] = {
      {"elevated, action fails", true, 0, true, actionFailed},
      {"copy exits 0", false, 0, false, std::nullopt},
      {"copy exits 3", false, 3, false, errSilentExit},
      {"copy exits 1", false, 1, false, errSilentExit},
      {"prompt refused", false, refused, false, refused},
  };
  const std::vector<std::string> args{"-quiet", R"(C:\Program Files\x)"};
  for (const auto& c : cases) {
    std::optional<std::vector<std::string>> actionArgs, relaunchArgs;
    auto got = elevatedOrWith(
        c.elevated,
        [&](const std::vector<std::string>& a) {
          relaunchArgs = a;
          return c.relaunchAnswer;
        },
        "install", args,
        [&](const std::vector<std::string>& a) -> Result<void> {
          actionArgs = a;
          return actionFailed;
        });
    if (c.wantAction) {
      EXPECT_EQ(actionArgs, args) << c.name;
      EXPECT_FALSE(relaunchArgs) << c.name << ": no prompt when already elevated";
    } else {
      EXPECT_FALSE(actionArgs) << c.name;
      EXPECT_EQ(relaunchArgs, (std::vector<std::string>{"install", "-quiet", R"(C:\Program Files\x)"}))
          << c.name;
    }
    if (!c.want) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(errorIs(got.error(), *c.want)) << c.name << ": " << got.error().message();
    }
  }
}

}  // namespace
}  // namespace kavo::os
