#include "client/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/encoding.h"
#include "os/files.h"

namespace kavo::client {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("kavo-config-" + std::to_string(std::random_device{}()))).string();
    path_ = configPath(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string written() const {
    auto text = os::readFile(path_);
    return text ? *text : "(unreadable: " + text.error().message() + ")";
  }
  void write(std::string_view text) {
    ASSERT_TRUE(os::makeDirs(dir_));
    ASSERT_TRUE(os::replaceFile(path_, text));
  }

  std::string dir_, path_;
};

const char* kKey = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";

TEST_F(ConfigFile, NewNodeWritesItsThreeKeysInOrder) {
  Config cfg;
  cfg.PrivateKey = kKey;
  cfg.Name = "portátil";
  ASSERT_TRUE(saveConfig(path_, cfg));  // also creates the missing state directory
  EXPECT_EQ(written(),
            "{\n"
            "  \"server\": \"\",\n"
            "  \"private_key\": \"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\",\n"
            "  \"name\": \"portátil\"\n"
            "}");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(ConfigFile, JoinedNodeRoundTripsAndLeaveDropsMembership) {
  Config cfg;
  cfg.Server = "https://coord.example:8443";
  cfg.PrivateKey = kKey;
  cfg.Name = "a<b>&c";
  cfg.Network = "oficina";
  cfg.Token = "00112233445566778899aabbccddeeff";
  cfg.NodeID = 4294967295u;
  cfg.IP = "100.64.0.7";
  cfg.PanelHash = "$2a$10$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui";
  ASSERT_TRUE(saveConfig(path_, cfg));
  EXPECT_EQ(written(),
            "{\n"
            "  \"server\": \"https://coord.example:8443\",\n"
            "  \"private_key\": \"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\",\n"
            "  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"network\": \"oficina\",\n"
            "  \"token\": \"00112233445566778899aabbccddeeff\",\n"
            "  \"node_id\": 4294967295,\n"
            "  \"ip\": \"100.64.0.7\",\n"
            "  \"panel_hash\": \"$2a$10$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui\"\n"
            "}");
  auto back = loadConfig(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(json::encode(*back), json::encode(cfg));
  EXPECT_TRUE(back->joined());

  // Leaving keeps identity, server and viewer password.
  cfg.Network.clear();
  cfg.Token.clear();
  cfg.NodeID = 0;
  cfg.IP.clear();
  ASSERT_TRUE(saveConfig(path_, cfg));
  const std::string text = written();
  for (const char* gone : {"\"network\"", "\"token\"", "\"node_id\"", "\"ip\""})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  EXPECT_NE(text.find("\"panel_hash\""), std::string::npos);
  EXPECT_FALSE(loadConfig(path_)->joined());
}

TEST_F(ConfigFile, MissingFileIsANewNode) {
  auto cfg = loadConfig(path_);  // neither the file nor its folder exists
  ASSERT_TRUE(cfg);
  EXPECT_EQ(json::encode(*cfg), json::encode(Config{}));
}

TEST_F(ConfigFile, ReadsKeysInAnyCaseAndIgnoresUnknownOnes) {
  write(
      R"({"SERVER": "https://s", "Private_Key": "k", "node_ID": 12, "extra": {"a": [1]}, "ip": "100.64.0.2"})");
  auto cfg = loadConfig(path_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Server, "https://s");
  EXPECT_EQ(cfg->PrivateKey, "k");
  EXPECT_EQ(cfg->NodeID, 12u);
  EXPECT_EQ(cfg->IP, "100.64.0.2");
  EXPECT_TRUE(cfg->Name.empty());
}

TEST_F(ConfigFile, DamagedFilesAreErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "JSON vacío"},
      {"{\"server\": ", "JSON no válido en el byte 12"},
      {"not json", "JSON no válido en el byte 2"},
      {R"({"node_id": "7"})", "JSON: el campo \"node_id\" debe ser un número entero"},
      {R"({"node_id": -1})", "JSON: el campo \"node_id\" está fuera de rango"},
      {"[]", "JSON: se esperaba un objeto"},
      {"null", "JSON: se esperaba un objeto"},
      {"\"texto\"", "JSON: se esperaba un objeto"},
      {"{} x", "JSON no válido en el byte 4"},
      {"{}{}", "JSON no válido en el byte 3"},
      {R"({"server": "https://s"}null)", "JSON no válido en el byte 27"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto cfg = loadConfig(path_);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().message(), c.want) << c.text;
  }
  // White space around the one object is part of a well-formed file.
  write(" \n{\"name\": \"a\"}\r\n\t");
  auto cfg = loadConfig(path_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Name, "a");
}

TEST_F(ConfigFile, UnreadableFileIsAnError) {
  ASSERT_TRUE(os::makeDirs(path_));  // a folder where the file should be
  auto cfg = loadConfig(path_);
  ASSERT_FALSE(cfg);
  EXPECT_FALSE(os::isNotExist(cfg.error()));
}

TEST(Keys, GeneratedKeyIsClampedBase64) {
  auto a = genKey();
  auto b = genKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 44u);
  EXPECT_EQ(a->back(), '=');
  auto raw = base64Decode(*a);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)[0] & 0b111, 0);
  EXPECT_EQ((*raw)[31] & 0b11000000, 0b01000000);
  EXPECT_TRUE(pubFromPriv(*a));
}

TEST(Keys, PublicKeyOfKnownPrivateKey) {
  // The Diffie-Hellman example of RFC 7748 in Base64.
  auto pub = pubFromPriv(kKey);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub,
            base64Encode(*hexDecode("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
}

TEST(Keys, HexForm) {
  auto hex = b64ToHex(kKey);
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
}

TEST(Keys, RejectsWrongSizesAndBadText) {
  const std::string b31 = base64Encode(Bytes(31, 1)), b33 = base64Encode(Bytes(33, 1));
  for (const std::string& bad : {b31, b33, std::string("no es base64!"), std::string()}) {
    auto pub = pubFromPriv(bad);
    ASSERT_FALSE(pub) << bad;
    EXPECT_EQ(pub.error().message(), "clave privada no válida");
    auto hex = b64ToHex(bad);
    ASSERT_FALSE(hex) << bad;
    EXPECT_EQ(hex.error().message(), "clave no válida");
  }
}

TEST(Token, HexDigitsOfEitherCase) {
  auto lower = hexToken("00112233445566778899aabbccddeeff");
  auto upper = hexToken("00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ((*lower)[0], 0x00);
  EXPECT_EQ((*lower)[15], 0xff);
  for (const char* bad : {"00112233445566778899aabbccddee", "00112233445566778899aabbccddeef",
                          "00112233445566778899aabbccddeeff00", "00112233445566778899aabbccddeegg", ""}) {
    auto got = hexToken(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "token no válido");
  }
}

}  // namespace
}  // namespace kavo::client
