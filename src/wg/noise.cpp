#include "wg/noise.h"

#include <cstring>

namespace kavo::wg {
namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

std::span<const uint8_t> text(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

// HASH(a || b)
Key32 mixHash(const Key32& h, std::span<const uint8_t> data) {
  return crypto::blake2s256({h, data});
}

// KDF_n(chainKey, input) for n = 1..3, as the protocol defines it over HMAC-BLAKE2s.
void kdf(const Key32& chainKey, std::span<const uint8_t> input, Key32* out1, Key32* out2 = nullptr,
         Key32* out3 = nullptr) {
  Key32 secret = crypto::hmacBlake2s(chainKey, input);
  uint8_t block[33];
  const uint8_t one = 1;
  Key32 t1 = crypto::hmacBlake2s(secret, {&one, 1});
  Key32 t2{}, t3{};
  if (out2) {
    std::memcpy(block, t1.data(), 32);
    block[32] = 2;
    t2 = crypto::hmacBlake2s(secret, block);
  }
  if (out3) {
    std::memcpy(block, t2.data(), 32);
    block[32] = 3;
    t3 = crypto::hmacBlake2s(secret, block);
  }
  *out1 = t1;
  if (out2) *out2 = t2;
  if (out3) *out3 = t3;
  crypto::wipe(secret);
  crypto::wipe(t1);
  crypto::wipe(t2);
  crypto::wipe(t3);
  crypto::wipe(block);
}

// The chaining key every handshake starts from.
const Key32& initialChainKey() {
  static const Key32 construction = crypto::blake2s256({text(kConstruction)});
  return construction;
}

// The hash a handshake starts from, given the responder's static key. Each side keeps it with the
// key (Identity, PeerKeys): it costs a hash per handshake otherwise.
Key32 startingHash(const Key32& responderStatic) {
  static const Key32 identifierHash = mixHash(initialChainKey(), text(kIdentifier));
  return mixHash(identifierHash, responderStatic);
}

// chainKey, key = KDF2(chainKey, DH(priv, pub)); fails when the DH result is unusable.
Result<Key32> mixDH(Key32& chainKey, const Key32& priv, const Key32& pub) {
  auto shared = crypto::x25519(priv, pub);
  if (!shared) return errorf("intercambio de claves inválido");
  Key32 key;
  kdf(chainKey, *shared, &chainKey, &key);
  crypto::wipe(*shared);
  return key;
}

struct Ephemeral {
  Key32 priv{};
  Key32 pub{};
};

Result<Ephemeral> newEphemeral() {
  Ephemeral e;
  if (auto r = crypto::randomBytes(e.priv); !r) return r.error();
  auto pub = crypto::x25519Base(e.priv);
  if (!pub) return pub.error();
  e.pub = *pub;
  return e;
}

// The response's key schedule after its ephemeral key: the ephemeral-ephemeral and the
// ephemeral-static DH results, then the pre-shared key. Returns the key that seals the empty
// payload; both sides call it, each with the DH results it can compute.
Result<Key32> mixResponseKeys(Key32& chainKey, Key32& hash, Result<Key32> ee, Result<Key32> se,
                              const Key32& psk) {
  if (!ee || !se) return errorf("intercambio de claves inválido");
  kdf(chainKey, *ee, &chainKey);
  kdf(chainKey, *se, &chainKey);
  crypto::wipe(*ee);
  crypto::wipe(*se);
  Key32 tau, key;
  kdf(chainKey, psk, &chainKey, &tau, &key);
  hash = mixHash(hash, tau);
  crypto::wipe(tau);
  return key;
}

// Splits the final chaining key into the two transport keys.
SessionKeys deriveSession(const Key32& chainKey, bool initiator, uint32_t localIndex, uint32_t remoteIndex) {
  SessionKeys s;
  Key32 first, second;
  kdf(chainKey, {}, &first, &second);
  s.send = initiator ? first : second;
  s.receive = initiator ? second : first;
  s.localIndex = localIndex;
  s.remoteIndex = remoteIndex;
  s.initiator = initiator;
  crypto::wipe(first);
  crypto::wipe(second);
  return s;
}

}  // namespace

Timestamp tai64n(int64_t unixNanos) {
  // TAI64 labels a second as 2^62 + 10 + the Unix seconds; then nanoseconds, all big-endian.
  int64_t seconds = unixNanos / 1'000'000'000;
  int64_t nanos = unixNanos % 1'000'000'000;
  if (nanos < 0) nanos += 1'000'000'000, seconds -= 1;
  const uint64_t label = (uint64_t{1} << 62) + 10 + uint64_t(seconds);
  Timestamp t;
  for (int i = 0; i < 8; ++i) t[i] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = uint8_t(uint32_t(nanos) >> (24 - 8 * i));
  return t;
}

Key32 labeledKey(const char* label, const Key32& publicKey) {
  return crypto::blake2s256({text(label), publicKey});
}

Result<Identity> Identity::fromPrivate(const Key32& privateKey) {
  auto pub = crypto::x25519Base(privateKey);
  if (!pub) return errorf("clave privada inválida");
  Identity id;
  id.privateKey = privateKey;
  id.publicKey = *pub;
  id.mac1Key = labeledKey("mac1----", id.publicKey);
  id.cookieKey = labeledKey("cookie--", id.publicKey);
  id.initialHash = startingHash(id.publicKey);
  id.valid = true;
  return id;
}

bool precomputeStaticStatic(const Identity& self, PeerKeys& peer) {
  peer.staticStaticValid = false;
  crypto::wipe(peer.staticStatic);
  if (!self.valid) return false;
  auto ss = crypto::x25519(self.privateKey, peer.publicKey);
  if (!ss) return false;
  peer.staticStatic = *ss;
  peer.initialHash = startingHash(peer.publicKey);
  peer.staticStaticValid = true;
  return true;
}

void Handshake::clear() {
  crypto::wipe(hash);
  crypto::wipe(chainKey);
  crypto::wipe(localEphemeral);
  crypto::wipe(remoteEphemeral);
  localIndex = remoteIndex = 0;
  stage = Stage::none;
}

Result<void> createInitiation(const Identity& self, const PeerKeys& peer, Handshake& hs, uint32_t localIndex,
                              const Timestamp& now, std::span<uint8_t> msg) {
  if (!self.valid || !peer.staticStaticValid || msg.size() != kInitiationSize)
    return errorf("no se puede iniciar el saludo");
  // The ephemeral key and its DH with the responder's static key in one step.
  Key32 ephemeral;
  if (auto r = crypto::randomBytes(ephemeral); !r) return r.error();
  auto eph = crypto::x25519PublicAndShared(ephemeral, peer.publicKey);
  if (!eph) {
    crypto::wipe(ephemeral);
    return errorf("intercambio de claves inválido");
  }

  Key32 ck = initialChainKey(), h = peer.initialHash;
  std::memset(msg.data(), 0, msg.size());
  msg[0] = kTypeInitiation;
  storeLE32(&msg[kInitSenderOff], localIndex);

  std::memcpy(&msg[kInitEphemeralOff], eph->publicKey.data(), 32);
  kdf(ck, eph->publicKey, &ck);
  h = mixHash(h, eph->publicKey);

  Key32 key;
  kdf(ck, eph->shared, &ck, &key);
  crypto::wipe(eph->shared);
  crypto::chachaPolySeal(key, 0, self.publicKey, h, msg.subspan(kInitStaticOff, 32 + crypto::kTagSize));
  h = mixHash(h, msg.subspan(kInitStaticOff, 32 + crypto::kTagSize));

  kdf(ck, peer.staticStatic, &ck, &key);
  crypto::chachaPolySeal(key, 0, now, h, msg.subspan(kInitTimestampOff, kTimestampSize + crypto::kTagSize));
  h = mixHash(h, msg.subspan(kInitTimestampOff, kTimestampSize + crypto::kTagSize));
  crypto::wipe(key);

  hs.clear();
  hs.stage = Handshake::Stage::initiationCreated;
  hs.hash = h;
  hs.chainKey = ck;
  hs.localEphemeral = ephemeral;
  hs.localIndex = localIndex;
  crypto::wipe(ephemeral);
  crypto::wipe(ck);
  return ok();
}

Result<InitiationInProgress> beginInitiation(const Identity& self, std::span<const uint8_t> msg) {
  if (!self.valid || msg.size() != kInitiationSize) return errorf("inicio de saludo inválido");
  InitiationInProgress in;
  in.chainKey = initialChainKey();
  in.hash = self.initialHash;
  in.remoteIndex = loadLE32(&msg[kInitSenderOff]);
  std::memcpy(in.remoteEphemeral.data(), &msg[kInitEphemeralOff], 32);
  kdf(in.chainKey, in.remoteEphemeral, &in.chainKey);
  in.hash = mixHash(in.hash, in.remoteEphemeral);

  auto key = mixDH(in.chainKey, self.privateKey, in.remoteEphemeral);
  if (!key) return key.error();
  auto sealed = msg.subspan(kInitStaticOff, 32 + crypto::kTagSize);
  bool opened = crypto::chachaPolyOpen(*key, 0, sealed, in.hash, in.remoteStatic);
  crypto::wipe(*key);
  if (!opened) return errorf("inicio de saludo inválido");
  in.hash = mixHash(in.hash, sealed);
  return in;
}

Result<Timestamp> finishInitiation(InitiationInProgress& in, const PeerKeys& peer,
                                   std::span<const uint8_t> msg) {
  if (!peer.staticStaticValid) return errorf("inicio de saludo inválido");
  Key32 key;
  kdf(in.chainKey, peer.staticStatic, &in.chainKey, &key);
  auto sealed = msg.subspan(kInitTimestampOff, kTimestampSize + crypto::kTagSize);
  Timestamp ts;
  bool opened = crypto::chachaPolyOpen(key, 0, sealed, in.hash, ts);
  crypto::wipe(key);
  if (!opened) return errorf("inicio de saludo inválido");
  in.hash = mixHash(in.hash, sealed);
  return ts;
}

void acceptInitiation(InitiationInProgress& in, Handshake& hs) {
  hs.clear();
  hs.stage = Handshake::Stage::initiationConsumed;
  hs.hash = in.hash;
  hs.chainKey = in.chainKey;
  hs.remoteEphemeral = in.remoteEphemeral;
  hs.remoteIndex = in.remoteIndex;
  crypto::wipe(in.chainKey);
}

Result<SessionKeys> createResponse(const PeerKeys& peer, Handshake& hs, uint32_t localIndex,
                                   std::span<uint8_t> msg) {
  if (hs.stage != Handshake::Stage::initiationConsumed || msg.size() != kResponseSize)
    return errorf("no se puede responder al saludo");
  auto eph = newEphemeral();
  if (!eph) return eph.error();

  Key32 ck = hs.chainKey, h = hs.hash;
  std::memset(msg.data(), 0, msg.size());
  msg[0] = kTypeResponse;
  storeLE32(&msg[kRespSenderOff], localIndex);
  storeLE32(&msg[kRespReceiverOff], hs.remoteIndex);

  std::memcpy(&msg[kRespEphemeralOff], eph->pub.data(), 32);
  kdf(ck, eph->pub, &ck);
  h = mixHash(h, eph->pub);

  auto key = mixResponseKeys(ck, h, crypto::x25519(eph->priv, hs.remoteEphemeral),
                             crypto::x25519(eph->priv, peer.publicKey), peer.presharedKey);
  crypto::wipe(eph->priv);
  if (!key) return key.error();
  crypto::chachaPolySeal(*key, 0, {}, h, msg.subspan(kRespEmptyOff, crypto::kTagSize));
  crypto::wipe(*key);

  SessionKeys s = deriveSession(ck, false, localIndex, hs.remoteIndex);
  crypto::wipe(ck);
  hs.clear();
  return s;
}

Result<SessionKeys> consumeResponse(const Identity& self, const PeerKeys& peer, Handshake& hs,
                                    std::span<const uint8_t> msg) {
  if (hs.stage != Handshake::Stage::initiationCreated || msg.size() != kResponseSize ||
      loadLE32(&msg[kRespReceiverOff]) != hs.localIndex)
    return errorf("respuesta de saludo inesperada");
  Key32 ck = hs.chainKey, h = hs.hash;
  Key32 remoteEphemeral;
  std::memcpy(remoteEphemeral.data(), &msg[kRespEphemeralOff], 32);
  kdf(ck, remoteEphemeral, &ck);
  h = mixHash(h, remoteEphemeral);

  auto key = mixResponseKeys(ck, h, crypto::x25519(hs.localEphemeral, remoteEphemeral),
                             crypto::x25519(self.privateKey, remoteEphemeral), peer.presharedKey);
  if (!key) return key.error();
  bool opened = crypto::chachaPolyOpen(*key, 0, msg.subspan(kRespEmptyOff, crypto::kTagSize), h, {});
  crypto::wipe(*key);
  if (!opened) {
    crypto::wipe(ck);
    return errorf("respuesta de saludo inválida");
  }
  SessionKeys s = deriveSession(ck, true, hs.localIndex, loadLE32(&msg[kRespSenderOff]));
  crypto::wipe(ck);
  hs.clear();
  return s;
}

}  // namespace kavo::wg
