// kavo metrics: the running node's figures, as a monitoring system scrapes them.

#include <ostream>

#include "base/flags.h"
#include "cmd/kavo/local.h"

namespace kavo::cmd {

Result<void> cmdMetrics(Cli& cli, std::span<const std::string> args) {
  auto o = parseCommonFlags(cli, "metrics", args);
  if (!o) return o.error();

  auto api = newLocal(*o, true);
  if (!api) return api.error();
  auto text = api->getText("/api/metrics");
  if (!text) return text.error();
  cli.out << *text << std::flush;
  return ok();
}

}  // namespace kavo::cmd
