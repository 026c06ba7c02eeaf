#include "direct_message_limits.h"

namespace pairloom {

std::string directMessageSizeRefusal(const Event& event) {
  if (event.kind != kKindDirectMessage || event.content.size() <= kMaxDirectMessageContentBytes) {
    return "";
  }
  return "invalid: 私信太长了，加密后最多 " + std::to_string(kMaxDirectMessageContentBytes) +
         " 字节";
}

}  // namespace pairloom
