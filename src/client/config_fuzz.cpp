// Fuzzes the reading of config.json: the text goes through the same decoding as loadConfig, then
// through what the node derives from the record (the device's key, the public key, the token's
// raw bytes, the server address). Checks that a record read is saved and read back unchanged and
// that the derived forms agree with the text they came from.

#include <cstdlib>
#include <string_view>

#include "base/encoding.h"
#include "base/text.h"
#include "client/config.h"
#include "proto/normserver.h"

namespace {

using namespace kavo;
using namespace kavo::client;

void check(bool ok) {
  if (!ok) std::abort();
}

bool lowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = json::decodeDocument<Config>(text);
  if (!cfg) return 0;

  // saveConfig writes the indented form; reading it back gives the same record.
  const std::string saved = json::encode(*cfg, json::Style::indented);
  auto again = json::decodeDocument<Config>(saved);
  check(again && json::encode(*again, json::Style::indented) == saved);

  if (auto hex = b64ToHex(cfg->PrivateKey)) {
    check(hex->size() == 64 && lowerHex(*hex));
    check(pubFromPriv(cfg->PrivateKey).has_value());
  }
  if (auto token = hexToken(cfg->Token)) {
    check(cfg->Token.size() == 32);
    check(hexEncode(*token) == toLowerAscii(cfg->Token));
  }
  if (auto server = proto::normServer(cfg->Server)) check(proto::normServer(*server).value() == *server);
  return 0;
}
