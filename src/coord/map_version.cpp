#include "coord/map_version.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"

namespace kavo::coord {
namespace {

constexpr std::string_view kSelfKey = ",\"self\":";
constexpr std::string_view kPeersOpen = ",\"peers\":[";
constexpr std::string_view kTail = "]}\n";

// The map's text up to its "self" key: the network's fields as json::encode writes them.
std::string headOf(proto::NetMap network) {
  network.Self = {};
  network.Peers.clear();
  network.RelayAuth = 0;
  std::string text = json::encode(network);
  return text.substr(0, text.find(kSelfKey));  // no text of a value holds a bare quote
}

// What stands between the network's fields and the node's own record: its relay session, when
// there is one, and the "self" key.
std::string selfOpening(uint32_t relaySession) {
  std::string out;
  if (relaySession) out = ",\"relay_auth\":" + std::to_string(relaySession);
  out += kSelfKey;
  return out;
}

std::string joined(const std::vector<std::string>& records, size_t from, size_t to, size_t skip) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    if (i == skip) continue;
    if (!out.empty() || from > 0) out += ',';
    out += records[i];
  }
  return out;
}

}  // namespace

MapVersion::MapVersion(const proto::NetMap& network, const std::vector<proto::Peer>& members)
    : head_(headOf(network)) {
  ids_.reserve(members.size());
  records_.reserve(members.size());
  for (const auto& m : members) {
    ids_.push_back(m.ID);
    records_.push_back(json::encode(m));
  }
  std::string pieceDigests;
  for (size_t from = 0; from < records_.size(); from += kPeersPerPiece) {
    Piece p;
    p.text = joined(records_, from, std::min(from + kPeersPerPiece, records_.size()), SIZE_MAX);
    p.gzip = net::gzipPiece(p.text);
    const auto d = crypto::blake2s256({asBytes(p.text)});
    pieceDigests.append(reinterpret_cast<const char*>(d.data()), d.size());
    pieces_.push_back(std::move(p));
  }
  headGzip_ = net::gzipPiece(head_);
  tailGzip_ = net::gzipPiece(kTail);
  // The version's digest covers every member's record, so with a member's id it names that
  // member's map exactly: its own record and the others'. Worked out here, an unchanged poll only
  // looks its validator up.
  const auto digest = crypto::blake2s256({asBytes(head_), asBytes(pieceDigests)});
  etags_.reserve(ids_.size());
  for (uint32_t id : ids_) {
    const uint8_t be[4] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    const auto tag = crypto::blake2s256({digest, be});
    etags_.push_back("\"" + hexEncode(ByteView(tag).first(16)) + "\"");
  }
}

size_t MapVersion::indexOf(uint32_t self) const {
  return static_cast<size_t>(std::lower_bound(ids_.begin(), ids_.end(), self) - ids_.begin());
}

bool MapVersion::has(uint32_t self) const {
  const size_t at = indexOf(self);
  return at < ids_.size() && ids_[at] == self;
}

std::string MapVersion::etag(uint32_t self, uint32_t relaySession) const {
  const std::string& tag = etags_[indexOf(self)];
  if (!relaySession) return tag;
  // The session is the node's own, not the version's: it is named beside the version's digest.
  return tag.substr(0, tag.size() - 1) + "-" + std::to_string(relaySession) + "\"";
}

std::string MapVersion::pieceWithout(size_t at) const {
  const size_t from = at / kPeersPerPiece * kPeersPerPiece;
  return joined(records_, from, std::min(from + kPeersPerPiece, records_.size()), at);
}

std::string MapVersion::body(uint32_t self, uint32_t relaySession) const {
  const size_t at = indexOf(self);
  const size_t own = at / kPeersPerPiece;
  const std::string opening = selfOpening(relaySession);
  std::string out;
  out.reserve(head_.size() + opening.size() + records_[at].size() + kPeersOpen.size() + kTail.size() +
              pieces_.size() * pieces_.front().text.size());
  out += head_;
  out += opening;
  out += records_[at];
  out += kPeersOpen;
  for (size_t i = 0; i < pieces_.size(); i++) out += i == own ? pieceWithout(at) : pieces_[i].text;
  out += kTail;
  return out;
}

std::string MapVersion::gzipBody(uint32_t self, uint32_t relaySession) const {
  const size_t at = indexOf(self);
  const size_t own = at / kPeersPerPiece;
  const net::GzipPiece selfPiece =
      net::gzipPiece(selfOpening(relaySession) + records_[at] + std::string(kPeersOpen));
  const net::GzipPiece ownPiece = net::gzipPiece(pieceWithout(at));
  std::vector<const net::GzipPiece*> parts{&headGzip_, &selfPiece};
  for (size_t i = 0; i < pieces_.size(); i++) parts.push_back(i == own ? &ownPiece : &pieces_[i].gzip);
  parts.push_back(&tailGzip_);
  return net::gzipJoin(parts);
}

}  // namespace kavo::coord
