#pragma once
// The JSON state file that earlier versions of the server kept: read once, when the database
// that replaces it is created (see state_db.h), or by an import into another store.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "coord/state_store.h"

namespace kavo::coord {

struct JsonNode {
  uint32_t ID = 0;
  std::string Name, OS, IP, PubKey, TokenDigest;
  uint32_t Host = 0;
  std::vector<std::string> LocalEPs;

  template <class F>
  void fields(F& f) {
    f("id", ID);
    f("name", Name);
    f("os", OS);
    f("ip", IP);
    f("host", Host);
    f("pubkey", PubKey);
    f("token_digest", TokenDigest);
    f("local_eps", LocalEPs);
  }
};

struct JsonNetwork {
  std::string Name, PasswordHash, DiscoKey;
  std::vector<JsonNode> Nodes;

  template <class F>
  void fields(F& f) {
    f("name", Name);
    f("password_hash", PasswordHash);
    f("disco_key", DiscoKey);
    f("nodes", Nodes);
  }
};

struct JsonState {
  uint32_t NextID = 1;
  std::vector<JsonNetwork> Networks;

  template <class F>
  void fields(F& f) {
    f("next_id", NextID);
    f("networks", Networks);
  }
};

// The file's text, or nothing when it does not exist.
Result<std::optional<std::string>> readStateFile(const std::string& path);

// The state that the file at `path` holds; an error names the file when it is not valid.
Result<JsonState> readJsonState(const std::string& path);

// The same state as the store keeps it: network keys in ASCII lower case, as earlier versions
// folded names, and every node counted as joined now, since the file never said when it was last
// seen.
StoredState storedState(const JsonState& state);

}  // namespace kavo::coord
