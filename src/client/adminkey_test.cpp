#include "client/adminkey.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "os/files.h"

namespace kavo::client {
namespace {

namespace fs = std::filesystem;

class AdminKey : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ =
        (fs::temp_directory_path() / ("kavo-adminkey-" + std::to_string(std::random_device{}()))).string();
    dir_ = os::joinPath(root_, "state");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void writeKeyFile(std::string_view content) {
    ASSERT_TRUE(os::makeDirs(dir_));
    ASSERT_TRUE(os::replaceFile(adminKeyPath(dir_), content));
  }

  std::string root_, dir_;
};

const std::string kDigits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(AdminKey, CreatedOnceThenKept) {
  auto first = EnsureAdminKey(dir_);  // the state directory does not exist yet
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_TRUE(isLowerHex(*first)) << *first;
  EXPECT_EQ(*os::readFile(adminKeyPath(dir_)), *first);  // no line end
  EXPECT_FALSE(fs::exists(adminKeyPath(dir_) + ".tmp"));

  auto second = EnsureAdminKey(dir_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(*ReadAdminKey(dir_), *first);
}

TEST_F(AdminKey, WhiteSpaceAroundIsIgnored) {
  for (const std::string& content : {kDigits + "\n", kDigits + "\r\n", "  " + kDigits + " \t"}) {
    writeKeyFile(content);
    auto got = ReadAdminKey(dir_);
    ASSERT_TRUE(got) << content;
    EXPECT_EQ(*got, kDigits);
    EXPECT_EQ(*EnsureAdminKey(dir_), kDigits);  // valid, so kept as it is
  }
}

TEST_F(AdminKey, WrongLengthIsInvalidAndReplaced) {
  for (const std::string& content : {kDigits.substr(1), kDigits + "0", std::string(), kDigits + " x"}) {
    writeKeyFile(content);
    auto got = ReadAdminKey(dir_);
    ASSERT_FALSE(got) << content;
    EXPECT_EQ(got.error().message(), "admin.key no válida");

    auto fresh = EnsureAdminKey(dir_);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 64u);
    EXPECT_TRUE(isLowerHex(*fresh));
    EXPECT_EQ(*ReadAdminKey(dir_), *fresh);
  }
}

TEST_F(AdminKey, MissingFileIsTheReadError) {
  auto got = ReadAdminKey(dir_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(os::isNotExist(got.error())) << got.error().message();
}

TEST_F(AdminKey, NoKeyWhenTheStateDirectoryCannotBeMade) {
  ASSERT_TRUE(os::makeDirs(root_));
  ASSERT_TRUE(os::replaceFile(dir_, "a file, not a folder"));
  EXPECT_FALSE(EnsureAdminKey(dir_));
}

}  // namespace
}  // namespace kavo::client
