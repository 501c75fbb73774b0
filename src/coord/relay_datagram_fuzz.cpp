// Fuzzes the relay's handling of UDP datagrams without sockets: each input is a run of datagrams
// from four senders, members of two networks (one of them reached through a tunnel), which go
// through a receive thread's dispatch, its token cache, the registry's routing and the rewrite of
// a forward into its delivery in place. A model of the relay's rules says what each datagram must
// produce, and every answer is checked against it: a registration with a member's token is
// acknowledged to the address it came from, and moves that member's address there; a forward
// with a member's token to another member of its network becomes a delivery of the same payload
// whose source is the token's member, sent where that member is reached; anything else goes
// nowhere.
//
// An input is a run of records: a byte of flags, a byte of length and the datagram. The flags'
// bits 0-1 pick the sender's address; with bit 2 set, bytes 2 to 17 of the datagram (where
// registrations and forwards carry the token) are replaced by the token of the member in bits 4-5.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "coord/relay.h"
#include "coord/testing/members.h"
#include "proto/control.h"

namespace {

using namespace kavo;
using namespace kavo::coord;
using kavo::coord::testing::Members;

void check(bool ok) {
  if (!ok) std::abort();
}

// A tunnel that keeps the frames it is given.
class RecordingTunnel final : public FrameSink {
 public:
  void sendFrame(ByteView payload) override { frames.emplace_back(payload.begin(), payload.end()); }
  void close() override {}
  std::vector<Bytes> frames;
};

constexpr size_t kTunnelled = 2;  // the member reached through its tunnel

net::AddrPort senderAddr(size_t i) {
  return net::AddrPort(net::Addr::v4(198, 51, 100, uint8_t(i + 1)), uint16_t(40000 + i));
}

struct Rig {
  Rig() {
    for (size_t i = 0; i < Members::kCount; ++i) {
      auto token = hexDecode(members[i].Token);
      check(token && token->size() == tokens[i].size());
      std::copy(token->begin(), token->end(), tokens[i].begin());
    }
    members.registry().attachTunnel(members[kTunnelled].NodeID, tunnel);
  }

  // Every member registered from its own address, as before any input.
  void reset() {
    for (size_t i = 0; i < Members::kCount; ++i) {
      check(members.registry().registerUdp(members[i].NodeID, senderAddr(i)));
      seenAt[i] = senderAddr(i);
    }
    tunnel->frames.clear();
  }

  std::optional<size_t> holderOf(const proto::NodeToken& token) const {
    for (size_t i = 0; i < Members::kCount; ++i)
      if (tokens[i] == token) return i;
    return std::nullopt;
  }
  std::optional<size_t> memberWithId(uint32_t id) const {
    for (size_t i = 0; i < Members::kCount; ++i)
      if (members[i].NodeID == id) return i;
    return std::nullopt;
  }

  Members members;
  std::array<proto::NodeToken, Members::kCount> tokens;
  std::array<net::AddrPort, Members::kCount> seenAt;  // where the relay last saw each member
  std::shared_ptr<RecordingTunnel> tunnel = std::make_shared<RecordingTunnel>();
  Relay relay{members.registry(), {}};
  Relay::datagramProbe probe{relay};
};

// The only answer a registration may get: its acknowledgement, to where it came from.
void checkRegistration(Rig& rig, ByteView in, const net::AddrPort& from,
                       const std::vector<Relay::datagramProbe::sent>& out) {
  auto token = proto::ParseRegistration(in);
  auto holder = token ? rig.holderOf(*token) : std::nullopt;
  check(rig.tunnel->frames.empty());
  if (!holder) return check(out.empty());
  check(out.size() == 1 && out[0].to == from);
  auto seen = proto::ParseRegAck(out[0].msg);
  check(seen && *seen == from);
  rig.seenAt[*holder] = from;
}

// The only way on for a forward: its payload from the token's member, to another member of its
// network, where that member is reached.
void checkForward(Rig& rig, ByteView in, const std::vector<Relay::datagramProbe::sent>& out) {
  auto fwd = proto::ParseForward(in);
  auto src = fwd ? rig.holderOf(fwd->token) : std::nullopt;
  auto dst = fwd ? rig.memberWithId(fwd->dst) : std::nullopt;
  if (!src || !dst || *src == *dst || !rig.members.sameNetwork(*src, *dst)) {
    check(out.empty() && rig.tunnel->frames.empty());
    return;
  }
  ByteView delivered;
  if (*dst == kTunnelled) {
    check(out.empty() && rig.tunnel->frames.size() == 1);
    delivered = rig.tunnel->frames[0];
  } else {
    check(rig.tunnel->frames.empty() && out.size() == 1 && out[0].to == rig.seenAt[*dst]);
    delivered = out[0].msg;
  }
  auto delivery = proto::ParseDelivery(delivered);
  check(delivery && delivery->src == rig.members[*src].NodeID);
  check(std::ranges::equal(delivery->payload, fwd->payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  rig->reset();
  ByteView in(data, size);
  while (in.size() >= 2) {
    const uint8_t flags = in[0];
    const size_t length = std::min<size_t>(in[1], in.size() - 2);
    Bytes datagram(in.begin() + 2, in.begin() + 2 + length);
    in = in.subspan(2 + length);
    if ((flags & 4) && datagram.size() >= 18) {
      const auto& token = rig->tokens[(flags >> 4) & 3];
      std::copy(token.begin(), token.end(), datagram.begin() + 2);
    }
    const net::AddrPort from = senderAddr(flags & 3);
    const Bytes original = datagram;
    rig->tunnel->frames.clear();
    auto out = rig->probe.handle(datagram, from);

    const bool control = proto::IsControl(original);
    if (control && original[1] == proto::kKindRegistration) {
      checkRegistration(*rig, original, from, out);
    } else if (control && original[1] == proto::kKindForward) {
      checkForward(*rig, original, out);
    } else {
      check(out.empty() && rig->tunnel->frames.empty());
    }
  }
  return 0;
}
