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

}  // namespace

bool scalarMult(const Key32& scalar, const Key32& u, Key32& out) {
  // OpenSSL keeps the private key in memory it wipes when the key is freed.
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!priv) return false;
  size_t len = out.size();
  if (u == kBasePoint)  // the public key, which OpenSSL computed with the key itself
    return EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) == 1 && len == out.size();
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
  if (!peer) return false;
  Ctx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return false;
  return EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
}

}  // namespace kavo::crypto::detail
