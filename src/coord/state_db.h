#pragma once
// The server's durable state in one SQLite database: networks, their nodes and the next node id.
//
// The database runs in WAL mode with full synchronisation, and each change is one small
// transaction, so an answered join survives a crash of the process or of the machine. The schema
// carries its version in `user_version`; creating version 1 imports, in the same transaction, the
// JSON state file that earlier versions kept at the same path, which is first renamed to
// path + ".bak" and stays there as a backup. Registrations and tunnels are not kept.
//
// A StateDb is not safe for use from several threads at once: the registry serialises its calls.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "coord/sqlite.h"

namespace kavo::coord {

struct StoredNetwork {
  std::string key;  // the name case-folded (in ASCII lower case for networks of earlier versions)
  std::string name, passwordHash, discoKey;
};

struct StoredNode {
  uint32_t id = 0;
  std::string network;  // key of its network
  uint32_t host = 0;    // the address's place in the prefix
  std::string name, os, pubKey, tokenDigest;
  std::vector<std::string> localEps;
  int64_t joinedAt = 0;  // Unix time of the last join
  int64_t lastSeen = 0;  // Unix time of the last registration, as last written
};

struct StoredState {
  uint32_t nextId = 1;
  std::vector<StoredNetwork> networks;
  std::vector<StoredNode> nodes;
};

class StateDb {
 public:
  // The database at `path`, created (owner-only) and migrated when needed; an empty path keeps
  // everything in memory.
  static Result<std::unique_ptr<StateDb>> open(const std::string& path);

  Result<StoredState> load();

  // A join: the network when it is new, the node (added, or updated when it joins again) and the
  // next free id, in one transaction.
  Result<void> saveJoin(const StoredNetwork* created, const StoredNode& node, uint32_t nextId);
  Result<void> removeNodes(std::span<const uint32_t> ids);
  Result<void> setLocalEps(uint32_t id, const std::vector<std::string>& eps);
  Result<void> setLastSeen(std::span<const std::pair<uint32_t, int64_t>> seen);

  // Runs SQL as it is, for maintenance and for tests that shape a state by hand.
  Result<void> exec(std::string_view sql) { return db_.exec(sql); }

 private:
  explicit StateDb(sqlite::Db db) : db_(std::move(db)) {}
  Result<void> migrate(const std::string& backup);

  sqlite::Db db_;
};

// Where the JSON state file at `path` is kept once it has been imported.
std::string jsonBackupPath(const std::string& path);

}  // namespace kavo::coord
