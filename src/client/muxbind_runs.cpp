// muxBind's UDP receive where the kernel coalesces: whole runs of datagrams of one source, read
// straight into the device's run buffers and handed on where they lie.
//
// A run from a peer is usually all WireGuard datagrams and goes to the device untouched. A run
// from the server is usually all deliveries: their headers are cut out in place, so that the
// WireGuard datagrams lie back to back as the device expects them. Where a run holds datagrams of
// several endpoints (deliveries from several nodes, or a probe among the data), it is cut into
// pieces, one device run per endpoint and in the order they came; control messages go to the
// control callback as they are met. A piece that finds no free buffer left in this call is kept,
// with what follows it, in the receiver's own memory and handed out by the next call first.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "client/muxbind.h"
#include "client/muxbind_receive.h"

namespace kavo::client {

class muxBind::runReceiver {
 public:
  runReceiver(muxBind& bind, net::UdpSocket conn, net::UdpReader reader)
      : bind_(bind), conn_(std::move(conn)), reader_(std::move(reader)) {}

  Result<size_t> receive(std::span<const std::span<uint8_t>> runs, std::span<size_t> sizes,
                         std::span<size_t> segments, std::span<wg::EndpointPtr> eps);

 private:
  // The device runs one call fills, slot by slot.
  struct output {
    std::span<const std::span<uint8_t>> runs;
    std::span<size_t> sizes, segments;
    std::span<wg::EndpointPtr> eps;
    size_t filled = 0;
  };
  // A received run: datagrams of `segment` bytes back to back (the last may be shorter).
  struct input {
    std::span<uint8_t> bytes;
    size_t segment = 0;
    net::AddrPort from;  // unmapped
    bool server = false;
  };
  // A run, or the rest of one, kept for the next call: its bytes start at `offset` of kept_.
  struct keptRun {
    size_t offset = 0, size = 0, segment = 0;
    net::AddrPort from;
    bool server = false;
  };

  static constexpr size_t kMaxRuns = 8;  // runs read per call, as many as the device asks for

  // Run j of the last read, which lies in slot j.
  input received(const output& out, size_t j) const {
    const net::AddrPort from(inFrom_[j].addr().unmap(), inFrom_[j].port());
    const size_t size = inSizes_[j];
    return {out.runs[j].first(size), inSegments_[j] ? inSegments_[j] : size, from, bind_.fromServer(from)};
  }
  // Cuts `in` from byte `at` on into pieces, each in a slot of `out` below `limit`. Returns where
  // it stopped for want of a slot: in.bytes.size() once the whole run is cut.
  size_t cut(const input& in, size_t at, output& out, size_t limit);
  // Hands out kept runs, copying them into free slots.
  void takeKept(output& out);
  void keep(const input& in, size_t at);
  input keptInput(const keptRun& k) {
    return {std::span(kept_).subspan(k.offset, k.size), k.segment, k.from, k.server};
  }

  muxBind& bind_;
  const net::UdpSocket conn_;
  net::UdpReader reader_;
  receivedEndpoints eps_;
  std::array<size_t, kMaxRuns> inSizes_{}, inSegments_{};
  std::array<net::AddrPort, kMaxRuns> inFrom_;
  // Runs not handed out yet; made once, at the first run that needs it.
  std::vector<uint8_t> kept_;
  std::vector<keptRun> keptRuns_;
  size_t keptNext_ = 0;  // the kept run handed out next
  size_t keptAt_ = 0;    // bytes of it handed out already
};

Result<size_t> muxBind::runReceiver::receive(std::span<const std::span<uint8_t>> runs,
                                             std::span<size_t> sizes, std::span<size_t> segments,
                                             std::span<wg::EndpointPtr> eps) {
  const size_t room = std::min({runs.size(), sizes.size(), segments.size(), eps.size(), kMaxRuns});
  if (room == 0) return size_t{0};
  output out{runs.first(room), sizes, segments, eps};
  for (;;) {
    if (conn_.closed()) return wg::errClosed;
    takeKept(out);
    if (out.filled > 0) return out.filled;
    auto got = reader_.receiveRuns(out.runs, inSizes_, inSegments_, inFrom_);
    if (!got) {
      if (errorIs(got.error(), net::errClosed)) return wg::errClosed;
      if (isTransientNetworkError(got.error())) continue;
      return got.error();
    }
    // Run j lies in slot j. Its pieces go to slots up to j: the earlier ones are free once their
    // runs are cut, and its own first piece moves only towards the front of it. A second piece
    // of it would need slot j + 1, still holding run j + 1: from there on everything is kept.
    for (size_t j = 0; j < *got; ++j) {
      const input in = received(out, j);
      const size_t stop = cut(in, 0, out, j + 1);
      if (stop == in.bytes.size()) continue;
      keep(in, stop);
      for (size_t k = j + 1; k < *got; ++k) keep(received(out, k), 0);
      break;
    }
    if (out.filled > 0) return out.filled;
  }
}

size_t muxBind::runReceiver::cut(const input& in, size_t at, output& out, size_t limit) {
  using Kind = forDevice::Kind;
  forDevice piece;       // the endpoint of the piece being written
  bool writing = false;  // whether a piece is open, in slot out.filled
  size_t written = 0, count = 0, segment = 0;
  auto finish = [&] {
    if (!writing) return;
    const size_t slot = out.filled++;
    out.sizes[slot] = written;
    out.segments[slot] = count > 1 ? segment : 0;  // 0: one datagram
    out.eps[slot] = piece.kind == Kind::direct ? eps_.directs.get(in.from) : eps_.relays.get(piece.id);
    writing = false;
  };
  // Empty datagrams carry nothing for WireGuard, which would drop them anyway.
  const size_t step = std::max<size_t>(in.segment, 1);
  for (; at < in.bytes.size(); at += step) {
    const ByteView datagram = ByteView(in.bytes).subspan(at, std::min(step, in.bytes.size() - at));
    const forDevice d = bind_.sortDatagram(datagram, in.from, in.server);
    if (d.kind == Kind::none) continue;
    if (!writing || d.kind != piece.kind || d.id != piece.id) {
      finish();
      if (out.filled >= limit) return at;
      piece = d;
      writing = true;
      written = count = 0;
      segment = datagram.size() - d.skip;
    }
    const ByteView payload = datagram.subspan(d.skip);
    uint8_t* to = out.runs[out.filled].data() + written;
    if (to != payload.data()) std::memmove(to, payload.data(), payload.size());
    bind_.countReceived(ByteView(to, payload.size()), d);
    written += payload.size();
    ++count;
  }
  finish();
  return in.bytes.size();
}

void muxBind::runReceiver::takeKept(output& out) {
  while (keptNext_ < keptRuns_.size()) {
    const keptRun& k = keptRuns_[keptNext_];
    keptAt_ = cut(keptInput(k), keptAt_, out, out.runs.size());
    if (keptAt_ < k.size) return;  // every slot is full
    ++keptNext_;
    keptAt_ = 0;
  }
  keptRuns_.clear();
  keptNext_ = keptAt_ = 0;
}

void muxBind::runReceiver::keep(const input& in, size_t at) {
  if (kept_.empty()) {
    kept_.resize(kMaxRuns * wg::kRunBytes);
    keptRuns_.reserve(kMaxRuns);
  }
  const size_t offset = keptRuns_.empty() ? 0 : keptRuns_.back().offset + keptRuns_.back().size;
  const size_t size = in.bytes.size() - at;
  std::memcpy(kept_.data() + offset, in.bytes.data() + at, size);
  keptRuns_.push_back({offset, size, in.segment, in.from, in.server});
}

wg::RunReceiveFunc muxBind::makeRunReceive(net::UdpSocket conn, net::UdpReader reader) {
  auto rx = std::make_shared<runReceiver>(*this, std::move(conn), std::move(reader));
  return [rx](std::span<const std::span<uint8_t>> runs, std::span<size_t> sizes, std::span<size_t> segments,
              std::span<wg::EndpointPtr> eps) { return rx->receive(runs, sizes, segments, eps); };
}

}  // namespace kavo::client
