#include "crypto/thread_handles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kavo::crypto::detail {

void must(gcry_error_t err, const char* what) {
  if (err == 0) return;
  std::fprintf(stderr, "kavo: libgcrypt %s: %s\n", what, gcry_strerror(err));
  std::abort();
}

void require(bool cond, const char* what) {
  if (cond) return;
  std::fprintf(stderr, "kavo: crypto: %s\n", what);
  std::abort();
}

MdHandle::MdHandle(int algo, unsigned flags) {
  init();
  must(gcry_md_open(&h_, algo, flags), "md_open");
}

MdHandle::~MdHandle() {
  gcry_md_close(h_);
}

AeadHandle::AeadHandle() {
  init();
  must(gcry_cipher_open(&h_, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0), "cipher_open");
}

AeadHandle::~AeadHandle() {
  gcry_cipher_close(h_);
  wipe(key_);
}

namespace {

// Whether two keys are equal, without a branch on their bytes. A word at a time: this runs on every
// packet, and a byte loop through a volatile accumulator cost 50 ns, a sixth of sealing a small one.
bool sameKey(const Key32& a, const Key32& b) {
  uint64_t diff = 0;
  for (size_t i = 0; i < a.size(); i += sizeof(uint64_t)) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    diff |= x ^ y;
  }
  return diff == 0;
}

}  // namespace

gcry_cipher_hd_t AeadHandle::start(const Key32& key, const uint8_t* nonce12, std::span<const uint8_t> ad) {
  if (!keyed_ || !sameKey(key, key_)) {
    must(gcry_cipher_setkey(h_, key.data(), key.size()), "chacha20 setkey");
    key_ = key;
    keyed_ = true;
  }
  must(gcry_cipher_setiv(h_, nonce12, 12), "chacha20 setiv");
  if (!ad.empty()) must(gcry_cipher_authenticate(h_, ad.data(), ad.size()), "poly1305 authenticate");
  return h_;
}

void AeadHandle::forgetKey() {
  wipe(key_);
  keyed_ = false;
}

HmacHandle::HmacHandle() = default;

HmacHandle::~HmacHandle() {
  wipe(key_);
}

gcry_md_hd_t HmacHandle::start(std::span<const uint8_t> key) {
  // A reset HMAC handle is back at its keyed state, so the same key needs nothing more. The
  // comparison is over public lengths and takes the same time for any bytes.
  if (keyed_ && key.size() == keySize_ && constantTimeEqual(key, std::span(key_).first(keySize_)))
    return md_.get();
  // An empty key is legal for HMAC; libgcrypt wants a non-null pointer for it.
  static const uint8_t kNoKey = 0;
  must(gcry_md_setkey(md_.get(), key.empty() ? &kNoKey : key.data(), key.size()), "hmac setkey");
  keyed_ = key.size() <= kMaxKept;
  if (keyed_) {
    std::memcpy(key_.data(), key.data(), key.size());
    keySize_ = key.size();
  }
  return md_.get();
}

void HmacHandle::forgetKey() {
  wipe(key_);
  keySize_ = 0;
  keyed_ = false;
}

ThreadHandles::ThreadHandles()
    : blake2s{MdHandle(GCRY_MD_BLAKE2S_128, 0), MdHandle(GCRY_MD_BLAKE2S_160, 0),
              MdHandle(GCRY_MD_BLAKE2S_224, 0), MdHandle(GCRY_MD_BLAKE2S_256, 0)} {}

namespace {

class Registry {
 public:
  ThreadHandles* acquire() {
    std::lock_guard lock(mu_);
    std::unique_ptr<ThreadHandles> set;
    if (spare_.empty()) {
      set = std::make_unique<ThreadHandles>();
    } else {
      set = std::move(spare_.back());
      spare_.pop_back();
    }
    ThreadHandles* raw = set.get();
    inUse_[std::this_thread::get_id()] = std::move(set);
    return raw;
  }

  void release() {
    std::lock_guard lock(mu_);
    auto it = inUse_.find(std::this_thread::get_id());
    if (it == inUse_.end()) return;
    it->second->aead.forgetKey();
    it->second->hmacSha256.forgetKey();
    spare_.push_back(std::move(it->second));
    inUse_.erase(it);
  }

 private:
  std::mutex mu_;  // guards inUse_ and spare_
  std::unordered_map<std::thread::id, std::unique_ptr<ThreadHandles>> inUse_;
  std::vector<std::unique_ptr<ThreadHandles>> spare_;  // sets of threads that have ended
};

// Never destroyed: threads may still use their handles while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Its destructor runs when the thread ends and must not read the object itself (see the header).
struct ExitHook {
  ExitHook() = default;
  ~ExitHook() { registry().release(); }
};

}  // namespace

ThreadHandles& threadHandles() {
  thread_local ThreadHandles* mine = nullptr;  // trivially destructible, so safe under emulated TLS
  if (mine) return *mine;
  thread_local ExitHook hook;
  mine = registry().acquire();
  return *mine;
}

}  // namespace kavo::crypto::detail
