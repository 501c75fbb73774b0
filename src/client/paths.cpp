// Direct path discovery: signed pings to each peer's candidate addresses, and the handling of the
// control messages that the transport passes up (acknowledgements and probes).

#include "client/engine.h"

namespace kavo::client {

void Engine::maintainPaths() {}

void Engine::onControl(ByteView, const net::AddrPort&) {}

}  // namespace kavo::client
