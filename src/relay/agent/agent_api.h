// agent/: the official agent service: endpoint, request checks, its store (SQLite or
// PostgreSQL), pools, model client, prompts and key seal. Uses nostr/, store/'s connection
// helpers, api.h for the HTTP types, and net/ip_table.h for its per-address limits.
//
// The official agent service's two endpoints: GET /api/status and POST /api/agent. A request to
// the agent is checked (signature included) on a small pool of checkers, admitted against the
// day's limits in the database, and handed to a bounded pool of model workers; the reply comes
// back through a callback, so no network thread ever waits for any of it. Both endpoints answer
// any origin (the desktop page calls them from its own scheme); authority comes from the signed
// event, never from cookies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/agent_pool.h"
#include "agent/agent_request.h"
#include "agent/agent_store.h"
#include "agent/model_client.h"
#include "api.h"
#include "net/ip_table.h"
#include "settings.h"

namespace pairloom {

// Thread-safe. Copying and moving are disabled.
class AgentApi {
 public:
  // Receives the reply; called exactly once, on any thread.
  using Respond = std::function<void(HttpReply)>;

  // `settings` and `store` must outlive this object.
  AgentApi(const Settings& settings, AgentStore& store);
  AgentApi(const AgentApi&) = delete;
  AgentApi& operator=(const AgentApi&) = delete;
  // Same as stop().
  ~AgentApi();

  // Settles the addresses a request's `u` tag may name, from the addresses that AUTH events may
  // name (acceptedRelayAddresses with the bound port). Call once, before the first request.
  void setRelayAddresses(const std::vector<RelayAddress>& relayAddresses);

  // True for the paths this object answers (a request path without query).
  static bool serves(std::string_view path);

  // Answers a request for one of those paths. Cheap on the calling thread: the costly steps run
  // on the pools. A request refused at the door (full pools, no configuration) is answered
  // before this returns.
  void handle(const HttpRequestInfo& request, Respond respond);

  // Ends model calls in flight (their requests get a refusal), waits for the pools. Every
  // accepted request has been answered when it returns. Idempotent.
  void stop();

  // How long the service may spend on one request from its admission, queue included: less
  // than the page waits for an answer (150 s), so the person reads the service's own words.
  static constexpr std::chrono::seconds kAnswerBudget{140};
  // How often the configuration is read again, for changes other processes saved.
  static constexpr std::chrono::milliseconds kRefreshEvery{500};

 private:
  using Clock = std::chrono::steady_clock;
  // Takes one admission from `address`'s per-second bucket; false when it is empty, or when
  // too many addresses are being tracked to take on one more.
  bool takeAddress(const std::string& address);
  void check(const std::string& body, const std::string& address, const Respond& respond);
  void call(const AgentRequest& request, const std::string& address, const AgentConfig& config,
            int64_t admittedAt, Clock::time_point admitted, const Respond& respond);
  void refreshLoop();

  const Settings& settings_;
  AgentStore& store_;
  AgentRequestLimits limits_;
  std::vector<RelayAddress> endpoints_;
  ModelTimeouts timeouts_;
  std::atomic<bool> stopping_{false};
  std::mutex bucketsMutex_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point lastSweep_;
  std::mutex refreshMutex_;
  std::condition_variable refreshWake_;
  std::thread refresher_;
  std::once_flag joined_;
  WorkerPool checkers_;
  WorkerPool models_;
};

}  // namespace pairloom
