// Reading a signed request to the agent service: the body is one kind 27235 event whose content
// names a task and its inputs. Pure functions; the signature check is verifyEvent's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "nostr/protocol.h"
#include "status.h"

namespace pairloom {

// What one request may carry. Text sizes count UTF-16 code units, as the client measures them.
struct AgentRequestLimits {
  size_t maxBodyBytes = 64 * 1024;
  // How far created_at may lie from the service's clock, either way.
  int64_t windowSeconds = 60;
  // A card text at its largest: name 40 and intro 2000 characters, eight tags of 24, all outside
  // the Basic Multilingual Plane, with their labels, is under 4,500 units.
  size_t maxCardUnits = 5000;
  // The client cuts the joined project scans to 12,000 units.
  size_t maxScansUnits = 12000;
  // One project scan: a README excerpt of 3,000 characters (6,000 units at most), 60 entry
  // names and 20 commit subjects. Names and subjects of normal length leave it far below this;
  // the body limit above binds first for text outside ASCII.
  size_t maxScanUnits = 32000;
  size_t maxJsonDepth = 8;
};

// A request that passed every check here (the signature included).
struct AgentRequest {
  std::string id;
  std::string pubkey;
  int64_t createdAt = 0;
  // "match", "intro" or "project".
  std::string task;
  // The task's inputs in the order the client sends them: mine and theirs; scans; scan.
  std::vector<std::string> inputs;
};

// The UTF-16 length of valid UTF-8 `text`.
size_t utf16Units(std::string_view text);

// The addresses the `u` tag may name: each address that AUTH events may name (as settled by
// acceptedRelayAddresses at start-up), with its trailing "/relay" replaced by "/api/agent". No
// header of the request takes part: Host and X-Forwarded-Host are the client's to choose.
std::vector<RelayAddress> agentEndpointAddresses(const std::vector<RelayAddress>& relayAddresses);

// Checks everything but whether the id was seen before: size, JSON, kind, `u` tag (one of
// `endpoints`; scheme and case do not count, as with the AUTH relay tag), created_at against `now`,
// the content's task and fields, and last the id and signature. Returns the request, or the refusal
// with its text for the person who made the request.
Result<AgentRequest, HttpRefusal> checkAgentRequest(std::string_view body,
                                                    const std::vector<RelayAddress>& endpoints,
                                                    int64_t now, const AgentRequestLimits& limits);

}  // namespace pairloom
