// Feeds arbitrary datagrams to everything that reads WireGuard messages from the network: the
// type check, the MAC checks, both halves of the handshake, cookie replies, the replay window and
// the inner IP header.

#include <cstddef>
#include <cstdint>
#include <span>

#include "wg/cookie.h"
#include "wg/ip.h"
#include "wg/messages.h"
#include "wg/noise.h"
#include "wg/replay.h"

namespace {

using namespace kavo;
using namespace kavo::wg;

struct Fixture {
  Fixture() {
    crypto::init();
    Key32 a{}, b{};
    a.fill(1), b.fill(2);
    self = *Identity::fromPrivate(a);
    other = *Identity::fromPrivate(b);
    peer.publicKey = other.publicKey;
    precomputeStaticStatic(self, peer);
    checker.setIdentity(self);
    generator.setPeer(other.publicKey);
  }
  Identity self, other;
  PeerKeys peer;
  CookieChecker checker;
  CookieGenerator generator;
  ReplayWindow window;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  std::span<const uint8_t> d(data, size);
  const MonoTime now{};
  (void)parseIPHeader(d);
  switch (messageType(d)) {
    case kTypeInitiation: {
      (void)f.checker.checkMac1(d);
      (void)f.checker.checkMac2(d, d.first(6), now);
      if (auto in = beginInitiation(f.self, d)) {
        InitiationInProgress copy = *in;
        (void)finishInitiation(copy, f.peer, d);
      }
      break;
    }
    case kTypeResponse: {
      Handshake hs;
      std::array<uint8_t, kInitiationSize> init;
      if (createInitiation(f.self, f.peer, hs, receiverIndex(d), tai64n(0), init))
        (void)consumeResponse(f.self, f.peer, hs, d);
      break;
    }
    case kTypeCookieReply: {
      std::array<uint8_t, kInitiationSize> init{};
      f.generator.addMacs(init, now);
      (void)f.generator.consumeReply(d, now);
      break;
    }
    case kTypeTransport:
      (void)f.window.accept(loadLE64(d.data() + kTransportCounterOff));
      break;
  }
  return 0;
}
