// Fuzzes everything that reads WireGuard messages from the network: the type check, the MAC checks,
// both halves of the handshake, cookie replies, transport decryption, the replay window and the
// inner IP header.
//
// Random bytes almost never carry a valid MAC1, let alone a valid AEAD tag, so most inputs do not
// stand for a datagram. Instead they describe one: the first byte picks a message, which the
// harness builds validly between two fixed identities ("us" and the peer), then the input's edits
// flip bytes of it, optionally followed by fresh MACs, and the receiving side reads the result.
// An unedited message must then be accepted, and an edit that the MACs or the AEAD tag cover must
// be refused. The first byte's last choice feeds the rest of the input to the readers as a raw
// datagram, so that recorded datagrams for the fixed keys serve as seeds too.
//
// Input layout (see Input): [kind] [flags] [edit count] {[offset] [xor]}... [fields and payload].

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "wg/cookie.h"
#include "wg/ip.h"
#include "wg/messages.h"
#include "wg/noise.h"
#include "wg/replay.h"

namespace {

using namespace kavo;
using namespace kavo::wg;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads the fuzzer's bytes front to back; past the end every read gives zeros.
class Input {
 public:
  explicit Input(std::span<const uint8_t> d) : d_(d) {}
  uint8_t u8() { return pos_ < d_.size() ? d_[pos_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(u8()) << (8 * i);
    return v;
  }
  uint64_t u64() { return uint64_t(u32()) | uint64_t(u32()) << 32; }
  template <size_t N>
  std::array<uint8_t, N> array() {
    std::array<uint8_t, N> a{};
    for (auto& b : a) b = u8();
    return a;
  }
  std::span<const uint8_t> rest() {
    auto r = d_.subspan(std::min(pos_, d_.size()));
    pos_ = d_.size();
    return r;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

enum Kind : uint8_t { initiation, response, cookieReply, transport, raw, kKinds };
enum Flags : uint8_t { remac = 1, presharedKey = 2 };

// The byte flips the input asks for, applied to a built message.
struct Edits {
  struct Edit {
    uint8_t offset;
    uint8_t mask;
  };
  std::vector<Edit> list;

  static Edits read(Input& in) {
    Edits e;
    for (int n = in.u8() % 8; n > 0; --n) e.list.push_back({in.u8(), in.u8()});
    return e;
  }
  void apply(std::span<uint8_t> msg) const {
    for (const auto& e : list) msg[e.offset % msg.size()] ^= e.mask;
  }
  // Whether the edits change any byte in [from, to) of a message of `size` bytes (two flips of
  // one byte may cancel out).
  bool touch(size_t size, size_t from, size_t to) const {
    std::vector<uint8_t> diff(size, 0);
    apply(diff);
    return std::any_of(diff.begin() + from, diff.begin() + to, [](uint8_t b) { return b != 0; });
  }
};

// Two identities that know each other: "us" (the device under test) and the peer.
struct Pair {
  Pair() {
    crypto::init();
    Key32 a{}, b{};
    a.fill(1), b.fill(2);
    us = *Identity::fromPrivate(a);
    them = *Identity::fromPrivate(b);
    for (bool psk : {false, true}) {
      PeerKeys& ofThem = usKnow[psk];
      PeerKeys& ofUs = theyKnow[psk];
      ofThem.publicKey = them.publicKey;
      ofUs.publicKey = us.publicKey;
      if (psk) ofThem.presharedKey.fill(7), ofUs.presharedKey.fill(7);
      check(precomputeStaticStatic(us, ofThem) && precomputeStaticStatic(them, ofUs));
    }
  }
  Identity us, them;
  PeerKeys usKnow[2], theyKnow[2];  // indexed by whether a preshared key is in use
};

const Pair& pair() {
  static const Pair p;
  return p;
}

bool sameHandshake(const Handshake& a, const Handshake& b) {
  return a.stage == b.stage && a.hash == b.hash && a.chainKey == b.chainKey &&
         a.localEphemeral == b.localEphemeral && a.remoteEphemeral == b.remoteEphemeral &&
         a.localIndex == b.localIndex && a.remoteIndex == b.remoteIndex;
}

// A complete handshake, the peer as initiator: the keys of both sides.
struct Session {
  SessionKeys ours, theirs;
};

// Builds an initiation from the peer to us with the given index and timestamp, MACs included.
std::array<uint8_t, kInitiationSize> peerInitiation(const PeerKeys& theyKnow, Handshake& hs, uint32_t index,
                                                    const Timestamp& ts) {
  std::array<uint8_t, kInitiationSize> msg{};
  check(createInitiation(pair().them, theyKnow, hs, index, ts, msg).has_value());
  CookieGenerator gen;
  gen.setPeer(pair().us.publicKey);
  gen.addMacs(msg, MonoTime{});
  return msg;
}

// Our side of an initiation as the device reads one: our keys and our response when we accepted.
struct Answer {
  SessionKeys ours;
  std::array<uint8_t, kResponseSize> response{};
};
std::optional<Answer> receiveInitiation(std::span<const uint8_t> msg, bool psk, uint32_t ourIndex) {
  const Pair& p = pair();
  CookieChecker checker;
  checker.setIdentity(p.us);
  if (messageType(msg) != kTypeInitiation || !checker.checkMac1(msg)) return std::nullopt;
  auto in = beginInitiation(p.us, msg);
  if (!in) return std::nullopt;
  if (in->remoteStatic != p.them.publicKey) return std::nullopt;  // no such peer
  if (!finishInitiation(*in, p.usKnow[psk], msg)) return std::nullopt;
  Handshake hs;
  acceptInitiation(*in, hs);
  Answer a;
  auto keys = createResponse(p.usKnow[psk], hs, ourIndex, a.response);
  check(keys.has_value());
  a.ours = *keys;
  return a;
}

// The peer reads our response; when it accepts, both sides must agree on the keys.
std::optional<Session> peerAccepts(const Answer& a, bool psk, Handshake& theirHs) {
  auto theirs = consumeResponse(pair().them, pair().theyKnow[psk], theirHs, a.response);
  if (!theirs) return std::nullopt;
  check(a.ours.send == theirs->receive && a.ours.receive == theirs->send);
  return Session{a.ours, *theirs};
}

void fuzzInitiation(Input& in, uint8_t flags, const Edits& edits) {
  const bool psk = flags & presharedKey;
  Handshake theirHs;
  auto msg = peerInitiation(pair().theyKnow[psk], theirHs, in.u32(), in.array<kTimestampSize>());
  edits.apply(msg);
  if (flags & remac) {
    CookieGenerator gen;
    gen.setPeer(pair().us.publicKey);
    gen.addMacs(msg, MonoTime{});
  }
  const auto answer = receiveInitiation(msg, psk, in.u32());
  const bool accepted = answer.has_value();
  const size_t size = msg.size();
  // Our response goes to the sender index we read: the peer takes it unless an edit changed that.
  if (accepted)
    check(peerAccepts(*answer, psk, theirHs).has_value() !=
          edits.touch(size, kInitSenderOff, kInitEphemeralOff));
  if (!edits.touch(size, 0, size)) check(accepted);
  if (!(flags & remac) && edits.touch(size, 0, kInitMac2Off)) check(!accepted);
  // The ephemeral key, the sealed static key and the sealed timestamp are bound by the AEAD.
  if (edits.touch(size, kInitEphemeralOff, kInitMac1Off) || edits.touch(size, 0, 4)) check(!accepted);
}

void fuzzResponse(Input& in, uint8_t flags, const Edits& edits) {
  const Pair& p = pair();
  const bool psk = flags & presharedKey;
  // We initiate; the peer answers.
  Handshake ourHs;
  std::array<uint8_t, kInitiationSize> init{};
  check(createInitiation(p.us, p.usKnow[psk], ourHs, in.u32(), in.array<kTimestampSize>(), init).has_value());
  auto theirIn = beginInitiation(p.them, init);
  check(theirIn.has_value() && finishInitiation(*theirIn, p.theyKnow[psk], init).has_value());
  Handshake theirHs;
  acceptInitiation(*theirIn, theirHs);
  std::array<uint8_t, kResponseSize> resp{};
  check(createResponse(p.theyKnow[psk], theirHs, in.u32(), resp).has_value());
  CookieGenerator gen;
  gen.setPeer(p.us.publicKey);
  gen.addMacs(resp, MonoTime{});

  edits.apply(resp);
  if (flags & remac) gen.addMacs(resp, MonoTime{});
  CookieChecker checker;
  checker.setIdentity(p.us);
  const Handshake before = ourHs;
  bool accepted = messageType(resp) == kTypeResponse && checker.checkMac1(resp);
  if (accepted) {
    accepted = consumeResponse(p.us, p.usKnow[psk], ourHs, resp).has_value();
    if (!accepted) check(sameHandshake(before, ourHs));  // a refused response changes nothing
  }
  const size_t size = resp.size();
  if (!edits.touch(size, 0, size)) check(accepted);
  if (!(flags & remac) && edits.touch(size, 0, kRespMac2Off)) check(!accepted);
  // The receiver index must be ours; the ephemeral key and the sealed empty text are bound by the AEAD.
  if (edits.touch(size, kRespReceiverOff, kRespMac1Off) || edits.touch(size, 0, 4)) check(!accepted);
}

void fuzzCookieReply(Input& in, const Edits& edits) {
  const Pair& p = pair();
  const auto source = in.array<6>();  // the address the peer saw us at
  const MonoTime sent = MonoTime{} + std::chrono::seconds(in.u8());
  const MonoTime later = sent + std::chrono::seconds(in.u8());

  // We send an initiation; the peer, under load, answers with a cookie.
  Handshake hs;
  std::array<uint8_t, kInitiationSize> init{};
  check(createInitiation(p.us, p.usKnow[0], hs, in.u32(), tai64n(0), init).has_value());
  CookieGenerator gen;
  gen.setPeer(p.them.publicKey);
  gen.addMacs(init, sent);
  CookieChecker theirChecker;
  theirChecker.setIdentity(p.them);
  check(theirChecker.checkMac1(init) && !theirChecker.checkMac2(init, source, sent));
  std::array<uint8_t, kCookieReplySize> reply{};
  check(theirChecker.makeReply(init, source, sent, reply).has_value());

  edits.apply(reply);
  const bool consumed = messageType(reply) == kTypeCookieReply && gen.consumeReply(reply, sent);
  const size_t size = reply.size();
  if (!edits.touch(size, 0, size)) check(consumed);
  if (edits.touch(size, kCookieNonceOff, size) || edits.touch(size, 0, 4)) check(!consumed);
  if (consumed) check(!gen.consumeReply(reply, sent));  // a reply answers one message, once

  // The next attempt carries the cookie in MAC2 while it is fresh.
  gen.addMacs(init, later);
  const bool mac2 = theirChecker.checkMac2(init, source, later);
  check(mac2 == (consumed && later - sent < kCookieRefreshTime - kRekeyTimeout));
}

void fuzzTransport(Input& in, uint8_t flags, const Edits& edits) {
  const bool psk = flags & presharedKey;
  Handshake theirHs;
  const uint32_t ourIndex = in.u32();
  auto init = peerInitiation(pair().theyKnow[psk], theirHs, 1, tai64n(0));
  auto answer = receiveInitiation(init, psk, ourIndex);
  check(answer.has_value());
  auto session = peerAccepts(*answer, psk, theirHs);
  check(session.has_value());
  const uint64_t counter = in.u64() % (kRejectAfterMessages + 16);
  const auto rest = in.rest();
  const auto payload = rest.first(std::min<size_t>(rest.size(), 1500));

  // The peer seals the payload as the device does: header, padding to 16, tag.
  const size_t padded = (payload.size() + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  std::vector<uint8_t> msg(kTransportHeaderSize + padded + crypto::kTagSize, 0);
  msg[0] = kTypeTransport;
  storeLE32(msg.data() + kTransportReceiverOff, session->theirs.remoteIndex);
  storeLE64(msg.data() + kTransportCounterOff, counter);
  std::copy(payload.begin(), payload.end(), msg.begin() + kTransportHeaderSize);
  auto body = std::span(msg).subspan(kTransportHeaderSize);
  crypto::chachaPolySeal(session->theirs.send, counter, body.first(padded), {}, body);

  edits.apply(msg);
  bool accepted = messageType(msg) == kTypeTransport && receiverIndex(msg) == session->ours.localIndex;
  const uint64_t got = accepted ? loadLE64(msg.data() + kTransportCounterOff) : 0;
  std::vector<uint8_t> plain(padded);
  accepted = accepted && got < kRejectAfterMessages &&
             crypto::chachaPolyOpen(session->ours.receive, got, body, {}, plain);
  wg::ReplayWindow window;
  accepted = accepted && window.accept(got);
  if (accepted) {
    check(!window.accept(got));  // never twice
    check(std::equal(payload.begin(), payload.end(), plain.begin()));
    const IPHeader ip = parseIPHeader(plain);
    if (ip.valid) check(ip.length <= plain.size());
  }
  const size_t size = msg.size();
  if (!edits.touch(size, 0, size)) check(accepted == (counter < kRejectAfterMessages));
  if (edits.touch(size, kTransportCounterOff, size)) check(!accepted);
}

// The readers fed a datagram as it came from the network, with the fixed keys.
void fuzzRaw(std::span<const uint8_t> d) {
  const Pair& p = pair();
  const MonoTime now{};
  (void)parseIPHeader(d);
  switch (messageType(d)) {
    case kTypeInitiation: {
      CookieChecker checker;
      checker.setIdentity(p.us);
      (void)checker.checkMac1(d);
      (void)checker.checkMac2(d, d.first(6), now);
      if (auto in = beginInitiation(p.us, d)) (void)finishInitiation(*in, p.usKnow[0], d);
      break;
    }
    case kTypeResponse: {
      Handshake hs;
      std::array<uint8_t, kInitiationSize> init;
      if (createInitiation(p.us, p.usKnow[0], hs, receiverIndex(d), tai64n(0), init))
        (void)consumeResponse(p.us, p.usKnow[0], hs, d);
      break;
    }
    case kTypeCookieReply: {
      CookieGenerator gen;
      gen.setPeer(p.them.publicKey);
      std::array<uint8_t, kInitiationSize> init{};
      gen.addMacs(init, now);
      (void)gen.consumeReply(d, now);
      break;
    }
    case kTypeTransport: {
      wg::ReplayWindow window;
      (void)window.accept(loadLE64(d.data() + kTransportCounterOff));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in({data, size});
  const uint8_t kind = in.u8() % kKinds;
  if (kind == raw) {
    fuzzRaw(in.rest());
    return 0;
  }
  const uint8_t flags = in.u8();
  const Edits edits = Edits::read(in);
  switch (kind) {
    case initiation:
      fuzzInitiation(in, flags, edits);
      break;
    case response:
      fuzzResponse(in, flags, edits);
      break;
    case cookieReply:
      fuzzCookieReply(in, edits);
      break;
    case transport:
      fuzzTransport(in, flags, edits);
      break;
  }
  return 0;
}
