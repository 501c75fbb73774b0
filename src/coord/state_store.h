#pragma once
// The server's durable state behind one interface: networks, their nodes and the next node id.
// Two engines keep it: an SQLite file (state_db.h), the embedded default for one machine, and a
// PostgreSQL database (state_pg.h). Each change is one transaction, committed before the call
// returns, so a change that the server answered survives a crash. Registrations and tunnels are
// not kept.
//
// A store is not safe for use from several threads at once: the registry serialises its calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavo::coord {

struct StoredNetwork {
  std::string key;  // the name case-folded (in ASCII lower case for networks of earlier versions)
  std::string name, passwordHash, discoKey;

  bool operator==(const StoredNetwork&) const = default;
};

struct StoredNode {
  uint32_t id = 0;
  std::string network;  // key of its network
  uint32_t host = 0;    // the address's place in the prefix
  std::string name, os, pubKey, tokenDigest;
  std::vector<std::string> localEps;
  int64_t joinedAt = 0;  // Unix time of the last join
  int64_t lastSeen = 0;  // Unix time of the last registration, as last written

  bool operator==(const StoredNode&) const = default;
};

// Networks in the order they were created (of two whose names fold alike, the registry finds the
// first by the folded name), nodes in the order of their ids.
struct StoredState {
  uint32_t nextId = 1;
  std::vector<StoredNetwork> networks;
  std::vector<StoredNode> nodes;

  bool operator==(const StoredState&) const = default;
};

// A watch on a store's changes (see StateStore::watch): it ends when destroyed.
class StoreWatch {
 public:
  virtual ~StoreWatch() = default;
};

class StateStore {
 public:
  virtual ~StateStore() = default;

  // Where the state is kept, as errors name it: the file, or the database without its password.
  virtual const std::string& where() const = 0;

  virtual Result<StoredState> load() = 0;

  // A join: the network when it is new, the node (added, or updated when it joins again: its name,
  // OS, token and join time) and the next free id, in one transaction. A store that other servers
  // share gives a new node the next id and, when another server took the planned one, the lowest
  // free address of the network: `node` and `nextId` then say what was saved.
  virtual Result<void> saveJoin(const StoredNetwork* created, StoredNode& node, uint32_t& nextId) = 0;
  virtual Result<void> removeNodes(std::span<const uint32_t> ids) = 0;
  virtual Result<void> setLocalEps(uint32_t id, const std::vector<std::string>& eps) = 0;
  virtual Result<void> setLastSeen(std::span<const std::pair<uint32_t, int64_t>> seen) = 0;

  // Copies a whole state into this store in one transaction; refused unless the store holds no
  // network yet.
  virtual Result<void> importState(const StoredState& state) = 0;

  // Calls `changed`, on a thread of the store's own, soon after another server that shares the
  // store commits a change (all but last-seen times), and whenever changes may have been missed.
  // Nothing (a null watch) for a store that no other server can share.
  virtual Result<std::unique_ptr<StoreWatch>> watch(std::function<void()> changed) {
    (void)changed;
    return std::unique_ptr<StoreWatch>();
  }
};

// True for a PostgreSQL connection URI ("postgresql://…" or "postgres://…").
bool isPostgresUri(std::string_view where);

// The store that `where` names: a PostgreSQL connection URI, or the path of an SQLite database
// (created when missing; see state_db.h); an empty text keeps everything in memory.
Result<std::unique_ptr<StateStore>> openStateStore(const std::string& where);

// Copies the state in the file at `from` (an SQLite database or an earlier JSON state file, read
// without changing it; see loadStateFile) into the store that `to` names, which must hold no
// network yet. Returns what was copied.
Result<StoredState> importStateFile(const std::string& from, const std::string& to);

// Endpoints ("a.b.c.d:port") hold no blank, so one blank separates them where they are kept as one
// text.
std::string joinEps(const std::vector<std::string>& eps);
std::vector<std::string> splitEps(const std::string& text);

}  // namespace kavo::coord
