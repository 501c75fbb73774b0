// PLACEHOLDER for the Windows backend of the certificate check (CryptoAPI: CertCreateCertificateContext,
// CertGetCertificateChain with the system's root store or an in-memory store of the pool, then
// CertVerifyCertificateChainPolicy with CERT_CHAIN_POLICY_SSL for the server name). Until it is
// written, certificates are only checked for their outer DER shape and every verification fails.
#include "net/certverify.h"

namespace kavo::net {
namespace {

// A DER certificate is one SEQUENCE whose length covers exactly the rest of the bytes.
bool looksLikeDer(const Bytes& der) {
  if (der.size() < 2 || der[0] != 0x30) return false;
  size_t len = der[1], header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || der.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; i++) len = len << 8 | der[2 + i];
    header += n;
  }
  return header + len == der.size();
}

}  // namespace

Result<std::shared_ptr<const void>> nativePool(const std::vector<Bytes>& der, bool system) {
  if (system) return std::shared_ptr<const void>();
  for (size_t i = 0; i < der.size(); i++)
    if (!looksLikeDer(der[i])) return errorf("certificado {} no válido", i + 1);
  return std::make_shared<const std::vector<Bytes>>(der);
}

Result<void> verifyChain(const CertChain& chain, std::string_view, const CertPool&) {
  if (chain.empty()) return errorf("el servidor no ha enviado certificado");
  return errorf("verificación de certificados no disponible");
}

}  // namespace kavo::net
