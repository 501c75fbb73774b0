#pragma once
// The device's configuration dump as the standard WireGuard tools read it.

#include <string>
#include <string_view>

namespace kavo::client {

// `dump` with each relayed peer's "endpoint=relay:ID" line turned into "endpoint=" and `relay`
// (the server's UDP address, where those datagrams go), or left out when `relay` is empty: the
// tools parse every endpoint as an address and give up on the whole dump otherwise.
std::string forStandardTools(std::string_view dump, const std::string& relay);

}  // namespace kavo::client
