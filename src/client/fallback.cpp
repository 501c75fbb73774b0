// The HTTPS fallback tunnel: when the server stops answering over UDP, relay traffic goes through
// an upgraded HTTPS connection instead.

#include "client/engine.h"

namespace kavo::client {

void Engine::manageTCP(std::stop_token) {}

}  // namespace kavo::client
