#include <gtest/gtest.h>

#include "net/certverify.h"
#include "net/windows/test_pki_windows.h"

namespace kavo::net {
namespace {

using namespace kavo::net::testing;

Bytes derOf(const char* pem) {
  auto pool = CertPool::fromPem(pem);
  EXPECT_TRUE(pool) << pool.error().message();
  return pool ? pool->certificates().at(0) : Bytes{};
}

CertPool poolOf(const char* pem) {
  auto pool = CertPool::fromPem(pem);
  EXPECT_TRUE(pool) << pool.error().message();
  return pool ? *pool : CertPool{};
}

TEST(CertVerifyWindows, FallbackRootsAfterTheSystemStore) {
  const CertChain full{derOf(kTestServerPem), derOf(kTestIntermediatePem)};
  const CertChain leafOnly{derOf(kTestServerPem)};
  const TrustSources testRoot{CertPool::system(), poolOf(kTestRootPem)};
  const TrustSources otherRoot{CertPool::system(), poolOf(kOtherRootPem)};
  struct Case {
    const char* name;
    const CertChain& chain;
    const char* serverName;
    const TrustSources& trust;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"chain to the fallback root", full, "localhost", testRoot, nullptr},
      {"root neither trusts", full, "localhost", otherRoot,
       "certificado firmado por una autoridad desconocida"},
      {"intermediate missing", leafOnly, "localhost", testRoot,
       "certificado firmado por una autoridad desconocida"},
      // The fallback's own refusal (the name) is not what is reported: the system store's is.
      {"wrong host name", full, "otro.example", testRoot,
       "certificado firmado por una autoridad desconocida"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verifyWithFallback(c.chain, c.serverName, c.trust);
    if (!c.error) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(CertVerifyWindows, ServerNameChecked) {
  const CertChain full{derOf(kTestServerPem), derOf(kTestIntermediatePem)};
  const CertPool roots = poolOf(kTestRootPem);
  struct Case {
    const char* serverName;
    bool accepted;
  } cases[] = {{"localhost", true},  {"127.0.0.1", true}, {"otro.example", false},
               {"127.0.0.2", false}, {"::1", false},      {"host.localhost", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverName);
    auto got = verifyChain(full, c.serverName, roots);
    if (c.accepted) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), fmt::format("el certificado no es válido para {}", c.serverName));
    }
  }
}

TEST(CertVerifyWindows, RefusalCarriesTheSystemStoresError) {
  const CertChain full{derOf(kTestServerPem), derOf(kTestIntermediatePem)};
  auto system = verifyChain(full, "otro.example", CertPool::system());
  ASSERT_FALSE(system);
  // The fallback fails for another reason (wrong name); the system store's text is the one kept.
  auto got = verifyWithFallback(full, "otro.example", {CertPool::system(), poolOf(kOtherRootPem)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), system.error().message());
}

TEST(CertVerifyWindows, MalformedInput) {
  EXPECT_FALSE(verifyWithFallback({}, "localhost", {CertPool::system(), poolOf(kTestRootPem)}));
  auto garbage = verifyChain({Bytes{0x30, 0x03, 1, 2, 3}}, "localhost", poolOf(kTestRootPem));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "el certificado del servidor no es válido");
  EXPECT_FALSE(CertPool::fromPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

TEST(CertVerifyWindows, BuiltInRootsParse) {
  auto roots = parseFallbackRoots();
  ASSERT_TRUE(roots) << roots.error().message();
  EXPECT_EQ(roots->certificates().size(), 2u);
}

}  // namespace
}  // namespace kavo::net
