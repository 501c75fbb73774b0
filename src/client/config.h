#pragma once
// The node's persistent record, config.json in the state directory, and the forms its keys and
// token take: stored and sent as padded standard Base64 (keys) and 32 hex digits (token), handed
// to the WireGuard device as 64 lower-case hex digits, and carried in control messages as the
// token's 16 raw bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kavo::client {

struct Config {
  std::string Server;      // coordination server base address, normalised; empty until the first join
  std::string PrivateKey;  // Curve25519 private key, Base64 (44 characters)
  std::string Name;        // the name the other nodes see
  std::string Network;     // the network joined
  std::string Token;       // credential on the server: 32 hex digits
  uint32_t NodeID = 0;     // assigned by the server
  std::string IP;          // virtual IPv4 address, dotted, without prefix length
  std::string PanelHash;   // bcrypt hash of the viewer password

  // A node is joined while it holds a token.
  bool joined() const { return !Token.empty(); }

  template <class F>
  void fields(F& f) {
    f("server", Server);
    f("private_key", PrivateKey);
    f("name", Name);
    f("network", Network, json::omitEmpty);
    f("token", Token, json::omitEmpty);
    f("node_id", NodeID, json::omitEmpty);
    f("ip", IP, json::omitEmpty);
    f("panel_hash", PanelHash, json::omitEmpty);
  }
};

using NodeToken = std::array<uint8_t, 16>;

// The default state directory: "SolvaneVPN" in the folder named by the environment variable
// ProgramData on Windows, /var/lib/solvane-vpn on Linux.
std::string DefaultStateDir();

// config.json inside `stateDir`.
std::string configPath(const std::string& stateDir);

// Reads the record at `path`. A file that does not exist gives an empty record and no error; any
// other read error and any decoding error are returned unchanged: the file must hold exactly one
// JSON object, with nothing but white space around it. Unknown keys are ignored and keys match
// fields without regard to letter case.
Result<Config> loadConfig(const std::string& path);

// Writes the whole record: creates the folder (owner-only) when missing, writes the indented JSON
// to `path` + ".tmp" (owner-only) and renames it over `path`. A failed rename leaves the ".tmp"
// file and the old file.
Result<void> saveConfig(const std::string& path, const Config& cfg);

// A new Curve25519 private key from the system's secure random source, clamped, in Base64.
Result<std::string> genKey();

// The public key, in Base64, of a private key in Base64.
Result<std::string> pubFromPriv(std::string_view privateKey);

// A Base64 key as 64 lower-case hex digits.
Result<std::string> b64ToHex(std::string_view key);

// The 16 raw bytes of a token of 32 hex digits (either letter case).
Result<NodeToken> hexToken(std::string_view token);

}  // namespace kavo::client
