#pragma once
// Test support: a throwaway PostgreSQL server from Debian's packages. initdb makes its cluster in a
// temporary folder, and it listens only on a Unix socket there (no TCP). PostgreSQL refuses to run
// as root, so when the tests run as root the server runs as `nobody`, which owns the folder.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace kavo::coord::testing {

class PgServer {
 public:
  // The folder of the newest installed PostgreSQL's programs (/usr/lib/postgresql/N/bin), if any.
  static std::optional<std::string> binDir();

  // One server for the whole test program, started at the first call and stopped at its exit.
  // Fails when PostgreSQL is not installed (see binDir) or does not start.
  static Result<PgServer*> shared();

  // Makes and starts a cluster with the programs in `bin`.
  static Result<std::unique_ptr<PgServer>> start(const std::string& bin);
  ~PgServer();  // stops the server and removes its folder

  // A new, empty database, and its connection URI.
  Result<std::string> createDatabase();
  Result<void> restart();

 private:
  PgServer(std::string bin, std::string dir) : bin_(std::move(bin)), dir_(std::move(dir)) {}
  Result<void> run(const std::string& what, const std::string& args) const;
  std::string uri(const std::string& database) const;

  const std::string bin_, dir_;
  bool started_ = false;
  int databases_ = 0;
};

}  // namespace kavo::coord::testing
