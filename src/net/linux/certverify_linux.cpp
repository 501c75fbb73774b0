// Certificate parsing and chain verification with OpenSSL.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "net/addr.h"
#include "net/certverify.h"

namespace kavo::net {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

X509Ptr parseDer(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();  // trailing bytes
  return cert;
}

// Go-like wording for the failures a user can act on; OpenSSL's own text for the rest.
std::string verifyErrorText(int code, std::string_view serverName) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "certificado firmado por una autoridad desconocida";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("el certificado no es válido para {}", serverName);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "el certificado ha caducado o aún no es válido";
    case X509_V_ERR_INVALID_PURPOSE:
      return "el certificado no sirve para autenticar un servidor";
    default:
      return fmt::format("certificado no válido: {}", X509_verify_cert_error_string(code));
  }
}

}  // namespace

Result<std::shared_ptr<const void>> nativePool(const std::vector<Bytes>& der, bool system) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreFree{});
  if (!store) return errorf("memoria insuficiente para los certificados");
  if (system) {
    if (X509_STORE_set_default_paths(store.get()) != 1) {
      ERR_clear_error();
      return errorf("no se puede leer el almacén de certificados del sistema");
    }
    return std::shared_ptr<const void>(store);
  }
  for (size_t i = 0; i < der.size(); i++) {
    X509Ptr cert = parseDer(der[i]);
    if (!cert) return errorf("certificado {} no válido", i + 1);
    X509_STORE_add_cert(store.get(), cert.get());  // takes its own reference
  }
  ERR_clear_error();
  return std::shared_ptr<const void>(store);
}

Result<void> verifyChain(const CertChain& chain, std::string_view serverName, const CertPool& roots) {
  if (chain.empty()) return errorf("el servidor no ha enviado certificado");
  if (serverName.empty()) return errorf("falta el nombre del servidor para verificar su certificado");
  auto* store = static_cast<X509_STORE*>(const_cast<void*>(roots.native().get()));
  if (!store) return errorf("certificado firmado por una autoridad desconocida");
  X509Ptr leaf = parseDer(chain[0]);
  if (!leaf) return errorf("el certificado del servidor no es válido");
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  for (size_t i = 1; i < chain.size(); i++) {
    X509Ptr cert = parseDer(chain[i]);
    if (!cert) return errorf("el certificado intermedio {} no es válido", i);
    sk_X509_push(intermediates.get(), cert.release());
  }

  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), intermediates.get()) != 1)
    return errorf("memoria insuficiente para verificar el certificado");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // Any certificate of the pool is a trust anchor, as the pool is given; names come from the
  // subject alternative names only, wildcards only as a whole left-most label.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_hostflags(param,
                                  X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  std::string name(serverName);
  if (Addr::parse(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  }
  int rc = X509_verify_cert(ctx.get());
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (rc == 1) return ok();
  return errorf("{}", verifyErrorText(code, serverName));
}

}  // namespace kavo::net
