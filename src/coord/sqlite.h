#pragma once
// A thin layer over SQLite: a connection, prepared statements and transactions, with failures as
// errors. Neither class is safe for use from several threads at once; the caller serialises.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavo::coord::sqlite {

class Statement;

class Db {
 public:
  enum Mode { readWrite, readOnly };
  // Opens (and, to write, creates when missing) the database at `path`; ":memory:" is a private one
  // in memory.
  static Result<Db> open(const std::string& path, Mode mode = readWrite);
  Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Db& operator=(Db&& other) noexcept;
  ~Db();

  // Runs one or more statements without parameters.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // One integer read with PRAGMA or SELECT, e.g. "PRAGMA user_version".
  Result<int64_t> queryInt(std::string_view sql);

  // Runs `change` inside BEGIN IMMEDIATE ... COMMIT; rolls back when it fails.
  template <class F>
  Result<void> transaction(F&& change) {
    if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
    if (auto r = change(); !r) {
      (void)exec("ROLLBACK");
      return r;
    }
    if (auto r = exec("COMMIT"); !r) {
      (void)exec("ROLLBACK");
      return r;
    }
    return ok();
  }

  Error lastError(std::string_view what) const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement. Parameters are numbered from 1, result columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);

  // Steps once: true while there is a row to read, false when done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows, and resets for the next use.
  Result<void> run();
  void reset();

  int64_t integer(int column) const;
  std::string text(int column) const;

 private:
  friend class Db;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace kavo::coord::sqlite
