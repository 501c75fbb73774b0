#include "wg/cookie.h"

#include <cstring>

namespace kavo::wg {
namespace {

Cookie mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Cookie out;
  crypto::blake2s(out, data, key);
  return out;
}

std::span<const uint8_t> mac1Input(std::span<const uint8_t> msg) {
  return msg.first(msg.size() - 2 * kMacSize);
}
std::span<const uint8_t> mac2Input(std::span<const uint8_t> msg) {
  return msg.first(msg.size() - kMacSize);
}
std::span<const uint8_t> mac1Of(std::span<const uint8_t> msg) {
  return msg.subspan(msg.size() - 2 * kMacSize, kMacSize);
}
std::span<const uint8_t> mac2Of(std::span<const uint8_t> msg) {
  return msg.last(kMacSize);
}

// A cookie goes stale a little before the responder's secret does, to allow for travel time.
constexpr auto kCookieUsable = kCookieRefreshTime - kRekeyTimeout;

}  // namespace

void CookieChecker::setIdentity(const Identity& self) {
  std::lock_guard lock(mu_);
  mac1Key_ = labeledKey("mac1----", self.publicKey);
  cookieKey_ = labeledKey("cookie--", self.publicKey);
}

bool CookieChecker::checkMac1(std::span<const uint8_t> msg) const {
  if (msg.size() < 2 * kMacSize) return false;
  Key32 key;
  {
    std::lock_guard lock(mu_);
    key = mac1Key_;
  }
  return crypto::constantTimeEqual(mac(key, mac1Input(msg)), mac1Of(msg));
}

Result<Cookie> CookieChecker::cookieFor(std::span<const uint8_t> source, MonoTime now) {
  if (!haveSecret_ || now - secretBorn_ >= kCookieRefreshTime) {
    // A secret that was not drawn (zero, or the old one past its time) would make cookies that
    // anyone can work out, or that live too long.
    haveSecret_ = false;
    if (auto r = crypto::randomBytes(secret_); !r) return r.error();
    secretBorn_ = now;
    haveSecret_ = true;
  }
  return mac(secret_, source);
}

bool CookieChecker::checkMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source, MonoTime now) {
  if (msg.size() < 2 * kMacSize) return false;
  Cookie cookie;
  {
    std::lock_guard lock(mu_);
    if (!haveSecret_ || now - secretBorn_ >= kCookieRefreshTime) return false;
    auto current = cookieFor(source, now);  // the secret is current: nothing is drawn
    if (!current) return false;
    cookie = *current;
  }
  return crypto::constantTimeEqual(mac(cookie, mac2Input(msg)), mac2Of(msg));
}

Result<void> CookieChecker::makeReply(std::span<const uint8_t> msg, std::span<const uint8_t> source,
                                      MonoTime now, std::span<uint8_t> out) {
  if (msg.size() < kInitSenderOff + 4 + 2 * kMacSize || out.size() != kCookieReplySize)
    return errorf("respuesta con cookie imposible");
  Nonce nonce;
  if (auto r = crypto::randomBytes(nonce); !r) return r.error();
  Cookie cookie;
  Key32 key;
  {
    std::lock_guard lock(mu_);
    auto current = cookieFor(source, now);
    if (!current) return current.error();
    cookie = *current;
    key = cookieKey_;
  }
  std::memset(out.data(), 0, out.size());
  out[0] = kTypeCookieReply;
  // The reply goes to the sender index of the message it answers (offset 4 in both handshakes).
  std::memcpy(&out[kCookieReceiverOff], &msg[kInitSenderOff], 4);
  std::memcpy(&out[kCookieNonceOff], nonce.data(), nonce.size());
  crypto::xchachaPolySeal(key, nonce, cookie, mac1Of(msg), out.subspan(kCookieSealedOff));
  return ok();
}

void CookieGenerator::setPeer(const Key32& peerPublic) {
  mac1Key_ = labeledKey("mac1----", peerPublic);
  cookieKey_ = labeledKey("cookie--", peerPublic);
  haveCookie_ = false;
  lastMac1Valid_ = false;
}

void CookieGenerator::addMacs(std::span<uint8_t> msg, MonoTime now) {
  Cookie m1 = mac(mac1Key_, mac1Input(msg));
  std::memcpy(&msg[msg.size() - 2 * kMacSize], m1.data(), kMacSize);
  lastMac1_ = m1;
  lastMac1Valid_ = true;
  Cookie m2{};
  if (haveCookie_ && now - cookieBorn_ < kCookieUsable) m2 = mac(cookie_, mac2Input(msg));
  std::memcpy(&msg[msg.size() - kMacSize], m2.data(), kMacSize);
}

bool CookieGenerator::consumeReply(std::span<const uint8_t> reply, MonoTime now) {
  if (!lastMac1Valid_ || reply.size() != kCookieReplySize) return false;
  Nonce nonce;
  std::memcpy(nonce.data(), &reply[kCookieNonceOff], nonce.size());
  Cookie cookie;
  if (!crypto::xchachaPolyOpen(cookieKey_, nonce, reply.subspan(kCookieSealedOff), lastMac1_, cookie))
    return false;
  cookie_ = cookie;
  cookieBorn_ = now;
  haveCookie_ = true;
  lastMac1Valid_ = false;
  return true;
}

}  // namespace kavo::wg
