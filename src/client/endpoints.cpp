// This node's local endpoints, reported to the server so that peers on the same network can try
// them.

#include "client/engine.h"

namespace kavo::client {

void Engine::reportEndpoints(const std::string&) {}

}  // namespace kavo::client
