// kavo status: this node and the other nodes of its network, as text or as JSON.

#include <ostream>

#include "base/flags.h"
#include "base/text.h"
#include "cmd/kavo/local.h"

namespace kavo::cmd {
namespace {

// `s` followed by blanks up to `width` characters (code points, so accented names line up);
// longer texts are written whole.
std::string padRight(const std::string& s, size_t width) {
  const size_t n = utf8Count(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string orDash(const std::string& s) {
  return s.empty() ? "—" : s;
}

std::string condition(const client::PeerStatus& p) {
  return p.Online ? "en línea · " + p.Path : "desconectado";
}

}  // namespace

std::string formatStatus(const client::Status& s) {
  std::string out = "Estado: " + s.State + "   Red: " + orDash(s.Network) + "   Equipo: " + orDash(s.Name) +
                    " (" + orDash(s.IP) + ")\n";
  if (!s.Warning.empty()) out += "Aviso: " + s.Warning + "\n";
  if (!s.Error.empty()) out += "Error: " + s.Error + "\n";
  out += std::to_string(s.Online) + " de " + std::to_string(s.Peers.size()) + " equipos en línea\n";
  for (const auto& p : s.Peers)
    out += "  " + padRight(p.IP, 15) + " " + padRight(p.Name, 24) + " " + condition(p) + "\n";
  return out;
}

Result<void> cmdStatus(Cli& cli, std::span<const std::string> args) {
  FlagSet fs("status");
  opts o;
  commonFlags(fs, o);
  bool asJson = false;
  fs.boolVar(asJson, "json", false, "salida JSON");
  if (auto r = parseFlags(cli, fs, args); !r) return r;

  auto api = newLocal(o, true);
  if (!api) return api.error();
  client::Status status;
  if (auto r = api->do_<none>("GET", "/api/status", nullptr, &status); !r) return r;
  if (asJson)
    cli.out << json::encode(status, json::Style::indented) << "\n";
  else
    cli.out << formatStatus(status);
  cli.out << std::flush;
  return ok();
}

}  // namespace kavo::cmd
