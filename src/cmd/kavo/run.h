#pragma once
// The whole node in the foreground: the engine, the local viewer panel and, when asked, a join.
// runEngine is also the core of the Windows service.

#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "cmd/kavo/app.h"

namespace kavo::cmd {

// Creates the engine on o.state, makes sure the administration key exists, serves the panel on
// o.ui, joins when `join` names a network the node is not already in (else starts the engine,
// which connects in the background when joined), runs `afterStart`, and waits for `stop`. Then it
// logs "cerrando…", gives requests in progress up to 3 seconds, and disconnects the engine.
// Returns before `stop` only on a failure of start-up; a second copy on the same viewer address
// fails with "el visor … no está disponible (¿hay otra copia en marcha?): …".
Result<void> runEngine(std::stop_token stop, const opts& o, const std::optional<joinOpts>& join,
                       const std::function<void()>& afterStart);

// kavo run: runEngine until Ctrl+C or termination, opening the viewer unless -nobrowser.
Result<void> cmdRun(Cli& cli, std::span<const std::string> args);

}  // namespace kavo::cmd
