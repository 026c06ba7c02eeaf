// Any bytes as what reaches the admin API and what a provider answers it: the configuration
// body, the Authorization header and the model list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "admin/admin_api.h"
#include "agent/model_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pairloom;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  AdminConfigParse parsed = parseAdminConfig(text);
  // Exactly one of the two: a change or the reason there is none.
  if (parsed.change.has_value() == !parsed.error.empty()) std::abort();
  if (parsed.change) {
    const AgentConfigChange& change = *parsed.change;
    if (change.perUser && (*change.perUser < 0 || *change.perUser > 10000)) std::abort();
    if (change.perDay && (*change.perDay < 0 || *change.perDay > 1000000)) std::abort();
    if (change.maxTokens && (*change.maxTokens < 100 || *change.maxTokens > 8000)) std::abort();
    if (change.key) {
      for (char c : *change.key) {
        if (c <= 0x20 || c >= 0x7f) std::abort();
      }
    }
  }
  if (adminTokenMatches(text, "fuzz-token") && text.find("fuzz-token") == std::string_view::npos) {
    std::abort();
  }
  ModelList list = readModelList(200, text);
  if (list.ids.size() > kMaxModelIds) std::abort();
  return 0;
}
