#include "agent/pg_agent_store.h"

#include <cstring>

#include "hex.h"

namespace pairloom {
namespace {

constexpr int64_t kPruneEverySeconds = 10;

// The sealed key is binary; it is kept as hex text. "" means "deleted on purpose".
const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS agent_config(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  base TEXT,
  model TEXT,
  key_sealed TEXT,
  per_user BIGINT,
  per_day BIGINT,
  max_tokens BIGINT);
INSERT INTO agent_config(id) VALUES (1) ON CONFLICT DO NOTHING;
CREATE TABLE IF NOT EXISTS agent_seen(
  id TEXT PRIMARY KEY,
  created_at BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS agent_seen_time ON agent_seen(created_at);
CREATE TABLE IF NOT EXISTS agent_days(
  day TEXT PRIMARY KEY,
  calls BIGINT NOT NULL DEFAULT 0,
  users BIGINT NOT NULL DEFAULT 0,
  tin BIGINT NOT NULL DEFAULT 0,
  tout BIGINT NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS agent_users(
  day TEXT NOT NULL,
  pubkey TEXT NOT NULL,
  calls BIGINT NOT NULL DEFAULT 0,
  tokens BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (day, pubkey));
CREATE TABLE IF NOT EXISTS agent_addresses(
  day TEXT NOT NULL,
  address TEXT NOT NULL,
  calls BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (day, address));
CREATE TABLE IF NOT EXISTS agent_error(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  at BIGINT NOT NULL,
  message TEXT NOT NULL);
)sql";

std::optional<std::string> fromHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  if (!fromLowerHex(text, reinterpret_cast<uint8_t*>(out.data()), out.size())) return std::nullopt;
  return out;
}

// Undoes the transaction unless it was committed.
class Transaction {
 public:
  explicit Transaction(PgConnection& conn) : conn_(conn), open_(conn.exec("BEGIN").ok()) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) conn_.exec("ROLLBACK");
  }
  bool open() const { return open_; }
  bool commit() {
    open_ = false;
    if (conn_.exec("COMMIT").ok()) return true;
    conn_.exec("ROLLBACK");
    return false;
  }

 private:
  PgConnection& conn_;
  bool open_;
};

}  // namespace

Result<std::unique_ptr<AgentStore>> PgAgentStore::open(const std::string& url,
                                                       std::optional<KeySeal> seal,
                                                       const AgentSettings& settings) {
  auto conn = PgConnection::connect(url);
  if (!conn.ok()) {
    return Status::error("cannot connect to the database: " + conn.error().message());
  }
  if (Status schema = applySchema(**conn, kSchema); !schema.ok()) {
    return Status::error("cannot prepare the agent tables: " + schema.message());
  }
  std::unique_ptr<PgAgentStore> store(
      new PgAgentStore(url, std::move(seal), settings, std::move(conn).value()));
  if (Status started = store->start(); !started.ok()) return started;
  return store;
}

PgAgentStore::PgAgentStore(std::string url, std::optional<KeySeal> seal,
                           const AgentSettings& settings, std::unique_ptr<PgConnection> conn)
    : AgentStore(std::move(seal), settings), url_(std::move(url)), conn_(std::move(conn)) {}

PgConnection* PgAgentStore::connection() {
  if (!conn_ || !conn_->alive()) conn_ = PgConnection::connect(url_).valueOr(nullptr);
  return conn_.get();
}

bool PgAgentStore::setConfig(const StoredConfig& values, bool onlyUnset) {
  std::lock_guard lock(mutex_);
  PgConnection* db = connection();
  if (!db) return false;
  std::optional<std::string> sealedHex;
  if (values.keySealed) {
    sealedHex = toHex(reinterpret_cast<const uint8_t*>(values.keySealed->data()),
                      values.keySealed->size());
  }
  auto integer = [](const std::optional<int64_t>& v) {
    return v ? PgParam(std::to_string(*v)) : PgParam();
  };
  // A NULL parameter keeps the column; with onlyUnset, so does a column already stored.
  const char* sql =
      onlyUnset
          ? "UPDATE agent_config SET base = COALESCE(base, $1), model = COALESCE(model, $2), "
            "key_sealed = COALESCE(key_sealed, $3), per_user = COALESCE(per_user, $4::bigint), "
            "per_day = COALESCE(per_day, $5::bigint), "
            "max_tokens = COALESCE(max_tokens, $6::bigint) WHERE id = 1"
          : "UPDATE agent_config SET base = COALESCE($1, base), model = COALESCE($2, model), "
            "key_sealed = COALESCE($3, key_sealed), per_user = COALESCE($4::bigint, per_user), "
            "per_day = COALESCE($5::bigint, per_day), "
            "max_tokens = COALESCE($6::bigint, max_tokens) WHERE id = 1";
  return db->exec(sql, {values.base, values.model, sealedHex, integer(values.perUser),
                        integer(values.perDay), integer(values.maxTokens)})
      .ok();
}

std::optional<AgentStore::StoredConfig> PgAgentStore::readConfig() {
  std::lock_guard lock(mutex_);
  PgConnection* db = connection();
  if (!db) return std::nullopt;
  PgResult row = db->exec(
      "SELECT base, model, key_sealed, per_user, per_day, max_tokens FROM agent_config "
      "WHERE id = 1");
  if (!row.ok() || row.rows() != 1) return std::nullopt;
  auto text = [&](int column) {
    return row.isNull(0, column) ? std::nullopt : std::optional<std::string>(row.text(0, column));
  };
  auto integer = [&](int column) {
    return row.isNull(0, column) ? std::nullopt : std::optional<int64_t>(row.integer(0, column));
  };
  StoredConfig stored;
  stored.base = text(0);
  stored.model = text(1);
  if (auto hex = text(2)) {
    // A value that is not our hex reads as a key that cannot be opened.
    stored.keySealed = fromHex(*hex).value_or(hex->empty() ? "" : "?");
  }
  stored.perUser = integer(3);
  stored.perDay = integer(4);
  stored.maxTokens = integer(5);
  return stored;
}

AgentStore::Admission PgAgentStore::admit(const std::string& id, int64_t createdAt,
                                          const std::string& pubkey, const std::string& address,
                                          int64_t now, int64_t windowSeconds,
                                          const AgentConfig& config, int perAddress) {
  std::string day = utcDay(now);
  std::lock_guard lock(mutex_);
  PgConnection* db = connection();
  if (!db) return Admission::kFailed;
  Transaction tx(*db);
  if (!tx.open()) return Admission::kFailed;
  if (now - lastPrune_ >= kPruneEverySeconds) {
    // An id older than this fails the clock check by itself, so it no longer needs keeping.
    if (!db->run("agent_prune_seen", "DELETE FROM agent_seen WHERE created_at < $1",
                 {std::to_string(now - windowSeconds)})
             .ok() ||
        !db->run("agent_prune_users", "DELETE FROM agent_users WHERE day < $1",
                 {utcDay(now - 86400)})
             .ok() ||
        !db->run("agent_prune_addresses", "DELETE FROM agent_addresses WHERE day < $1", {day})
             .ok()) {
      return Admission::kFailed;
    }
    lastPrune_ = now;
  }
  PgResult seen = db->run(
      "agent_seen", "INSERT INTO agent_seen(id, created_at) VALUES ($1, $2) ON CONFLICT DO NOTHING "
                    "RETURNING 1",
      {id, std::to_string(createdAt)});
  if (!seen.ok()) return Admission::kFailed;
  if (seen.rows() == 0) return Admission::kReplayed;

  // The day's row is locked until the commit: every process admits one call at a time, so the
  // counts it compares are the counts it adds to.
  PgResult site = db->run(
      "agent_lock_day",
      "INSERT INTO agent_days(day) VALUES ($1) ON CONFLICT (day) DO UPDATE SET day = excluded.day "
      "RETURNING calls",
      {day});
  if (!site.ok() || site.rows() != 1) return Admission::kFailed;
  int64_t siteCalls = site.integer(0, 0);
  PgResult mine = db->run("agent_mine",
                          "SELECT calls FROM agent_users WHERE day = $1 AND pubkey = $2",
                          {day, pubkey});
  if (!mine.ok()) return Admission::kFailed;
  bool known = mine.rows() == 1;
  int64_t myCalls = known ? mine.integer(0, 0) : 0;
  PgResult from =
      db->run("agent_address", "SELECT calls FROM agent_addresses WHERE day = $1 AND address = $2",
              {day, address});
  if (!from.ok()) return Admission::kFailed;
  int64_t addressCalls = from.rows() == 1 ? from.integer(0, 0) : 0;

  Admission verdict = Admission::kAdmitted;
  if (myCalls >= config.perUser) {
    verdict = Admission::kUserLimit;
  } else if (addressCalls >= perAddress) {
    verdict = Admission::kAddressLimit;
  } else if (siteCalls >= config.perDay) {
    verdict = Admission::kSiteLimit;
  } else {
    bool counted =
        db->run("agent_count_user",
                "INSERT INTO agent_users(day, pubkey, calls) VALUES ($1, $2, 1) "
                "ON CONFLICT (day, pubkey) DO UPDATE SET calls = agent_users.calls + 1",
                {day, pubkey})
            .ok() &&
        db->run("agent_count_address",
                "INSERT INTO agent_addresses(day, address, calls) VALUES ($1, $2, 1) "
                "ON CONFLICT (day, address) DO UPDATE SET calls = agent_addresses.calls + 1",
                {day, address})
            .ok() &&
        db->run("agent_count_day",
                "UPDATE agent_days SET calls = calls + 1, users = users + $2 WHERE day = $1",
                {day, std::string(known ? "0" : "1")})
            .ok();
    if (!counted) return Admission::kFailed;
  }
  // The id stays seen even when a limit refuses it: it was used.
  if (!tx.commit()) return Admission::kFailed;
  return verdict;
}

void PgAgentStore::refund(const std::string& pubkey, const std::string& address,
                          int64_t admittedAt) {
  std::string day = utcDay(admittedAt);
  std::lock_guard lock(mutex_);
  PgConnection* db = connection();
  if (!db) return;
  Transaction tx(*db);
  if (!tx.open()) return;
  bool ok = db->run("agent_refund_user",
                    "UPDATE agent_users SET calls = calls - 1 WHERE day = $1 AND pubkey = $2 "
                    "AND calls > 0",
                    {day, pubkey})
                .ok() &&
            db->run("agent_refund_address",
                    "UPDATE agent_addresses SET calls = calls - 1 WHERE day = $1 AND address = $2 "
                    "AND calls > 0",
                    {day, address})
                .ok() &&
            db->run("agent_refund_day",
                    "UPDATE agent_days SET calls = calls - 1 WHERE day = $1 AND calls > 0", {day})
                .ok();
  if (ok) tx.commit();
}

void PgAgentStore::addTokens(const std::string& pubkey, int64_t admittedAt, int64_t inputTokens,
                             int64_t outputTokens) {
  std::string day = utcDay(admittedAt);
  std::lock_guard lock(mutex_);
  PgConnection* db = connection();
  if (!db) return;
  Transaction tx(*db);
  if (!tx.open()) return;
  bool ok = db->run("agent_tokens_day",
                    "UPDATE agent_days SET tin = tin + $2, tout = tout + $3 WHERE day = $1",
                    {day, std::to_string(inputTokens), std::to_string(outputTokens)})
                .ok() &&
            db->run("agent_tokens_user",
                    "UPDATE agent_users SET tokens = tokens + $3 WHERE day = $1 AND pubkey = $2",
                    {day, pubkey, std::to_string(inputTokens + outputTokens)})
                .ok();
  if (ok) tx.commit();
}

void PgAgentStore::recordError(int64_t at, const std::string& message) {
  std::lock_guard lock(mutex_);
  PgConnection* db = connection();
  if (!db) return;
  db->exec(
      "INSERT INTO agent_error(id, at, message) VALUES (1, $1, $2) "
      "ON CONFLICT (id) DO UPDATE SET at = excluded.at, message = excluded.message",
      {std::to_string(at), message});
}

std::vector<AgentDayUsage> PgAgentStore::days(size_t count) {
  std::lock_guard lock(mutex_);
  std::vector<AgentDayUsage> out;
  PgConnection* db = connection();
  if (!db) return out;
  // A day's row can exist with no call yet: the admission of a refused call takes it.
  PgResult rows = db->exec(
      "SELECT day, calls, users, tin, tout FROM agent_days WHERE calls > 0 ORDER BY day DESC "
      "LIMIT $1",
      {std::to_string(count)});
  for (int i = 0; rows.ok() && i < rows.rows(); ++i) {
    out.push_back({rows.text(i, 0), rows.integer(i, 1), rows.integer(i, 2), rows.integer(i, 3),
                   rows.integer(i, 4)});
  }
  return out;
}

std::vector<AgentUserUsage> PgAgentStore::topUsers(int64_t now, size_t count) {
  std::lock_guard lock(mutex_);
  std::vector<AgentUserUsage> out;
  PgConnection* db = connection();
  if (!db) return out;
  PgResult rows = db->exec(
      "SELECT pubkey, calls, tokens FROM agent_users WHERE day = $1 "
      "ORDER BY calls DESC, tokens DESC, pubkey LIMIT $2",
      {utcDay(now), std::to_string(count)});
  for (int i = 0; rows.ok() && i < rows.rows(); ++i) {
    out.push_back({rows.text(i, 0), rows.integer(i, 1), rows.integer(i, 2)});
  }
  return out;
}

std::optional<AgentError> PgAgentStore::lastError() {
  std::lock_guard lock(mutex_);
  PgConnection* db = connection();
  if (!db) return std::nullopt;
  PgResult row = db->exec("SELECT at, message FROM agent_error WHERE id = 1");
  if (!row.ok() || row.rows() != 1) return std::nullopt;
  return AgentError{row.integer(0, 0), row.text(0, 1)};
}

Result<int64_t> PgAgentStore::seenCount() {
  std::lock_guard lock(mutex_);
  PgConnection* db = connection();
  if (!db) return Status::error("cannot connect to the database");
  PgResult row = db->exec("SELECT count(*) FROM agent_seen");
  if (!row.ok() || row.rows() != 1) return Status::error("cannot count the seen requests");
  return row.integer(0, 0);
}

}  // namespace pairloom
