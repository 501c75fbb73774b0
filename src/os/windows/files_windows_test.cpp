#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "os/files.h"
#include "os/winutil.h"

namespace kavo::os {
namespace {

namespace fs = std::filesystem;

std::string shortPathOf(const std::string& path) {
  const std::wstring wide = widen(path);
  std::wstring out(MAX_PATH, L'\0');
  out.resize(::GetShortPathNameW(wide.c_str(), out.data(), MAX_PATH));
  return narrow(out);
}

// A folder with a name too long for 8.3, so that it has a short name of its own (SOLVAN~1 or,
// under Wine, a hashed one).
TEST(LongPath, GivesEverySpellingOfAFolderTheSameText) {
  const fs::path root = fs::temp_directory_path() / ("kavo-long-" + std::to_string(std::random_device{}()));
  fs::create_directories(root / "Carpeta de nombre largo" / "SolvaneVPN");
  const std::string longForm = longPath((root / "Carpeta de nombre largo" / "SolvaneVPN").string());
  const std::string shortForm = shortPathOf(longForm);
  ASSERT_FALSE(shortForm.empty());
  ASSERT_NE(shortForm, longForm);
  EXPECT_EQ(longForm.find('~'), std::string::npos) << longForm;

  struct Case {
    std::string path, want;
  } cases[] = {
      {longForm, longForm},
      {shortForm, longForm},
      {"\\\\?\\" + longForm, longForm},
      {"\\\\?\\" + shortForm, longForm},
      {shortForm + "\\sub\\..", longForm},
      {shortForm + "/", longForm + "\\"},
      // Only what exists can be expanded; the rest stays as written.
      {shortForm + "\\falta\\kavo.exe", longForm + "\\falta\\kavo.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(longPath(c.path), c.want) << c.path;

  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace kavo::os
