#include "os/statedir.h"

#include <gtest/gtest.h>

namespace kavo::os {
namespace {

TEST(WindowsStateDir, ProgramDataOrItsUsualPlace) {
  EXPECT_EQ(windowsStateDir(""), "C:\\ProgramData\\SolvaneVPN");
  EXPECT_EQ(windowsStateDir("D:\\Datos de programa"), "D:\\Datos de programa\\SolvaneVPN");
}

}  // namespace
}  // namespace kavo::os
