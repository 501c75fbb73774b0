#include "client/tcplink.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "client/testing/engine_rig.h"
#include "net/testing/loopback.h"
#include "proto/control.h"

namespace kavo::client {
namespace {

const NodeToken kToken = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
relayForm tokenForm(kToken);  // the form of servers that do not offer another

using namespace std::chrono_literals;

// Our end of the stream, counting the writes that reach it.
class countingStream final : public net::Stream {
 public:
  explicit countingStream(std::unique_ptr<net::Stream> inner) : inner_(std::move(inner)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return inner_->read(buf); }
  Result<void> write(ByteView data) override {
    ++writes;
    return inner_->write(data);
  }
  void setReadDeadline(net::Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(net::Deadline d) override { inner_->setWriteDeadline(d); }
  Result<void> close() override {
    closed = true;
    return inner_->close();
  }
  std::atomic<int> writes{0};
  std::atomic<bool> closed{false};

 private:
  std::unique_ptr<net::Stream> inner_;
};

struct linkPair {
  explicit linkPair(std::chrono::milliseconds writeTimeout = tcpLink::kWriteTimeout)
      : link(ours, writeTimeout) {}

  net::testing::LoopbackPair tcp;
  std::shared_ptr<countingStream> ours = std::make_shared<countingStream>(std::move(tcp.client));
  tcpLink link;
  Bytes buf = Bytes(proto::kMaxFramePayload);

  Result<ByteView> next() { return proto::ReadFrame(*tcp.server, buf); }
};

TEST(TcpLink, ForwardFillsOneFrameAtMost) {
  linkPair p;
  const Bytes largest(65535 - 22, 0x5A), tooLarge(65535 - 21, 0x5A);

  auto refused = p.link.forward(tokenForm, 3, tooLarge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "trama demasiado grande");

  // The reader must drain while the largest frame is written.
  Result<void> sent;
  std::jthread writer([&] { sent = p.link.forward(tokenForm, 0xFFFFFFFF, largest); });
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
  ASSERT_TRUE(p.link.forward(tokenForm, 4, Bytes{1, 2, 3}));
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
          EXPECT_TRUE(p.link.forward(tokenForm, t, d));
      }
    });
  }
  size_t lastSize[kThreads] = {};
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
    // Each writer's frames grow by one byte each: they must arrive in the order written.
    EXPECT_GT(payload.size(), lastSize[who]) << "frame " << n;
    lastSize[who] = payload.size();
  }
}

// A stream whose writes wait until the test opens the gate, keeping what they were given.
class gatedStream final : public net::Stream {
 public:
  Result<size_t> read(std::span<uint8_t>) override { return errEof(); }
  Result<void> write(ByteView data) override {
    std::unique_lock lock(mu_);
    ++writes_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    written_.insert(written_.end(), data.begin(), data.end());
    return ok();
  }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  Result<void> close() override { return ok(); }

  bool waitForWrites(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return writes_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  Bytes written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  bool open_ = false;
  int writes_ = 0;
  Bytes written_;
};

TEST(TcpLink, FramesWaitingBehindABusyStreamGoOutTogetherInOrder) {
  auto stream = std::make_shared<gatedStream>();
  tcpLink link(stream);
  Result<void> first;
  std::jthread writer([&] { first = link.write(Bytes{199, 'R'}); });
  ASSERT_TRUE(stream->waitForWrites(1));

  // The stream is busy: these are taken without waiting for it.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(link.forward(tokenForm, 7, Bytes(100, uint8_t(i))));
  EXPECT_EQ(stream->writes(), 1);
  stream->open();
  writer.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(stream->writes(), 2) << "the waiting frames go out in one write";

  const Bytes out = stream->written();
  BytesReader in(out);
  Bytes buf(proto::kMaxFramePayload);
  auto reg = proto::ReadFrame(in, buf);
  ASSERT_TRUE(reg);
  EXPECT_EQ(Bytes(reg->begin(), reg->end()), (Bytes{199, 'R'}));
  for (int i = 0; i < 100; ++i) {
    auto frame = proto::ReadFrame(in, buf);
    ASSERT_TRUE(frame) << i;
    auto fwd = proto::ParseForward(*frame);
    ASSERT_TRUE(fwd) << i;
    EXPECT_EQ(fwd->dst, 7u);
    EXPECT_EQ(Bytes(fwd->payload.begin(), fwd->payload.end()), Bytes(100, uint8_t(i)));
  }
  EXPECT_EQ(in.remaining(), 0u);
}

// A batch from the device goes out as one write, in order, on an idle stream too. A datagram too
// large for a frame is left out, the others still go, and the caller learns of it.
TEST(TcpLink, ABatchOfDatagramsIsOneWriteAndLosesOnlyWhatCannotFit) {
  auto stream = std::make_shared<gatedStream>();
  stream->open();
  tcpLink link(stream);
  const Bytes tooLarge(65535 - 21, 0x5A);
  std::vector<Bytes> datagrams;
  for (int i = 0; i < 300; ++i) datagrams.push_back(Bytes(1 + i, uint8_t(i)));
  datagrams.insert(datagrams.begin() + 150, tooLarge);
  std::vector<ByteView> batch(datagrams.begin(), datagrams.end());

  auto sent = link.forward(tokenForm, 5, batch);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "trama demasiado grande");
  EXPECT_EQ(stream->writes(), 1);

  const Bytes out = stream->written();
  BytesReader in(out);
  Bytes buf(proto::kMaxFramePayload);
  for (int i = 0; i < 300; ++i) {
    auto frame = proto::ReadFrame(in, buf);
    ASSERT_TRUE(frame) << i;
    auto fwd = proto::ParseForward(*frame);
    ASSERT_TRUE(fwd) << i;
    EXPECT_EQ(fwd->token, kToken);
    EXPECT_EQ(fwd->dst, 5u);
    EXPECT_EQ(Bytes(fwd->payload.begin(), fwd->payload.end()), Bytes(1 + i, uint8_t(i))) << i;
  }
  EXPECT_EQ(in.remaining(), 0u);
}

// A batch larger than what may wait behind the stream is written in turns, whole and in order.
TEST(TcpLink, ABatchLargerThanThePendingLimitGoesOutInTurns) {
  auto stream = std::make_shared<gatedStream>();
  stream->open();
  tcpLink link(stream);
  std::vector<Bytes> datagrams;
  for (int i = 0; i < 40; ++i) datagrams.push_back(Bytes(60'000, uint8_t(i)));
  std::vector<ByteView> batch(datagrams.begin(), datagrams.end());
  ASSERT_TRUE(link.forward(tokenForm, 2, batch));
  EXPECT_GT(stream->writes(), 1);
  EXPECT_LE(stream->writes(), 3);

  const Bytes out = stream->written();
  BytesReader in(out);
  Bytes buf(proto::kMaxFramePayload);
  for (int i = 0; i < 40; ++i) {
    auto frame = proto::ReadFrame(in, buf);
    ASSERT_TRUE(frame) << i;
    auto fwd = proto::ParseForward(*frame);
    ASSERT_TRUE(fwd) << i;
    EXPECT_EQ(Bytes(fwd->payload.begin(), fwd->payload.end()), datagrams[i]) << i;
  }
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(TcpLink, AWriteThatCannotFinishInTimeEndsTheLink) {
  linkPair p(200ms);
  // The peer never reads: once the socket buffers are full, the writer stays stuck.
  const Bytes big(60'000, 1);
  Result<void> sent;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000 && sent; ++i) sent = p.link.write(big);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(errorIs(sent.error(), net::errTimeout)) << sent.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(p.ours->closed) << "the tunnel's reader must be woken";
  ASSERT_TRUE(p.link.failure());
  EXPECT_TRUE(errorIs(*p.link.failure(), net::errTimeout));

  // From then on every write fails at once with the same error, and nothing more is written.
  const int writes = p.ours->writes;
  auto again = p.link.forward(tokenForm, 1, Bytes{1});
  ASSERT_FALSE(again);
  EXPECT_TRUE(errorIs(again.error(), net::errTimeout));
  EXPECT_EQ(p.ours->writes, writes);
}

}  // namespace
}  // namespace kavo::client
