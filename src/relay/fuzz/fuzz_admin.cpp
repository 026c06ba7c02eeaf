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
  Result<AgentConfigChange, HttpRefusal> parsed = parseAdminConfig(text);
  // A refusal always says why, and with a client's status.
  if (!parsed.ok() && (parsed.error().error.empty() || parsed.error().status != 400)) {
    std::abort();
  }
  if (parsed.ok()) {
    const AgentConfigChange& change = *parsed;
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
