// Fuzzes the polled map's shortcut against a whole read: an input is a last body and a polled
// body, separated by a NUL byte. The last body is read whole, as the engine read it; whenever the
// shortcut gives a map for the polled body, a whole read of that body must give the same map.

#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "client/netmap.h"
#include "proto/records.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavo;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t split = in.find('\0');
  if (split == std::string_view::npos) return 0;
  const std::string_view lastBody = in.substr(0, split), body = in.substr(split + 1);
  auto last = json::decode<proto::NetMap>(lastBody);
  if (!last) return 0;
  auto got = client::decodeWithKnownPeers(body, lastBody, last->Peers);
  if (!got) return 0;
  auto whole = json::decode<proto::NetMap>(body);
  check(whole.has_value() && *whole == *got);
  return 0;
}
