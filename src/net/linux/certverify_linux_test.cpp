#include "net/certverify.h"

#include <gtest/gtest.h>

#include "net/testing/test_certs.h"

namespace kavo::net {
namespace {

using namespace testing;

// Three roots: one in the test's "system" store, one standing in for the built-in fallback roots,
// one trusted by neither. Each has an intermediate that signs server certificates.
class VerifyWithFallback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new State;
    s_->trust = TrustSources{poolOf({&s_->systemRoot}), poolOf({&s_->fallbackRoot})};
  }
  static void TearDownTestSuite() { delete s_; }

  struct Authority {
    TestCert root, intermediate;
    explicit Authority(const std::string& name)
        : root(makeRoot(name)),
          intermediate(makeCert({.commonName = name + " intermedia", .ca = true}, &root)) {}
    CertChain chainFor(const CertSpec& leafSpec) const {
      return {makeCert(leafSpec, &intermediate).der(), intermediate.der()};
    }
  };
  struct State {
    Authority system{"Sistema"}, fallback{"Respaldo"}, stranger{"Desconocida"};
    TestCert& systemRoot = system.root;
    TestCert& fallbackRoot = fallback.root;
    TrustSources trust;
  };
  static State* s_;

  static CertSpec server(std::vector<std::string> names) {
    return {.commonName = "servidor", .names = names};
  }
};
VerifyWithFallback::State* VerifyWithFallback::s_ = nullptr;

TEST_F(VerifyWithFallback, Outcomes) {
  CertSpec expired = server({"DNS:coord.example.test"});
  expired.validFromSeconds = -7200;
  expired.validForSeconds = 3600;
  CertSpec clientOnly = server({"DNS:coord.example.test"});
  clientOnly.extendedUsage = "clientAuth";
  CertSpec cnOnly{.commonName = "coord.example.test"};

  struct Case {
    const char* name;
    CertChain chain;
    const char* serverName;
    const char* want;  // "" for accepted
  } cases[] = {
      {"system root", s_->system.chainFor(server({"DNS:coord.example.test"})), "coord.example.test", ""},
      {"fallback root only", s_->fallback.chainFor(server({"DNS:coord.example.test"})), "coord.example.test",
       ""},
      {"neither root", s_->stranger.chainFor(server({"DNS:coord.example.test"})), "coord.example.test",
       "certificado firmado por una autoridad desconocida"},
      // The system store's error is the one reported, not the fallback's.
      {"wrong name, system root", s_->system.chainFor(server({"DNS:coord.example.test"})),
       "otro.example.test", "el certificado no es válido para otro.example.test"},
      {"wrong name, fallback root", s_->fallback.chainFor(server({"DNS:coord.example.test"})),
       "otro.example.test", "certificado firmado por una autoridad desconocida"},
      {"name only in the subject", s_->system.chainFor(cnOnly), "coord.example.test",
       "el certificado no es válido para coord.example.test"},
      {"wildcard", s_->system.chainFor(server({"DNS:*.example.test"})), "coord.example.test", ""},
      {"wildcard covers one label", s_->system.chainFor(server({"DNS:*.example.test"})),
       "a.coord.example.test", "el certificado no es válido para a.coord.example.test"},
      {"IP address", s_->fallback.chainFor(server({"IP:127.0.0.1"})), "127.0.0.1", ""},
      {"IP address mismatch", s_->system.chainFor(server({"IP:127.0.0.1"})), "127.0.0.2",
       "el certificado no es válido para 127.0.0.2"},
      {"expired", s_->system.chainFor(expired), "coord.example.test",
       "el certificado ha caducado o aún no es válido"},
      {"client certificate", s_->system.chainFor(clientOnly), "coord.example.test",
       "el certificado no sirve para autenticar un servidor"},
      {"intermediate missing",
       {s_->system.chainFor(server({"DNS:coord.example.test"}))[0]},
       "coord.example.test",
       "certificado firmado por una autoridad desconocida"},
      {"no certificate", {}, "coord.example.test", "el servidor no ha enviado certificado"},
      {"garbage",
       {Bytes{0x30, 0x03, 1, 2, 3}},
       "coord.example.test",
       "el certificado del servidor no es válido"},
  };
  for (const auto& c : cases) {
    auto got = verifyWithFallback(c.chain, c.serverName, s_->trust);
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << c.name;
  }
}

TEST_F(VerifyWithFallback, RealSystemStoreRejectsTestChain) {
  TrustSources real{CertPool::system(), poolOf({&s_->fallbackRoot})};
  auto chain = s_->stranger.chainFor(server({"DNS:coord.example.test"}));
  auto got = verifyWithFallback(chain, "coord.example.test", real);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "certificado firmado por una autoridad desconocida");
  EXPECT_TRUE(verifyWithFallback(s_->fallback.chainFor(server({"DNS:coord.example.test"})),
                                 "coord.example.test", real));
}

TEST(FallbackRoots, BuiltInTextParses) {
  auto roots = parseFallbackRoots();
  ASSERT_TRUE(roots) << roots.error().message();
  EXPECT_EQ(roots->certificates().size(), 2u);
  EXPECT_EQ(fallbackRootsOrDie().certificates().size(), 2u);
}

TEST(CertPool, FromPemRejectsBadText) {
  auto root = makeRoot("R");
  std::string good = root.pem();
  std::string badBase64 = good;
  badBase64[40] = '*';
  std::string badDer = "-----BEGIN CERTIFICATE-----\nMAMBAgM=\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string pem;
    const char* want;
  } cases[] = {
      {"", "PEM: ningún certificado"},
      {"texto sin certificados", "PEM: ningún certificado"},
      {good.substr(0, good.size() - 30), "PEM: falta el final del certificado"},
      {badDer, "certificado 1 no válido"},
      {good + badDer, "certificado 2 no válido"},
  };
  for (const auto& c : cases) {
    auto pool = CertPool::fromPem(c.pem);
    ASSERT_FALSE(pool) << c.pem;
    EXPECT_EQ(pool.error().message(), c.want);
  }
  EXPECT_FALSE(CertPool::fromPem(badBase64));
  auto two = CertPool::fromPem("# comentario\n" + good + "texto entre medias\n" + makeRoot("S").pem());
  ASSERT_TRUE(two);
  EXPECT_EQ(two->certificates().size(), 2u);
}

}  // namespace
}  // namespace kavo::net
