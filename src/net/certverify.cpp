// The platform-independent part of the certificate check; the backend (linux/certverify_linux.cpp
// with OpenSSL, windows/certverify_windows.cpp with CryptoAPI) parses certificates and verifies
// one chain against one pool.
#include "net/certverify.h"

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "embedded/fallbackRootsPem.h"

namespace kavo::net {

// Backend: the native form of `der` (each certificate checked), or of the system store.
Result<std::shared_ptr<const void>> nativePool(const std::vector<Bytes>& der, bool system);

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

Result<std::vector<Bytes>> decodePem(std::string_view pem) {
  std::vector<Bytes> out;
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    size_t body = at + kBegin.size();
    size_t end = pem.find(kEnd, body);
    if (end == std::string_view::npos) return errorf("PEM: falta el final del certificado");
    std::string base64;
    for (char c : pem.substr(body, end - body))
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64 += c;
    auto der = base64Decode(base64);
    if (!der) return errorf("PEM: {}", der.error());
    out.push_back(std::move(*der));
    at = end + kEnd.size();
  }
  if (out.empty()) return errorf("PEM: ningún certificado");
  return out;
}

}  // namespace

Result<CertPool> CertPool::fromPem(std::string_view pem) {
  auto der = decodePem(pem);
  if (!der) return der.error();
  auto native = nativePool(*der, false);
  if (!native) return native.error();
  CertPool pool;
  pool.der_ = std::move(*der);
  pool.native_ = std::move(*native);
  return pool;
}

CertPool CertPool::system() {
  static const CertPool pool = [] {
    CertPool p;
    p.system_ = true;
    // A store that cannot be read trusts nothing; the fallback roots still apply.
    if (auto native = nativePool({}, true)) p.native_ = std::move(*native);
    return p;
  }();
  return pool;
}

Result<CertPool> parseFallbackRoots() {
  return CertPool::fromPem(embedded::fallbackRootsPem());
}

const CertPool& fallbackRootsOrDie() {
  static const CertPool pool = [] {
    auto parsed = parseFallbackRoots();
    if (!parsed) {
      std::fputs("raíces de respaldo no válidas\n", stderr);
      std::exit(1);
    }
    return std::move(*parsed);
  }();
  return pool;
}

const TrustSources& defaultTrust() {
  static const TrustSources trust{CertPool::system(), fallbackRootsOrDie()};
  return trust;
}

Result<void> verifyWithFallback(const CertChain& chain, std::string_view serverName,
                                const TrustSources& trust) {
  if (chain.empty()) return errorf("el servidor no ha enviado certificado");
  auto first = verifyChain(chain, serverName, trust.system);
  if (first) return ok();
  if (verifyChain(chain, serverName, trust.fallback)) return ok();
  return first.error();
}

}  // namespace kavo::net
