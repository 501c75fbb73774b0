#include "client/tcplink.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/testing/loopback.h"
#include "proto/control.h"

namespace kavo::client {
namespace {

const NodeToken kToken = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

struct linkPair {
  net::testing::LoopbackPair tcp;
  std::shared_ptr<net::Stream> ours{std::move(tcp.client)};
  tcpLink link{ours};
  Bytes buf = Bytes(proto::kMaxFramePayload);

  Result<ByteView> next() { return proto::ReadFrame(*tcp.server, buf); }
};

TEST(TcpLink, ForwardFillsOneFrameAtMost) {
  linkPair p;
  const Bytes largest(65535 - 22, 0x5A), tooLarge(65535 - 21, 0x5A);

  auto refused = p.link.forward(kToken, 3, tooLarge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "trama demasiado grande");

  // The reader must drain while the largest frame is written.
  Result<void> sent;
  std::jthread writer([&] { sent = p.link.forward(kToken, 0xFFFFFFFF, largest); });
  auto frame = p.next();  // the refused message left nothing on the stream before this one
  writer.join();
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 65535u);
  auto fwd = proto::ParseForward(*frame);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->token, kToken);
  EXPECT_EQ(fwd->dst, 0xFFFFFFFFu);
  EXPECT_TRUE(std::equal(fwd->payload.begin(), fwd->payload.end(), largest.begin(), largest.end()));

  // A smaller datagram after a large one: the reused buffer must not leak the old tail.
  ASSERT_TRUE(p.link.forward(kToken, 4, Bytes{1, 2, 3}));
  frame = p.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 22u + 3);
}

TEST(TcpLink, WritersSharingTheLinkNeverInterleave) {
  linkPair p;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const Bytes d(300 * (t + 1) + i, uint8_t(t));
        if (t == 0)
          EXPECT_TRUE(p.link.write(d));
        else
          EXPECT_TRUE(p.link.forward(kToken, t, d));
      }
    });
  }
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto frame = p.next();
    ASSERT_TRUE(frame) << n;
    ByteView payload = *frame;
    uint8_t who = 0;
    if (payload.size() >= 22 && payload[0] == proto::kControlMagic) {
      auto fwd = proto::ParseForward(payload);
      ASSERT_TRUE(fwd);
      who = uint8_t(fwd->dst);
      payload = fwd->payload;
    }
    for (uint8_t b : payload) ASSERT_EQ(b, who) << "frame " << n;
  }
}

}  // namespace
}  // namespace kavo::client
