// The state store through its one interface, against both engines alike: SQLite, and PostgreSQL
// run by the test itself (skipped only where PostgreSQL is not installed).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "coord/state_db.h"
#include "coord/state_pg.h"
#include "coord/testing/pg_server.h"

namespace kavo::coord::testing {
namespace {

PgServer* sharedPgServer() {
  auto server = PgServer::shared();
  EXPECT_TRUE(server) << server.error().message();
  return server ? *server : nullptr;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / fmt::format("kavo-store-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (postgres() && !PgServer::binDir())
      GTEST_SKIP() << "PostgreSQL no está instalado (no hay /usr/lib/postgresql/*/bin/initdb): "
                      "scripts/bootstrap lo instala";
    fresh();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  bool postgres() const { return GetParam() == "postgres"; }

  // Makes `where` name a new, empty state.
  void fresh() {
    if (postgres()) {
      PgServer* server = sharedPgServer();
      ASSERT_TRUE(server);
      auto uri = server->createDatabase();
      ASSERT_TRUE(uri) << uri.error().message();
      where = *uri;
    } else {
      where = (dir / fmt::format("state-{}.db", ++files)).string();
    }
  }

  std::unique_ptr<StateStore> open() {
    auto store = openStateStore(where);
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }

  std::filesystem::path dir;
  std::string where;
  int files = 0;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

using Op = std::function<Result<void>(StateStore&)>;

const StoredNetwork casa{"casa", "Casa", "$2a$04$hash-de-casa", "ZGlzY28tY2FzYQ=="};
const StoredNetwork zeta{"zeta", "Zeta", "$2a$04$hash-de-zeta", "ZGlzY28temV0YQ=="};
// Texts that SQL built by hand would misread.
const StoredNetwork odd{"o'brien'); drop table nodes; --", "O'Brien'); DROP TABLE nodes; --", "$1 \\ \"",
                        "Ñandú 🙂"};
const StoredNode alfa{1,   "casa", 1, "alfa", "windows", "cHViLWFsZmE=", "tok-alfa", {"192.168.1.2:41641"},
                      100, 0};
const StoredNode beta{2, "casa", 2, "beta", "linux", "cHViLWJldGE=", "tok-beta", {}, 101, 0};

// saveJoin with a copy of `node`, for the planned node that a caller keeps.
Result<void> save(StateStore& s, const StoredNetwork* created, StoredNode node, uint32_t next) {
  return s.saveJoin(created, node, next);
}

Op join(const StoredNetwork* created, StoredNode node, uint32_t next) {
  return [=](StateStore& s) { return save(s, created, node, next); };
}
Op remove(std::vector<uint32_t> ids) {
  return [=](StateStore& s) { return s.removeNodes(ids); };
}
Op eps(uint32_t id, std::vector<std::string> list) {
  return [=](StateStore& s) { return s.setLocalEps(id, list); };
}
Op seen(std::vector<std::pair<uint32_t, int64_t>> list) {
  return [=](StateStore& s) { return s.setLastSeen(list); };
}
Op import(StoredState state) {
  return [=](StateStore& s) { return s.importState(state); };
}

template <class T>
T with(T value, std::function<void(T&)> change) {
  change(value);
  return value;
}

TEST_P(StoreTest, WhatIsSavedIsLoadedBack) {
  const StoredNode alfaAgain = with<StoredNode>(alfa, [](auto& n) {
    n.name = "alfa-2";
    n.os = "linux";
    n.tokenDigest = "tok-alfa-2";
    n.joinedAt = 900;
    n.localEps = {};  // neither the endpoints nor the last registration come with a join
    n.lastSeen = 0;
  });
  const StoredNode oddNode = with<StoredNode>(beta, [](auto& n) {
    n.network = odd.key;
    n.name = "équipo 'uno'; --";
  });
  const StoredState full{7, {zeta, casa}, {with<StoredNode>(alfa, [](auto& n) { n.lastSeen = 55; }), beta}};

  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<bool> fails;  // which ops must fail (none when empty)
    StoredState want;
  } cases[] = {
      {"a new store", {}, {}, {1, {}, {}}},
      {"joins: one creates the network, one enters it",
       {join(&casa, alfa, 2), join(nullptr, beta, 3)},
       {},
       {3, {casa}, {alfa, beta}}},
      {"a join again takes a new name, OS, token and time, and keeps the rest",
       {join(&casa, alfa, 2), eps(1, {"10.0.0.1:1", "10.0.0.2:2"}), seen({{1, 500}}),
        join(nullptr, alfaAgain, 2)},
       {},
       {2,
        {casa},
        {with<StoredNode>(alfaAgain,
                          [](auto& n) {
                            n.localEps = {"10.0.0.1:1", "10.0.0.2:2"};
                            n.lastSeen = 500;
                          })}}},
      {"leaves: the nodes go, unknown ids are no error, the id counter stays",
       {join(&casa, alfa, 2), join(nullptr, beta, 3), remove({1, 2, 99})},
       {},
       {3, {casa}, {}}},
      {"endpoints set and cleared, last-seen times of a sweep",
       {join(&casa, alfa, 2), join(nullptr, beta, 3), eps(1, {"10.0.0.1:1"}), eps(1, {}),
        eps(2, {"10.0.0.9:9"}), seen({{1, 70}, {2, 80}})},
       {},
       {3,
        {casa},
        {with<StoredNode>(alfa,
                          [](auto& n) {
                            n.localEps = {};
                            n.lastSeen = 70;
                          }),
         with<StoredNode>(beta,
                          [](auto& n) {
                            n.localEps = {"10.0.0.9:9"};
                            n.lastSeen = 80;
                          })}}},
      {"texts travel as they are", {join(&odd, oddNode, 3)}, {}, {3, {odd}, {oddNode}}},
      {"a join that cannot be saved leaves nothing of itself: its network neither",
       {join(&casa, alfa, 2),
        join(&zeta,
             with<StoredNode>(beta,
                              [](auto& n) {
                                n.network = "zeta";
                                n.tokenDigest = alfa.tokenDigest;  // a token twice
                              }),
             3),
        join(nullptr, with<StoredNode>(beta, [](auto& n) { n.network = "nowhere"; }), 3)},  // no such network
       {false, true, true},
       {2, {casa}, {alfa}}},
      {"an import into an empty store: networks keep their order", {import(full)}, {}, full},
      {"an import into a store with a network is refused and changes nothing",
       {join(&casa, alfa, 2), import(full)},
       {false, true},
       {2, {casa}, {alfa}}},
  };
  for (const auto& c : cases) {
    fresh();
    auto store = open();
    ASSERT_TRUE(store) << c.name;
    for (size_t i = 0; i < c.ops.size(); ++i) {
      auto r = c.ops[i](*store);
      const bool mustFail = i < c.fails.size() && c.fails[i];
      EXPECT_EQ(!r, mustFail) << c.name << ", step " << i << (r ? "" : ": " + r.error().message());
    }
    // What a new store finds, as the server does at its next start.
    store.reset();
    store = open();
    ASSERT_TRUE(store) << c.name;
    auto got = store->load();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_P(StoreTest, AnImportIsRefusedByNameAndANewerSchemaStopsTheStart) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(save(*store, &casa, alfa, 2));
    auto again = store->importState({});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "ya tiene 1 redes; solo se importa en una base de datos vacía");
    // The schema of a later version.
    if (auto* db = dynamic_cast<StateDb*>(store.get())) {
      ASSERT_TRUE(db->exec("PRAGMA user_version = 2"));
    }
    if (auto* db = dynamic_cast<PgStateStore*>(store.get())) {
      ASSERT_TRUE(db->exec("UPDATE schema_version SET version = 2"));
    }
  }
  auto newer = openStateStore(where);
  ASSERT_FALSE(newer);
  EXPECT_TRUE(newer.error().message().ends_with(": la base de datos es de una versión más nueva (2)"))
      << newer.error().message();
}

class PgStoreTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Engine, PgStoreTest, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(PgStoreTest, ChangesGoOnOverANewConnectionAfterTheServerRestarts) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(save(*store, &casa, alfa, 2));
  ASSERT_TRUE(sharedPgServer()->restart());
  auto r = save(*store, nullptr, beta, 3);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(store->setLocalEps(2, {"10.0.0.9:9"}));
  auto got = store->load();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(
      *got,
      (StoredState{3, {casa}, {alfa, with<StoredNode>(beta, [](auto& n) { n.localEps = {"10.0.0.9:9"}; })}}));
}

TEST_P(PgStoreTest, ErrorsNameTheDatabaseWithoutItsPassword) {
  const std::string uri = where + "&password=secreto-largo&port=1";  // no server there
  auto store = openStateStore(uri);
  ASSERT_FALSE(store);
  const std::string& message = store.error().message();
  EXPECT_EQ(message.find("secreto-largo"), std::string::npos) << message;
  EXPECT_TRUE(message.starts_with("estado postgresql://kavo@:1/")) << message;
  auto bad = openStateStore("postgresql://kavo:secreto-largo@host:puerto/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("secreto-largo"), std::string::npos) << bad.error().message();
}

// The source of an import: an SQLite database or an earlier JSON state file, left as it was.
TEST_P(PgStoreTest, AnImportCopiesAStateFileOnceAndLeavesItAsItWas) {
  const std::string sqlite = (dir / "source.db").string();
  StoredState want;
  {
    auto source = StateDb::open(sqlite);
    ASSERT_TRUE(source);
    ASSERT_TRUE(save(**source, &zeta, with<StoredNode>(alfa, [](auto& n) { n.network = "zeta"; }), 2));
    ASSERT_TRUE(save(**source, &casa, beta, 5));
    ASSERT_TRUE((*source)->setLastSeen(std::vector<std::pair<uint32_t, int64_t>>{{1, 42}}));
    auto state = (*source)->load();
    ASSERT_TRUE(state);
    want = *state;
  }
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string before = bytes(sqlite);

  auto copied = importStateFile(sqlite, where);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, want);
  EXPECT_EQ(bytes(sqlite), before);
  auto loaded = open()->load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, want);

  auto twice = importStateFile(sqlite, where);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(
      twice.error().message().starts_with("no se puede importar " + sqlite + " en postgresql://kavo@/"))
      << twice.error().message();
  EXPECT_TRUE(
      twice.error().message().ends_with(": ya tiene 2 redes; solo se importa en una base de datos vacía"))
      << twice.error().message();

  // An earlier JSON state: its nodes count as joined at the import.
  const std::string json = (dir / "state.json").string();
  std::ofstream(json)
      << R"({"next_id": 3, "networks": [{"name": "Casa", "password_hash": "h", "disco_key": "d",
      "nodes": [{"id": 7, "name": "viejo", "os": "windows", "host": 4, "pubkey": "p", "token_digest": "t",
                 "local_eps": ["10.0.0.9:41641"]}]}]})";
  fresh();
  auto fromJson = importStateFile(json, where);
  ASSERT_TRUE(fromJson) << fromJson.error().message();
  auto state = open()->load();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->nodes.size(), 1u);
  EXPECT_GT(state->nodes[0].joinedAt, 0);
  EXPECT_EQ(
      *state,
      (StoredState{
          8,
          {{"casa", "Casa", "h", "d"}},
          {{7, "casa", 4, "viejo", "windows", "p", "t", {"10.0.0.9:41641"}, state->nodes[0].joinedAt, 0}}}));
  EXPECT_TRUE(std::filesystem::exists(json));

  auto missing = importStateFile((dir / "nada").string(), where);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("no se puede leer ")) << missing.error().message();
}

}  // namespace
}  // namespace kavo::coord::testing
