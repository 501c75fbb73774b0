#include "coord/state_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "coord/state_file.h"

namespace kavo::coord {
namespace {

constexpr int64_t kSchemaVersion = 1;

constexpr const char* kSchemaV1 = R"(
CREATE TABLE networks (
  key TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  disco_key TEXT NOT NULL
);
CREATE TABLE nodes (
  id INTEGER PRIMARY KEY,
  network TEXT NOT NULL REFERENCES networks(key),
  host INTEGER NOT NULL,
  name TEXT NOT NULL,
  os TEXT NOT NULL,
  pubkey TEXT NOT NULL,
  token_digest TEXT NOT NULL UNIQUE,
  local_eps TEXT NOT NULL,
  joined_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  UNIQUE (network, host)
);
CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT INTO counters VALUES ('next_id', 1);
)";

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Creates the file owner-only before SQLite opens it: its WAL and shared-memory files take the
// same mode.
Result<void> createPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("no se puede crear {}: {}", path, std::strerror(errno));
  ::close(fd);
  return ok();
}

// Moves a JSON state file aside to be imported, after checking that it can be.
Result<void> setJsonAside(const std::string& path, const std::string& backup) {
  if (auto state = readJsonState(path); !state) return state.error();
  if (exists(backup))
    return errorf("estado {}: ya existe {} de una importación anterior; apártalo para importar este", path,
                  backup);
  if (std::rename(path.c_str(), backup.c_str()) != 0)
    return errorf("no se puede renombrar {}: {}", path, std::strerror(errno));
  return ok();
}

enum class FileKind { database, json, empty, other };

// What the file at `path` holds, judged by its first bytes: an SQLite database starts with its
// header, the JSON state of earlier versions with an object. SQLite writes the header as it
// creates a database, so an empty file is no state at all (a truncated one, perhaps), never a new
// database.
Result<FileKind> fileKind(const std::string& path) {
  static constexpr std::string_view kMagic{"SQLite format 3\0", 16};
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("no se puede leer {}: {}", path, std::strerror(errno));
  char head[64] = {};
  in.read(head, sizeof head);
  const std::string_view text(head, size_t(in.gcount()));
  if (text.empty()) return FileKind::empty;
  if (text.starts_with(kMagic)) return FileKind::database;
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{' ? FileKind::json : FileKind::other;
}

// The refusal of a file that holds no state.
Error notAState(const std::string& path, FileKind kind) {
  if (kind == FileKind::empty)
    return errorf(
        "estado {}: el fichero está vacío, sin redes ni equipos (¿una copia cortada?); si de verdad "
        "quieres empezar sin estado, bórralo",
        path);
  return errorf("estado {}: no es una base de datos SQLite (ni el fichero JSON de una versión anterior)",
                path);
}

// Refuses what is not a state, and moves a JSON state aside to be imported.
Result<void> checkExistingFile(const std::string& path, const std::string& backup) {
  auto kind = fileKind(path);
  if (!kind) return kind.error();
  switch (*kind) {
    case FileKind::database:
      return ok();
    case FileKind::json:
      return setJsonAside(path, backup);
    case FileKind::empty:
    case FileKind::other:
      break;
  }
  return notAState(path, *kind);
}

// Inserts a whole state into the empty tables; inside the caller's transaction.
Result<void> insertState(sqlite::Db& db, const StoredState& state) {
  auto net = db.prepare("INSERT INTO networks VALUES (?, ?, ?, ?)");
  auto node = db.prepare("INSERT INTO nodes VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  auto next = db.prepare("UPDATE counters SET value = ? WHERE name = 'next_id'");
  if (!net) return net.error();
  if (!node) return node.error();
  if (!next) return next.error();
  for (const auto& n : state.networks) {
    if (auto r = net->bind(1, n.key).bind(2, n.name).bind(3, n.passwordHash).bind(4, n.discoKey).run(); !r)
      return r;
  }
  for (const auto& m : state.nodes) {
    node->bind(1, m.id).bind(2, m.network).bind(3, m.host).bind(4, m.name).bind(5, m.os).bind(6, m.pubKey);
    node->bind(7, m.tokenDigest).bind(8, joinEps(m.localEps)).bind(9, m.joinedAt).bind(10, m.lastSeen);
    if (auto r = node->run(); !r) return r;
  }
  return next->bind(1, state.nextId).run();
}

}  // namespace

std::string jsonBackupPath(const std::string& path) {
  return path + ".bak";
}

Result<std::unique_ptr<StateDb>> StateDb::open(const std::string& path) {
  const std::string backup = path.empty() ? std::string() : jsonBackupPath(path);
  if (!path.empty()) {
    if (exists(path)) {
      if (auto r = checkExistingFile(path, backup); !r) return r.error();
    }
    if (auto r = createPrivate(path); !r) return r.error();
  }
  auto db = sqlite::Db::open(path.empty() ? ":memory:" : path);
  if (!db) return errorf("estado: {}", db.error());
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL",
                             "PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000"}) {
    if (auto r = db->exec(pragma); !r) return errorf("estado {}: {}", path, r.error());
  }
  std::unique_ptr<StateDb> s(new StateDb(std::move(*db), path));
  if (auto r = s->migrate(backup); !r) return errorf("estado {}: {}", path, r.error());
  return s;
}

Result<void> StateDb::migrate(const std::string& backup) {
  auto version = db_.queryInt("PRAGMA user_version");
  if (!version) return version.error();
  if (*version > kSchemaVersion)
    return Error(fmt::format("la base de datos es de una versión más nueva ({})", *version));
  if (*version == kSchemaVersion) return ok();
  // Version 0 is a new database: the schema and the import of an earlier JSON file are one step.
  return db_.transaction([&]() -> Result<void> {
    if (auto r = db_.exec(kSchemaV1); !r) return r;
    if (!backup.empty() && exists(backup)) {
      auto state = readJsonState(backup);
      if (!state) return state.error();
      if (auto r = insertState(db_, storedState(*state)); !r)
        return errorf("importación de {}: {}", backup, r.error());
    }
    return db_.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
  });
}

Result<StoredState> StateDb::load() {
  StoredState state;
  auto next = db_.queryInt("SELECT value FROM counters WHERE name = 'next_id'");
  if (!next) return next.error();
  state.nextId = uint32_t(*next);

  auto nets = db_.prepare("SELECT key, name, password_hash, disco_key FROM networks ORDER BY rowid");
  if (!nets) return nets.error();
  for (;;) {
    auto row = nets->step();
    if (!row) return row.error();
    if (!*row) break;
    state.networks.push_back({nets->text(0), nets->text(1), nets->text(2), nets->text(3)});
  }

  auto nodes = db_.prepare(
      "SELECT id, network, host, name, os, pubkey, token_digest, local_eps, joined_at, last_seen FROM nodes "
      "ORDER BY id");
  if (!nodes) return nodes.error();
  for (;;) {
    auto row = nodes->step();
    if (!row) return row.error();
    if (!*row) break;
    StoredNode& n = state.nodes.emplace_back();
    n.id = uint32_t(nodes->integer(0));
    n.network = nodes->text(1);
    n.host = uint32_t(nodes->integer(2));
    n.name = nodes->text(3);
    n.os = nodes->text(4);
    n.pubKey = nodes->text(5);
    n.tokenDigest = nodes->text(6);
    n.localEps = splitEps(nodes->text(7));
    n.joinedAt = nodes->integer(8);
    n.lastSeen = nodes->integer(9);
  }
  return state;
}

Result<void> StateDb::saveJoin(const StoredNetwork* created, StoredNode& node, uint32_t& nextId) {
  return db_.transaction([&]() -> Result<void> {
    if (created) {
      auto net = db_.prepare("INSERT INTO networks VALUES (?, ?, ?, ?)");
      if (!net) return net.error();
      net->bind(1, created->key).bind(2, created->name).bind(3, created->passwordHash);
      if (auto r = net->bind(4, created->discoKey).run(); !r) return r;
    }
    auto put = db_.prepare(
        "INSERT INTO nodes VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
        "name = excluded.name, os = excluded.os, token_digest = excluded.token_digest, "
        "joined_at = excluded.joined_at");
    if (!put) return put.error();
    put->bind(1, node.id).bind(2, node.network).bind(3, node.host).bind(4, node.name).bind(5, node.os);
    put->bind(6, node.pubKey).bind(7, node.tokenDigest).bind(8, joinEps(node.localEps));
    if (auto r = put->bind(9, node.joinedAt).bind(10, node.lastSeen).run(); !r) return r;
    auto next = db_.prepare("UPDATE counters SET value = ? WHERE name = 'next_id'");
    if (!next) return next.error();
    return next->bind(1, nextId).run();
  });
}

Result<void> StateDb::removeNodes(std::span<const uint32_t> ids) {
  return db_.transaction([&]() -> Result<void> {
    auto del = db_.prepare("DELETE FROM nodes WHERE id = ?");
    if (!del) return del.error();
    for (uint32_t id : ids)
      if (auto r = del->bind(1, id).run(); !r) return r;
    return ok();
  });
}

Result<void> StateDb::setLocalEps(uint32_t id, const std::vector<std::string>& eps) {
  auto set = db_.prepare("UPDATE nodes SET local_eps = ? WHERE id = ?");
  if (!set) return set.error();
  return set->bind(1, joinEps(eps)).bind(2, id).run();
}

Result<void> StateDb::setLastSeen(std::span<const std::pair<uint32_t, int64_t>> seen) {
  return db_.transaction([&]() -> Result<void> {
    auto set = db_.prepare("UPDATE nodes SET last_seen = ? WHERE id = ?");
    if (!set) return set.error();
    for (auto [id, when] : seen)
      if (auto r = set->bind(1, when).bind(2, id).run(); !r) return r;
    return ok();
  });
}

Result<void> StateDb::importState(const StoredState& state) {
  return db_.transaction([&]() -> Result<void> {
    auto networks = db_.queryInt("SELECT count(*) FROM networks");
    if (!networks) return networks.error();
    if (*networks > 0)
      return errorf("ya tiene {} redes; solo se importa en una base de datos vacía", *networks);
    return insertState(db_, state);
  });
}

Result<StoredState> loadStateFile(const std::string& path) {
  auto kind = fileKind(path);
  if (!kind) return kind.error();
  if (*kind == FileKind::json) {
    auto state = readJsonState(path);
    if (!state) return state.error();
    return storedState(*state);
  }
  if (*kind != FileKind::database) return notAState(path, *kind);
  auto db = sqlite::Db::open(path, sqlite::Db::readOnly);
  if (!db) return errorf("estado: {}", db.error());
  auto version = db->queryInt("PRAGMA user_version");
  if (!version) return errorf("estado {}: {}", path, version.error());
  if (*version != kSchemaVersion)
    return errorf("estado {}: la base de datos es de la versión {} del esquema, no de la {}", path, *version,
                  kSchemaVersion);
  StateDb source(std::move(*db), path);
  auto state = source.load();
  if (!state) return errorf("estado {}: {}", path, state.error());
  return state;
}

}  // namespace kavo::coord
