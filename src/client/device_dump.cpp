#include "client/device_dump.h"

namespace kavo::client {

std::string forStandardTools(std::string_view dump, const std::string& relay) {
  constexpr std::string_view kRelayLine = "endpoint=relay:";
  std::string out;
  out.reserve(dump.size());
  while (!dump.empty()) {
    const size_t end = dump.find('\n');
    const std::string_view line = dump.substr(0, end);
    dump.remove_prefix(end == std::string_view::npos ? dump.size() : end + 1);
    if (!line.starts_with(kRelayLine)) {
      out.append(line).append("\n");
    } else if (!relay.empty()) {
      out.append("endpoint=").append(relay).append("\n");
    }
  }
  return out;
}

}  // namespace kavo::client
