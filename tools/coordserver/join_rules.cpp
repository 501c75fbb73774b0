/*
 * Tests the free texts of a join in turn and makes the first failure a 400 whose message starts
 * with the field's label.
 */
#include "join_rules.h"

#include "base/text.h"
#include "registry.h"

namespace kavo::coord {
namespace {

// UTF-8 without control characters (C0, DEL and C1).
bool cleanText(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = decodeRune(s);
    // An undecodable byte gives kRuneError with size 1; a properly encoded U+FFFD has size 3 and
    // passes.
    if ((d.rune == kRuneError && d.size == 1) || d.rune < 0x20 || (d.rune >= 0x7F && d.rune < 0xA0))
      return false;
    s.remove_prefix(d.size);
  }
  return true;
}

struct Field {
  const char* label;  // "el nombre de la red"
  std::string_view text;
  size_t maxChars, maxBytes;
};

Result<void> checkField(const Field& f) {
  if (!cleanText(f.text)) return apiError(400, fmt::format("{} tiene caracteres no válidos", f.label));
  // Both limits count: 64 two-byte letters make 128 bytes and fit a network name, while 43
  // three-byte characters make 129 and do not.
  if (f.text.size() > f.maxBytes || utf8Count(f.text) > f.maxChars)
    return apiError(400, fmt::format("{} es demasiado largo (máximo {} caracteres y {} bytes)", f.label,
                                     f.maxChars, f.maxBytes));
  return ok();
}

}  // namespace

Result<void> checkJoinTexts(const proto::JoinRequest& request, std::string_view networkName) {
  const Field fields[] = {
      {"el nombre de la red", networkName, kMaxNetworkNameChars, kMaxNetworkNameBytes},
      {"el nombre del nodo", request.Name, kMaxNodeNameChars, kMaxNodeNameBytes},
      {"el sistema operativo", request.OS, kMaxOsChars, kMaxOsBytes},
  };
  for (const Field& f : fields)
    if (auto r = checkField(f); !r) return r;
  return ok();
}

}  // namespace kavo::coord
