// Any bytes as the event of an EVENT or AUTH: reading it, its id and signature, and the checks
// for publishing and authenticating. An event that reads as valid must still read the same from
// the text the relay stores and sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "nostr/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pairloom;
  static const Limits limits;
  static const std::vector<RelayAddress> accepted{{"relay.example", "/relay"}};
  const char* begin = reinterpret_cast<const char*>(data);
  // The frame parser bounds depth before parsing; do the same so the fuzzer spends its time on
  // the event rules rather than on the JSON library's recursion.
  std::string_view text(begin, size);
  if (size > limits.maxMessageBytes || jsonDepth(text, limits.maxJsonDepth) > limits.maxJsonDepth) {
    return 0;
  }
  nlohmann::json value = nlohmann::json::parse(begin, begin + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto read = parseEvent(value);
  if (!read) return 0;
  Event& event = *read;
  computeId(event);
  bool valid = verifyEvent(event);
  checkPublish(event, event.pubkey, 1700000000, limits);
  checkAuthEvent(event, "challenge", accepted, 1700000000, limits);
  mayRead(event, std::string(64, 'b'));
  if (isSearchableCard(event)) cardSearchText(event);
  event.firstTagValue("p");

  // The stored text reads back as the same event.
  nlohmann::json again = nlohmann::json::parse(event.raw, nullptr, false);
  if (again.is_discarded()) std::abort();
  auto rereadResult = parseEvent(again);
  if (!rereadResult) std::abort();
  const Event& reread = *rereadResult;
  if (reread.id != event.id || reread.pubkey != event.pubkey || reread.kind != event.kind ||
      reread.createdAt != event.createdAt || reread.content != event.content ||
      reread.tags != event.tags || reread.sig != event.sig) {
    std::abort();
  }
  if (verifyEvent(reread) != valid) std::abort();
  return 0;
}
