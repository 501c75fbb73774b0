// kavo leave: this node leaves its network, through the running node.

#include <ostream>

#include "base/flags.h"
#include "cmd/kavo/local.h"

namespace kavo::cmd {

Result<void> cmdLeave(Cli& cli, std::span<const std::string> args) {
  auto o = parseCommonFlags(cli, "leave", args);
  if (!o) return o.error();

  auto api = newLocal(*o, true);
  if (!api) return api.error();
  const none empty;
  if (auto r = api->do_<none, none>("POST", "/api/leave", &empty, nullptr); !r) return r;
  cli.out << "Este equipo ha salido de la red.\n" << std::flush;
  return ok();
}

}  // namespace kavo::cmd
