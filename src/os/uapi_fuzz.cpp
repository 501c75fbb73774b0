// Feeds arbitrary client bytes, in arbitrary pieces, to one connection's side of the
// configuration protocol.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;  // how the bytes arrive: the first byte decides
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const kavo::os::UapiHandlers handlers{
      .get =
          [](std::string& dump) {
            dump = "private_key=00\n";
            return 0;
          },
      .set = [](std::string_view config) { return config.empty() ? 0 : -1; },
  };
  kavo::os::UapiExchange exchange(handlers);
  std::string answers;
  while (!input.empty()) {
    const std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    if (!exchange.feed(chunk, answers)) break;
  }
  return 0;
}
