// Feeds arbitrary bytes to the parser of the authenticated relay messages and checks the MAC
// against a rebuild: a message passes CheckAuthMac exactly when it is, up to its MAC, the message
// that BuildAuthRegistration or BuildAuthForward makes of the fields it parses to.
#include <cstdlib>

#include "proto/relay_auth.h"

using namespace kavo;
using namespace kavo::proto;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The key of the seeds in fuzz/corpus/relay_auth_fuzz.
const RelayKey& fuzzKey() {
  static const RelayKey key = relayKey(NodeToken{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 7);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  auto m = ParseAuth(in);
  if (!m) return 0;
  const RelayKey& key = fuzzKey();
  if (m->kind == kKindAuthRegistration) {
    const auto rebuilt = BuildAuthRegistration(key, m->node, m->counter);
    check(CheckAuthMac(key, rebuilt));
    check(CheckAuthMac(key, in) == same(rebuilt, in.first(kAuthRegistrationSize)));
    return 0;
  }
  static std::array<uint8_t, kMaxFramePayload + kAuthForwardHeaderSize> buf;
  auto rebuilt = BuildAuthForward(key, m->node, m->counter, m->dst, m->payload, buf);
  check(rebuilt && rebuilt->size() == in.size());
  check(CheckAuthMac(key, *rebuilt));
  check(CheckAuthMac(key, in) ==
        same(rebuilt->first(kAuthForwardHeaderSize), in.first(kAuthForwardHeaderSize)));
  auto again = ParseAuth(*rebuilt);
  check(again && again->node == m->node && again->counter == m->counter && again->dst == m->dst &&
        same(again->payload, m->payload));
  return 0;
}
