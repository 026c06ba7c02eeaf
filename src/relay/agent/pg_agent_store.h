// The PostgreSQL back end of AgentStore: the agent service's configuration, seen request ids
// and usage counts in the database that every relay process shares, so that a per-user limit is
// one limit for all of them. One connection, reconnected when lost. Only sqlite_agent_store.cpp
// (which opens it) and pg_agent_store.cpp use this header.
#pragma once

#include "agent/agent_store.h"
#include "store/pg_connection.h"

namespace pairloom {

class PgAgentStore final : public AgentStore {
 public:
  static Result<std::unique_ptr<AgentStore>> open(const std::string& url,
                                                  std::optional<KeySeal> seal,
                                                  const AgentSettings& settings);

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
  PgAgentStore(std::string url, std::optional<KeySeal> seal, const AgentSettings& settings,
               std::unique_ptr<PgConnection> conn);
  bool setConfig(const StoredConfig& values, bool onlyUnset);
  // The connection, connected again when it was lost; nullptr while the server is away. Called
  // with mutex_ held.
  PgConnection* connection();

  const std::string url_;
  std::mutex mutex_;
  std::unique_ptr<PgConnection> conn_;
  int64_t lastPrune_ = 0;
};

}  // namespace pairloom
