// admin/: the operator's API and the gate in front of it. Uses nostr/, store/, api.h, and agent/
// for the configuration, usage and model client it administers.
//
// The operator's admin API under /api/admin/: the agent service's configuration and usage, the
// relay's counts, and a test call and the model list of the configured provider. Authority is
// the ADMIN_TOKEN setting, sent as "Authorization: Bearer {token}" and compared in constant
// time; without the setting the API stays shut. Same origin only: no CORS headers, so another
// site's page cannot read an answer (and its token-bearing request never passes a preflight).
//
// The provider key never leaves: answers carry its last four characters at most, and the
// provider's error texts are scrubbed of it before anyone sees them.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin_gate.h"
#include "agent/agent_pool.h"
#include "agent/agent_store.h"
#include "agent/model_client.h"
#include "api.h"
#include "settings.h"
#include "status.h"
#include "store/store.h"

namespace pairloom {

// The largest body the admin API reads; a configuration is a few hundred bytes.
inline constexpr size_t kMaxAdminBodyBytes = 16 * 1024;

// True when `authorization` is "Bearer " followed by exactly `token`. The comparison takes the
// same time wherever the two differ (and whatever their lengths). An empty token matches
// nothing.
bool adminTokenMatches(std::string_view authorization, std::string_view token);

// A PUT config body read into a change, or the first bad field's refusal (400, with a text for
// the operator). Every field is optional (a missing one keeps its value) and checked when present:
// `base` an http or https address, `key` printable ASCII without spaces ("" keeps the stored key),
// `model` a short line of text, `perUser`, `perDay` and `maxTokens` whole numbers in their
// ranges (JSON numbers or decimal strings), `clearKey` a boolean.
Result<AgentConfigChange, HttpRefusal> parseAdminConfig(std::string_view body);

// Thread-safe. Copying and moving are disabled.
class AdminApi {
 public:
  // Receives the reply; called exactly once, on any thread.
  using Respond = std::function<void(HttpReply)>;

  // All three must outlive this object.
  AdminApi(const Settings& settings, AgentStore& agentStore, Store& store);
  AdminApi(const AdminApi&) = delete;
  AdminApi& operator=(const AdminApi&) = delete;
  // Same as stop().
  ~AdminApi();

  // True for the paths this object answers (a request path without query).
  static bool serves(std::string_view path);

  // Answers a request for one of those paths; `request.client` and `request.peer` are the
  // addresses that the failure slow-down counts. Database work and provider calls run on the
  // object's own workers.
  void handle(const HttpRequestInfo& request, Respond respond);

  // Ends provider calls in flight, waits for the workers. Idempotent.
  void stop();

 private:
  HttpReply state();
  HttpReply saveConfig(const std::string& body);
  HttpReply testCall();
  HttpReply modelList();

  const Settings& settings_;
  AgentStore& agentStore_;
  Store& store_;
  AdminGate gate_;
  // The same per connection peer, with room for the failures of everyone behind one proxy: a
  // success from one of them does not clear it, so a guesser cannot reset it by rotating.
  AdminGate peerGate_{AdminGate::Policy{.failures = 30}};
  ModelTimeouts callTimeouts_;
  ModelTimeouts listTimeouts_;
  std::atomic<bool> stopping_{false};
  // Reads and writes of the database, and provider calls apart, so that a slow provider never
  // holds up the console's state.
  WorkerPool database_;
  WorkerPool provider_;
};

}  // namespace pairloom
