#include "nostr/direct_message_limits.h"

#include "settings.h"

namespace pairloom {

std::optional<Refusal> directMessageSizeRefusal(const Event& event) {
  if (event.kind != kKindDirectMessage) return std::nullopt;
  if (event.content.size() > kMaxDirectMessageContentBytes) {
    return Refusal{Why::kDirectMessageTooLarge, std::to_string(kMaxDirectMessageContentBytes)};
  }
  // Extra tags would otherwise bring a message up to the general event cap, and the replay
  // budget is sized for messages of this size.
  if (event.raw.size() > kMaxDirectMessageEventBytes) {
    return Refusal{Why::kEventTooLarge, std::to_string(kMaxDirectMessageEventBytes)};
  }
  return std::nullopt;
}

// A REQ's byte budget is shared among its filters in proportion to their limits: at the
// largest limits, every filter must hold its whole limit of the largest direct messages.
static_assert(Limits{}.maxReplayBytesPerReq >=
              static_cast<size_t>(Limits{}.maxLimitPerReq) * kMaxDirectMessageEventBytes);
static_assert(Limits{}.maxReplayBytesPerConnection >= Limits{}.maxReplayBytesPerReq);
static_assert(Limits{}.maxReplayBytesTotal >= Limits{}.maxReplayBytesPerConnection);

}  // namespace pairloom
