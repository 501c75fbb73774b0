#include "coord/testing/pg_server.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "coord/postgres.h"

namespace kavo::coord::testing {

std::optional<std::string> PgServer::binDir() {
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    if (std::filesystem::exists(entry.path() / "bin" / "initdb") &&
        std::filesystem::exists(entry.path() / "bin" / "pg_ctl"))
      found.push_back(entry.path() / "bin");
  }
  if (found.empty()) return std::nullopt;
  // The newest version: the highest number, compared as a number.
  return std::ranges::max(found, {},
                          [](const auto& p) { return std::atoi(p.parent_path().filename().c_str()); })
      .string();
}

Result<PgServer*> PgServer::shared() {
  static std::unique_ptr<PgServer> server;
  static std::optional<Error> failure;
  if (!server && !failure) {
    auto bin = binDir();
    auto s = bin ? start(*bin) : Result<std::unique_ptr<PgServer>>(Error("PostgreSQL no está instalado"));
    if (s)
      server = std::move(*s);
    else
      failure = s.error();
  }
  if (failure) return *failure;
  return server.get();
}

Result<std::unique_ptr<PgServer>> PgServer::start(const std::string& bin) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavo-pg-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return Error("no se puede crear la carpeta del servidor PostgreSQL");
  std::unique_ptr<PgServer> s(new PgServer(bin, pattern));
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::chown(pattern.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
      return Error("no se puede dar la carpeta del servidor PostgreSQL a nobody");
  }
  if (auto r =
          s->run("initdb",
                 fmt::format("-D {0}/data -U kavo -A trust -E UTF8 --no-sync >{0}/initdb.log 2>&1", s->dir_));
      !r)
    return r.error();
  if (auto r = s->run("pg_ctl", fmt::format("-D {0}/data -l {0}/server.log -w -o \"-c listen_addresses='' -k "
                                            "{0} -c fsync=off\" start >/dev/null",
                                            s->dir_));
      !r)
    return r.error();
  s->started_ = true;
  return s;
}

PgServer::~PgServer() {
  if (started_) (void)run("pg_ctl", fmt::format("-D {}/data -m immediate -w stop >/dev/null 2>&1", dir_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<void> PgServer::run(const std::string& what, const std::string& args) const {
  const std::string as = ::geteuid() == 0 ? "runuser -u nobody -- " : "";
  const std::string command = fmt::format("{}{}/{} {}", as, bin_, what, args);
  if (std::system(command.c_str()) != 0) return errorf("falló: {} (véase {})", command, dir_);
  return ok();
}

Result<void> PgServer::restart() {
  return run("pg_ctl", fmt::format("-D {}/data -m fast -w restart >/dev/null", dir_));
}

std::string PgServer::uri(const std::string& database) const {
  return fmt::format("postgresql://kavo@/{}?host={}", database, dir_);
}

Result<std::string> PgServer::createDatabase() {
  auto admin = pg::Conn::connect(uri("postgres"));
  if (!admin) return admin.error();
  const std::string name = fmt::format("kavo_{}", ++databases_);
  // A name of the test's own making: CREATE DATABASE takes no parameters.
  if (auto r = admin->exec(fmt::format("CREATE DATABASE {}", name)); !r) return r.error();
  return uri(name);
}

}  // namespace kavo::coord::testing
