#pragma once
// Test support without GoogleTest: a registry in memory whose members joined as nodes join, for
// programs that drive the server's handlers without its sockets (the fuzz targets).

#include <array>
#include <memory>
#include <string>

#include "base/testing/fake_clock.h"
#include "coord/registry.h"

namespace kavo::coord::testing {

class Members {
 public:
  // Members 0 to 2 are in the network "Casa" (0 created it), member 3 alone in "Otra"; every
  // password is "secreto". The registry keeps its state at `statePath` (empty: in memory). Aborts
  // when a join fails: nothing could be driven without them.
  static constexpr size_t kCount = 4;
  static constexpr const char* kPassword = "secreto";
  explicit Members(std::string statePath = {});

  // The registry's options: bcrypt at its smallest cost, so that a join costs little time.
  static RegistryOptions options(std::string statePath);

  Registry& registry() { return *registry_; }
  kavo::testing::FakeClock& clock() { return clock_; }
  const proto::JoinResponse& operator[](size_t i) const { return joined_.at(i); }
  bool sameNetwork(size_t i, size_t j) const { return (i == 3) == (j == 3); }

 private:
  kavo::testing::FakeClock clock_;
  std::unique_ptr<Registry> registry_;
  std::array<proto::JoinResponse, kCount> joined_;
};

}  // namespace kavo::coord::testing
