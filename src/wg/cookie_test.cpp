#include "wg/cookie.h"

#include <gtest/gtest.h>

#include "wg/testing/device_harness.h"

namespace kavo::wg {
namespace {

using namespace std::chrono_literals;

struct CookieFixture : ::testing::Test {
  CookieFixture() {
    auto responder = testing::newKeyPair();
    self = *Identity::fromPrivate(responder.privateKey);
    checker.setIdentity(self);
    generator.setPeer(self.publicKey);
    msg.fill(0x33);
    msg[0] = kTypeInitiation;
  }

  Identity self;
  CookieChecker checker;
  CookieGenerator generator;
  std::array<uint8_t, kInitiationSize> msg;
  const std::vector<uint8_t> source = {10, 0, 0, 1, 0xca, 0x6c};
  const MonoTime t0 = MonoTime(1000h);
};

TEST_F(CookieFixture, Mac1ProvesTheSenderKnowsOurKey) {
  generator.addMacs(msg, t0);
  EXPECT_TRUE(checker.checkMac1(msg));
  auto altered = msg;
  altered[20] ^= 1;
  EXPECT_FALSE(checker.checkMac1(altered));

  CookieGenerator other;
  other.setPeer(testing::newKeyPair().publicKey);  // MACs for somebody else
  auto wrong = msg;
  other.addMacs(wrong, t0);
  EXPECT_FALSE(checker.checkMac1(wrong));
}

TEST_F(CookieFixture, CookieReplyRoundTripMakesMac2Valid) {
  generator.addMacs(msg, t0);
  EXPECT_FALSE(checker.checkMac2(msg, source, t0)) << "no cookie yet: MAC2 is zero";

  std::array<uint8_t, kCookieReplySize> reply;
  ASSERT_TRUE(checker.makeReply(msg, source, t0, reply));
  EXPECT_EQ(reply[0], kTypeCookieReply);
  EXPECT_EQ(loadLE32(&reply[kCookieReceiverOff]), loadLE32(&msg[kInitSenderOff]));
  ASSERT_TRUE(generator.consumeReply(reply, t0));
  EXPECT_FALSE(generator.consumeReply(reply, t0)) << "a reply is taken once";

  generator.addMacs(msg, t0 + 1s);
  EXPECT_TRUE(checker.checkMac2(msg, source, t0 + 1s));
  EXPECT_FALSE(checker.checkMac2(msg, std::vector<uint8_t>{10, 0, 0, 2, 0xca, 0x6c}, t0 + 1s))
      << "cookie is bound to the source";
}

TEST_F(CookieFixture, ReplyForAnotherMessageOrTamperedIsRefused) {
  generator.addMacs(msg, t0);
  auto otherMsg = msg;
  otherMsg[kInitMac1Off] ^= 1;
  std::array<uint8_t, kCookieReplySize> reply;
  ASSERT_TRUE(checker.makeReply(otherMsg, source, t0, reply));
  EXPECT_FALSE(generator.consumeReply(reply, t0)) << "sealed to another MAC1";

  ASSERT_TRUE(checker.makeReply(msg, source, t0, reply));
  reply[kCookieSealedOff] ^= 1;
  EXPECT_FALSE(generator.consumeReply(reply, t0));
}

TEST_F(CookieFixture, CookiesGoStale) {
  generator.addMacs(msg, t0);
  std::array<uint8_t, kCookieReplySize> reply;
  ASSERT_TRUE(checker.makeReply(msg, source, t0, reply));
  ASSERT_TRUE(generator.consumeReply(reply, t0));

  // The initiator stops using a cookie shortly before the responder's secret changes...
  generator.addMacs(msg, t0 + kCookieRefreshTime - 1s);
  EXPECT_TRUE(std::all_of(msg.end() - kMacSize, msg.end(), [](uint8_t b) { return b == 0; }));
  // ...and a MAC2 made with an old cookie fails once the secret has changed.
  generator.addMacs(msg, t0 + 10s);
  EXPECT_TRUE(checker.checkMac2(msg, source, t0 + 10s));
  EXPECT_FALSE(checker.checkMac2(msg, source, t0 + kCookieRefreshTime + 1s));
}

}  // namespace
}  // namespace kavo::wg
