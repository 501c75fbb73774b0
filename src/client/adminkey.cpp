#include "client/adminkey.h"

#include <array>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "os/files.h"

namespace kavo::client {

std::string adminKeyPath(const std::string& stateDir) {
  return os::joinPath(stateDir, "admin.key");
}

Result<std::string> ReadAdminKey(const std::string& stateDir) {
  auto content = os::readFile(adminKeyPath(stateDir));
  if (!content) return content.error();
  std::string key = trim(*content);
  if (key.size() != kAdminKeyChars) return Error("admin.key no válida");
  return key;
}

Result<std::string> EnsureAdminKey(const std::string& stateDir) {
  if (auto existing = ReadAdminKey(stateDir)) return existing;
  if (auto r = os::makeDirs(stateDir); !r) return r.error();
  std::array<uint8_t, kAdminKeyChars / 2> raw;
  if (auto r = crypto::randomBytes(raw); !r) return r.error();
  std::string key = hexEncode(raw);
  crypto::wipe(raw);
  if (auto r = os::replaceFile(adminKeyPath(stateDir), key); !r) return r.error();
  return key;
}

}  // namespace kavo::client
