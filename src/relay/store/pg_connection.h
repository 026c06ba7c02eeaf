// A thin owner of one libpq connection and its results, for the PostgreSQL back ends of the
// relay's stores. Parameters go as text and PostgreSQL infers their types from the statement.
// Not thread-safe: one connection serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

struct pg_conn;
struct pg_result;

namespace pairloom {

// True for a PostgreSQL connection address (postgresql://… or postgres://…); anything else in
// the database setting is an SQLite file.
bool isPostgresUrl(std::string_view setting);

using PgParam = std::optional<std::string>;  // nullopt sends NULL

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* result) : result_(result) {}
  PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PgResult& operator=(PgResult&& other) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  ~PgResult();

  // The command ran (with or without rows).
  bool ok() const;
  int rows() const;
  bool isNull(int row, int column) const;
  std::string text(int row, int column) const;
  int64_t integer(int row, int column) const;
  // The five-character SQLSTATE of a failure; "" when there is none.
  std::string sqlState() const;
  std::string error() const;

 private:
  pg_result* result_ = nullptr;
};

class PgConnection {
 public:
  // Connects with a connect time-out and a statement time-out; fails when the server cannot be
  // reached. `name` is what the server's activity views show for it. Never null on success.
  static Result<std::unique_ptr<PgConnection>> connect(const std::string& url,
                                                       const char* name = "pairloom-relay");
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  // False once the connection to the server is lost; it then only fails and must be replaced.
  bool alive() const;
  pg_conn* get() const { return conn_; }

  // A command without parameters (several separated by ";" are allowed).
  PgResult exec(const std::string& sql);
  // One statement with parameters $1, $2, ….
  PgResult exec(const std::string& sql, const std::vector<PgParam>& params);
  // The statement `sql` under `name`, prepared on this connection the first time it is used.
  PgResult run(const char* name, const char* sql, const std::vector<PgParam>& params);
  std::string error() const;

 private:
  explicit PgConnection(pg_conn* conn) : conn_(conn) {}
  pg_conn* conn_;
  std::set<std::string> prepared_;
};

// Runs `schema` (SQL commands) once per database while holding a lock that every relay process
// takes the same way, so that processes starting at once do not race to create the same tables.
Status applySchema(PgConnection& conn, const std::string& schema);

}  // namespace pairloom
