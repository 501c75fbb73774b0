#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "os/files.h"

namespace kavo::os {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class FileModes : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("kavo-modes-" + std::to_string(std::random_device{}()))).string();
    fs::create_directories(root_);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(root_);
  }
  std::string root_;
  mode_t oldMask_ = 0;
};

TEST_F(FileModes, NewFoldersAndFilesAreOwnerOnly) {
  const std::string dir = root_ + "/a/b";
  ASSERT_TRUE(makeDirs(dir));
  EXPECT_EQ(modeOf(root_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  ASSERT_TRUE(replaceFile(dir + "/config.json", "{}"));
  EXPECT_EQ(modeOf(dir + "/config.json"), 0600u);
}

// A temporary file left readable by an earlier run must not pass its mode on.
TEST_F(FileModes, StaleTemporaryLosesItsMode) {
  const std::string path = root_ + "/admin.key";
  std::ofstream(path + ".tmp") << "viejo";
  fs::permissions(path + ".tmp", fs::perms(0644));
  ASSERT_TRUE(replaceFile(path, "nuevo"));
  EXPECT_EQ(modeOf(path), 0600u);
}

}  // namespace
}  // namespace kavo::os
