#pragma once
// Certificates made at test time with OpenSSL (Linux tests only): roots, intermediates and server
// certificates with chosen names, validity and key usage. Keys are P-256, so making one is fast.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "net/certverify.h"

namespace kavo::net::testing {

struct TestCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;

  Bytes der() const {
    unsigned char* out = nullptr;
    int n = i2d_X509(cert.get(), &out);
    Bytes b(out, out + n);
    OPENSSL_free(out);
    return b;
  }
  std::string pem() const {
    return toPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  }
  std::string keyPem() const {
    return toPem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }

 private:
  template <class F>
  static std::string toPem(F write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, n);
    BIO_free(b);
    return s;
  }
};

struct CertSpec {
  std::string commonName;
  std::vector<std::string> names;  // subject alternative names: "DNS:host" or "IP:1.2.3.4"
  bool ca = false;
  long validFromSeconds = -3600;  // relative to now
  long validForSeconds = 86400;
  const char* extendedUsage = "serverAuth";  // nullptr: no extended key usage extension
};

inline std::shared_ptr<EVP_PKEY> newKey() {
  return {EVP_EC_gen("P-256"), EVP_PKEY_free};
}

inline void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signed by `issuer`, or self-signed when issuer is null.
inline TestCert makeCert(const CertSpec& spec, const TestCert* issuer = nullptr) {
  static long serial = 1;
  TestCert out{std::shared_ptr<X509>(X509_new(), X509_free), newKey()};
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), spec.validFromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.validFromSeconds + spec.validForSeconds);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  addExtension(x, issuerCert, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(x, issuerCert, NID_key_usage,
               spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  addExtension(x, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(x, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (!spec.ca && spec.extendedUsage) addExtension(x, issuerCert, NID_ext_key_usage, spec.extendedUsage);
  if (!spec.names.empty()) {
    std::string sans;
    for (const auto& n : spec.names) sans += (sans.empty() ? "" : ",") + n;
    addExtension(x, issuerCert, NID_subject_alt_name, sans);
  }
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

inline TestCert makeRoot(const std::string& cn) {
  return makeCert({.commonName = cn, .ca = true});
}

inline TestCert makeServer(const TestCert& issuer, std::vector<std::string> names) {
  return makeCert({.commonName = "servidor", .names = std::move(names)}, &issuer);
}

// A pool that trusts exactly `roots`.
inline CertPool poolOf(const std::vector<const TestCert*>& roots) {
  std::string pem;
  for (const TestCert* r : roots) pem += r->pem();
  return *CertPool::fromPem(pem);
}

}  // namespace kavo::net::testing
