// Certificate parsing and chain verification with CryptoAPI. The system pool is the default
// chain engine (the user's and the machine's trusted roots); a given pool is a chain engine of
// its own whose only roots are the pool's certificates.
#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "net/certverify.h"
#include "net/windows/wintext_windows.h"

namespace kavo::net {
namespace {

struct StoreClose {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;

struct CertFree {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// A chain engine and the store of roots it trusts, released together.
struct ExclusiveEngine {
  StorePtr roots;
  HCERTCHAINENGINE engine = nullptr;
  ~ExclusiveEngine() {
    if (engine) CertFreeCertificateChainEngine(engine);
  }
};

StorePtr memoryStore() {
  return StorePtr(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
}

bool addEncoded(HCERTSTORE store, const Bytes& der) {
  return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                          nullptr) != 0;
}

// The same wording as the OpenSSL backend for the failures a user can act on.
std::string policyErrorText(DWORD code, std::string_view serverName) {
  switch (static_cast<HRESULT>(code)) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_UNTRUSTEDTESTROOT:
    case TRUST_E_CERT_SIGNATURE:
      return "certificado firmado por una autoridad desconocida";
    case CERT_E_CN_NO_MATCH:
      return fmt::format("el certificado no es válido para {}", serverName);
    case CERT_E_EXPIRED:
    case CERT_E_VALIDITYPERIODNESTING:
      return "el certificado ha caducado o aún no es válido";
    case CERT_E_WRONG_USAGE:
    case CERT_E_PURPOSE:
      return "el certificado no sirve para autenticar un servidor";
    default:
      return fmt::format("certificado no válido: 0x{:08x}", code);
  }
}

// The chain's own status, which the SSL policy does not fully judge (Wine's lets a chain that
// ends short of any root through).
Result<void> checkTrustStatus(DWORD status) {
  status &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (status == CERT_TRUST_NO_ERROR) return ok();
  constexpr DWORD kUnknownAuthority = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
                                      CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC;
  if (status & kUnknownAuthority) return errorf("certificado firmado por una autoridad desconocida");
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return errorf("el certificado ha caducado o aún no es válido");
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
    return errorf("el certificado no sirve para autenticar un servidor");
  return errorf("certificado no válido: estado 0x{:08x}", status);
}

// The address bytes of an IPv4 or IPv6 literal.
std::optional<Bytes> ipBytes(std::string_view name) {
  std::string text(name);
  in_addr v4{};
  if (InetPtonA(AF_INET, text.c_str(), &v4) == 1) {
    auto* p = reinterpret_cast<const uint8_t*>(&v4);
    return Bytes(p, p + sizeof v4);
  }
  in6_addr v6{};
  if (InetPtonA(AF_INET6, text.c_str(), &v6) == 1) {
    auto* p = reinterpret_cast<const uint8_t*>(&v6);
    return Bytes(p, p + sizeof v6);
  }
  return std::nullopt;
}

// Whether the certificate's subject alternative names hold the address (names of IP literals
// are checked here: the SSL policy compares DNS names only).
bool hasIpName(const CERT_CONTEXT* cert, const Bytes& ip) {
  const CERT_EXTENSION* ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  if (!ext) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; i++) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == ip.size() &&
            std::equal(ip.begin(), ip.end(), entry.IPAddress.pbData);
  }
  LocalFree(names);
  return found;
}

}  // namespace

Result<std::shared_ptr<const void>> nativePool(const std::vector<Bytes>& der, bool system) {
  if (system) return std::shared_ptr<const void>();  // the default chain engine
  auto pool = std::make_shared<ExclusiveEngine>();
  pool->roots = memoryStore();
  if (!pool->roots) return errorf("memoria insuficiente para los certificados");
  for (size_t i = 0; i < der.size(); i++)
    if (!addEncoded(pool->roots.get(), der[i])) return errorf("certificado {} no válido", i + 1);
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The Windows 7 layout, which ends at the exclusive stores: Wine knows no later one.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
  config.hExclusiveRoot = pool->roots.get();
  if (!CertCreateCertificateChainEngine(&config, &pool->engine))
    return errorf("no se pudo preparar la verificación de certificados: 0x{:08x}", GetLastError());
  return std::shared_ptr<const void>(pool);
}

Result<void> verifyChain(const CertChain& chain, std::string_view serverName, const CertPool& roots) {
  if (chain.empty()) return errorf("el servidor no ha enviado certificado");
  if (serverName.empty()) return errorf("falta el nombre del servidor para verificar su certificado");
  HCERTCHAINENGINE engine = nullptr;  // the system's
  if (!roots.isSystem()) {
    auto* pool = static_cast<const ExclusiveEngine*>(roots.native().get());
    if (!pool) return errorf("certificado firmado por una autoridad desconocida");
    engine = pool->engine;
  }

  CertPtr leaf(
      CertCreateCertificateContext(X509_ASN_ENCODING, chain[0].data(), static_cast<DWORD>(chain[0].size())));
  if (!leaf) return errorf("el certificado del servidor no es válido");
  StorePtr intermediates = memoryStore();
  if (!intermediates) return errorf("memoria insuficiente para verificar el certificado");
  for (size_t i = 1; i < chain.size(); i++)
    if (!addEncoded(intermediates.get(), chain[i]))
      return errorf("el certificado intermedio {} no es válido", i);

  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!CertGetCertificateChain(engine, leaf.get(), nullptr, intermediates.get(), &para, 0, nullptr, &built))
    return errorf("no se pudo construir la cadena de certificados: 0x{:08x}", GetLastError());
  ChainPtr owned(built);
  if (auto trusted = checkTrustStatus(built->TrustStatus.dwErrorStatus); !trusted) return trusted.error();
  if (auto ip = ipBytes(serverName)) {
    if (!hasIpName(leaf.get(), *ip)) return errorf("el certificado no es válido para {}", serverName);
    return ok();
  }

  std::wstring name = widen(serverName);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status))
    return errorf("no se pudo verificar la cadena de certificados: 0x{:08x}", GetLastError());
  if (status.dwError != 0) return errorf("{}", policyErrorText(status.dwError, serverName));
  return ok();
}

}  // namespace kavo::net
