// X25519 from OpenSSL's libcrypto, called through the functions of the provider that implements it
// (OSSL_PROVIDER_query_operation). The EVP layer over them makes every new key object look its
// algorithm up by walking OpenSSL's whole table of algorithm names, and an ephemeral key is a new
// key object each time: with a thousand silent peers that walk was a tenth of a node's idle time.
// The provider's own key and exchange functions do the same multiplication without it.

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string_view>

#include "crypto/x25519.h"

namespace kavo::crypto::detail {
namespace {

constexpr std::string_view kAlgorithm = "X25519";

// The provider's key management and key exchange functions for X25519, found once.
struct Provider {
  void* context = nullptr;
  OSSL_FUNC_keymgmt_new_fn* newKey = nullptr;
  OSSL_FUNC_keymgmt_import_fn* importKey = nullptr;
  OSSL_FUNC_keymgmt_free_fn* freeKey = nullptr;
  OSSL_FUNC_keyexch_newctx_fn* newExchange = nullptr;
  OSSL_FUNC_keyexch_init_fn* init = nullptr;
  OSSL_FUNC_keyexch_set_peer_fn* setPeer = nullptr;
  OSSL_FUNC_keyexch_derive_fn* derive = nullptr;
  OSSL_FUNC_keyexch_freectx_fn* freeExchange = nullptr;

  bool complete() const {
    return context && newKey && importKey && freeKey && newExchange && init && setPeer && derive &&
           freeExchange;
  }
};

// True when `names` (an algorithm's names, separated by colons) holds `name`.
bool named(const char* names, std::string_view name) {
  for (std::string_view rest = names; !rest.empty();) {
    const size_t end = rest.find(':');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Hands each function of the provider's X25519 implementation of `operation` to `take`.
template <class Take>
void eachFunction(const OSSL_PROVIDER* provider, int operation, Take take) {
  int noCache = 0;
  const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, operation, &noCache);
  for (const OSSL_ALGORITHM* a = algorithms; a && a->algorithm_names; ++a) {
    if (!named(a->algorithm_names, kAlgorithm)) continue;
    for (const OSSL_DISPATCH* f = a->implementation; f->function_id != 0; ++f) take(*f);
    break;
  }
  if (algorithms) OSSL_PROVIDER_unquery_operation(provider, operation, algorithms);
}

Provider findProvider() {
  Provider p;
  // Fetching the exchange picks the provider OpenSSL's configuration gives for X25519; the fetched
  // method is kept for the life of the process, and with it the provider stays loaded.
  static EVP_KEYEXCH* const exchange = EVP_KEYEXCH_fetch(nullptr, kAlgorithm.data(), nullptr);
  if (!exchange) return p;
  const OSSL_PROVIDER* provider = EVP_KEYEXCH_get0_provider(exchange);
  p.context = OSSL_PROVIDER_get0_provider_ctx(provider);
  eachFunction(provider, OSSL_OP_KEYMGMT, [&](const OSSL_DISPATCH& f) {
    if (f.function_id == OSSL_FUNC_KEYMGMT_NEW) p.newKey = OSSL_FUNC_keymgmt_new(&f);
    if (f.function_id == OSSL_FUNC_KEYMGMT_IMPORT) p.importKey = OSSL_FUNC_keymgmt_import(&f);
    if (f.function_id == OSSL_FUNC_KEYMGMT_FREE) p.freeKey = OSSL_FUNC_keymgmt_free(&f);
  });
  eachFunction(provider, OSSL_OP_KEYEXCH, [&](const OSSL_DISPATCH& f) {
    if (f.function_id == OSSL_FUNC_KEYEXCH_NEWCTX) p.newExchange = OSSL_FUNC_keyexch_newctx(&f);
    if (f.function_id == OSSL_FUNC_KEYEXCH_INIT) p.init = OSSL_FUNC_keyexch_init(&f);
    if (f.function_id == OSSL_FUNC_KEYEXCH_SET_PEER) p.setPeer = OSSL_FUNC_keyexch_set_peer(&f);
    if (f.function_id == OSSL_FUNC_KEYEXCH_DERIVE) p.derive = OSSL_FUNC_keyexch_derive(&f);
    if (f.function_id == OSSL_FUNC_KEYEXCH_FREECTX) p.freeExchange = OSSL_FUNC_keyexch_freectx(&f);
  });
  return p;
}

// Null when the provider lacks any of the functions: every multiplication then fails.
const Provider* provider() {
  static const Provider p = findProvider();
  return p.complete() ? &p : nullptr;
}

// A key of the provider's own, freed with the provider's function (which wipes a private half).
class Key {
 public:
  Key(const Provider& p, int selection, OSSL_PARAM* params) : p_(&p), data_(p.newKey(p.context)) {
    if (data_ && p.importKey(data_, selection, params) != 1) reset();
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { reset(); }
  void* get() const { return data_; }

 private:
  void reset() {
    if (data_) p_->freeKey(data_);
    data_ = nullptr;
  }
  const Provider* p_;
  void* data_;
};

Key publicKey(const Provider& p, const Key32& u) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(u.data()), u.size()),
      OSSL_PARAM_construct_end(),
  };
  return Key(p, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, params);
}

// A key made from the private half alone makes OpenSSL compute its public half with a fixed-base
// multiplication that costs more than a derivation with the base point. A derivation reads only
// the private half, so the key gets a placeholder public half, and public keys are derived like
// any other product.
Key privateKey(const Provider& p, const Key32& scalar) {
  static constexpr Key32 kPlaceholder{};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(scalar.data()),
                                        scalar.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(kPlaceholder.data()),
                                        kPlaceholder.size()),
      OSSL_PARAM_construct_end(),
  };
  return Key(p, OSSL_KEYMGMT_SELECT_KEYPAIR, params);
}

// Made once, then only read: the provider counts a shared key's references atomically.
void* basePoint(const Provider& p) {
  static const Key base = publicKey(p, Key32{9});
  return base.get();
}

// Derivations with one private key; each names its own peer.
class Exchange {
 public:
  Exchange(const Provider& p, const Key32& scalar) : p_(p), priv_(privateKey(p, scalar)) {
    if (priv_.get()) ctx_ = p.newExchange(p.context);
    if (ctx_ && p.init(ctx_, priv_.get(), nullptr) != 1) {
      p.freeExchange(ctx_);
      ctx_ = nullptr;
    }
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (ctx_) p_.freeExchange(ctx_);
  }

  // The provider refuses an all-zero product, as the caller does.
  bool derive(void* peer, Key32& out) {
    size_t len = 0;
    return ctx_ && peer && p_.setPeer(ctx_, peer) == 1 &&
           p_.derive(ctx_, out.data(), &len, out.size()) == 1 && len == out.size();
  }
  bool derive(const Key32& u, Key32& out) { return derive(publicKey(p_, u).get(), out); }

 private:
  const Provider& p_;
  Key priv_;
  void* ctx_ = nullptr;
};

}  // namespace

bool scalarMult(const Key32& scalar, const Key32& u, Key32& out) {
  const Provider* p = provider();
  if (!p) return false;
  Exchange exchange(*p, scalar);
  return exchange.derive(u, out);
}

bool publicAndShared(const Key32& scalar, const Key32& u, Key32& publicKey, Key32& shared) {
  const Provider* p = provider();
  if (!p) return false;
  Exchange exchange(*p, scalar);
  return exchange.derive(basePoint(*p), publicKey) && exchange.derive(u, shared);
}

}  // namespace kavo::crypto::detail
