// Feeds arbitrary text to the address, prefix, URL and proxy-rule parsers, and checks that what
// parses prints back to text that parses to the same value.
#include <cstdlib>
#include <string_view>

#include "net/addr.h"
#include "net/http_proxy.h"
#include "net/url.h"

using namespace kavo::net;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto a = Addr::parse(in)) check(*Addr::parse(a->toString()) == *a);
  if (auto ap = AddrPort::parse(in)) check(*AddrPort::parse(ap->toString()) == *ap);
  if (auto p = Prefix::parse(in)) {
    auto again = Prefix::parse(p->toString());
    check(again && *again == *p && p->contains(p->masked().addr()));
  }
  if (auto u = Url::parse(in)) {
    auto again = Url::parse(u->toString());
    check(again && again->host == u->host && again->port == u->port && again->target == u->target);
  }
  // The text as a NO_PROXY list must never crash the matcher.
  if (auto target = Url::parse("https://a.example.test:8443/")) {
    (void)proxyFor(*target, ProxyEnv{.httpsProxy = "http://proxy:3128", .noProxy = std::string(in)});
  }
  return 0;
}
