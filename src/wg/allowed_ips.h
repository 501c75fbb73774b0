#pragma once
// The allowed-IP table: which peer owns which address prefixes. Outbound packets go to the peer
// with the longest prefix holding their destination; inbound packets must come from an address
// their peer owns. Not thread-safe: the device guards it with its own lock.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "wg/endpoint.h"

namespace kavo::wg {

struct IPPrefix {
  IP ip;  // bits past `bits` are zero
  uint8_t bits = 0;

  // The prefix with the host bits cleared; bits is capped at the family's length.
  static IPPrefix masked(const IP& ip, int bits);
  bool operator==(const IPPrefix&) const = default;
};

// One hash table per prefix length that is in use: a lookup probes the lengths present, longest
// first, so the usual table of a few /32s costs one probe.
template <class Owner>
class AllowedIPs {
 public:
  // Gives `prefix` to `owner`, taking it from any other owner.
  void insert(const IPPrefix& prefix, Owner* owner) {
    auto& byLen = family(prefix.ip.len);
    auto& table = byLen.tables[prefix.bits];
    table[key(prefix.ip)] = Entry{prefix, owner};
    byLen.refreshLengths();
  }

  void removeOwner(const Owner* owner) {
    for (auto* byLen : {&v4_, &v6_}) {
      for (auto& table : byLen->tables)
        std::erase_if(table, [&](auto& kv) { return kv.second.owner == owner; });
      byLen->refreshLengths();
    }
  }

  // The owner of the longest prefix holding `addr` (4 or 16 bytes), or nullptr.
  Owner* lookup(std::span<const uint8_t> addr) const {
    if (addr.size() != 4 && addr.size() != 16) return nullptr;
    const auto& byLen = addr.size() == 4 ? v4_ : v6_;
    const IP ip = IP::fromBytes(addr);
    for (uint8_t bits : byLen.lengths) {
      const auto& table = byLen.tables[bits];
      auto it = table.find(key(IPPrefix::masked(ip, bits).ip));
      if (it != table.end()) return it->second.owner;
    }
    return nullptr;
  }

  // The prefixes of `owner`, IPv4 first, each family from the longest prefix down.
  std::vector<IPPrefix> prefixesOf(const Owner* owner) const {
    std::vector<IPPrefix> out;
    for (const auto* byLen : {&v4_, &v6_}) {
      for (uint8_t bits : byLen->lengths) {
        std::vector<IPPrefix> same;
        for (const auto& [k, e] : byLen->tables[bits])
          if (e.owner == owner) same.push_back(e.prefix);
        std::sort(same.begin(), same.end(), [](auto& a, auto& b) { return a.ip < b.ip; });
        out.insert(out.end(), same.begin(), same.end());
      }
    }
    return out;
  }

 private:
  struct Key {
    uint64_t hi = 0, lo = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo);
    }
  };
  struct Entry {
    IPPrefix prefix;
    Owner* owner = nullptr;
  };
  struct ByLength {
    std::array<std::unordered_map<Key, Entry, KeyHash>, 129> tables;  // by prefix length
    std::vector<uint8_t> lengths;  // the lengths with a non-empty table, longest first

    void refreshLengths() {
      lengths.clear();
      for (int bits = 128; bits >= 0; --bits)
        if (!tables[bits].empty()) lengths.push_back(uint8_t(bits));
    }
  };

  static Key key(const IP& ip) {
    Key k;
    for (int i = 0; i < 8; ++i) k.hi = k.hi << 8 | ip.bytes[i];
    for (int i = 8; i < 16; ++i) k.lo = k.lo << 8 | ip.bytes[i];
    return k;
  }
  ByLength& family(uint8_t len) { return len == 4 ? v4_ : v6_; }

  ByLength v4_, v6_;
};

}  // namespace kavo::wg
