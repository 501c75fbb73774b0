#pragma once
// What a join may carry, and how many members a network may have.
//
// The caps keep every network map within what a node reads of it (8 MiB decoded): with every text at its
// cap in characters that JSON escapes to six bytes each ("<" becomes \u003c), every number at its
// widest and every endpoint list full, the map of a full network still fits (join_rules_test
// computes it). The byte caps bound what the database keeps for texts of several-byte characters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/records.h"

namespace kavo::coord {

inline constexpr size_t kMaxNetworkNameChars = 64;
inline constexpr size_t kMaxNetworkNameBytes = 128;
inline constexpr size_t kMaxNodeNameChars = 64;
inline constexpr size_t kMaxNodeNameBytes = 128;
inline constexpr size_t kMaxOsChars = 16;
inline constexpr size_t kMaxOsBytes = 32;
inline constexpr size_t kMaxLocalEps = 16;   // endpoints kept per node
inline constexpr size_t kMaxMembers = 5000;  // nodes per network
inline constexpr size_t kNodeMapReadLimit = 8 << 20;
inline constexpr uint32_t kLastHost = 0xFFFE;  // a node's place in 10.77.0.0/16: 10.77.0.1 to 10.77.255.254

// Checks the texts of `request` (its network name already trimmed): a 400 error that names the
// field when one is too long, is not UTF-8, or holds a control character, a line or paragraph
// separator or a bidirectional formatting character.
Result<void> checkJoinTexts(const proto::JoinRequest& request, std::string_view networkName);

// `name` under Unicode simple case folding (as the node compares network names), the form under
// which networks are found: «Café» and «CAFÉ» are one network. Invalid bytes stay as they are.
std::string foldedName(std::string_view name);

}  // namespace kavo::coord
