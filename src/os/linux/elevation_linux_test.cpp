#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/elevation.h"
#include "os/statedir.h"
#include "os/testing/fake_shell.h"

namespace kavo::os {
namespace {

namespace fs = std::filesystem;

const std::string kNeedsRoot = "hay que ejecutarlo como administrador (root)";

// Runs `check` in a child process that has dropped root for the "nobody" user; returns its exit
// code.
int asNobody(const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Checks elevatedOr in a process without root: the action never runs and the "(root)" error
// comes back.
bool refusesWithoutRunning() {
  bool ran = false;
  auto got = elevatedOr("install", {"-quiet"}, [&](const std::vector<std::string>&) -> Result<void> {
    ran = true;
    return ok();
  });
  return !ran && !isElevated() && !got && got.error().message() == kNeedsRoot;
}

TEST(ElevatedOr, WithoutRootFailsAndNeverRunsTheAction) {
  if (::geteuid() != 0) {
    EXPECT_TRUE(refusesWithoutRunning());
  } else {
    EXPECT_EQ(asNobody(refusesWithoutRunning), 0);
  }
}

TEST(ElevatedOr, AsRootRunsTheActionHereWithTheArguments) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(isElevated());
  std::vector<std::string> seen;
  const Error failure("fallo de la acción");
  auto got =
      elevatedOr("install", {"-quiet", "C:\\Program Files\\x"}, [&](const std::vector<std::string>& args) {
        seen = args;
        return Result<void>(failure);
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"-quiet", "C:\\Program Files\\x"}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(errorIs(got.error(), failure));  // the action's own error, unchanged
}

TEST(RelaunchElevated, IsNotAvailable) {
  auto got = relaunchElevated({"start"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kNeedsRoot);
}

class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavo-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path root_;
  FakeShellRunner runner_;
};

TEST_F(StateDir, CreatesMissingFoldersOwnerOnly) {
  const fs::path dir = root_ / "a" / "b" / "SolvaneVPN";
  protectStateDir(dir.string(), runner_);
  ASSERT_TRUE(fs::is_directory(dir));
  for (const auto& p : {root_ / "a", root_ / "a" / "b", dir}) EXPECT_EQ(mode(p), 0700u) << p;
  EXPECT_TRUE(runner_.calls().empty());  // the mode is enough; no tool runs here
}

TEST_F(StateDir, NarrowsAnExistingFolderKeepingItsFiles) {
  const fs::path dir = root_ / "state";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  std::ofstream(dir / "config.json") << "{}";
  protectStateDir(dir.string(), runner_);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_TRUE(fs::exists(dir / "config.json"));
}

}  // namespace
}  // namespace kavo::os
