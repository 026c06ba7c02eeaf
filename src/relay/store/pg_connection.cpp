#include "store/pg_connection.h"

#include <libpq-fe.h>

#include <cstdlib>

namespace pairloom {
namespace {

// Any fixed number: the same one in every relay process.
constexpr const char* kSchemaLock = "7160254433";

std::vector<const char*> values(const std::vector<PgParam>& params) {
  std::vector<const char*> out;
  out.reserve(params.size());
  for (const auto& p : params) out.push_back(p ? p->c_str() : nullptr);
  return out;
}

}  // namespace

bool isPostgresUrl(std::string_view setting) {
  return setting.starts_with("postgresql://") || setting.starts_with("postgres://");
}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

PgResult::~PgResult() { PQclear(result_); }

bool PgResult::ok() const {
  if (!result_) return false;
  ExecStatusType status = PQresultStatus(result_);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

int PgResult::rows() const { return result_ ? PQntuples(result_) : 0; }

bool PgResult::isNull(int row, int column) const {
  return PQgetisnull(result_, row, column) != 0;
}

std::string PgResult::text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<size_t>(PQgetlength(result_, row, column)));
}

int64_t PgResult::integer(int row, int column) const {
  return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

std::string PgResult::sqlState() const {
  const char* state = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

std::string PgResult::error() const {
  return result_ ? PQresultErrorMessage(result_) : "no result";
}

Result<std::unique_ptr<PgConnection>> PgConnection::connect(const std::string& url,
                                                            const char* name) {
  // A statement that runs longer than this is cancelled rather than holding a writer or a
  // reader; a lock wait as well. Keep-alives find a server that vanished without a word.
  const char* keys[] = {"dbname",    "connect_timeout", "options",
                        "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "application_name", "client_encoding", nullptr};
  const char* vals[] = {url.c_str(),
                        "5",
                        "-c statement_timeout=15000 -c lock_timeout=10000 "
                        "-c idle_in_transaction_session_timeout=60000",
                        "10",
                        "5",
                        "3",
                        name,
                        "UTF8",
                        nullptr};
  PGconn* conn = PQconnectdbParams(keys, vals, 1);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    std::string error = conn ? PQerrorMessage(conn) : "out of memory";
    while (!error.empty() && error.back() == '\n') error.pop_back();
    PQfinish(conn);
    return Status::error(std::move(error));
  }
  // Notices ("already exists, skipping" and the like) are not for the operator's log.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<PgConnection>(new PgConnection(conn));
}

PgConnection::~PgConnection() { PQfinish(conn_); }

bool PgConnection::alive() const { return PQstatus(conn_) == CONNECTION_OK; }

PgResult PgConnection::exec(const std::string& sql) { return PgResult(PQexec(conn_, sql.c_str())); }

PgResult PgConnection::exec(const std::string& sql, const std::vector<PgParam>& params) {
  auto v = values(params);
  return PgResult(PQexecParams(conn_, sql.c_str(), static_cast<int>(v.size()), nullptr, v.data(),
                               nullptr, nullptr, 0));
}

PgResult PgConnection::run(const char* name, const char* sql, const std::vector<PgParam>& params) {
  if (!prepared_.contains(name)) {
    PgResult prepared(PQprepare(conn_, name, sql, 0, nullptr));
    if (!prepared.ok()) return prepared;
    prepared_.insert(name);
  }
  auto v = values(params);
  return PgResult(
      PQexecPrepared(conn_, name, static_cast<int>(v.size()), v.data(), nullptr, nullptr, 0));
}

std::string PgConnection::error() const { return PQerrorMessage(conn_); }

Status applySchema(PgConnection& conn, const std::string& schema) {
  PgResult lock = conn.exec(std::string("SELECT pg_advisory_lock(") + kSchemaLock + ")");
  if (!lock.ok()) return Status::error(lock.error());
  PgResult applied = conn.exec(schema);
  conn.exec(std::string("SELECT pg_advisory_unlock(") + kSchemaLock + ")");
  return applied.ok() ? Status::success() : Status::error(applied.error());
}

}  // namespace pairloom
