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

// What a join still needs once it is known to happen (kavo run: the network password).
using joinCompletion = std::function<Result<void>(joinOpts& join)>;

// Creates the engine on o.state (o.server: the default server of its joins), makes sure the
// administration key exists, serves the panel on o.ui, joins when `join` names a network the node
// is not already in, after `complete` (else starts the engine, which connects in the background
// when joined), runs `afterStart`, and waits for `stop`. Then it
// logs "cerrando…", gives requests in progress up to 3 seconds, and disconnects the engine.
// Returns before `stop` only on a failure of start-up; a second copy on the same viewer address
// fails with "el visor … no está disponible (¿hay otra copia en marcha?): …".
Result<void> runEngine(std::stop_token stop, const opts& o, const std::optional<joinOpts>& join,
                       const std::function<void()>& afterStart, const joinCompletion& complete = {});

// kavo run: runEngine until Ctrl+C or termination, opening the viewer unless -nobrowser.
Result<void> cmdRun(Cli& cli, std::span<const std::string> args);

}  // namespace kavo::cmd
