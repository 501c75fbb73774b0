#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "os/statedir.h"
#include "os/testing/fake_shell.h"
#include "os/winutil.h"

namespace kavo::os {
namespace {

namespace fs = std::filesystem;

TEST(ProtectStateDir, CreatesTheFolderAndRestrictsItByWellKnownSids) {
  const fs::path root = fs::temp_directory_path() / ("kavo-state-" + std::to_string(::GetCurrentProcessId()));
  const std::string dir = narrow((root / L"Configuraci\u00F3n" / L"SolvaneVPN").wstring());
  FakeShellRunner runner;
  runner.queue(FakeShellRunner::exited(5, "Acceso denegado"));  // a failure changes nothing
  protectStateDir(dir, runner);
  EXPECT_TRUE(fs::is_directory(fs::path(widen(dir))));
  const std::vector<FakeShellRunner::Call> want{
      {"icacls",
       {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F"}}};
  EXPECT_EQ(runner.calls(), want);
  fs::remove_all(root);
}

TEST(DefaultStateDir, FollowsProgramData) {
  const wchar_t* before = _wgetenv(L"ProgramData");
  const std::wstring saved = before ? before : L"";
  ASSERT_EQ(_wputenv_s(L"ProgramData", L"D:\\A\u00F1o"), 0);
  EXPECT_EQ(defaultStateDir(), "D:\\A\u00F1o\\SolvaneVPN");
  ASSERT_EQ(_wputenv_s(L"ProgramData", L""), 0);  // removes the variable
  EXPECT_EQ(defaultStateDir(), "C:\\ProgramData\\SolvaneVPN");
  _wputenv_s(L"ProgramData", saved.c_str());
}

}  // namespace
}  // namespace kavo::os
