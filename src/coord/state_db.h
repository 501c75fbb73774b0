#pragma once
// The state store in one SQLite database (see state_store.h).
//
// The database runs in WAL mode with full synchronisation, and each change is one small
// transaction, so an answered join survives a crash of the process or of the machine. The schema
// carries its version in `user_version`; creating version 1 imports, in the same transaction, the
// JSON state file that earlier versions kept at the same path, which is first renamed to
// path + ".bak" and stays there as a backup.

#include <memory>
#include <string>

#include "coord/sqlite.h"
#include "coord/state_store.h"

namespace kavo::coord {

class StateDb final : public StateStore {
 public:
  // The database at `path`, created (owner-only) and migrated when needed; an empty path keeps
  // everything in memory.
  static Result<std::unique_ptr<StateDb>> open(const std::string& path);

  const std::string& where() const override { return path_; }
  Result<StoredState> load() override;
  Result<void> saveJoin(const StoredNetwork* created, StoredNode& node, uint32_t& nextId) override;
  Result<void> removeNodes(std::span<const uint32_t> ids) override;
  Result<void> setLocalEps(uint32_t id, const std::vector<std::string>& eps) override;
  Result<void> setLastSeen(std::span<const std::pair<uint32_t, int64_t>> seen) override;
  Result<void> importState(const StoredState& state) override;

  // Runs SQL as it is, for maintenance and for tests that shape a state by hand.
  Result<void> exec(std::string_view sql) { return db_.exec(sql); }

 private:
  StateDb(sqlite::Db db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  Result<void> migrate(const std::string& backup);
  friend Result<StoredState> loadStateFile(const std::string& path);

  sqlite::Db db_;
  const std::string path_;
};

// Where the JSON state file at `path` is kept once it has been imported.
std::string jsonBackupPath(const std::string& path);

// The state in the file at `path`, an SQLite database of this version or the JSON state file of an
// earlier one, read without changing the file: what an import copies.
Result<StoredState> loadStateFile(const std::string& path);

}  // namespace kavo::coord
