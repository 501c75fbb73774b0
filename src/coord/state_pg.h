#pragma once
// The state store in a PostgreSQL database (see state_store.h), named by a connection URI.
//
// The database must exist and use UTF-8; the tables are created in it at the first start. The
// schema carries its version in the table `schema_version` and is migrated at start, under an
// advisory lock, so that servers starting together on one database migrate it once. Each change
// is one transaction, committed (the server's default synchronous commit) before the call returns,
// and notifies the channel `kavo_state` with the store's own random id, so that the other servers
// on the database (watch) learn of it as it commits.

#include <memory>
#include <string>

#include "coord/postgres.h"
#include "coord/state_store.h"

namespace kavo::coord {

class PgStateStore final : public StateStore {
 public:
  static Result<std::unique_ptr<PgStateStore>> open(const std::string& uri);

  const std::string& where() const override { return where_; }
  Result<StoredState> load() override;
  Result<void> saveJoin(const StoredNetwork* created, StoredNode& node, uint32_t& nextId) override;
  Result<void> removeNodes(std::span<const uint32_t> ids) override;
  Result<void> setLocalEps(uint32_t id, const std::vector<std::string>& eps) override;
  Result<void> setLastSeen(std::span<const std::pair<uint32_t, int64_t>> seen) override;
  Result<void> importState(const StoredState& state) override;
  Result<std::unique_ptr<StoreWatch>> watch(std::function<void()> changed) override;

  // Runs one statement as it is, for tests that shape a database by hand.
  Result<void> exec(std::string_view sql) { return db_.exec(sql); }

 private:
  PgStateStore(pg::Conn db, std::string uri, std::string where, std::string self)
      : db_(std::move(db)), uri_(std::move(uri)), where_(std::move(where)), self_(std::move(self)) {}
  Result<void> migrate();
  Result<void> insertNode(StoredNode& node, uint32_t counter, uint32_t& nextId);
  // Runs `change` in a transaction that also tells the other servers of it.
  template <class F>
  Result<void> change(F&& body);

  pg::Conn db_;
  const std::string uri_;    // kept for the watch's own connection; never shown
  const std::string where_;  // the URI without its password
  const std::string self_;   // this store's id in its notifications
};

}  // namespace kavo::coord
