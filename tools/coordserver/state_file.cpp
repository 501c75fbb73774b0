#include "state_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/json.h"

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

Result<JsonState> readJsonState(const std::string& path) {
  auto text = readStateFile(path);
  if (!text) return text.error();
  if (!*text) return errorf("no se puede leer {}: no existe", path);
  auto state = json::decode<JsonState>(**text);
  if (!state) return errorf("estado {} no válido: {}", path, state.error());
  return state;
}

}  // namespace kavo::coord
