// The official agent service's two endpoints: GET /api/status and POST /api/agent. A request to
// the agent is checked (signature included) on a small pool of checkers, admitted against the
// day's limits in the database, and handed to a bounded pool of model workers; the reply comes
// back through a callback, so no network thread ever waits for any of it. Both endpoints answer
// any origin (the desktop page calls them from its own scheme); authority comes from the signed
// event, never from cookies.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <vector>

#include "agent_pool.h"
#include "agent_request.h"
#include "agent_store.h"
#include "api.h"
#include "model_client.h"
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

 private:
  void check(const std::string& body, const Respond& respond);
  void call(const AgentRequest& request, const AgentConfig& config, int64_t admittedAt,
            const Respond& respond);

  const Settings& settings_;
  AgentStore& store_;
  AgentRequestLimits limits_;
  std::vector<RelayAddress> endpoints_;
  ModelTimeouts timeouts_;
  std::atomic<bool> stopping_{false};
  WorkerPool checkers_;
  WorkerPool models_;
};

}  // namespace pairloom
