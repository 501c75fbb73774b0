#pragma once
// One network's map at one version, encoded once for every member's answer.
//
// A node's map is the network's fields, its relay session ("relay_auth", the one field of its own
// before "self", when the server offers the authenticated relay), its own record ("self") and
// every other member's record
// ("peers", ascending by id). A version keeps each member's record as text, the peers in pieces of
// a few dozen members, and each piece compressed on its own (net::GzipPiece); a member's answer,
// plain or gzip, is spliced from them, and only the piece that holds the member itself is encoded
// again (without it). The text is byte for byte what json::encode gives for the whole map.
//
// A version never changes once built: it is shared by every answer that reads it, on any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "net/gzip.h"
#include "proto/records.h"

namespace kavo::coord {

class MapVersion {
 public:
  // The network's fields of the map (its Self and Peers are not read) and its members, ascending
  // by id.
  MapVersion(const proto::NetMap& network, const std::vector<proto::Peer>& members);

  bool has(uint32_t self) const;
  // A strong validator of `self`'s map with relay session `relaySession` (0: none): it changes
  // exactly when the text of that map changes.
  std::string etag(uint32_t self, uint32_t relaySession = 0) const;
  // The map's text for member `self` (a line feed after it), and its gzip form.
  std::string body(uint32_t self, uint32_t relaySession = 0) const;
  std::string gzipBody(uint32_t self, uint32_t relaySession = 0) const;

  static constexpr size_t kPeersPerPiece = 64;

 private:
  // A run of members' records as they stand in the peers list: joined by commas, with a comma
  // in front unless the run opens the list.
  struct Piece {
    std::string text;
    net::GzipPiece gzip;
  };
  size_t indexOf(uint32_t self) const;
  // The piece that holds member `at`, without it.
  std::string pieceWithout(size_t at) const;

  std::string head_;  // {"network":…,"udp_port":N
  std::vector<uint32_t> ids_;
  std::vector<std::string> records_;
  std::vector<Piece> pieces_;
  net::GzipPiece headGzip_, tailGzip_;
  std::vector<std::string> etags_;  // by member, in the order of ids_
};

}  // namespace kavo::coord
