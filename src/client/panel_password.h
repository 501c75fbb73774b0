#pragma once
// The viewer password. Only its bcrypt hash is kept, in Config::PanelHash; an empty hash means
// that no password has been set. The offline operations here work directly on config.json, for
// when no engine runs on the state directory; while one runs, it holds the configuration and
// changes the hash itself (hashing with HashPanelPassword, checking with panelPasswordMatches).

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavo::client {

inline constexpr size_t kPanelPasswordMinChars = 6;   // code points; an invalid byte counts as one
inline constexpr size_t kPanelPasswordMaxBytes = 72;  // bcrypt looks no further

// The bcrypt hash (cost 10, "$2a$" form) of a password that keeps the rules: at least 6
// characters, else "la contraseña debe tener al menos 6 caracteres"; at most 72 bytes, else "la
// contraseña es demasiado larga (máximo 72 caracteres)".
Result<std::string> HashPanelPassword(std::string_view password);

// True when `hash` is a non-empty bcrypt hash that `password` matches.
bool panelPasswordMatches(std::string_view hash, std::string_view password);

// Hashes `password` and stores the hash in the state directory's config.json, keeping every other
// field (a missing file becomes a new one). A rule, load or save error, or a state directory that
// checkStateDir refuses, is returned and nothing is written then.
Result<void> SetPanelPasswordOffline(const std::string& stateDir, std::string_view password);

// True when config.json in `stateDir` loads and holds a hash.
bool HasPanelPassword(const std::string& stateDir);

// Whether `password` is the viewer password of `stateDir`. A configuration that is missing,
// unreadable, damaged or without a hash has no password, and then every password passes.
bool CheckPanelPasswordOffline(const std::string& stateDir, std::string_view password);

}  // namespace kavo::client
