// What the HTTP server asks of Windows: no limit on open files, and no reuse of a listening
// address.

#include <cstddef>
#include <optional>

namespace kavo::net::httpd {

std::optional<size_t> openFileLimit() {
  return std::nullopt;
}

// On Windows the reuse option would let a second process take the port, so it stays off.
bool reuseListenAddress() {
  return false;
}

}  // namespace kavo::net::httpd
