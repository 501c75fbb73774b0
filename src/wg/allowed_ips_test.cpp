#include "wg/allowed_ips.h"

#include <gtest/gtest.h>

#include "net/addr.h"
#include "wg/uapi.h"

namespace kavo::wg {
namespace {

struct Owner {
  const char* name;
};

IP ip(const char* text) {
  auto a = *net::Addr::parse(text);
  if (a.is4()) {
    auto b = a.as4();
    return IP::fromBytes(b);
  }
  auto b = a.as16();
  return IP::fromBytes(b);
}
IPPrefix prefix(const char* addr, int bits) {
  return IPPrefix::masked(ip(addr), bits);
}

TEST(AllowedIPs, LongestPrefixWinsPerFamily) {
  Owner a{"a"}, b{"b"}, c{"c"}, d{"d"};
  AllowedIPs<Owner> t;
  t.insert(prefix("10.0.0.0", 8), &a);
  t.insert(prefix("10.1.0.0", 16), &b);
  t.insert(prefix("10.1.2.3", 32), &c);
  t.insert(prefix("0.0.0.0", 0), &d);
  t.insert(prefix("fd00::", 8), &b);
  t.insert(prefix("fd00::1", 128), &a);
  struct Case {
    const char* addr;
    Owner* want;
  } cases[] = {
      {"10.1.2.3", &c}, {"10.1.2.4", &b}, {"10.2.0.1", &a},     {"192.168.1.1", &d},
      {"fd00::1", &a},  {"fd00::2", &b},  {"fe80::1", nullptr},
  };
  for (const auto& cs : cases) {
    IP x = ip(cs.addr);
    EXPECT_EQ(t.lookup(x.view()), cs.want) << cs.addr;
  }
  EXPECT_EQ(t.lookup(std::vector<uint8_t>(5)), nullptr) << "neither IPv4 nor IPv6";
}

TEST(AllowedIPs, InsertTakesPrefixFromOtherOwnerAndRemoveOwnerLeavesOthers) {
  Owner a{"a"}, b{"b"};
  AllowedIPs<Owner> t;
  t.insert(prefix("10.0.0.1", 32), &a);
  t.insert(prefix("10.0.0.0", 24), &a);
  t.insert(prefix("10.0.0.1", 32), &b);  // moves to b
  EXPECT_EQ(t.lookup(ip("10.0.0.1").view()), &b);
  EXPECT_EQ(t.prefixesOf(&a), std::vector<IPPrefix>{prefix("10.0.0.0", 24)});
  t.removeOwner(&b);
  EXPECT_EQ(t.lookup(ip("10.0.0.1").view()), &a) << "the /24 of a still covers it";
  t.removeOwner(&a);
  EXPECT_EQ(t.lookup(ip("10.0.0.1").view()), nullptr);
}

TEST(AllowedIPs, PrefixesAreMaskedAndListedInOrder) {
  Owner a{"a"};
  AllowedIPs<Owner> t;
  t.insert(prefix("10.9.8.7", 16), &a);
  t.insert(prefix("2001:db8::1", 32), &a);
  t.insert(prefix("10.0.0.2", 32), &a);
  t.insert(prefix("10.0.0.1", 32), &a);
  std::vector<std::string> shown;
  for (const auto& p : t.prefixesOf(&a)) shown.push_back(formatPrefix(p));
  EXPECT_EQ(shown, (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/32", "10.9.0.0/16", "2001:db8::/32"}));
}

}  // namespace
}  // namespace kavo::wg
