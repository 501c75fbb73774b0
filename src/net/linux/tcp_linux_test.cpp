// Connects that hang: a listener whose accept queue is full drops new SYNs on Linux (Windows
// refuses them instead, so these run on Linux only).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "net/tcp.h"
#include "net/testing/loopback.h"

namespace kavo::net {
namespace {

using namespace std::chrono_literals;

class HangingConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = TcpListener::listen(AddrPort(testing::kLoopback, 0), 0);
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    // Fill the accept queue; the connect that times out proves the next one will hang.
    for (int i = 0; i < 8; i++) {
      auto c = TcpStream::connect(listener_->localAddr(), deadlineAfter(100ms));
      if (!c) {
        ASSERT_TRUE(errorIs(c.error(), errTimeout)) << c.error().message();
        return;
      }
      queued_.push_back(std::move(*c));
    }
    FAIL() << "accept queue never filled";
  }

  std::unique_ptr<TcpListener> listener_;
  std::vector<std::unique_ptr<TcpStream>> queued_;
};

TEST_F(HangingConnect, DeadlinePasses) {
  auto start = Clock::now();
  auto c = TcpStream::connect(listener_->localAddr(), deadlineAfter(60ms));
  ASSERT_FALSE(c);
  EXPECT_TRUE(errorIs(c.error(), errTimeout));
  EXPECT_EQ(c.error().message(),
            fmt::format("tcp: conectando con {}: tiempo de espera agotado", listener_->localAddr()));
  EXPECT_GE(Clock::now() - start, 55ms);
}

TEST_F(HangingConnect, CancelFromAnotherThread) {
  TcpConnector connector;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    connector.cancel();
  });
  auto start = Clock::now();
  auto c = connector.connect(listener_->localAddr(), deadlineAfter(10s));
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(errorIs(c.error(), errClosed)) << c.error().message();
  EXPECT_LT(Clock::now() - start, 2s);
  // A cancelled connector stays cancelled.
  EXPECT_TRUE(errorIs(connector.connect(listener_->localAddr(), kNoDeadline).error(), errClosed));
}

}  // namespace
}  // namespace kavo::net
