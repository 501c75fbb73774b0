#include <openssl/evp.h>

#include <memory>

#include "crypto/x25519.h"

namespace kavo::crypto::detail {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

constexpr Key32 kBasePoint = {9};

bool derive(EVP_PKEY* priv, const Key32& u, Key32& out) {
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
  if (!peer) return false;
  Ctx ctx(EVP_PKEY_CTX_new(priv, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return false;
  size_t len = out.size();
  return EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

// OpenSSL computes the public key with the key itself, and wipes the private key when it frees it.
Pkey privateKey(const Key32& scalar) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
}

bool publicOf(EVP_PKEY* priv, Key32& out) {
  size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(priv, out.data(), &len) == 1 && len == out.size();
}

}  // namespace

bool scalarMult(const Key32& scalar, const Key32& u, Key32& out) {
  Pkey priv = privateKey(scalar);
  if (!priv) return false;
  return u == kBasePoint ? publicOf(priv.get(), out) : derive(priv.get(), u, out);
}

bool publicAndShared(const Key32& scalar, const Key32& u, Key32& publicKey, Key32& shared) {
  Pkey priv = privateKey(scalar);
  return priv && publicOf(priv.get(), publicKey) && derive(priv.get(), u, shared);
}

}  // namespace kavo::crypto::detail
