#include "coord/postgres.h"

#include <charconv>
#include <vector>

#include "base/text.h"

namespace kavo::coord::pg {
namespace {

// libpq's messages end in a line feed and may take several lines: one line here.
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return trim(out);
}

Error connectionError(PGconn* conn) {
  return errorf("PostgreSQL: {}", oneLine(PQerrorMessage(conn)));
}

// The failure of a statement: the server's main message alone, since its detail may quote the values
// of the row (a token digest, a password hash).
Error statementError(PGconn* conn, const PGresult* result) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary) return connectionError(conn);
  return errorf("PostgreSQL: {}", oneLine(primary));
}

void dropNotice(void*, const char*) {}

// Limits that keep a server that stopped answering from holding every change up for good: the
// connection's set-up, and data sent but not acknowledged. The URI's own settings come after
// these, and win.
constexpr const char* kDefaultKeys[] = {"connect_timeout", "tcp_user_timeout", "dbname", nullptr};
constexpr const char* kDefaultValues[] = {"10", "10000"};

}  // namespace

std::string Rows::text(int row, int column) const {
  const char* p = PQgetvalue(result_.get(), row, column);
  return std::string(p, size_t(PQgetlength(result_.get(), row, column)));
}

int64_t Rows::integer(int row, int column) const {
  const char* p = PQgetvalue(result_.get(), row, column);
  int64_t n = 0;
  std::from_chars(p, p + PQgetlength(result_.get(), row, column), n);
  return n;
}

int64_t Rows::affected() const {
  const std::string_view text = PQcmdTuples(result_.get());
  int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

Result<Conn> Conn::connect(const std::string& uri) {
  const char* values[] = {kDefaultValues[0], kDefaultValues[1], uri.c_str(), nullptr};
  Conn c(PQconnectdbParams(kDefaultKeys, values, /*expand_dbname=*/1));
  if (!c.conn_) return Error("PostgreSQL: sin memoria para la conexión");
  if (PQstatus(c.conn_.get()) != CONNECTION_OK) return connectionError(c.conn_.get());
  PQsetNoticeProcessor(c.conn_.get(), dropNotice, nullptr);
  if (PQsetClientEncoding(c.conn_.get(), "UTF8") != 0) return connectionError(c.conn_.get());
  return c;
}

Result<void> Conn::reconnectIfBroken() {
  if (PQstatus(conn_.get()) == CONNECTION_OK) return ok();
  PQreset(conn_.get());
  if (PQstatus(conn_.get()) != CONNECTION_OK) return connectionError(conn_.get());
  if (PQsetClientEncoding(conn_.get(), "UTF8") != 0) return connectionError(conn_.get());
  return ok();
}

Result<Rows> Conn::query(std::string_view sql, std::initializer_list<Param> params) {
  if (auto r = reconnectIfBroken(); !r) return r.error();
  std::vector<const char*> values;
  for (const Param& p : params) values.push_back(p.text().c_str());
  const std::string text(sql);
  Rows rows(PQexecParams(conn_.get(), text.c_str(), int(values.size()), nullptr, values.data(), nullptr,
                         nullptr, 0));
  const ExecStatusType status = PQresultStatus(rows.result_.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return statementError(conn_.get(), rows.result_.get());
  return rows;
}

Result<void> Conn::exec(std::string_view sql, std::initializer_list<Param> params) {
  auto rows = query(sql, params);
  if (!rows) return rows.error();
  return ok();
}

Result<int64_t> Conn::queryInt(std::string_view sql, std::initializer_list<Param> params) {
  auto rows = query(sql, params);
  if (!rows) return rows.error();
  if (rows->count() != 1) return errorf("PostgreSQL: {} filas en vez de una", rows->count());
  return rows->integer(0, 0);
}

Result<void> Conn::start(std::string_view begin) {
  auto r = exec(begin);
  if (r || PQstatus(conn_.get()) == CONNECTION_OK) return r;
  return exec(begin);
}

// A COMMIT of a transaction that the server had already failed answers ROLLBACK, without an error.
Result<void> Conn::commit() {
  auto rows = query("COMMIT");
  if (!rows) return rows.error();
  if (rows->command() != "COMMIT") return Error("PostgreSQL: la transacción se deshizo");
  return ok();
}

Result<std::string> describe(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  PQfreemem(error);  // it may quote the URI, password and all
  if (!options)
    return Error(
        "la dirección de PostgreSQL no es válida (la forma es postgresql://usuario@servidor:puerto/base)");
  std::string user, host, port, dbname;
  for (const PQconninfoOption* o = options; o->keyword; ++o) {
    const std::string_view key = o->keyword;
    const std::string value = o->val ? o->val : "";
    if (key == "user") user = value;
    if (key == "host") host = value;
    if (key == "port") port = value;
    if (key == "dbname") dbname = value;
  }
  PQconninfoFree(options);
  const bool socket = host.starts_with('/');
  std::string out = "postgresql://";
  if (!user.empty()) out += user + "@";
  if (!socket) out += host;
  if (!port.empty()) out += ":" + port;
  out += "/" + dbname;
  if (socket) out += "?host=" + host;
  return out;
}

}  // namespace kavo::coord::pg
