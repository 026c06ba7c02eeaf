// The relay's side of the wire protocol: reading client frames and filters, writing relay
// messages, and the authentication rules. Pure functions; nothing here does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event.h"
#include "search_text.h"
#include "settings.h"

namespace pairloom {

// The only kinds that checkPublish lets into the store.
inline constexpr int64_t kStoredKinds[] = {kKindDirectMessage, kKindCard};

// One REQ filter. Empty lists mean "any".
struct Filter {
  std::vector<std::string> ids;
  std::vector<std::string> authors;
  std::vector<int64_t> kinds;
  // Single-letter tag filters ("#p" and the like): tag name, accepted values.
  std::vector<std::pair<std::string, std::vector<std::string>>> tags;
  std::optional<int64_t> since;
  std::optional<int64_t> until;
  int64_t limit = 0;
  std::string search;
  std::vector<SearchTerm> searchTerms;

  // True when `event` satisfies every condition, the search included (matched as in the index).
  bool matches(const Event& event) const;
  // False when the filter can select no event at all (for example an empty search).
  bool canMatch() const;

  bool operator==(const Filter&) const = default;
};

// True when `viewer` may receive `event`: direct messages go only to their author and the keys
// named in their "p" tags; every other kind goes to anyone.
bool mayRead(const Event& event, std::string_view viewer);

enum class MessageType { kEvent, kReq, kClose, kAuth };

struct ClientMessage {
  MessageType type = MessageType::kEvent;
  std::string subId;
  Event event;
  std::vector<Filter> filters;
};

// Either a message to act on, or the reply that refuses the frame (a NOTICE, an OK false or a
// CLOSED), ready to send.
struct ParsedFrame {
  std::optional<ClientMessage> message;
  std::string reply;
  // The subscription id of a refused REQ: a subscription open under that id ends with it.
  std::string refusedSubId;
};

// Reads one text frame. Never throws, whatever the bytes. Size and nesting are checked before the
// JSON parser runs. Of a REQ, repeated identical filters are kept once, and the limits are cut so
// that together they stay within limits.maxLimitPerReq (the first filters keep theirs).
ParsedFrame parseClientFrame(std::string_view text, const Limits& limits);

// Nesting depth of the JSON arrays and objects in `text` (strings are skipped), stopping early
// once it exceeds `stopAt`.
size_t jsonDepth(std::string_view text, size_t stopAt);

// Relay messages.
std::string authMessage(std::string_view challenge);
std::string okMessage(std::string_view eventId, bool accepted, std::string_view message);
std::string noticeMessage(std::string_view message);
std::string closedMessage(std::string_view subId, std::string_view message);
std::string eoseMessage(std::string_view subId);
std::string eventMessage(std::string_view subId, std::string_view rawEvent);

// Where the client believes it connected: host (with a non-default port) and path.
struct RelayAddress {
  std::string host;
  std::string path;
};

// Parses a ws:// or wss:// (also http:// or https://) address; nullopt when it is none.
std::optional<RelayAddress> parseRelayAddress(std::string_view url);

// The address that auth events must name: the configured public address when set, else the
// request's X-Forwarded-Host (or Host) header and path.
std::optional<RelayAddress> expectedRelayAddress(std::string_view publicRelay,
                                                 std::string_view hostHeader,
                                                 std::string_view forwardedHost,
                                                 std::string_view requestPath);

// The X-Forwarded-Host header to believe: `header` when the TCP peer `peerIp` is one of the
// trusted proxies, else "" (the Host header applies).
std::string_view trustedForwardedHost(std::string_view peerIp, std::string_view header,
                                      const std::vector<AddressRange>& proxies);

// Checks an AUTH event that already passed verifyEvent. Returns the refusal text, or "" when it
// authenticates its pubkey on the connection with `challenge`.
std::string checkAuthEvent(const Event& event, std::string_view challenge,
                           const RelayAddress& expected, int64_t now, const Limits& limits);

// Checks what EVENT requires beyond a valid signature. Returns the refusal, or "" to store it.
std::string checkPublish(const Event& event, std::string_view authedKey, int64_t now,
                         const Limits& limits);

}  // namespace pairloom
