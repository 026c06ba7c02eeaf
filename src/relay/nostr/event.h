// Nostr events as the relay receives, checks and stores them.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"
#include "status.h"

namespace pairloom {

// Kinds that this relay knows.
inline constexpr int64_t kKindDirectMessage = 4444;
inline constexpr int64_t kKindCard = 31000;
inline constexpr int64_t kKindAuth = 22242;
inline constexpr int64_t kKindAgentRequest = 27235;

// A signed event with exactly the seven fields of the wire format. `raw` is the event's
// JSON text as the relay stores and forwards it (fields in wire order, nothing else).
struct Event {
  std::string id;
  std::string pubkey;
  int64_t createdAt = 0;
  int64_t kind = 0;
  std::vector<std::vector<std::string>> tags;
  std::string content;
  std::string sig;
  std::string raw;
  // What card search matches this event against (cardSearchText), derived once with `raw` so
  // that neither the index nor every live search subscription prepares it again; empty for
  // anything but a searchable card.
  std::string searchText;

  // The second element of the first tag named `name`, or nullptr when there is none.
  const std::string* firstTagValue(std::string_view name) const;
  bool hasTag(std::string_view name) const;
};

// Reads a JSON integer that fits in int64_t; false for any other value (floats, huge numbers).
bool readInteger(const nlohmann::json& value, int64_t& out);

// Reads an event object (its `raw` included), or gives the refusal message, which starts with
// "invalid:". Does not check the id or the signature.
Result<Event> parseEvent(const nlohmann::json& value);
// The same, taking the strings out of `value` instead of copying them when the event is valid
// (on a refusal `value` is left as it was).
Result<Event> parseEvent(nlohmann::json&& value);

// The NIP-01 serialisation that the id hashes: [0,pubkey,created_at,kind,tags,content].
std::string idPreimage(const Event& event);

// Lower-case hex SHA-256 of the id preimage.
std::string computeId(const Event& event);

// True when the id matches the content and the signature is a valid BIP-340 signature of the
// id under the pubkey. Never throws. Thread-safe.
bool verifyEvent(const Event& event);

// True when `sigHex` (128 hex digits) is a BIP-340 signature of the 32 bytes `idHex` under the
// x-only key `pubkeyHex`. Malformed input gives false. Thread-safe.
bool verifySchnorr(std::string_view idHex, std::string_view pubkeyHex, std::string_view sigHex);

// A source of random bytes with OpenSSL's RAND_bytes signature: 1 when `out` holds `size` fresh
// bytes.
using RandomBytes = int (*)(unsigned char* out, int size);

// Fills pubkey, id, sig and raw of `event` from the 32-byte secret key `secretKey`. Used by tests
// and benchmarks that need genuinely signed events. Returns false for an invalid key, and when
// `randomBytes` (RAND_bytes by default) fails to give the signing nonce its fresh bytes.
bool signEvent(Event& event, const uint8_t secretKey[32]);
bool signEvent(Event& event, const uint8_t secretKey[32], RandomBytes randomBytes);

// Rebuilds `raw` and `searchText` from the fields.
void refreshRaw(Event& event);

// True for a card event that search may find (kind 31000 without a "deleted" tag).
bool isSearchableCard(const Event& event);

// The index text of a card: its name, introduction and skill tags, prepared by indexText.
std::string cardSearchText(const Event& event);

}  // namespace pairloom
