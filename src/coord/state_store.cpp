#include "coord/state_store.h"

#include "base/text.h"
#include "coord/state_db.h"
#include "coord/state_pg.h"

namespace kavo::coord {

bool isPostgresUri(std::string_view where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

Result<std::unique_ptr<StateStore>> openStateStore(const std::string& where) {
  if (isPostgresUri(where)) {
    auto store = PgStateStore::open(where);
    if (!store) return store.error();
    return std::unique_ptr<StateStore>(std::move(*store));
  }
  auto store = StateDb::open(where);
  if (!store) return store.error();
  return std::unique_ptr<StateStore>(std::move(*store));
}

Result<StoredState> importStateFile(const std::string& from, const std::string& to) {
  auto state = loadStateFile(from);
  if (!state) return state.error();
  auto store = openStateStore(to);
  if (!store) return store.error();
  if (auto r = (*store)->importState(*state); !r)
    return errorf("no se puede importar {} en {}: {}", from, (*store)->where(), r.error());
  return state;
}

std::string joinEps(const std::vector<std::string>& eps) {
  return join(eps, " ");
}

std::vector<std::string> splitEps(const std::string& text) {
  if (text.empty()) return {};
  return split(text, " ");
}

}  // namespace kavo::coord
