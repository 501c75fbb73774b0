#include "coord/state_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "coord/join_rules.h"

namespace kavo::coord {

Result<std::optional<std::string>> readStateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errorf("no se puede leer {}: {}", path, std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return errorf("no se puede leer {}", path);
  return std::optional<std::string>(text.str());
}

namespace {

// What the database requires of the state: nodes with an id and an address of the prefix, no id,
// token or network name twice, and no address twice within a network. Nothing is imported unless
// everything can be.
Result<void> checkJsonState(const JsonState& state) {
  std::set<uint32_t> ids;
  std::set<std::string> tokens, names;
  for (const auto& net : state.Networks) {
    if (net.Name.empty() || !names.insert(toLowerAscii(net.Name)).second)
      return errorf("red {} vacía o repetida", quote(net.Name));
    std::set<uint32_t> hosts;
    for (const auto& n : net.Nodes) {
      if (n.ID == 0 || n.Host == 0 || n.Host > kLastHost || n.TokenDigest.empty() ||
          !ids.insert(n.ID).second || !tokens.insert(n.TokenDigest).second || !hosts.insert(n.Host).second)
        return errorf("nodo {}", n.ID);
    }
  }
  return ok();
}

}  // namespace

Result<JsonState> readJsonState(const std::string& path) {
  auto text = readStateFile(path);
  if (!text) return text.error();
  if (!*text) return errorf("no se puede leer {}: no existe", path);
  auto state = json::decode<JsonState>(**text);
  if (!state) return errorf("estado {} no válido: {}", path, state.error());
  if (auto r = checkJsonState(*state); !r) return errorf("estado {} no válido: {}", path, r.error());
  return state;
}

StoredState storedState(const JsonState& state) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  StoredState out;
  out.nextId = state.NextID;
  for (const auto& n : state.Networks) {
    const std::string key = toLowerAscii(n.Name);
    out.networks.push_back({key, n.Name, n.PasswordHash, n.DiscoKey});
    for (const auto& m : n.Nodes) {
      out.nodes.push_back({m.ID, key, m.Host, m.Name, m.OS, m.PubKey, m.TokenDigest, m.LocalEPs, now, 0});
      out.nextId = std::max(out.nextId, m.ID + 1);
    }
  }
  std::ranges::sort(out.nodes, {}, &StoredNode::id);
  return out;
}

}  // namespace kavo::coord
