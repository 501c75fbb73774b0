// Configuration text: what IpcSet accepts, what it refuses with which code, and the dump.

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "wg/device.h"
#include "wg/testing/device_harness.h"

namespace kavo::wg {
namespace {

using testing::KeyPair;
using testing::newKeyPair;

struct ConfigFixture : ::testing::Test {
  ConfigFixture()
      : network(testing::ChannelNetwork::create()),
        device(std::make_unique<testing::ChannelTun>(std::make_shared<testing::TunChannel>()),
               network->newBind(*net::Addr::parse("10.0.0.1")), log::Logger("wg: ", log::Level::error),
               DeviceOptions{.clock = &clock}) {}

  std::string dump() { return *device.IpcGet(); }
  int codeOf(const Result<void>& r) {
    if (r) return 0;
    const IpcError* e = errorAs<IpcError>(r.error());
    return e ? e->code : 1;
  }

  kavo::testing::FakeClock clock;
  std::shared_ptr<testing::ChannelNetwork> network;
  Device device;
  KeyPair self = newKeyPair(), p1 = newKeyPair(), p2 = newKeyPair();
};

TEST_F(ConfigFixture, DumpListsEverySetKeyInTheStandardOrder) {
  Key32 psk;
  psk.fill(0xab);
  ASSERT_TRUE(
      device.IpcSet(fmt::format("private_key={}\nlisten_port=51820\nfwmark=7\n"
                                "public_key={}\npreshared_key={}\nendpoint=10.0.0.2:51821\n"
                                "persistent_keepalive_interval=25\nallowed_ip=10.77.0.2/32\n"
                                "allowed_ip=fd00::2/128\nprotocol_version=1\n",
                                self.privateHex(), p1.publicHex(), hexEncode(psk))));
  const std::string expected = fmt::format(
      "private_key={}\nlisten_port=51820\nfwmark=7\npublic_key={}\npreshared_key={}\nprotocol_version=1\n"
      "endpoint=10.0.0.2:51821\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\n"
      "rx_bytes=0\npersistent_keepalive_interval=25\nallowed_ip=10.77.0.2/32\nallowed_ip=fd00::2/128\n",
      self.privateHex(), p1.publicHex(), hexEncode(psk));
  EXPECT_EQ(dump(), expected);
}

TEST_F(ConfigFixture, BadLinesAreRefusedWithTheirCodeAndChangeNothing) {
  ASSERT_TRUE(
      device.IpcSet(fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\nallowed_ip=10.77.0.2/32\n",
                                self.privateHex(), p1.publicHex())));
  const std::string peer = "public_key=" + p1.publicHex() + "\n";
  struct Case {
    std::string text;
    int code;
  } cases[] = {
      {"no equals sign\n", kIpcErrorProtocol},
      {"=value\n", kIpcErrorProtocol},
      {"private_key=abcd\n", kIpcErrorInvalid},
      {"private_key=" + std::string(64, 'g') + "\n", kIpcErrorInvalid},
      {"listen_port=65536\n", kIpcErrorInvalid},
      {"listen_port=-1\n", kIpcErrorInvalid},
      {"listen_port=\n", kIpcErrorInvalid},
      {"fwmark=4294967296\n", kIpcErrorInvalid},
      {"replace_peers=false\n", kIpcErrorInvalid},
      {"unknown_key=1\n", kIpcErrorInvalid},
      {"public_key=" + std::string(63, 'a') + "\n", kIpcErrorInvalid},
      {peer + "allowed_ip=10.77.0.3/33\n", kIpcErrorInvalid},
      {peer + "allowed_ip=10.77.0.300/32\n", kIpcErrorInvalid},
      {peer + "endpoint=nowhere\n", kIpcErrorInvalid},
      {peer + "persistent_keepalive_interval=65536\n", kIpcErrorInvalid},
      {peer + "protocol_version=2\n", kIpcErrorInvalid},
      {peer + "remove=yes\n", kIpcErrorInvalid},
      {peer + "update_only=1\n", kIpcErrorInvalid},
      {peer + "listen_port=1\n", kIpcErrorInvalid},  // a device key inside a peer section
      {peer + "preshared_key=00\n", kIpcErrorInvalid},
  };
  const std::string before = dump();
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(device.IpcSet(c.text)), c.code) << c.text;
    EXPECT_EQ(dump(), before) << c.text;
  }
}

TEST_F(ConfigFixture, LinesBeforeABadLineStayApplied) {
  ASSERT_TRUE(device.IpcSet("private_key=" + self.privateHex() + "\n"));
  auto r =
      device.IpcSet(fmt::format("public_key={}\npersistent_keepalive_interval=9\nallowed_ip=bad\n"
                                "allowed_ip=10.77.0.9/32\n",
                                p1.publicHex()));
  EXPECT_EQ(codeOf(r), kIpcErrorInvalid);
  const std::string d = dump();
  EXPECT_NE(d.find("persistent_keepalive_interval=9\n"), std::string::npos) << d;
  EXPECT_EQ(d.find("allowed_ip="), std::string::npos) << d;
}

TEST_F(ConfigFixture, ErrorsNeverShowSecretValues) {
  const std::string secret = std::string(63, '7') + "x";
  for (const std::string& text : {"private_key=" + secret + "\n",
                                  "public_key=" + p1.publicHex() + "\npreshared_key=" + secret + "\n"}) {
    auto r = device.IpcSet(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
  }
}

TEST_F(ConfigFixture, PeerSectionOperations) {
  const std::string k1 = p1.publicHex(), k2 = p2.publicHex();
  auto peersIn = [](const std::string& d) {
    std::vector<std::string> keys;
    for (size_t at = 0; (at = d.find("public_key=", at)) != std::string::npos; at += 11)
      keys.push_back(d.substr(at + 11, 64));
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  ASSERT_TRUE(device.IpcSet("private_key=" + self.privateHex() + "\n"));

  // update_only does not create; a bare public_key does.
  ASSERT_TRUE(device.IpcSet("public_key=" + k1 + "\nupdate_only=true\nallowed_ip=10.77.0.1/32\n"));
  EXPECT_TRUE(peersIn(dump()).empty());
  ASSERT_TRUE(device.IpcSet("public_key=" + k1 + "\n"));
  EXPECT_EQ(peersIn(dump()), std::vector<std::string>{k1});
  ASSERT_TRUE(device.IpcSet("public_key=" + k1 + "\nupdate_only=true\nallowed_ip=10.77.0.1/32\n"));
  EXPECT_NE(dump().find("allowed_ip=10.77.0.1/32"), std::string::npos);

  // An address given to another peer moves; replace_allowed_ips drops the old ones first.
  ASSERT_TRUE(device.IpcSet("public_key=" + k2 + "\nallowed_ip=10.77.0.1/32\nallowed_ip=10.77.0.2/32\n"));
  ASSERT_TRUE(device.IpcSet("public_key=" + k2 + "\nreplace_allowed_ips=true\nallowed_ip=10.77.0.3/32\n"));
  std::string d = dump();
  EXPECT_EQ(d.find("allowed_ip=10.77.0.1/32"), std::string::npos) << d;
  EXPECT_EQ(d.find("allowed_ip=10.77.0.2/32"), std::string::npos) << d;
  EXPECT_NE(d.find("allowed_ip=10.77.0.3/32"), std::string::npos) << d;
  EXPECT_EQ(peersIn(d), sorted({k1, k2}));

  // Our own key names no peer.
  ASSERT_TRUE(device.IpcSet("public_key=" + self.publicHex() + "\nallowed_ip=10.77.0.9/32\n"));
  EXPECT_EQ(peersIn(dump()), sorted({k1, k2}));

  // remove, and a removed peer's later lines change nothing.
  ASSERT_TRUE(device.IpcSet("public_key=" + k1 + "\nremove=true\nallowed_ip=10.77.0.5/32\n"));
  EXPECT_EQ(peersIn(dump()), std::vector<std::string>{k2});
  EXPECT_EQ(dump().find("10.77.0.5"), std::string::npos);

  // replace_peers starts from none.
  ASSERT_TRUE(device.IpcSet("replace_peers=true\npublic_key=" + k1 + "\n"));
  EXPECT_EQ(peersIn(dump()), std::vector<std::string>{k1});

  // A section with no lines of its own ends at the next "public_key=", and still makes its peer.
  ASSERT_TRUE(device.IpcSet("replace_peers=true\npublic_key=" + k2 + "\npublic_key=" + k1 + "\n"));
  EXPECT_EQ(peersIn(dump()), sorted({k1, k2}));
}

TEST_F(ConfigFixture, PrivateKeyChangesAndRemoval) {
  ASSERT_TRUE(device.IpcSet("public_key=" + p1.publicHex() + "\n"));
  // Taking the key of an existing peer as our own removes that peer.
  ASSERT_TRUE(device.IpcSet("private_key=" + p1.privateHex() + "\n"));
  std::string d = dump();
  EXPECT_EQ(d.find("public_key="), std::string::npos) << d;
  EXPECT_NE(d.find("private_key=" + p1.privateHex()), std::string::npos);
  ASSERT_TRUE(device.IpcSet("private_key=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(dump().find("private_key="), std::string::npos);
}

TEST_F(ConfigFixture, ListenPortInUseKeepsTheOldPort) {
  ASSERT_TRUE(device.IpcSet("private_key=" + self.privateHex() + "\nlisten_port=51820\nfwmark=3\n"));
  ASSERT_TRUE(device.Up());
  auto other = network->newBind(*net::Addr::parse("10.0.0.1"));
  ASSERT_TRUE(other->Open(51999));

  EXPECT_EQ(codeOf(device.IpcSet("listen_port=51999\n")), kIpcErrorPortInUse);
  EXPECT_NE(dump().find("listen_port=51820\n"), std::string::npos) << dump();
  // The device still listens where it did: the port is taken for anyone else.
  auto third = network->newBind(*net::Addr::parse("10.0.0.1"));
  EXPECT_FALSE(third->Open(51820));

  ASSERT_TRUE(device.IpcSet("listen_port=0\n"));
  EXPECT_EQ(dump().find("listen_port=51820\n"), std::string::npos) << "moved to a port of its own choice";
  EXPECT_TRUE(third->Open(51820));
}

TEST_F(ConfigFixture, SetAfterCloseFails) {
  ASSERT_TRUE(device.Close());
  EXPECT_EQ(codeOf(device.IpcSet("listen_port=1\n")), kIpcErrorIO);
  EXPECT_TRUE(device.Close()) << "closing twice is fine";
}

}  // namespace
}  // namespace kavo::wg
