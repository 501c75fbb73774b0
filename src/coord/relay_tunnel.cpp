#include "coord/relay_tunnel.h"

#include <future>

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

}  // namespace

void runTunnel(Relay& relay, uint32_t nodeId, std::unique_ptr<net::UpgradedConn> upgraded) {
  std::shared_ptr<net::UpgradedConn> conn = std::move(upgraded);
  auto sink = std::make_shared<TunnelSink>(conn);
  if (!relay.enterTunnel(sink)) return conn->close();
  Registry& registry = relay.registry();
  registry.attachTunnel(nodeId, sink);
  {
    // The frames are handled on the connection's I/O thread as they arrive, every whole frame of
    // a read before the next one, so a frame costs no hand-over to this thread. This thread only
    // keeps the relay and the tunnel's state alive until the input ends.
    Relay::tunnelState state(registry);
    std::promise<void> ended;
    conn->consume(
        [&](std::span<uint8_t> in) {
          return proto::cutFrames(in, [&](std::span<uint8_t> frame) {
            relay.handleFrame(nodeId, frame, conn->remote(), *sink, state);
          });
        },
        [&ended] { ended.set_value(); });
    ended.get_future().wait();
  }
  registry.detachTunnel(nodeId, sink.get());
  conn->close();
  relay.leaveTunnel(sink);  // the last use of the relay and the registry
}

}  // namespace kavo::coord
