#include <openssl/core_names.h>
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

// Makes keys from raw bytes. Looking the algorithm up by name costs more than making the key (and
// EVP_PKEY_new_raw_public_key looks it up on every call), so each thread keeps one context.
EVP_PKEY_CTX* keyMaker() {
  thread_local const Ctx maker = [] {
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) != 1) ctx.reset();
    return ctx;
  }();
  return maker.get();
}

Pkey fromData(OSSL_PARAM* params, int selection) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* maker = keyMaker();
  if (!maker || EVP_PKEY_fromdata(maker, &key, selection, params) != 1) return nullptr;
  return Pkey(key);
}

Pkey publicKey(const Key32& u) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(u.data()), u.size()),
      OSSL_PARAM_construct_end(),
  };
  return fromData(params, EVP_PKEY_PUBLIC_KEY);
}

// Made once, then only read: OpenSSL counts the references of a shared key atomically.
EVP_PKEY* basePoint() {
  static const Pkey base = publicKey(kBasePoint);
  return base.get();
}

// A key made from the private half alone makes OpenSSL compute its public half with a fixed-base
// multiplication that costs more than a derivation with the base point. A derivation reads only
// the private half, so the key gets a placeholder public half, and public keys are derived like
// any other product. OpenSSL wipes the private half when it frees the key.
Pkey privateKey(const Key32& scalar) {
  static constexpr Key32 kPlaceholder{};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(scalar.data()),
                                        scalar.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(kPlaceholder.data()),
                                        kPlaceholder.size()),
      OSSL_PARAM_construct_end(),
  };
  return fromData(params, EVP_PKEY_KEYPAIR);
}

// A derivation context for `priv`; each derivation names its own peer.
Ctx deriver(EVP_PKEY* priv) {
  Ctx ctx(EVP_PKEY_CTX_new(priv, nullptr));
  if (ctx && EVP_PKEY_derive_init(ctx.get()) != 1) ctx.reset();
  return ctx;
}

// The caller refuses the all-zero product of a small-order point, so OpenSSL's own check of the
// peer's key is left out.
bool derive(EVP_PKEY_CTX* ctx, EVP_PKEY* peer, Key32& out) {
  size_t len = out.size();
  return EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 && EVP_PKEY_derive(ctx, out.data(), &len) == 1 &&
         len == out.size();
}

// The other half of a derivation with `u`. Making a key object walks OpenSSL's whole table of
// algorithm names, so each thread keeps one public key and writes each u into it; a derivation
// context reads it only while it derives.
EVP_PKEY* peerKey(const Key32& u) {
  thread_local const Pkey peer = publicKey(kBasePoint);
  if (!peer || EVP_PKEY_set1_encoded_public_key(peer.get(), u.data(), u.size()) != 1) return nullptr;
  return peer.get();
}

bool derive(EVP_PKEY_CTX* ctx, const Key32& u, Key32& out) {
  EVP_PKEY* peer = u == kBasePoint ? basePoint() : peerKey(u);
  return peer && derive(ctx, peer, out);
}

}  // namespace

bool scalarMult(const Key32& scalar, const Key32& u, Key32& out) {
  Pkey priv = privateKey(scalar);
  Ctx ctx = priv ? deriver(priv.get()) : nullptr;
  return ctx && derive(ctx.get(), u, out);
}

bool publicAndShared(const Key32& scalar, const Key32& u, Key32& publicKey, Key32& shared) {
  Pkey priv = privateKey(scalar);
  Ctx ctx = priv ? deriver(priv.get()) : nullptr;
  return ctx && derive(ctx.get(), basePoint(), publicKey) && derive(ctx.get(), u, shared);
}

}  // namespace kavo::crypto::detail
