// The SQLite back end of AgentStore, and AgentStore::open, which picks the back end by the
// database address.
#include <sqlite3.h>

#include "agent/agent_store.h"
#include "agent/pg_agent_store.h"
#include "store/pg_connection.h"
#include "store/sqlite_statement.h"

namespace pairloom {
namespace {

// Expired request ids are swept at most this often.
constexpr int64_t kPruneEverySeconds = 10;

// A NULL column was never stored and takes the setting or the default. The sealed key's empty
// value means "deleted on purpose", so a key in the settings does not come back after a restart.
const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS agent_config(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  base TEXT,
  model TEXT,
  key_sealed BLOB,
  per_user INTEGER,
  per_day INTEGER,
  max_tokens INTEGER);
INSERT OR IGNORE INTO agent_config(id) VALUES (1);
CREATE TABLE IF NOT EXISTS agent_seen(
  id TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS agent_seen_time ON agent_seen(created_at);
CREATE TABLE IF NOT EXISTS agent_days(
  day TEXT PRIMARY KEY,
  calls INTEGER NOT NULL DEFAULT 0,
  users INTEGER NOT NULL DEFAULT 0,
  tin INTEGER NOT NULL DEFAULT 0,
  tout INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS agent_users(
  day TEXT NOT NULL,
  pubkey TEXT NOT NULL,
  calls INTEGER NOT NULL DEFAULT 0,
  tokens INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, pubkey)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS agent_addresses(
  day TEXT NOT NULL,
  address TEXT NOT NULL,
  calls INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, address)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS agent_error(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  at INTEGER NOT NULL,
  message TEXT NOT NULL);
)sql";



class SqliteAgentStore final : public AgentStore {
 public:
  SqliteAgentStore(sqlite3* db, std::optional<KeySeal> seal, const AgentSettings& settings)
      : AgentStore(std::move(seal), settings), db_(db) {}
  ~SqliteAgentStore() override { sqlite3_close(db_); }
  Status open() { return start(); }

  Admission admit(const std::string& id, int64_t createdAt, const std::string& pubkey,
                  const std::string& address, int64_t now, int64_t windowSeconds,
                  const AgentConfig& config, int perAddress) override;
  void refund(const std::string& pubkey, const std::string& address, int64_t admittedAt) override;
  void addTokens(const std::string& pubkey, int64_t admittedAt, int64_t inputTokens,
                 int64_t outputTokens) override;
  void recordError(int64_t at, const std::string& message) override;
  std::vector<AgentDayUsage> days(size_t count) override;
  std::vector<AgentUserUsage> topUsers(int64_t now, size_t count) override;
  std::optional<AgentError> lastError() override;
  Result<int64_t> seenCount() override;

 protected:
  bool fillConfig(const StoredConfig& values) override { return setConfig(values, true); }
  bool writeConfig(const StoredConfig& values) override { return setConfig(values, false); }
  std::optional<StoredConfig> readConfig() override;

 private:
  bool setConfig(const StoredConfig& values, bool onlyUnset);

  sqlite3* db_;
  // Serialises the database connection.
  std::mutex mutex_;
  int64_t lastPrune_ = 0;
};

}  // namespace

Result<std::unique_ptr<AgentStore>> AgentStore::open(const std::string& path,
                                                     const AgentSettings& settings) {
  std::optional<KeySeal> seal;
  if (!settings.secret.empty()) seal.emplace(settings.secret);
  if (isPostgresUrl(path)) return PgAgentStore::open(path, std::move(seal), settings);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    Status failed = Status::error("cannot open the database " + path + ": " + sqlite3_errmsg(db));
    sqlite3_close(db);
    return failed;
  }
  // The event writer commits through its own connection; a short wait for its lock is normal.
  sqlite3_busy_timeout(db, 5000);
  if (!exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=NORMAL") ||
      !exec(db, kSchema)) {
    Status failed =
        Status::error(std::string("cannot prepare the agent tables: ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return failed;
  }
  auto store = std::make_unique<SqliteAgentStore>(db, std::move(seal), settings);
  if (Status opened = store->open(); !opened.ok()) return opened;
  return store;
}

bool SqliteAgentStore::setConfig(const StoredConfig& values, bool onlyUnset) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  auto set = [&](const char* column, const auto& value, bool blob = false) {
    if (!value) return true;
    std::string sql = std::string("UPDATE agent_config SET ") + column + " = ?1 WHERE id = 1";
    if (onlyUnset) sql += std::string(" AND ") + column + " IS NULL";
    Statement statement(db_, sql.c_str());
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>) {
      if (blob) return statement.bindBlob(1, *value).done();
    }
    return statement.bind(1, *value).done();
  };
  bool ok = tx.open() && set("base", values.base) && set("model", values.model) &&
            set("key_sealed", values.keySealed, true) && set("per_user", values.perUser) &&
            set("per_day", values.perDay) && set("max_tokens", values.maxTokens);
  return ok && tx.commit();
}

std::optional<AgentStore::StoredConfig> SqliteAgentStore::readConfig() {
  std::lock_guard lock(mutex_);
  Statement row(db_,
                "SELECT base, model, key_sealed, per_user, per_day, max_tokens FROM agent_config "
                "WHERE id = 1");
  if (row.step() != SQLITE_ROW) return std::nullopt;
  StoredConfig stored;
  auto text = [&](int column) {
    return row.isNull(column) ? std::nullopt : std::optional<std::string>(row.text(column));
  };
  auto integer = [&](int column) {
    return row.isNull(column) ? std::nullopt : std::optional<int64_t>(row.integer(column));
  };
  stored.base = text(0);
  stored.model = text(1);
  stored.keySealed = text(2);
  stored.perUser = integer(3);
  stored.perDay = integer(4);
  stored.maxTokens = integer(5);
  return stored;
}

AgentStore::Admission SqliteAgentStore::admit(const std::string& id, int64_t createdAt,
                                              const std::string& pubkey, const std::string& address,
                                              int64_t now, int64_t windowSeconds,
                                              const AgentConfig& config, int perAddress) {
  std::string day = utcDay(now);
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.open()) return Admission::kFailed;
  if (now - lastPrune_ >= kPruneEverySeconds) {
    // An id older than this fails the clock check by itself, so it no longer needs keeping.
    if (!Statement(db_, "DELETE FROM agent_seen WHERE created_at < ?1")
             .bind(1, now - windowSeconds)
             .done()) {
      return Admission::kFailed;
    }
    // Per-identity and per-address rows serve today's limits and top list; older days keep
    // their totals only.
    if (!Statement(db_, "DELETE FROM agent_users WHERE day < ?1")
             .bind(1, utcDay(now - 86400))
             .done() ||
        !Statement(db_, "DELETE FROM agent_addresses WHERE day < ?1").bind(1, day).done()) {
      return Admission::kFailed;
    }
    lastPrune_ = now;
  }
  Statement seen(db_, "INSERT INTO agent_seen(id, created_at) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
  if (!seen.bind(1, id).bind(2, createdAt).done()) return Admission::kFailed;
  if (sqlite3_changes(db_) == 0) return Admission::kReplayed;

  // Today's calls of one row; `key` is the row's second key column, when it has one.
  auto count = [&](const char* sql, const std::string* key, int64_t& out, bool* found) {
    Statement row(db_, sql);
    row.bind(1, day);
    if (key) row.bind(2, *key);
    int rc = row.step();
    if (rc == SQLITE_ROW) out = row.integer(0);
    if (found) *found = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  };
  int64_t myCalls = 0;
  int64_t addressCalls = 0;
  int64_t siteCalls = 0;
  bool known = false;
  if (!count("SELECT calls FROM agent_users WHERE day = ?1 AND pubkey = ?2", &pubkey, myCalls,
             &known) ||
      !count("SELECT calls FROM agent_addresses WHERE day = ?1 AND address = ?2", &address,
             addressCalls, nullptr) ||
      !count("SELECT calls FROM agent_days WHERE day = ?1", nullptr, siteCalls, nullptr)) {
    return Admission::kFailed;
  }
  Admission verdict = Admission::kAdmitted;
  if (myCalls >= config.perUser) {
    verdict = Admission::kUserLimit;
  } else if (addressCalls >= perAddress) {
    verdict = Admission::kAddressLimit;
  } else if (siteCalls >= config.perDay) {
    verdict = Admission::kSiteLimit;
  } else {
    bool counted =
        Statement(db_,
                  "INSERT INTO agent_users(day, pubkey, calls) VALUES (?1, ?2, 1) "
                  "ON CONFLICT DO UPDATE SET calls = calls + 1")
            .bind(1, day)
            .bind(2, pubkey)
            .done() &&
        Statement(db_,
                  "INSERT INTO agent_addresses(day, address, calls) VALUES (?1, ?2, 1) "
                  "ON CONFLICT DO UPDATE SET calls = calls + 1")
            .bind(1, day)
            .bind(2, address)
            .done() &&
        Statement(db_,
                  "INSERT INTO agent_days(day, calls, users) VALUES (?1, 1, ?2) "
                  "ON CONFLICT DO UPDATE SET calls = calls + 1, users = users + excluded.users")
            .bind(1, day)
            .bind(2, int64_t{known ? 0 : 1})
            .done();
    if (!counted) return Admission::kFailed;
  }
  // The id stays seen even when a limit refuses it: it was used.
  if (!tx.commit()) return Admission::kFailed;
  return verdict;
}

void SqliteAgentStore::refund(const std::string& pubkey, const std::string& address,
                              int64_t admittedAt) {
  std::string day = utcDay(admittedAt);
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.open()) return;
  bool ok = Statement(db_,
                      "UPDATE agent_users SET calls = calls - 1 WHERE day = ?1 AND pubkey = ?2 "
                      "AND calls > 0")
                .bind(1, day)
                .bind(2, pubkey)
                .done() &&
            Statement(db_,
                      "UPDATE agent_addresses SET calls = calls - 1 WHERE day = ?1 AND "
                      "address = ?2 AND calls > 0")
                .bind(1, day)
                .bind(2, address)
                .done() &&
            Statement(db_, "UPDATE agent_days SET calls = calls - 1 WHERE day = ?1 AND calls > 0")
                .bind(1, day)
                .done();
  if (ok) tx.commit();
}

void SqliteAgentStore::addTokens(const std::string& pubkey, int64_t admittedAt, int64_t inputTokens,
                           int64_t outputTokens) {
  std::string day = utcDay(admittedAt);
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.open()) return;
  bool ok = Statement(db_, "UPDATE agent_days SET tin = tin + ?2, tout = tout + ?3 WHERE day = ?1")
                .bind(1, day)
                .bind(2, inputTokens)
                .bind(3, outputTokens)
                .done() &&
            Statement(db_,
                      "UPDATE agent_users SET tokens = tokens + ?3 WHERE day = ?1 AND pubkey = ?2")
                .bind(1, day)
                .bind(2, pubkey)
                .bind(3, inputTokens + outputTokens)
                .done();
  if (ok) tx.commit();
}

void SqliteAgentStore::recordError(int64_t at, const std::string& message) {
  std::lock_guard lock(mutex_);
  Statement(db_, "INSERT OR REPLACE INTO agent_error(id, at, message) VALUES (1, ?1, ?2)")
      .bind(1, at)
      .bind(2, message)
      .done();
}

std::vector<AgentDayUsage> SqliteAgentStore::days(size_t count) {
  std::lock_guard lock(mutex_);
  Statement rows(db_,
                 "SELECT day, calls, users, tin, tout FROM agent_days ORDER BY day DESC LIMIT ?1");
  rows.bind(1, static_cast<int64_t>(count));
  std::vector<AgentDayUsage> out;
  while (rows.step() == SQLITE_ROW) {
    out.push_back({rows.text(0), rows.integer(1), rows.integer(2), rows.integer(3),
                   rows.integer(4)});
  }
  return out;
}

std::vector<AgentUserUsage> SqliteAgentStore::topUsers(int64_t now, size_t count) {
  std::lock_guard lock(mutex_);
  Statement rows(db_,
                 "SELECT pubkey, calls, tokens FROM agent_users WHERE day = ?1 "
                 "ORDER BY calls DESC, tokens DESC, pubkey LIMIT ?2");
  rows.bind(1, utcDay(now)).bind(2, static_cast<int64_t>(count));
  std::vector<AgentUserUsage> out;
  while (rows.step() == SQLITE_ROW) out.push_back({rows.text(0), rows.integer(1), rows.integer(2)});
  return out;
}

std::optional<AgentError> SqliteAgentStore::lastError() {
  std::lock_guard lock(mutex_);
  Statement row(db_, "SELECT at, message FROM agent_error WHERE id = 1");
  if (row.step() != SQLITE_ROW) return std::nullopt;
  return AgentError{row.integer(0), row.text(1)};
}

Result<int64_t> SqliteAgentStore::seenCount() {
  std::lock_guard lock(mutex_);
  Statement row(db_, "SELECT count(*) FROM agent_seen");
  if (row.step() != SQLITE_ROW) return Status::error("cannot count the seen requests");
  return row.integer(0);
}

}  // namespace pairloom
