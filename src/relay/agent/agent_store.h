// What the agent service keeps in the database: its configuration (the provider key sealed),
// the ids of requests already served, and usage counts per UTC day. Counts only: no card text,
// prompt or answer is ever stored. Its own connection to the relay's database (an SQLite file in
// WAL mode, or PostgreSQL), so it never waits on the event writer's queue. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/key_seal.h"
#include "settings.h"
#include "status.h"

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
  // A key is stored (or given by the settings), whether or not it could be opened.
  bool keyStored = false;

  // A key and a model are set and neither limit is 0 (0 turns the service off for everyone).
  bool usable() const { return !key.empty() && !model.empty() && perDay > 0 && perUser > 0; }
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
  // Opens the database at `path` (an SQLite file, or a postgresql:// address shared by several
  // relay processes; creating the tables), then fills every configuration field that was never
  // stored from `settings` (first values: what is stored wins from then on).
  static Result<std::unique_ptr<AgentStore>> open(const std::string& path,
                                                  const AgentSettings& settings);
  AgentStore(const AgentStore&) = delete;
  AgentStore& operator=(const AgentStore&) = delete;
  virtual ~AgentStore() = default;

  AgentConfig config() const;
  // Why a key is not in force or could not be stored, for the operator; "" when all is well.
  std::string keyProblem() const;
  // Stores `change`; an error's message is the reason it was refused (a text for the operator,
  // in Chinese). A key can be stored only with a server secret. A new base needs the key entered
  // again (or cleared): the stored key was given for the old one.
  Status saveConfig(const AgentConfigChange& change);
  // Reads the stored configuration again and puts it in force when it changed: another process
  // may have saved one. Cheap when nothing changed (one row read).
  void refresh();

  enum class Admission { kAdmitted, kReplayed, kUserLimit, kAddressLimit, kSiteLimit, kFailed };
  // In one transaction: notes request `id` as seen (kept until no clock check could pass it,
  // `createdAt` + `windowSeconds`), then checks the day's limits for `pubkey`, for the client
  // `address` (`perAddress` calls) and the site, and counts the call. A replayed id is refused
  // before any limit; a refused call counts nothing. The limits hold across every process that
  // shares the database.
  virtual Admission admit(const std::string& id, int64_t createdAt, const std::string& pubkey,
                          const std::string& address, int64_t now, int64_t windowSeconds,
                          const AgentConfig& config, int perAddress) = 0;
  // Takes back the count of a call admitted at `admittedAt` that the service could not answer
  // (no tokens billed), so that it costs the person, the address and the site nothing.
  virtual void refund(const std::string& pubkey, const std::string& address,
                      int64_t admittedAt) = 0;
  // Adds a served call's tokens to the day `now` falls in (the day it was admitted on).
  virtual void addTokens(const std::string& pubkey, int64_t admittedAt, int64_t inputTokens,
                         int64_t outputTokens) = 0;
  // Replaces the provider's last error; the caller has scrubbed `message` of the key.
  virtual void recordError(int64_t at, const std::string& message) = 0;

  // The newest `count` days with usage, newest first.
  virtual std::vector<AgentDayUsage> days(size_t count) = 0;
  // Today's heaviest identities, most calls first.
  virtual std::vector<AgentUserUsage> topUsers(int64_t now, size_t count) = 0;
  virtual std::optional<AgentError> lastError() = 0;
  // Ids held for the replay check (for tests); fails when the database cannot be read.
  virtual Result<int64_t> seenCount() = 0;

  // The UTC date of unix time `seconds`, as YYYY-MM-DD.
  static std::string utcDay(int64_t seconds);

 protected:
  // The configuration row as stored; nullopt is a field never stored (NULL). An empty sealed
  // key means "deleted on purpose".
  struct StoredConfig {
    std::optional<std::string> base, model, keySealed;
    std::optional<int64_t> perUser, perDay, maxTokens;
    bool operator==(const StoredConfig&) const = default;
  };

  AgentStore(std::optional<KeySeal> seal, const AgentSettings& settings);
  // Seeds the configuration from the settings and loads it: the end of a back end's opening.
  Status start();

  // Sets every field of `values` that is stored as NULL (and leaves the others).
  virtual bool fillConfig(const StoredConfig& values) = 0;
  // Overwrites every field of `values` that is set, in one transaction.
  virtual bool writeConfig(const StoredConfig& values) = 0;
  virtual std::optional<StoredConfig> readConfig() = 0;

 private:
  Status load();
  // Puts `row` in force. Called with changeMutex_ held.
  void apply(const StoredConfig& row);

  std::optional<KeySeal> seal_;
  AgentSettings settings_;
  // Serialises configuration changes; config_ has its own lock, so that reading it never waits.
  std::mutex changeMutex_;
  mutable std::mutex configMutex_;
  AgentConfig config_;
  std::string keyProblem_;
  // The row config_ came from; a refresh that reads the same row changes nothing.
  std::optional<StoredConfig> loaded_;
};

}  // namespace pairloom
