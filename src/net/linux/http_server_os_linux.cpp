// What the HTTP server asks of Linux: the limit on open files, and the reuse of a listening
// address.

#include <sys/resource.h>

#include <cstddef>
#include <optional>

namespace kavo::net::httpd {

std::optional<size_t> openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(limit.rlim_cur);
}

// Lets a restarted server bind while old connections linger in TIME_WAIT.
bool reuseListenAddress() {
  return true;
}

}  // namespace kavo::net::httpd
