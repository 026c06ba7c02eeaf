// What the agent service keeps in the database: its configuration (the provider key sealed),
// the ids of requests already served, and usage counts per UTC day. Counts only: no card text,
// prompt or answer is ever stored. Its own SQLite connection to the relay's database file (WAL),
// so it never waits on the event writer's queue. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "key_seal.h"
#include "settings.h"

struct sqlite3;

namespace pairloom {

// The configuration in force.
struct AgentConfig {
  std::string base;
  std::string model;
  // The provider key in plain text, only in memory; empty when none is set or it cannot be read.
  std::string key;
  int perUser = 0;
  int perDay = 0;
  int maxTokens = 0;

  // A key and a model are set and the site limit is not 0.
  bool usable() const { return !key.empty() && !model.empty() && perDay > 0; }
  // The key's last four characters, the only part ever shown.
  std::string keyTail() const;
};

// A change of configuration; fields left empty keep their value.
struct AgentConfigChange {
  std::optional<std::string> base;
  std::optional<std::string> model;
  // A new key (not empty).
  std::optional<std::string> key;
  bool clearKey = false;
  std::optional<int> perUser;
  std::optional<int> perDay;
  std::optional<int> maxTokens;
};

struct AgentDayUsage {
  std::string day;  // YYYY-MM-DD, UTC
  int64_t calls = 0;
  int64_t users = 0;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
};

struct AgentUserUsage {
  std::string pubkey;
  int64_t calls = 0;
  int64_t tokens = 0;
};

struct AgentError {
  int64_t at = 0;  // unix seconds
  std::string message;
};

class AgentStore {
 public:
  // Opens the database at `path` (creating the tables), then fills every configuration field
  // that was never stored from `settings` (first values: what is stored wins from then on).
  // nullptr with `error` set on failure.
  static std::unique_ptr<AgentStore> open(const std::string& path, const AgentSettings& settings,
                                          std::string& error);
  AgentStore(const AgentStore&) = delete;
  AgentStore& operator=(const AgentStore&) = delete;
  ~AgentStore();

  AgentConfig config() const;
  // Why a key is not in force or could not be stored, for the operator; "" when all is well.
  std::string keyProblem() const;
  // Stores `change`; returns "" or the reason it was refused (a text for the operator, in
  // Chinese). A key can be stored only with a server secret.
  std::string saveConfig(const AgentConfigChange& change);

  enum class Admission { kAdmitted, kReplayed, kUserLimit, kSiteLimit, kFailed };
  // In one transaction: notes request `id` as seen (kept until no clock check could pass it,
  // `createdAt` + `windowSeconds`), then checks the day's limits for `pubkey` and the site, and
  // counts the call. A replayed id is refused before any limit; a refused call counts nothing.
  Admission admit(const std::string& id, int64_t createdAt, const std::string& pubkey,
                  int64_t now, int64_t windowSeconds, const AgentConfig& config);
  // Adds a served call's tokens to the day `now` falls in (the day it was admitted on).
  void addTokens(const std::string& pubkey, int64_t admittedAt, int64_t inputTokens,
                 int64_t outputTokens);
  // Replaces the provider's last error; the caller has scrubbed `message` of the key.
  void recordError(int64_t at, const std::string& message);

  // The newest `count` days with usage, newest first.
  std::vector<AgentDayUsage> days(size_t count);
  // Today's heaviest identities, most calls first.
  std::vector<AgentUserUsage> topUsers(int64_t now, size_t count);
  std::optional<AgentError> lastError();
  // Ids held for the replay check (for tests).
  int64_t seenCount();

  // The UTC date of unix time `seconds`, as YYYY-MM-DD.
  static std::string utcDay(int64_t seconds);

 private:
  AgentStore(sqlite3* db, std::optional<KeySeal> seal, const AgentSettings& settings);
  // Both run with mutex_ held.
  bool seed(std::string& error);
  bool load(std::string& error);

  sqlite3* db_;
  std::optional<KeySeal> seal_;
  AgentSettings settings_;
  // Serialises the database connection; config_ has its own lock, so that reading it never
  // waits for a transaction.
  std::mutex mutex_;
  mutable std::mutex configMutex_;
  AgentConfig config_;
  std::string keyProblem_;
  int64_t lastPrune_ = 0;
};

}  // namespace pairloom
