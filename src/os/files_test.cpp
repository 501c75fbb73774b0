#include "os/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace kavo::os {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kavo-files-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string at(std::string_view name) const { return joinPath(root_.string(), name); }

  fs::path root_;
};

TEST_F(FilesTest, ReplaceWritesWholeContentAndLeavesNoTemporary) {
  const std::string path = at("config.json");
  ASSERT_TRUE(replaceFile(path, "primero, más largo"));
  ASSERT_TRUE(replaceFile(path, "segundo"));
  auto got = readFile(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "segundo");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(FilesTest, ReadKeepsEveryByte) {
  std::string data(20000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(replaceFile(at("big"), data));
  auto got = readFile(at("big"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
}

TEST_F(FilesTest, MissingFilesAreNotExist) {
  for (const std::string& path : {at("nada.json"), joinPath(at("no-such-dir"), "config.json")}) {
    auto got = readFile(path);
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(isNotExist(got.error())) << got.error().message();
    EXPECT_NE(got.error().message().find(path), std::string::npos) << got.error().message();
  }
  // A folder is there but is not readable as a file: an error, but not "does not exist".
  auto dir = readFile(root_.string());
  ASSERT_FALSE(dir);
  EXPECT_FALSE(isNotExist(dir.error()));
}

// A failed rename (a folder stands where the file should go) keeps the temporary file.
TEST_F(FilesTest, FailedRenameLeavesTemporary) {
  const std::string path = at("config.json");
  fs::create_directories(path);
  ASSERT_FALSE(replaceFile(path, "nuevo"));
  EXPECT_TRUE(fs::is_directory(path));
  auto tmp = readFile(path + ".tmp");
  ASSERT_TRUE(tmp);
  EXPECT_EQ(*tmp, "nuevo");
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndAcceptsExisting) {
  const std::string deep = joinPath(joinPath(at("a"), "b"), "c");
  ASSERT_TRUE(makeDirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(makeDirs(deep));
  EXPECT_TRUE(makeDirs(joinPath(deep, "")));  // with a trailing separator

  // A file where a folder should be.
  ASSERT_TRUE(replaceFile(at("file"), "x"));
  EXPECT_FALSE(makeDirs(joinPath(at("file"), "sub")));
}

TEST(Paths, ParentDir) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"config.json", ""},
#ifdef _WIN32
      {"C:\\ProgramData\\SolvaneVPN\\config.json", "C:\\ProgramData\\SolvaneVPN"},
      {"C:\\ProgramData", "C:\\"},
      {"C:/ProgramData/x", "C:/ProgramData"},
      {"dir\\", ""},
#else
      {"/var/lib/solvane-vpn/config.json", "/var/lib/solvane-vpn"},
      {"/var", "/"},
      {"rel/dir/", "rel"},
      {"a\\b", ""},  // a backslash is an ordinary character here
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(parentDir(c.path), c.want) << c.path;
}

TEST(Paths, JoinPath) {
#ifdef _WIN32
  EXPECT_EQ(joinPath("C:\\ProgramData\\SolvaneVPN", "config.json"),
            "C:\\ProgramData\\SolvaneVPN\\config.json");
  EXPECT_EQ(joinPath("C:\\", "x"), "C:\\x");
#else
  EXPECT_EQ(joinPath("/var/lib/solvane-vpn", "config.json"), "/var/lib/solvane-vpn/config.json");
  EXPECT_EQ(joinPath("/", "x"), "/x");
#endif
}

}  // namespace
}  // namespace kavo::os
