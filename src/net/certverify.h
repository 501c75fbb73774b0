#pragma once
// The TLS server check of every HTTPS connection: the system's trusted roots first, then two
// roots built into the program (ISRG Root X1 and X2), so a server with such a certificate is
// reached even on a machine whose root store lacks them.

#include <memory>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kavo::net {

// Certificates as DER bytes, the server's own first, then what it sent along.
using CertChain = std::vector<Bytes>;

// A set of trusted root certificates: a given list, or the system's root store.
class CertPool {
 public:
  CertPool() = default;  // trusts nothing

  // Every CERTIFICATE block of `pem` (text around the blocks is ignored); fails when there is
  // none or one does not parse.
  static Result<CertPool> fromPem(std::string_view pem);
  // The system's trusted roots.
  static CertPool system();

  bool isSystem() const { return system_; }
  const std::vector<Bytes>& certificates() const { return der_; }  // empty for the system pool

  // The backend's own form of the pool, built once (an X509_STORE with OpenSSL).
  const std::shared_ptr<const void>& native() const { return native_; }

 private:
  bool system_ = false;
  std::vector<Bytes> der_;
  std::shared_ptr<const void> native_;
};

// The two sources verifyWithFallback tries, in order.
struct TrustSources {
  CertPool system;
  CertPool fallback;
};

// The built-in fallback roots parsed. The entry point calls fallbackRootsOrDie() at start, which
// stops the process with "raíces de respaldo no válidas" if the built-in text does not parse.
Result<CertPool> parseFallbackRoots();
const CertPool& fallbackRootsOrDie();

// The system store and the built-in fallback roots.
const TrustSources& defaultTrust();

// Accepts `chain` for `serverName` (a host name or an IP literal) when its first certificate
// verifies through the others, for server authentication, now, against trust.system or else
// against trust.fallback; otherwise fails with the error of the first attempt.
Result<void> verifyWithFallback(const CertChain& chain, std::string_view serverName,
                                const TrustSources& trust = defaultTrust());

// One attempt: `chain` for `serverName` against `roots` (backend part).
Result<void> verifyChain(const CertChain& chain, std::string_view serverName, const CertPool& roots);

}  // namespace kavo::net
