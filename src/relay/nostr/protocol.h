// nostr/: the relay protocol without I/O: events and their checks, client and relay messages,
// refusals, filters and their search text, direct message limits, set reconciliation. Uses no
// other folder of the relay; only settings.h and src/common.
//
// The relay's side of the wire protocol: reading client frames and filters, writing relay
// messages, and the authentication rules. Pure functions; nothing here does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/event.h"
#include "nostr/refusal.h"
#include "nostr/search_text.h"
#include "settings.h"
#include "status.h"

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

  // True when `event` satisfies every condition, the search included (matched as in the index,
  // against the event's searchText, or against `cardTokens` when the caller made them from it
  // to match one card against many filters).
  bool matches(const Event& event, const CardTokens* cardTokens = nullptr) const;
  // False when the filter can select no event at all (for example an empty search).
  bool canMatch() const;

  bool operator==(const Filter&) const = default;
};

// True when `viewer` may receive `event`: direct messages go only to their author and the keys
// named in their "p" tags; every other kind goes to anyone.
bool mayRead(const Event& event, std::string_view viewer);

enum class MessageType { kEvent, kReq, kClose, kAuth, kNegOpen, kNegMsg, kNegClose };

struct ClientMessage {
  MessageType type = MessageType::kEvent;
  std::string subId;
  Event event;
  std::vector<Filter> filters;
  // NEG-OPEN and NEG-MSG: the reconciliation message, decoded from hex.
  std::string negMessage;
};

// Either a message to act on, or the reply that refuses the frame (a NOTICE, an OK false or a
// CLOSED), ready to send.
struct ParsedFrame {
  std::optional<ClientMessage> message;
  std::string reply;
  // The subscription id of a refused REQ: a subscription open under that id ends with it.
  std::string refusedSubId;
  // The id of a refused NEG-OPEN or NEG-MSG: the reconciliation under that id ends with it.
  std::string refusedNegId;
};

// Reads one text frame. Never throws, whatever the bytes. Size and nesting are checked before the
// JSON parser runs. Of a REQ, repeated identical filters are kept once, and the limits are cut so
// that together they stay within limits.maxLimitPerReq (the first filters keep theirs). The one
// filter of a NEG-OPEN has limits.maxNegItems + 1 as its default and largest limit, so that a
// filter that matches more than a reconciliation may hold can be told from one that does not.
ParsedFrame parseClientFrame(std::string_view text, const Limits& limits);

// Nesting depth of the JSON arrays and objects in `text` (strings are skipped), stopping early
// once it exceeds `stopAt`.
size_t jsonDepth(std::string_view text, size_t stopAt);

// A fresh AUTH challenge: 16 random bytes in hex, from `randomBytes` (OpenSSL's RAND_bytes
// signature). nullopt when the generator fails: a guessable challenge must never go out.
std::optional<std::string> newChallenge(RandomBytes randomBytes);

// Relay messages.
std::string authMessage(std::string_view challenge);
std::string okMessage(std::string_view eventId, bool accepted, std::string_view message);
std::string noticeMessage(std::string_view message);
std::string closedMessage(std::string_view subId, std::string_view message);
std::string eoseMessage(std::string_view subId);
std::string eventMessage(std::string_view subId, std::string_view rawEvent);
// NIP-77: a reconciliation message (bytes, sent as hex), and the refusal that ends a session.
std::string negMsgMessage(std::string_view subId, std::string_view message);
std::string negErrMessage(std::string_view subId, std::string_view reason);

// Where the client believes it connected: host (with a non-default port) and path.
struct RelayAddress {
  std::string host;
  std::string path;
};

// Parses a ws:// or wss:// (also http:// or https://) address; nullopt when it is none.
std::optional<RelayAddress> parseRelayAddress(std::string_view url);

// The addresses that AUTH events may name. With `publicRelay` set, that address alone (it must
// be a ws:// or wss:// address). Without it the relay must listen on loopback only, where the
// names of the loopback address with `port` and the path /relay are accepted (127.0.0.1,
// localhost and [::1]): no header the connecting side sends can choose the address. Fails, for
// the operator, otherwise.
Result<std::vector<RelayAddress>> acceptedRelayAddresses(std::string_view publicRelay,
                                                         std::string_view listenHost,
                                                         uint16_t port);

// Checks everything of an AUTH event but its signature, which costs far more: run it first.
// Returns nullopt when the event, once its signature holds, authenticates its pubkey on the
// connection with `challenge`.
std::optional<Refusal> checkAuthEvent(const Event& event, std::string_view challenge,
                                      const std::vector<RelayAddress>& accepted, int64_t now,
                                      const Limits& limits);

// Checks what EVENT requires beyond a valid signature. Returns nullopt to store it.
std::optional<Refusal> checkPublish(const Event& event, std::string_view authedKey, int64_t now,
                                    const Limits& limits);

// How many filters of `filters` search; each one of a live subscription is matched against every
// new card.
size_t searchFilterCount(const std::vector<Filter>& filters);

// The matching work `filters` ask of every new event while live: their ids, authors, kinds and
// tag values, and one for each filter.
size_t filterValueCount(const std::vector<Filter>& filters);

}  // namespace pairloom
