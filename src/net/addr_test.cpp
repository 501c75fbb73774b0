#include "net/addr.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>
#include <vector>

namespace kavo::net {
namespace {

Addr addr(std::string_view text) {
  auto a = Addr::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : Addr();
}

TEST(Addr, ParseAndFormatRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FE80::1%eth0", "fe80::1%eth0"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::ffff:a00:1", "::ffff:10.0.0.1"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) EXPECT_EQ(addr(c.in).toString(), c.out) << c.in;
}

TEST(Addr, ParseRejectsMalformed) {
  const char* bad[] = {"",
                       "1.2.3",
                       "1.2.3.4.5",
                       "256.0.0.1",
                       "01.2.3.4",
                       "1.2.3.4 ",
                       "1..2.3",
                       "a.b.c.d",
                       "1.2.3.4%eth0",
                       ":",
                       ":1",
                       "1:",
                       "1:::2",
                       "1::2::3",
                       "12345::",
                       "1:2:3:4:5:6:7:8:9",
                       "1:2:3:4:5:6:7::8:9",
                       "::1%",
                       "::1.2.3.4.5",
                       "1.2.3.4::",
                       "g::1",
                       "1:2:3:4:5:6:7:8::"};
  for (const char* text : bad) {
    auto a = Addr::parse(text);
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.error().message(), fmt::format("dirección IP no válida: {:?}", text));
  }
}

TEST(Addr, MappedFormsAndBytes) {
  Addr mapped = addr("::ffff:192.168.1.20");
  Addr plain = addr("192.168.1.20");
  EXPECT_NE(mapped, plain);
  EXPECT_TRUE(mapped.is4in6());
  EXPECT_EQ(mapped.unmap(), plain);
  EXPECT_EQ(plain.unmap(), plain);
  EXPECT_EQ(plain.as16(), mapped.as16());
  EXPECT_EQ(plain.as4(), (std::array<uint8_t, 4>{192, 168, 1, 20}));
  EXPECT_EQ(plain.v4Number(), 0xc0a80114u);
  EXPECT_EQ(Addr::v4(0xc0a80114u), plain);
  EXPECT_EQ(addr("::1").as4(), (std::array<uint8_t, 4>{}));
  EXPECT_FALSE(Addr().valid());
  EXPECT_EQ(Addr().toString(), "invalid IP");
}

TEST(Addr, Classification) {
  struct Case {
    const char* in;
    bool loopback, linkLocal, priv, unspecified;
  } cases[] = {
      {"127.0.0.1", true, false, false, false},
      {"127.255.0.9", true, false, false, false},
      {"::1", true, false, false, false},
      {"169.254.3.4", false, true, false, false},
      {"169.255.0.1", false, false, false, false},
      {"fe80::1%eth0", false, true, false, false},
      {"febf::1", false, true, false, false},
      {"fec0::1", false, false, false, false},
      {"10.77.0.5", false, false, true, false},
      {"172.16.0.1", false, false, true, false},
      {"172.31.255.1", false, false, true, false},
      {"172.32.0.1", false, false, false, false},
      {"192.168.0.1", false, false, true, false},
      {"192.169.0.1", false, false, false, false},
      {"fd00::1", false, false, true, false},
      {"8.8.8.8", false, false, false, false},
      {"0.0.0.0", false, false, false, true},
      {"::", false, false, false, true},
      {"::ffff:127.0.0.1", false, false, false, false},  // mapped: classify after unmap()
  };
  for (const auto& c : cases) {
    Addr a = addr(c.in);
    EXPECT_EQ(a.isLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.isLinkLocal(), c.linkLocal) << c.in;
    EXPECT_EQ(a.isPrivate(), c.priv) << c.in;
    EXPECT_EQ(a.isUnspecified(), c.unspecified) << c.in;
  }
}

TEST(Addr, OrderAndHash) {
  EXPECT_LT(Addr(), addr("0.0.0.0"));
  EXPECT_LT(addr("9.255.255.255"), addr("10.0.0.0"));
  EXPECT_LT(addr("255.255.255.255"), addr("::"));
  EXPECT_LT(addr("fe80::1"), addr("fe80::1%a"));
  std::unordered_set<Addr> set{addr("10.0.0.1"), addr("::ffff:10.0.0.1"), addr("fe80::1%a"),
                               addr("fe80::1%b")};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(addr("10.0.0.1")));
}

TEST(AddrPort, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* out;
    uint16_t port;
  } cases[] = {
      {"10.0.0.1:51820", "10.0.0.1:51820", 51820}, {"0.0.0.0:0", "0.0.0.0:0", 0},
      {"1.2.3.4:65535", "1.2.3.4:65535", 65535},   {"[::1]:80", "[::1]:80", 80},
      {"[fe80::1%eth0]:7", "[fe80::1%eth0]:7", 7}, {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9", 9},
  };
  for (const auto& c : cases) {
    auto ap = AddrPort::parse(c.in);
    ASSERT_TRUE(ap) << c.in << ": " << ap.error().message();
    EXPECT_EQ(ap->toString(), c.out);
    EXPECT_EQ(ap->port(), c.port);
  }
}

TEST(AddrPort, ParseRejectsMalformed) {
  const char* bad[] = {"10.0.0.1",    "10.0.0.1:",   "10.0.0.1:65536", "10.0.0.1:-1",
                       "10.0.0.1:+1", "10.0.0.1:8x", "::1:80",         "[::1]",
                       "[::1]80",     "[::1:80",     "[1.2.3.4]:80",   "host.lan:80",
                       ":80",         "[]:80",       "10.0.0.1: 80"};
  for (const char* text : bad) EXPECT_FALSE(AddrPort::parse(text)) << text;
}

TEST(AddrPort, EqualityIsExactAddressAndPort) {
  AddrPort a(addr("10.0.0.1"), 1000);
  EXPECT_EQ(a, AddrPort(addr("10.0.0.1"), 1000));
  EXPECT_NE(a, AddrPort(addr("10.0.0.1"), 1001));
  EXPECT_NE(a, AddrPort(addr("::ffff:10.0.0.1"), 1000));
  EXPECT_LT(AddrPort(addr("10.0.0.1"), 2000), AddrPort(addr("10.0.0.2"), 1));
  std::unordered_set<AddrPort> set{a, AddrPort(addr("10.0.0.1"), 1001), a};
  EXPECT_EQ(set.size(), 2u);
}

TEST(AddrPort, DestinationBytes) {
  using B = std::vector<uint8_t>;
  const B v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto concat = [](B a, const B& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* text;
    B want;
  } cases[] = {
      {"1.2.3.4:4660", {1, 2, 3, 4, 0x34, 0x12}},
      {"[fe80::1]:1", concat(v6, {1, 0})},
      {"[fe80::1%eth0]:258", concat(v6, {'e', 't', 'h', '0', 2, 1})},
  };
  for (const auto& c : cases) {
    auto ap = AddrPort::parse(c.text);
    ASSERT_TRUE(ap) << c.text;
    EXPECT_EQ(ap->DstToBytes(), c.want) << c.text;
  }

  // Different destinations never share their bytes, whatever part tells them apart.
  const char* distinct[] = {"10.0.0.1:1",          "10.0.0.1:256",      "10.0.0.2:1",
                            "[::ffff:10.0.0.1]:1", "[fe80::1]:1",       "[fe80::1%eth0]:1",
                            "[fe80::1%eth1]:1",    "[fe80::1%eth10]:1", "[fe80::1%e]:1"};
  std::set<B> seen;
  for (const char* text : distinct)
    EXPECT_TRUE(seen.insert(AddrPort::parse(text)->DstToBytes()).second) << text;
}

TEST(Prefix, ParseMaskContains) {
  auto p = Prefix::parse("10.77.0.0/16");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bits(), 16);
  EXPECT_EQ(p->mask().toString(), "255.255.0.0");
  EXPECT_EQ(p->toString(), "10.77.0.0/16");

  struct Case {
    const char* prefix;
    const char* addr;
    bool in;
  } cases[] = {
      {"10.77.0.0/16", "10.77.3.4", true},         {"10.77.0.0/16", "10.78.0.0", false},
      {"10.77.0.5/16", "10.77.200.1", true},  // host bits in the prefix do not matter
      {"0.0.0.0/0", "203.0.113.9", true},          {"0.0.0.0/0", "::1", false},
      {"10.0.0.1/32", "10.0.0.1", true},           {"10.0.0.1/32", "10.0.0.0", false},
      {"172.16.0.0/12", "172.31.255.255", true},   {"172.16.0.0/12", "172.32.0.0", false},
      {"10.77.0.0/16", "::ffff:10.77.0.1", false}, {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fe80::1%eth0", false},        {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/128", "2001:db8::1", false},
  };
  for (const auto& c : cases) {
    auto pre = Prefix::parse(c.prefix);
    ASSERT_TRUE(pre) << c.prefix;
    EXPECT_EQ(pre->contains(addr(c.addr)), c.in) << c.prefix << " " << c.addr;
  }
}

TEST(Prefix, MaskedAndInvalid) {
  EXPECT_EQ(Prefix::parse("10.77.9.5/16")->masked().toString(), "10.77.0.0/16");
  EXPECT_EQ(Prefix::parse("2001:db8::ff/120")->masked().toString(), "2001:db8::/120");
  EXPECT_EQ(Prefix::parse("10.0.0.0/20")->mask().toString(), "255.255.240.0");
  const char* bad[] = {"10.77.0.0",  "10.77.0.0/", "10.77.0.0/33",    "10.77.0.0/-1", "10.77.0.0/016",
                       "10.77.0/16", "::/129",     "fe80::1%eth0/64", "/16",          "10.77.0.0/1 6"};
  for (const char* text : bad) {
    auto p = Prefix::parse(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().message(), fmt::format("prefijo no válido: {:?}", text));
  }
  EXPECT_FALSE(Prefix().valid());
  EXPECT_FALSE(Prefix().contains(addr("10.0.0.1")));
}

}  // namespace
}  // namespace kavo::net
