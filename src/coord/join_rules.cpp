#include "coord/join_rules.h"

#include "base/text.h"
#include "coord/registry.h"

namespace kavo::coord {
namespace {

// Control characters (C0, DEL and C1), the line and paragraph separators, and the bidirectional
// embeddings, overrides and isolates, which would make a name read as another in a list.
bool forbidden(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// UTF-8 without a forbidden character.
bool cleanText(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = decodeRune(s);
    if ((d.rune == kRuneError && d.size == 1) || forbidden(d.rune)) return false;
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
  if (f.text.size() > f.maxBytes || utf8Count(f.text) > f.maxChars)
    return apiError(400, fmt::format("{} es demasiado largo (máximo {} caracteres y {} bytes)", f.label,
                                     f.maxChars, f.maxBytes));
  return ok();
}

}  // namespace

std::string foldedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const DecodedRune d = decodeRune(name);
    if (d.rune == kRuneError && d.size == 1) {
      out += name[0];
    } else {
      appendRune(out, foldRune(d.rune));
    }
    name.remove_prefix(d.size);
  }
  return out;
}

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
