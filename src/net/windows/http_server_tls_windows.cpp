// The Windows build serves plain HTTP only: the panel listens on the loopback address, and the
// server that needs HTTPS (the reference coordination server) runs on Linux.

#include "net/http_server_state.h"

namespace kavo::net::httpd {

Result<StartFn> makeTlsStart(const TlsServerFiles&) {
  return Error("HTTPS no disponible en este sistema");
}

}  // namespace kavo::net::httpd
