// Any bytes as one WebSocket text frame: the parser answers every frame, never throws, and what
// it accepts keeps within the limits it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nostr/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pairloom;
  static const Limits limits;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedFrame parsed = parseClientFrame(text, limits);
  // Exactly one of the two: a message to act on, or a ready reply.
  if (parsed.message.has_value() == !parsed.reply.empty()) std::abort();
  if (parsed.message && parsed.message->type == MessageType::kReq) {
    const auto& filters = parsed.message->filters;
    if (filters.empty() || filters.size() > limits.maxFilters) std::abort();
    int64_t total = 0;
    for (const Filter& f : filters) {
      if (f.limit < 0 || f.limit > limits.maxLimit) std::abort();
      total += f.limit;
      f.canMatch();
    }
    if (total > limits.maxLimitPerReq) std::abort();
  }
  jsonDepth(text, limits.maxJsonDepth);
  return 0;
}
