// kavo-coord: the reference coordination server for tests and demos.
//
//   kavo-coord -http HOST:PORT -udp HOST:PORT [-tls-cert FILE -tls-key FILE] [-state FILE|URI]
//              [-networks-per-hour N] [-expire-hours N] [-refuse-relay STATUS:BODY] [-admin]
//              [-max-conns N] [-relay-auth-only] [-no-relay-auth]
//   kavo-coord -import FILE -state postgresql://…
//   kavo-coord -version
//
// Runs until SIGINT or SIGTERM; -import copies a state and exits.

#include <signal.h>
#include <sys/resource.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "coord/coord_server.h"
#include "coord/state_store.h"

namespace {

using namespace kavo;

// Blocks the stop signals in every thread (threads inherit the mask), so that only the wait in
// main receives them.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Raises the soft limit on open files to the hard one: every connection is a descriptor. Returns the
// limit in force.
rlim_t raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

// Copies the state file `from` into the empty PostgreSQL database `to`, once.
int runImport(const std::string& from, const std::string& to) {
  if (!coord::isPostgresUri(to)) {
    std::cerr << "kavo-coord: -import copia el estado a una base de datos PostgreSQL: dala con -state "
                 "postgresql://…\n";
    return 2;
  }
  auto copied = coord::importStateFile(from, to);
  if (!copied) {
    std::cerr << "kavo-coord: " << copied.error().message() << "\n";
    return 1;
  }
  std::cout << fmt::format("kavo-coord: importadas {} redes y {} equipos de {}\n", copied->networks.size(),
                           copied->nodes.size(), from);
  return 0;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  FlagSet flags("kavo-coord");
  std::string httpAddr, udpAddr, certFile, keyFile, statePath, importFile, refuseRelay;
  bool admin = false, version = false, relayAuthOnly = false, noRelayAuth = false;
  uint64_t networksPerHour = 10, expireHours = 0, maxConns = 0;
  flags.stringVar(httpAddr, "http", "127.0.0.1:8080", "dirección HTTP(S) de la API");
  flags.stringVar(udpAddr, "udp", "127.0.0.1:8081", "dirección UDP de registro y reenvío");
  flags.stringVar(certFile, "tls-cert", "", "certificado TLS (PEM); con -tls-key sirve HTTPS");
  flags.stringVar(keyFile, "tls-key", "", "clave privada TLS (PEM)");
  flags.stringVar(statePath, "state", "",
                  "estado: base de datos SQLite (importa un fichero JSON anterior) o postgresql://…");
  flags.stringVar(importFile, "import", "",
                  "copiar este estado (SQLite o JSON) a la base de datos PostgreSQL vacía de -state y salir");
  flags.uintVar(networksPerHour, "networks-per-hour", 10, "redes que una dirección puede crear por hora");
  flags.uintVar(expireHours, "expire-hours", 0, "retirar los nodos no vistos en tantas horas (0: nunca)");
  flags.stringVar(refuseRelay, "refuse-relay", "", "rechazar /api/relay con ESTADO:CUERPO (pruebas)");
  flags.boolVar(admin, "admin", false, "activar POST /admin/revoke desde 127.0.0.1 (pruebas)");
  flags.uintVar(maxConns, "max-conns", coord::kDefaultMaxConnections,
                "conexiones HTTP(S) abiertas a la vez como máximo (dentro del límite de ficheros abiertos)");
  flags.boolVar(relayAuthOnly, "relay-auth-only", false,
                "rechazar los registros y reenvíos que llevan el token (nodos de versiones anteriores)");
  flags.boolVar(noRelayAuth, "no-relay-auth", false,
                "no ofrecer el relay autenticado, como un servidor anterior (pruebas)");
  flags.boolVar(version, "version", false, "mostrar la versión y salir");
  if (auto r = flags.parseOrExit(args); !r) return requestedExit(r.error()).value_or(2);
  if (version) {
    std::cout << KAVO_PRODUCT << " " << KAVO_VERSION << "\n";
    return 0;
  }
  if (!importFile.empty()) return runImport(importFile, statePath);
  if (relayAuthOnly && noRelayAuth) {
    std::cerr << "kavo-coord: -relay-auth-only y -no-relay-auth se excluyen\n";
    return 2;
  }

  coord::CoordOptions options{.httpAddr = httpAddr, .udpAddr = udpAddr, .statePath = statePath};
  options.api.admin = admin;
  options.networksPerHour = networksPerHour;
  options.expireAfter = std::chrono::hours(expireHours);
  options.relayAuth = !noRelayAuth;
  options.relayAuthOnly = relayAuthOnly;
  if (maxConns == 0) {
    std::cerr << "kavo-coord: -max-conns debe ser mayor que 0\n";
    return 2;
  }
  options.maxConnections = maxConns;
  if (certFile.empty() != keyFile.empty()) {
    std::cerr << "kavo-coord: -tls-cert y -tls-key van juntos\n";
    return 2;
  }
  if (!certFile.empty()) options.tls = net::TlsServerFiles{certFile, keyFile};
  if (!refuseRelay.empty()) {
    auto refusal = coord::parseRelayRefusal(refuseRelay);
    if (!refusal) {
      std::cerr << "kavo-coord: " << refusal.error().message() << "\n";
      return 2;
    }
    options.api.refuseRelay = *refusal;
  }

  const sigset_t stopSignals = blockStopSignals();
  const rlim_t openFiles = raiseOpenFileLimit();
  auto server = coord::CoordServer::Start(options);
  if (!server) {
    std::cerr << "kavo-coord: " << server.error().message() << "\n";
    return 1;
  }
  log::printf(
      "kavo-coord: API {} en el puerto {}, UDP en el puerto {}; hasta {} conexiones a la vez (límite "
      "de ficheros abiertos: {})",
      options.tls ? "HTTPS" : "HTTP", (*server)->httpPort(), (*server)->udpPort(),
      (*server)->maxConnections(), openFiles);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  log::printf("kavo-coord: cerrando");
  (*server)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}
