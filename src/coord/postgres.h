#pragma once
// A thin layer over libpq: a connection, statements with parameters, and transactions, with
// failures as errors. Values always travel as parameters, never inside a statement's text. A
// connection found broken (the server restarted, say) is opened again before the next statement;
// a statement that met the break fails and is not repeated, since it may have run, but the start
// of a transaction is (see transaction). Not safe for use from several
// threads at once; the caller serialises.

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavo::coord::pg {

// One parameter, in PostgreSQL's text form.
class Param {
 public:
  Param(std::string_view text) : text_(text) {}
  Param(const std::string& text) : text_(text) {}
  Param(const char* text) : text_(text) {}
  Param(int64_t n) : text_(std::to_string(n)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// What a statement gave back. Rows and columns are numbered from 0.
class Rows {
 public:
  int count() const { return PQntuples(result_.get()); }
  std::string text(int row, int column) const;
  int64_t integer(int row, int column) const;  // 0 for what is not a number
  std::string_view command() const { return PQcmdStatus(result_.get()); }
  int64_t affected() const;  // rows that an INSERT, UPDATE or DELETE changed

 private:
  friend class Conn;
  explicit Rows(PGresult* result) : result_(result, PQclear) {}
  std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

class Conn {
 public:
  // Connects to the server that `uri` (libpq's connection URI) names, talking UTF-8.
  static Result<Conn> connect(const std::string& uri);

  // One statement; $1, $2… stand for `params`.
  Result<Rows> query(std::string_view sql, std::initializer_list<Param> params = {});
  Result<void> exec(std::string_view sql, std::initializer_list<Param> params = {});
  // The first column of the one row that the statement gives.
  Result<int64_t> queryInt(std::string_view sql, std::initializer_list<Param> params = {});

  PGconn* handle() const { return conn_.get(); }
  // Opens the connection again when it is broken; an error when that fails too.
  Result<void> reconnectIfBroken();

  // Runs `change` between `begin` and COMMIT; rolls back when it fails. A `begin` that meets a
  // broken connection is tried once more on a new one: nothing of the transaction ran yet.
  template <class F>
  Result<void> transaction(F&& change, std::string_view begin = "BEGIN") {
    if (auto r = start(begin); !r) return r;
    if (auto r = change(); !r) {
      (void)exec("ROLLBACK");  // a failed rollback leaves nothing: the server ends the transaction
      return r;
    }
    return commit();
  }

 private:
  explicit Conn(PGconn* conn) : conn_(conn, PQfinish) {}
  Result<void> start(std::string_view begin);
  Result<void> commit();

  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// How `uri` is named in messages: its user, server, port and database, never its password. Fails
// when `uri` is not a connection URI that libpq accepts.
Result<std::string> describe(const std::string& uri);

}  // namespace kavo::coord::pg
