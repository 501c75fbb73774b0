#include "coord/state_pg.h"

#include "base/encoding.h"
#include "coord/join_rules.h"
#include "coord/postgres_listen.h"
#include "crypto/crypto.h"

namespace kavo::coord {
namespace {

constexpr int64_t kSchemaVersion = 1;
constexpr int64_t kMigrationLock = 0x6b61766f636f6f72;  // any number, the same in every server

// Networks keep the order they were created in (`created`), as SQLite keeps its rows.
constexpr const char* kSchemaV1[] = {
    R"(CREATE TABLE networks (
  key TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  disco_key TEXT NOT NULL,
  created BIGINT GENERATED ALWAYS AS IDENTITY
))",
    R"(CREATE TABLE nodes (
  id BIGINT PRIMARY KEY,
  network TEXT NOT NULL REFERENCES networks(key),
  host INTEGER NOT NULL,
  name TEXT NOT NULL,
  os TEXT NOT NULL,
  pubkey TEXT NOT NULL,
  token_digest TEXT NOT NULL UNIQUE,
  local_eps TEXT NOT NULL,
  joined_at BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  UNIQUE (network, host)
))",
    "CREATE TABLE counters (name TEXT PRIMARY KEY, value BIGINT NOT NULL)",
    "INSERT INTO counters VALUES ('next_id', 1)",
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
};

constexpr const char* kInsertNetwork =
    "INSERT INTO networks (key, name, password_hash, disco_key) VALUES ($1, $2, $3, $4)";
constexpr const char* kChannel = "kavo_state";
constexpr const char* kSetNextId = "UPDATE counters SET value = $1 WHERE name = 'next_id'";

// A list of ids or times as one parameter: PostgreSQL's text form of an array, "{1,2,3}".
template <class T, class F>
std::string intArray(std::span<const T> items, F value) {
  std::string out = "{";
  for (const T& item : items) out += fmt::format("{}{}", out.size() > 1 ? "," : "", value(item));
  return out + "}";
}

Result<void> insertNetwork(pg::Conn& db, const StoredNetwork& n) {
  return db.exec(kInsertNetwork, {n.key, n.name, n.passwordHash, n.discoKey});
}

}  // namespace

Result<std::unique_ptr<PgStateStore>> PgStateStore::open(const std::string& uri) {
  auto where = pg::describe(uri);
  if (!where) return errorf("estado: {}", where.error());
  auto db = pg::Conn::connect(uri);
  if (!db) return errorf("estado {}: {}", *where, db.error());
  uint8_t self[8];
  if (auto r = crypto::randomBytes(self); !r) return r.error();
  std::unique_ptr<PgStateStore> s(new PgStateStore(std::move(*db), uri, *where, hexEncode(self)));
  if (auto r = s->migrate(); !r) return errorf("estado {}: {}", *where, r.error());
  return s;
}

Result<void> PgStateStore::migrate() {
  auto encoding = db_.query("SHOW server_encoding");
  if (!encoding) return encoding.error();
  if (encoding->count() != 1 || encoding->text(0, 0) != "UTF8")
    return errorf(
        "la base de datos usa la codificación {}; debe ser UTF8 (CREATE DATABASE … ENCODING 'UTF8')",
        encoding->count() == 1 ? encoding->text(0, 0) : "?");
  return db_.transaction([&]() -> Result<void> {
    if (auto r = db_.exec("SELECT pg_advisory_xact_lock($1)", {kMigrationLock}); !r) return r;
    auto exists = db_.queryInt(
        "SELECT count(*) FROM pg_tables WHERE tablename = 'schema_version' AND "
        "schemaname = current_schema()");
    if (!exists) return exists.error();
    int64_t version = 0;
    if (*exists > 0) {
      auto v = db_.queryInt("SELECT max(version) FROM schema_version");
      if (!v) return v.error();
      version = *v;
    }
    if (version > kSchemaVersion)
      return Error(fmt::format("la base de datos es de una versión más nueva ({})", version));
    if (version == kSchemaVersion) return ok();
    for (const char* statement : kSchemaV1)
      if (auto r = db_.exec(statement); !r) return r;
    return db_.exec("INSERT INTO schema_version VALUES ($1)", {kSchemaVersion});
  });
}

Result<StoredState> PgStateStore::load() {
  StoredState state;
  auto read = [&]() -> Result<void> {
    auto next = db_.queryInt("SELECT value FROM counters WHERE name = 'next_id'");
    if (!next) return next.error();
    state.nextId = uint32_t(*next);
    auto nets = db_.query("SELECT key, name, password_hash, disco_key FROM networks ORDER BY created");
    if (!nets) return nets.error();
    for (int i = 0; i < nets->count(); ++i)
      state.networks.push_back({nets->text(i, 0), nets->text(i, 1), nets->text(i, 2), nets->text(i, 3)});
    auto nodes = db_.query(
        "SELECT id, network, host, name, os, pubkey, token_digest, local_eps, joined_at, last_seen FROM "
        "nodes "
        "ORDER BY id");
    if (!nodes) return nodes.error();
    for (int i = 0; i < nodes->count(); ++i) {
      StoredNode& n = state.nodes.emplace_back();
      n.id = uint32_t(nodes->integer(i, 0));
      n.network = nodes->text(i, 1);
      n.host = uint32_t(nodes->integer(i, 2));
      n.name = nodes->text(i, 3);
      n.os = nodes->text(i, 4);
      n.pubKey = nodes->text(i, 5);
      n.tokenDigest = nodes->text(i, 6);
      n.localEps = splitEps(nodes->text(i, 7));
      n.joinedAt = nodes->integer(i, 8);
      n.lastSeen = nodes->integer(i, 9);
    }
    return ok();
  };
  // One snapshot: the counter, the networks and the nodes as they were at one moment.
  if (auto r = db_.transaction(read, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !r) return r.error();
  return state;
}

template <class F>
Result<void> PgStateStore::change(F&& body) {
  return db_.transaction([&]() -> Result<void> {
    if (auto r = body(); !r) return r;
    return db_.exec("SELECT pg_notify($1, $2)", {kChannel, self_});
  });
}

Result<void> PgStateStore::saveJoin(const StoredNetwork* created, StoredNode& node, uint32_t& nextId) {
  return change([&]() -> Result<void> {
    if (created) {
      if (auto r = insertNetwork(db_, *created); !r) return r;
    }
    // The counter's row lock makes the joins of every server sharing the database take turns.
    auto counter = db_.queryInt("SELECT value FROM counters WHERE name = 'next_id' FOR UPDATE");
    if (!counter) return counter.error();
    auto again = db_.query(
        "UPDATE nodes SET name = $2, os = $3, token_digest = $4, joined_at = $5 WHERE id = $1 AND network = "
        "$6 "
        "AND host = $7 AND pubkey = $8",
        {node.id, node.name, node.os, node.tokenDigest, node.joinedAt, node.network, node.host, node.pubKey});
    if (!again) return again.error();
    if (again->affected() == 1) return ok();
    return insertNode(node, uint32_t(*counter), nextId);
  });
}

// A new node, at the planned id and address unless another server took them first.
Result<void> PgStateStore::insertNode(StoredNode& node, uint32_t counter, uint32_t& nextId) {
  node.id = std::max(node.id, counter);
  auto host = db_.query(
      "SELECT h FROM (SELECT $2::integer AS h UNION ALL SELECT generate_series(1, $3)) AS free(h) "
      "WHERE NOT EXISTS (SELECT 1 FROM nodes WHERE network = $1 AND host = h) LIMIT 1",
      {node.network, node.host, int64_t(kLastHost)});
  if (!host) return host.error();
  if (host->count() != 1) return Error("la red no tiene direcciones libres");
  node.host = uint32_t(host->integer(0, 0));
  auto put = db_.exec("INSERT INTO nodes VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                      {node.id, node.network, node.host, node.name, node.os, node.pubKey, node.tokenDigest,
                       joinEps(node.localEps), node.joinedAt, node.lastSeen});
  if (!put) return put;
  nextId = std::max(nextId, node.id + 1);
  return db_.exec(kSetNextId, {nextId});
}

// The changes of one statement are each a transaction too, so that the start of each one can meet
// a broken connection and go on over a new one.
Result<void> PgStateStore::removeNodes(std::span<const uint32_t> ids) {
  return change([&] {
    return db_.exec("DELETE FROM nodes WHERE id = ANY($1::bigint[])",
                    {intArray(ids, [](uint32_t id) { return id; })});
  });
}

Result<void> PgStateStore::setLocalEps(uint32_t id, const std::vector<std::string>& eps) {
  return change([&] {
    return db_.exec("UPDATE nodes SET local_eps = $1 WHERE id = $2", {joinEps(eps), id});
  });
}

// One statement for the whole sweep, however many nodes were seen. A time only grows: another
// server may have written a later registration of the same node.
Result<void> PgStateStore::setLastSeen(std::span<const std::pair<uint32_t, int64_t>> seen) {
  using Seen = std::pair<uint32_t, int64_t>;
  return db_.transaction([&] {
    return db_.exec(
        "UPDATE nodes SET last_seen = GREATEST(last_seen, s.seen) FROM unnest($1::bigint[], $2::bigint[]) AS "
        "s(id, seen) "
        "WHERE nodes.id = s.id",
        {intArray(seen, [](const Seen& s) { return int64_t(s.first); }),
         intArray(seen, [](const Seen& s) { return s.second; })});
  });
}

Result<void> PgStateStore::importState(const StoredState& state) {
  return change([&]() -> Result<void> {
    // No server on this database may write while the emptiness is checked and the state copied.
    if (auto r = db_.exec("LOCK TABLE networks, nodes, counters IN EXCLUSIVE MODE"); !r) return r;
    auto networks = db_.queryInt("SELECT count(*) FROM networks");
    if (!networks) return networks.error();
    if (*networks > 0)
      return errorf("ya tiene {} redes; solo se importa en una base de datos vacía", *networks);
    for (const auto& n : state.networks)
      if (auto r = insertNetwork(db_, n); !r) return r;
    for (const auto& n : state.nodes) {
      auto r = db_.exec("INSERT INTO nodes VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                        {n.id, n.network, n.host, n.name, n.os, n.pubKey, n.tokenDigest, joinEps(n.localEps),
                         n.joinedAt, n.lastSeen});
      if (!r) return r;
    }
    return db_.exec(kSetNextId, {state.nextId});
  });
}

namespace {

class ListenerWatch final : public StoreWatch {
 public:
  explicit ListenerWatch(std::unique_ptr<pg::Listener> l) : listener_(std::move(l)) {}

 private:
  std::unique_ptr<pg::Listener> listener_;
};

}  // namespace

Result<std::unique_ptr<StoreWatch>> PgStateStore::watch(std::function<void()> changed) {
  auto listener = pg::Listener::start(uri_, kChannel, self_, std::move(changed));
  if (!listener) return errorf("estado {}: {}", where_, listener.error());
  return std::unique_ptr<StoreWatch>(new ListenerWatch(std::move(*listener)));
}

}  // namespace kavo::coord
