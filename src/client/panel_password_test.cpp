#include "client/panel_password.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "client/config.h"
#include "os/files.h"

namespace kavo::client {
namespace {

namespace fs = std::filesystem;

const char* kTooShort = "la contraseña debe tener al menos 6 caracteres";
const char* kTooLong = "la contraseña es demasiado larga (máximo 72 caracteres)";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(HashPanelPassword, LengthRules) {
  struct Case {
    const char* name;
    std::string password;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"5 characters", "12345", kTooShort},
      {"5 two-byte characters (10 bytes)", repeat("ñ", 5), kTooShort},
      {"6 two-byte characters (12 bytes)", repeat("ñ", 6), nullptr},
      {"6 invalid bytes count as 6 characters", "\xff\xfe\xfd\xfc\xfb\xfa", nullptr},
      {"72 bytes", std::string(72, 'a'), nullptr},
      {"73 bytes", std::string(73, 'a'), kTooLong},
      {"30 three-byte characters (90 bytes)", repeat("€", 30), kTooLong},
  };
  for (const auto& c : cases) {
    auto got = HashPanelPassword(c.password);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->substr(0, 7), "$2a$10$") << c.name;
      EXPECT_TRUE(panelPasswordMatches(*got, c.password)) << c.name;
    }
  }
}

TEST(PanelPasswordMatches, NeedsAHash) {
  auto hash = HashPanelPassword("secreto1");
  ASSERT_TRUE(hash);
  EXPECT_FALSE(panelPasswordMatches(*hash, "secreto2"));
  EXPECT_FALSE(panelPasswordMatches("", "secreto1"));
  EXPECT_FALSE(panelPasswordMatches("no es un hash", "secreto1"));
}

class OfflinePassword : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("kavo-panel-" + std::to_string(std::random_device{}()))).string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void writeConfig(std::string_view text) {
    ASSERT_TRUE(os::makeDirs(dir_));
    ASSERT_TRUE(os::replaceFile(configPath(dir_), text));
  }
  std::string configText() const {
    auto t = os::readFile(configPath(dir_));
    return t ? *t : "";
  }

  std::string dir_;
};

TEST_F(OfflinePassword, NoConfigurationMeansNoPassword) {
  EXPECT_FALSE(HasPanelPassword(dir_));
  EXPECT_TRUE(CheckPanelPasswordOffline(dir_, "lo que sea"));
}

TEST_F(OfflinePassword, DamagedOrHashlessConfigurationMeansNoPassword) {
  for (const char* text : {"{no es json", R"({"server": "https://s", "panel_hash": ""})"}) {
    writeConfig(text);
    EXPECT_FALSE(HasPanelPassword(dir_)) << text;
    EXPECT_TRUE(CheckPanelPasswordOffline(dir_, "lo que sea")) << text;
  }
}

TEST_F(OfflinePassword, SetOnANewStateDirectory) {
  ASSERT_TRUE(SetPanelPasswordOffline(dir_, "contraseña"));
  const std::string text = configText();
  const std::string head =
      "{\n  \"server\": \"\",\n  \"private_key\": \"\",\n  \"name\": \"\",\n  \"panel_hash\": \"$2a$10$";
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_EQ(text.size(), head.size() + 53 + 3) << text;  // the rest of the hash, then "\"\n}"
  EXPECT_TRUE(HasPanelPassword(dir_));
  EXPECT_TRUE(CheckPanelPasswordOffline(dir_, "contraseña"));
  EXPECT_FALSE(CheckPanelPasswordOffline(dir_, "contrasena"));
}

TEST_F(OfflinePassword, SetKeepsTheRestAndReplacesTheOldHash) {
  Config cfg;
  cfg.Server = "https://coord.example";
  cfg.PrivateKey = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  cfg.Name = "nodo";
  cfg.Token = "00112233445566778899aabbccddeeff";
  cfg.NodeID = 9;
  ASSERT_TRUE(saveConfig(configPath(dir_), cfg));
  ASSERT_TRUE(SetPanelPasswordOffline(dir_, "primera"));
  ASSERT_TRUE(SetPanelPasswordOffline(dir_, "segunda"));

  auto back = loadConfig(configPath(dir_));
  ASSERT_TRUE(back);
  EXPECT_FALSE(CheckPanelPasswordOffline(dir_, "primera"));
  EXPECT_TRUE(CheckPanelPasswordOffline(dir_, "segunda"));
  back->PanelHash.clear();
  EXPECT_EQ(json::encode(*back), json::encode(cfg));
}

TEST_F(OfflinePassword, SetChangesNothingOnError) {
  auto shortOne = SetPanelPasswordOffline(dir_, "corta");
  ASSERT_FALSE(shortOne);
  EXPECT_EQ(shortOne.error().message(), kTooShort);
  EXPECT_FALSE(fs::exists(configPath(dir_)));

  writeConfig("{dañado");
  EXPECT_FALSE(SetPanelPasswordOffline(dir_, "suficientemente larga"));
  EXPECT_EQ(configText(), "{dañado");
}

}  // namespace
}  // namespace kavo::client
