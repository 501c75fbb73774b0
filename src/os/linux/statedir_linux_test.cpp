#include "os/statedir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "os/testing/fake_shell.h"

namespace kavo::os {
namespace {

namespace fs = std::filesystem;

TEST(DefaultStateDir, IsTheSystemStateFolder) {
  EXPECT_EQ(defaultStateDir(), "/var/lib/solvane-vpn");
}

constexpr uid_t kOtherUser = 4242;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A state folder that someone else could have filled is refused as it is, and protectStateDir
// leaves it so; one of this user's own, or one not made yet, is taken and narrowed to 0700.
TEST(CheckStateDir, RefusesFoldersOthersOwnOrMayWriteTo) {
  const bool root = ::geteuid() == 0;
  const uid_t me = ::geteuid();
  char tmpl[] = "/tmp/kavo-statedir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  auto folder = [](unsigned mode) {
    return [mode](const std::string& at) {
      fs::create_directory(at);
      ::chmod(at.c_str(), mode);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // null: nothing there yet
    std::string want;                              // "": accepted; else the start of the error
    bool needsRoot = false;
  } cases[] = {
      {"not made yet", nullptr, ""},
      {"ours, 0700", folder(0700), ""},
      {"ours, 0755", folder(0755), ""},
      {"ours, a link of ours to it",
       [&](const std::string& at) {
         folder(0700)(at + ".real");
         fs::create_symlink(at + ".real", at);
       },
       ""},
      {"writable by its group", folder(0770),
       "la carpeta de estado {} admite escritura de otros usuarios (modo 770)"},
      {"writable by anyone", folder(0777),
       "la carpeta de estado {} admite escritura de otros usuarios (modo 777)"},
      {"sticky and writable by anyone", folder(01777),
       "la carpeta de estado {} admite escritura de otros usuarios (modo 1777)"},
      {"a file", [](const std::string& at) { std::ofstream(at) << "x"; },
       "la carpeta de estado {} no es una carpeta"},
      {"another user's, 0700",
       [&](const std::string& at) {
         folder(0700)(at);
         (void)::chown(at.c_str(), kOtherUser, kOtherUser);
       },
       fmt::format("la carpeta de estado {{}} es de otro usuario (uid {}, no {})", kOtherUser, me), true},
      {"another user's link to a folder of ours",
       [&](const std::string& at) {
         folder(0700)(at + ".real");
         fs::create_symlink(at + ".real", at);
         (void)::lchown(at.c_str(), kOtherUser, kOtherUser);
       },
       fmt::format("la carpeta de estado {{}} es un enlace de otro usuario (uid {})", kOtherUser), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;  // giving a folder away takes root; see the skip below
    const std::string dir = base + "/state" + std::to_string(n++);
    if (c.make) c.make(dir);
    const unsigned before = c.make ? modeOf(dir) : 0;

    auto checked = checkStateDir(dir);
    FakeShellRunner runner;
    protectStateDir(dir, runner);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
      EXPECT_EQ(modeOf(dir), 0700u) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_TRUE(checked.error().message().starts_with(fmt::format(fmt::runtime(c.want), dir)))
          << c.name << ": " << checked.error().message();
      EXPECT_EQ(modeOf(dir), before) << c.name << ": a refused folder is left as it was";
      EXPECT_FALSE(checkStateDir(dir)) << c.name;
    }
  }
  fs::remove_all(base);
  if (!root) GTEST_SKIP() << "the cases of other users' folders need root";
}

}  // namespace
}  // namespace kavo::os
