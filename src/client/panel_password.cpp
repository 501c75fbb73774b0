#include "client/panel_password.h"

#include "base/text.h"
#include "client/config.h"
#include "crypto/bcrypt.h"
#include "os/statedir.h"

namespace kavo::client {

Result<std::string> HashPanelPassword(std::string_view password) {
  if (utf8Count(password) < kPanelPasswordMinChars)
    return errorf("la contraseña debe tener al menos {} caracteres", kPanelPasswordMinChars);
  if (password.size() > kPanelPasswordMaxBytes)
    return Error("la contraseña es demasiado larga (máximo 72 caracteres)");
  return crypto::bcryptHash(password, crypto::kBcryptDefaultCost);
}

bool panelPasswordMatches(std::string_view hash, std::string_view password) {
  return !hash.empty() && crypto::bcryptVerify(password, hash);
}

Result<void> SetPanelPasswordOffline(const std::string& stateDir, std::string_view password) {
  auto hash = HashPanelPassword(password);
  if (!hash) return hash.error();
  if (auto r = os::checkStateDir(stateDir); !r) return r;
  const std::string path = configPath(stateDir);
  auto cfg = loadConfig(path);
  if (!cfg) return cfg.error();
  cfg->PanelHash = *hash;
  return saveConfig(path, *cfg);
}

bool HasPanelPassword(const std::string& stateDir) {
  auto cfg = loadConfig(configPath(stateDir));
  return cfg && !cfg->PanelHash.empty();
}

bool CheckPanelPasswordOffline(const std::string& stateDir, std::string_view password) {
  auto cfg = loadConfig(configPath(stateDir));
  if (!cfg || cfg->PanelHash.empty()) return true;
  return panelPasswordMatches(cfg->PanelHash, password);
}

}  // namespace kavo::client
