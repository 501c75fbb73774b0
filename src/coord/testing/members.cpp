#include "coord/testing/members.h"

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "crypto/bcrypt.h"

namespace kavo::coord::testing {
namespace {

[[noreturn]] void fail(const Error& e) {
  std::fprintf(stderr, "miembros de prueba: %s\n", e.message().c_str());
  std::abort();
}

}  // namespace

RegistryOptions Members::options(std::string statePath) {
  return {.udpPort = 41641, .bcryptCost = crypto::kBcryptMinCost, .statePath = std::move(statePath)};
}

Members::Members(std::string statePath)
    : registry_(std::make_unique<Registry>(options(std::move(statePath)), clock_)) {
  if (auto r = registry_->load(); !r) fail(r.error());
  for (size_t i = 0; i < kCount; ++i) {
    const bool creates = i == 0 || i == 3;
    const uint8_t key[32] = {uint8_t(i + 1)};
    proto::JoinRequest req{i == 3 ? "Otra" : "Casa",   kPassword, creates, base64Encode(key),
                           "nodo" + std::to_string(i), "linux"};
    auto joined = registry_->join(req, net::Addr::v4(192, 0, 2, uint8_t(i + 1)));
    if (!joined) fail(joined.error());
    joined_[i] = std::move(*joined);
  }
}

}  // namespace kavo::coord::testing
