#include "agent/agent_request.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "nostr/event.h"

namespace pairloom {
namespace {

using nlohmann::json;

struct TaskShape {
  const char* task;
  std::vector<const char*> fields;
};

const TaskShape kTasks[] = {
    {"match", {"mine", "theirs"}},
    {"intro", {"scans"}},
    {"project", {"scan"}},
};

size_t fieldLimit(std::string_view field, const AgentRequestLimits& limits) {
  if (field == "scans") return limits.maxScansUnits;
  if (field == "scan") return limits.maxScanUnits;
  return limits.maxCardUnits;
}

HttpRefusal refuse(int status, std::string error) { return {status, std::move(error)}; }

// Parses without exceptions; nullopt for anything that is not JSON or nests too deep.
std::optional<json> parseJson(std::string_view text, size_t maxDepth) {
  if (jsonDepth(text, maxDepth) > maxDepth) return std::nullopt;
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

size_t utf16Units(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::vector<RelayAddress> agentEndpointAddresses(const std::vector<RelayAddress>& relayAddresses) {
  std::vector<RelayAddress> out;
  for (RelayAddress address : relayAddresses) {
    std::string& path = address.path;
    if (path.size() >= 6 && path.compare(path.size() - 6, 6, "/relay") == 0) {
      path.resize(path.size() - 6);
    }
    if (!path.empty() && path.back() == '/') path.pop_back();
    path += "/api/agent";
    out.push_back(std::move(address));
  }
  return out;
}

Result<AgentRequest, HttpRefusal> checkAgentRequest(std::string_view body,
                                                    const std::vector<RelayAddress>& endpoints,
                                                    int64_t now, const AgentRequestLimits& limits) {
  if (body.size() > limits.maxBodyBytes) {
    return refuse(413, "请求太大了（最多 " + std::to_string(limits.maxBodyBytes / 1024) + " KB）。");
  }
  auto parsed = parseJson(body, limits.maxJsonDepth);
  if (!parsed) return refuse(400, "请求不是有效的 JSON。");
  auto read = parseEvent(std::move(*parsed));
  if (!read) return refuse(400, "请求不是一个完整的签名事件。");
  const Event& event = *read;
  if (event.kind != kKindAgentRequest) {
    return refuse(400, "请求事件的类型不对（应为 27235）。");
  }
  const std::string* u = event.firstTagValue("u");
  auto named = u ? parseRelayAddress(*u) : std::nullopt;
  bool ours = named && std::any_of(endpoints.begin(), endpoints.end(), [&](const RelayAddress& a) {
                return named->host == a.host && named->path == a.path;
              });
  if (!ours) {
    return refuse(401, "请求的地址（u 标签）不是这个服务的地址。");
  }
  // Optional, but when given it says what the signature is for: only a POST is ours.
  if (const std::string* method = event.firstTagValue("method"); method && *method != "POST") {
    return refuse(401, "请求的方法（method 标签）必须是 POST。");
  }
  if (event.createdAt > now + limits.windowSeconds ||
      event.createdAt < now - limits.windowSeconds) {
    return refuse(401, "请求的时间和服务器相差超过 " + std::to_string(limits.windowSeconds) +
                           " 秒，请校准这台设备的时间。");
  }
  auto content = parseJson(event.content, limits.maxJsonDepth);
  if (!content || !content->is_object()) return refuse(400, "请求的内容不是 JSON 对象。");
  auto taskField = content->find("task");
  const TaskShape* shape = nullptr;
  if (taskField != content->end() && taskField->is_string()) {
    for (const auto& candidate : kTasks) {
      if (*taskField == candidate.task) shape = &candidate;
    }
  }
  if (!shape) return refuse(400, "不支持这个任务（只有 match、intro、project）。");
  AgentRequest request;
  request.task = shape->task;
  for (const char* name : shape->fields) {
    auto field = content->find(name);
    if (field == content->end() || !field->is_string()) {
      return refuse(400, std::string("任务 ") + shape->task + " 缺少文字字段 " + name + "。");
    }
    const auto& text = field->get_ref<const std::string&>();
    size_t limit = fieldLimit(name, limits);
    if (utf16Units(text) > limit) {
      return refuse(413, std::string("字段 ") + name + " 太长了（最多 " + std::to_string(limit) +
                             " 个字符）。");
    }
    request.inputs.push_back(text);
  }
  // Last, as the costliest check: everything above is refused without it.
  if (!verifyEvent(event)) return refuse(401, "请求的签名无效。");
  request.id = std::move(event.id);
  request.pubkey = std::move(event.pubkey);
  request.createdAt = event.createdAt;
  return request;
}

}  // namespace pairloom
