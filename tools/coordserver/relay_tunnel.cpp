#include "relay_tunnel.h"

#include "base/io.h"
#include "proto/control.h"
#include "proto/frame_reader.h"

namespace kavo::coord {
namespace {

// Frames to one node's upgraded connection. The connection queues what it is given while an
// earlier write is still in progress, so frames from many threads go out without waiting here.
class TunnelSink final : public FrameSink {
 public:
  explicit TunnelSink(std::shared_ptr<net::UpgradedConn> conn) : conn_(std::move(conn)) {}

  // The length and the payload are copied straight into the connection's write buffer.
  void sendFrame(ByteView payload) override {
    if (payload.size() > proto::kMaxFramePayload) return;
    uint8_t length[2];
    storeU16(length, uint16_t(payload.size()));
    const ByteView parts[] = {length, payload};
    (void)conn_->send(parts);
  }
  void close() override { conn_->close(); }

 private:
  std::shared_ptr<net::UpgradedConn> conn_;
};

class ConnReader final : public Reader {
 public:
  explicit ConnReader(net::UpgradedConn& conn) : conn_(conn) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto n = conn_.readSome(buf);
    if (!n) return errEof();  // however it ended, the tunnel is over
    return n;
  }

 private:
  net::UpgradedConn& conn_;
};

}  // namespace

void runTunnel(Relay& relay, uint32_t nodeId, std::unique_ptr<net::UpgradedConn> upgraded) {
  std::shared_ptr<net::UpgradedConn> conn = std::move(upgraded);
  auto sink = std::make_shared<TunnelSink>(conn);
  if (!relay.enterTunnel(sink)) return conn->close();
  Registry& registry = relay.registry();
  registry.attachTunnel(nodeId, sink);
  {
    // Each read takes as much as has arrived, and every whole frame in it is handled before the
    // next read, so a burst of frames costs one hand-over to the connection's thread.
    ConnReader reader(*conn);
    proto::FrameReader frames(reader);
    Relay::tunnelState state(registry);
    while (auto frame = frames.next()) relay.handleFrame(nodeId, *frame, conn->remote(), *sink, state);
  }
  registry.detachTunnel(nodeId, sink.get());
  conn->close();
  relay.leaveTunnel(sink);  // the last use of the relay and the registry
}

}  // namespace kavo::coord
