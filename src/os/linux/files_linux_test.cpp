#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// Whatever stands at the temporary name, or at the name itself, is replaced and never written
// through: a file elsewhere (another user's, or one that user would read back) keeps its content
// and gets nothing of what was written.
TEST_F(FileModes, PlantedLinksAreReplacedNotFollowed) {
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directory(elsewhere);
  const std::string victim = elsewhere + "/victim", missing = elsewhere + "/missing";
  struct Case {
    const char* name;
    std::string planted;  // "config.json.tmp" or "config.json"
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a link at the temporary name", "config.json.tmp", [&](auto& at) { fs::create_symlink(victim, at); }},
      {"a link to a missing file", "config.json.tmp", [&](auto& at) { fs::create_symlink(missing, at); }},
      {"a hard link at the temporary name", "config.json.tmp",
       [&](auto& at) { fs::create_hard_link(victim, at); }},
      {"a link at the name itself", "config.json", [&](auto& at) { fs::create_symlink(victim, at); }},
  };
  for (const auto& c : cases) {
    const std::string dir = root_ + "/state";
    fs::remove_all(dir);
    fs::create_directory(dir);
    std::ofstream(victim, std::ios::trunc) << "ajeno";
    fs::permissions(victim, fs::perms(0644));
    fs::remove(missing);
    c.plant(dir + "/" + c.planted);

    ASSERT_TRUE(replaceFile(dir + "/config.json", "secreto")) << c.name;
    EXPECT_EQ(*readFile(victim), "ajeno") << c.name;
    EXPECT_EQ(modeOf(victim), 0644u) << c.name;
    EXPECT_FALSE(fs::exists(missing)) << c.name;
    EXPECT_FALSE(fs::is_symlink(dir + "/config.json")) << c.name;
    EXPECT_EQ(*readFile(dir + "/config.json"), "secreto") << c.name;
    EXPECT_EQ(modeOf(dir + "/config.json"), 0600u) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/config.json.tmp"))) << c.name;
  }
}

// A folder at the temporary name cannot be removed for a file: an error, and the old file stays.
TEST_F(FileModes, AFolderAtTheTemporaryNameIsAnError) {
  const std::string path = root_ + "/config.json";
  std::ofstream(path) << "viejo";
  fs::create_directory(path + ".tmp");
  auto r = replaceFile(path, "nuevo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no se puede quitar " + path + ".tmp: es una carpeta");
  EXPECT_EQ(*readFile(path), "viejo");
}

}  // namespace
}  // namespace kavo::os
