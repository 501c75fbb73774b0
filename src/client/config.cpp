#include "client/config.h"

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "os/files.h"
#include "os/statedir.h"

namespace kavo::client {

std::string DefaultStateDir() {
  return os::defaultStateDir();
}

std::string configPath(const std::string& stateDir) {
  return os::joinPath(stateDir, "config.json");
}

Result<Config> loadConfig(const std::string& path) {
  auto text = os::readFile(path);
  if (!text) {
    if (os::isNotExist(text.error())) return Config{};
    return text.error();
  }
  return json::decodeDocument<Config>(*text);
}

Result<void> saveConfig(const std::string& path, const Config& cfg) {
  if (const std::string dir = os::parentDir(path); !dir.empty()) {
    if (auto r = os::makeDirs(dir); !r) return r;
  }
  return os::replaceFile(path, json::encode(cfg, json::Style::indented));
}

Result<std::string> genKey() {
  crypto::Key32 key;
  if (auto r = crypto::randomBytes(key); !r) return r.error();
  key[0] &= 248;
  key[31] = (key[31] & 127) | 64;
  std::string text = base64Encode(key);
  crypto::wipe(key);
  return text;
}

Result<std::string> pubFromPriv(std::string_view privateKey) {
  auto raw = base64Decode(privateKey);
  if (!raw || raw->size() != 32) return Error("clave privada no válida");
  crypto::Key32 key;
  std::copy(raw->begin(), raw->end(), key.begin());
  crypto::wipe(*raw);
  auto pub = crypto::x25519Base(key);
  crypto::wipe(key);
  if (!pub) return pub.error();
  return base64Encode(*pub);
}

Result<std::string> b64ToHex(std::string_view key) {
  auto raw = base64Decode(key);
  if (!raw || raw->size() != 32) return Error("clave no válida");
  std::string hex = hexEncode(*raw);
  crypto::wipe(*raw);
  return hex;
}

Result<NodeToken> hexToken(std::string_view token) {
  auto raw = hexDecode(token);
  if (!raw || raw->size() != 16) return Error("token no válido");
  NodeToken out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

}  // namespace kavo::client
