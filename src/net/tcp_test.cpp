#include "net/tcp.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/testing/loopback.h"

namespace kavo::net {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPair;

TEST(Tcp, RoundTripAndHalfClose) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.client->write(asBytes("hola")));
  ASSERT_TRUE(pair.client->closeWrite());
  EXPECT_EQ(testing::readAll(*pair.server), "hola");  // ends at end of stream, not an error
  ASSERT_TRUE(pair.server->write(asBytes("adiós")));
  uint8_t buf[16];
  auto n = pair.client->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(asText({buf, *n}), "adiós");
  EXPECT_EQ(pair.client->remoteAddr(), pair.server->localAddr());
  EXPECT_EQ(pair.client->localAddr(), pair.server->remoteAddr());
  EXPECT_TRUE(pair.client->setKeepAlive(30s));
}

TEST(Tcp, ConnectRefused) {
  auto listener = TcpListener::listen(AddrPort(testing::kLoopback, 0));
  ASSERT_TRUE(listener);
  AddrPort addr = (*listener)->localAddr();
  ASSERT_TRUE((*listener)->close());
  auto c = TcpStream::connect(addr, deadlineAfter(5s));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), fmt::format("tcp: conectando con {}: conexión rechazada", addr));
  EXPECT_NE(errorAs<OsError>(c.error()), nullptr);
}

TEST(Tcp, ReadDeadlinePasses) {
  LoopbackPair pair;
  pair.client->setReadDeadline(deadlineAfter(40ms));
  auto start = Clock::now();
  uint8_t buf[4];
  auto n = pair.client->read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errorIs(n.error(), errTimeout)) << n.error().message();
  EXPECT_EQ(n.error().message(), "tcp: leyendo: tiempo de espera agotado");
  EXPECT_GE(Clock::now() - start, 35ms);
}

// One thread blocked reading and another writing a stream that the peer never reads: closing
// from a third thread wakes both with errClosed.
TEST(Tcp, CloseWakesBlockedReaderAndWriter) {
  LoopbackPair pair;
  Result<size_t> readResult = size_t{0};
  Result<void> writeResult = ok();
  std::thread reader([&] {
    uint8_t buf[16];
    readResult = pair.client->read(buf);
  });
  std::thread writer([&] {
    Bytes chunk(1 << 20);
    for (;;) {
      writeResult = pair.client->write(chunk);
      if (!writeResult) return;
    }
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(pair.client->close());
  reader.join();
  writer.join();
  ASSERT_FALSE(readResult);
  EXPECT_TRUE(errorIs(readResult.error(), errClosed)) << readResult.error().message();
  ASSERT_FALSE(writeResult);
  EXPECT_TRUE(errorIs(writeResult.error(), errClosed)) << writeResult.error().message();
}

TEST(Tcp, CloseWakesBlockedAccept) {
  auto listener = TcpListener::listen(AddrPort(testing::kLoopback, 0));
  ASSERT_TRUE(listener);
  Result<std::unique_ptr<TcpStream>> accepted = errorf("sin resultado");
  std::thread t([&] { accepted = (*listener)->accept(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*listener)->close());
  t.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(errorIs(accepted.error(), errClosed)) << accepted.error().message();
}

TEST(Tcp, PrefixedStreamReadsPrefixFirst) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.server->write(asBytes("resto")));
  StreamPtr s = withPrefix(Bytes{'a', 'b', 'c'}, std::move(pair.client));
  uint8_t buf[2];
  std::string got;
  while (got.size() < 8) {
    auto n = s->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    got += asText({buf, *n});
  }
  EXPECT_EQ(got, "abcresto");
  ASSERT_TRUE(s->write(asBytes("x")));
  uint8_t one[1];
  ASSERT_TRUE(pair.server->read(one));
  EXPECT_EQ(one[0], 'x');
}

}  // namespace
}  // namespace kavo::net
