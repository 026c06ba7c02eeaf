#include "admin/admin_api.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "json_reply.h"
#include "nostr/event.h"
#include "nostr/protocol.h"
#include "unix_time.h"

namespace pairloom {
namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "/api/admin/";
// The usage table covers this many days, today included.
constexpr int64_t kDaysShown = 14;
constexpr size_t kTopUsers = 10;
// A card name as the client cuts it, in code points.
constexpr size_t kNameChars = 40;
// The test call asks for a word; a small cap keeps it cheap whatever the saved limit is.
constexpr int kTestMaxTokens = 200;
constexpr const char* kTestPrompt = "请只回复两个字：你好";
constexpr size_t kMaxTestReplyBytes = 4000;

constexpr size_t kMaxBaseBytes = 2048;
constexpr size_t kMaxKeyBytes = 1024;
constexpr size_t kMaxModelBytes = 256;

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

std::string_view trimAscii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool validBase(std::string_view base) {
  if (base.size() > kMaxBaseBytes || hasControl(base) || base.find(' ') != base.npos) {
    return false;
  }
  size_t rest = 0;
  if (startsWithNoCase(base, "https://")) {
    rest = 8;
  } else if (startsWithNoCase(base, "http://")) {
    rest = 7;
  } else {
    return false;
  }
  // A host must follow; user information would put credentials into every request's log.
  std::string_view authority = base.substr(rest, base.find_first_of("/?#", rest) - rest);
  return !authority.empty() && authority.find('@') == std::string_view::npos;
}

// The key goes into a request header: visible ASCII only, so it cannot end the header.
bool validKey(std::string_view key) {
  return key.size() <= kMaxKeyBytes &&
         std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// A JSON number or a decimal string naming a whole number in [low, high].
std::optional<int> wholeNumber(const json& value, int low, int high) {
  int64_t number = 0;
  if (value.is_number_integer()) {
    number = value.get<int64_t>();
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    if (!(d >= low && d <= high) || d != static_cast<double>(static_cast<int64_t>(d))) {
      return std::nullopt;
    }
    number = static_cast<int64_t>(d);
  } else if (value.is_string()) {
    std::string_view text = trimAscii(value.get_ref<const std::string&>());
    if (text.empty() || text.size() > 9) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
  } else {
    return std::nullopt;
  }
  if (number < low || number > high) return std::nullopt;
  return static_cast<int>(number);
}

// The first `count` code points of UTF-8 `text`.
std::string firstChars(const std::string& text, size_t count) {
  size_t at = 0;
  for (size_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return text.substr(0, at);
}

std::string timeText(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

// The names on the live cards of `pubkeys`, by key; a key without a live card is missing.
std::map<std::string, std::string> cardNames(Store& store,
                                             const std::vector<std::string>& pubkeys) {
  std::map<std::string, std::string> names;
  if (pubkeys.empty()) return names;
  Filter filter;
  filter.kinds = {kKindCard};
  filter.authors = pubkeys;
  filter.limit = static_cast<int64_t>(pubkeys.size());
  for (const std::string& raw : store.query({filter}, "").events) {
    json event = json::parse(raw, nullptr, false);
    if (!event.is_object() || !event.contains("pubkey") || !event["pubkey"].is_string()) continue;
    // The client's rule: an empty or withdrawn card is no card.
    if (!event.contains("content") || !event["content"].is_string() ||
        event["content"].get_ref<const std::string&>().empty() || !event.contains("tags") ||
        !event["tags"].is_array()) {
      continue;
    }
    std::optional<std::string> name;
    bool withdrawn = false;
    for (const json& tag : event["tags"]) {
      if (!tag.is_array() || tag.empty() || !tag[0].is_string()) continue;
      const std::string& tagName = tag[0].get_ref<const std::string&>();
      if (tagName == "deleted") withdrawn = true;
      if (tagName == "name" && !name && tag.size() > 1 && tag[1].is_string()) {
        name = std::string(trimAscii(tag[1].get_ref<const std::string&>()));
      }
    }
    if (!withdrawn) {
      names[event["pubkey"].get<std::string>()] = firstChars(name.value_or(""), kNameChars);
    }
  }
  return names;
}

// What the operator reads about a failed provider request; `detail` is already scrubbed.
HttpReply providerFailure(ModelAnswer::Outcome outcome, const std::string& detail,
                          int timeoutSeconds) {
  using Outcome = ModelAnswer::Outcome;
  switch (outcome) {
    case Outcome::kStatus:
      return errorReply(502, "模型服务商返回了错误：" + detail);
    case Outcome::kNoContent:
      return errorReply(502, "模型服务商的回答里没有内容：" + detail);
    case Outcome::kTimeout:
      return errorReply(504, "模型服务商 " + std::to_string(timeoutSeconds) + " 秒内没有回答。");
    case Outcome::kAborted:
      return errorReply(503, "服务器正在重启，请稍后再试。");
    default:
      return errorReply(502, "连不上模型服务商：" + detail);
  }
}

// Why a stored key is not in force, in the operator's words; "" when it is (or none is stored).
std::string keyProblemText(const AgentConfig& config, const std::string& problem) {
  if (!config.keyStored || !config.key.empty()) return "";
  if (problem.find("not set") != std::string::npos) {
    return "数据库里存着一个 Key，但服务器没有设置 PAIRLOOM_SECRET，打不开它。设置原来的 "
           "PAIRLOOM_SECRET 后重启，或者重新填写 Key。";
  }
  return "数据库里存着一个 Key，但用现在的 PAIRLOOM_SECRET 打不开（多半是这个设置换过了）。"
         "改回原来的 PAIRLOOM_SECRET 后重启，或者重新填写 Key。";
}

}  // namespace

bool adminTokenMatches(std::string_view authorization, std::string_view token) {
  if (token.empty() || !startsWithNoCase(authorization, "bearer ")) return false;
  std::string_view given = trimAscii(authorization.substr(7));
  // Equal-length digests: the comparison learns nothing from where, or whether, lengths differ.
  auto a = digest(given);
  auto b = digest(token);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<AgentConfigChange, HttpRefusal> parseAdminConfig(std::string_view body) {
  auto refuse = [](std::string text) { return HttpRefusal{400, std::move(text)}; };
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return refuse("请求的内容必须是一个 JSON 对象。");
  }
  AgentConfigChange change;
  auto field = [&](const char* name) -> const json* {
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  if (const json* base = field("base")) {
    std::string_view text =
        base->is_string() ? trimAscii(base->get_ref<const std::string&>()) : std::string_view();
    if (!validBase(text)) return refuse("接口地址必须是以 http:// 或 https:// 开头的网址。");
    change.base = std::string(text);
  }
  if (const json* key = field("key")) {
    if (!key->is_string()) return refuse("API Key 必须是文字。");
    std::string_view text = trimAscii(key->get_ref<const std::string&>());
    if (!validKey(text)) {
      return refuse("API Key 只能由英文字母、数字和符号组成（不含空格），最长 1024 个字符。");
    }
    if (!text.empty()) change.key = std::string(text);
  }
  if (const json* model = field("model")) {
    std::string_view text =
        model->is_string() ? trimAscii(model->get_ref<const std::string&>()) : std::string_view();
    if (!model->is_string() || text.size() > kMaxModelBytes || hasControl(text)) {
      return refuse("模型 ID 必须是一行文字，最长 256 个字符。");
    }
    change.model = std::string(text);
  }
  struct Limit {
    const char* name;
    int low;
    int high;
    const char* error;
    std::optional<int> AgentConfigChange::*target;
  };
  const Limit limits[] = {
      {"perUser", 0, 10000, "「每人每天最多几次」必须是 0 到 10000 之间的整数。",
       &AgentConfigChange::perUser},
      {"perDay", 0, 1000000, "「全站每天最多几次」必须是 0 到 1000000 之间的整数。",
       &AgentConfigChange::perDay},
      {"maxTokens", 100, 8000, "「每次最多输出多少 tokens」必须是 100 到 8000 之间的整数。",
       &AgentConfigChange::maxTokens},
  };
  for (const Limit& limit : limits) {
    if (const json* number = field(limit.name)) {
      std::optional<int> parsed = wholeNumber(*number, limit.low, limit.high);
      if (!parsed) return refuse(limit.error);
      change.*limit.target = parsed;
    }
  }
  if (const json* clear = field("clearKey")) {
    if (!clear->is_boolean()) return refuse("clearKey 必须是 true 或 false。");
    change.clearKey = clear->get<bool>();
  }
  // Deleting wins over a key sent along with it.
  if (change.clearKey) change.key.reset();
  return change;
}

AdminApi::AdminApi(const Settings& settings, AgentStore& agentStore, Store& store)
    : settings_(settings),
      agentStore_(agentStore),
      store_(store),
      database_(1, 32),
      provider_(2, 2) {
  callTimeouts_.totalSeconds = std::min(settings.agent.timeoutSeconds, 60);
  callTimeouts_.connectSeconds = std::min(callTimeouts_.connectSeconds, callTimeouts_.totalSeconds);
  // A provider's list, descriptions and prices included, runs to a few megabytes.
  listTimeouts_.totalSeconds = std::min(settings.agent.timeoutSeconds, 30);
  listTimeouts_.connectSeconds = std::min(listTimeouts_.connectSeconds, listTimeouts_.totalSeconds);
  listTimeouts_.maxResponseBytes = 16 * 1024 * 1024;
  initModelClient();
}

AdminApi::~AdminApi() { stop(); }

bool AdminApi::serves(std::string_view path) {
  return path == "/api/admin" || path.rfind(kPrefix, 0) == 0;
}

void AdminApi::handle(const HttpRequestInfo& request, Respond respond) {
  if (settings_.adminToken.empty()) {
    return respond(errorReply(503, "后台没有开启：服务器没有设置 ADMIN_TOKEN。"));
  }
  auto now = AdminGate::Clock::now();
  // Counted per forwarded address and per peer too: a peer that is trusted as a proxy (loopback
  // by default) could otherwise name a fresh address with every guess.
  if (int64_t wait = std::max(gate_.lockedFor(request.client, now),
                              request.peer.empty() ? 0 : peerGate_.lockedFor(request.peer, now));
      wait > 0) {
    HttpReply reply = errorReply(429, "口令错了太多次，请 " + std::to_string(wait) + " 秒后再试。");
    reply.headers.emplace_back("Retry-After", std::to_string(wait));
    return respond(std::move(reply));
  }
  if (request.authorization.empty()) return respond(errorReply(401, "需要管理员口令。"));
  if (!adminTokenMatches(request.authorization, settings_.adminToken)) {
    gate_.failed(request.client, now);
    if (!request.peer.empty()) peerGate_.failed(request.peer, now);
    return respond(errorReply(401, "管理员口令不对。"));
  }
  gate_.succeeded(request.client);

  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view name = path.size() > kPrefix.size() ? path.substr(kPrefix.size()) : "";
  const std::string& method = request.method;
  std::function<HttpReply()> work;
  bool callsProvider = false;
  if (name == "state") {
    if (method != "GET" && method != "HEAD") return respond(methodNotAllowed("GET, HEAD"));
    work = [this] { return state(); };
  } else if (name == "config") {
    if (method != "PUT") return respond(methodNotAllowed("PUT"));
    if (request.body.size() > kMaxAdminBodyBytes) {
      return respond(errorReply(413, "请求太大了（最多 16 KB）。"));
    }
    work = [this, body = request.body] { return saveConfig(body); };
  } else if (name == "test") {
    if (method != "POST") return respond(methodNotAllowed("POST"));
    work = [this] { return testCall(); };
    callsProvider = true;
  } else if (name == "models") {
    if (method != "GET" && method != "HEAD") return respond(methodNotAllowed("GET, HEAD"));
    work = [this] { return modelList(); };
    callsProvider = true;
  } else {
    return respond(errorReply(404, "没有这个后台接口。"));
  }
  std::function<void()> job = [this, work = std::move(work), respond] {
    if (stopping_) return respond(errorReply(503, "服务器正在重启，请稍后再试。"));
    respond(work());
  };
  WorkerPool& pool = callsProvider ? provider_ : database_;
  if (!pool.tryRun(job)) respond(errorReply(503, "后台正忙，请稍后再试。"));
}

HttpReply AdminApi::state() {
  int64_t now = nowSeconds();
  Result<RelayCounts> read = store_.counts();
  if (!read.ok()) return errorReply(503, "数据库暂时读不了，请稍后再试。");
  const RelayCounts& counts = *read;
  AgentConfig config = agentStore_.config();
  std::string today = AgentStore::utcDay(now);
  std::string oldest = AgentStore::utcDay(now - (kDaysShown - 1) * 86400);
  json todayRow = {{"calls", 0}, {"users", 0}, {"tin", 0}, {"tout", 0}};
  json days = json::array();
  for (const AgentDayUsage& day : agentStore_.days(kDaysShown)) {
    if (day.day < oldest) continue;
    json row = {{"day", day.day},
                {"calls", day.calls},
                {"users", day.users},
                {"tin", day.inputTokens},
                {"tout", day.outputTokens}};
    if (day.day == today) {
      todayRow = row;
      todayRow.erase("day");
    }
    days.push_back(std::move(row));
  }
  std::vector<AgentUserUsage> heaviest = agentStore_.topUsers(now, kTopUsers);
  std::vector<std::string> pubkeys;
  for (const auto& user : heaviest) pubkeys.push_back(user.pubkey);
  std::map<std::string, std::string> names = cardNames(store_, pubkeys);
  json top = json::array();
  for (const auto& user : heaviest) {
    auto name = names.find(user.pubkey);
    top.push_back({{"name", name == names.end() ? "" : name->second},
                   {"pubkey", user.pubkey},
                   {"calls", user.calls},
                   {"tokens", user.tokens}});
  }
  json answer = {
      {"config",
       {{"base", config.base},
        {"model", config.model},
        {"perUser", config.perUser},
        {"perDay", config.perDay},
        {"maxTokens", config.maxTokens},
        {"keySet", !config.key.empty()},
        {"keyTail", config.key.empty() ? "" : config.keyTail()},
        {"keyStored", config.keyStored},
        {"keyProblem", keyProblemText(config, agentStore_.keyProblem())}}},
      {"today", todayRow},
      {"days", days},
      {"top", top},
      {"relay", {{"users", counts.users}, {"cards", counts.cards}, {"dms", counts.dms}}},
  };
  if (auto error = agentStore_.lastError()) {
    answer["lastError"] = {{"at", timeText(error->at)}, {"message", error->message}};
  }
  return jsonReply(200, answer);
}

HttpReply AdminApi::saveConfig(const std::string& body) {
  Result<AgentConfigChange, HttpRefusal> parsed = parseAdminConfig(body);
  if (!parsed.ok()) return errorReply(parsed.error());
  if (parsed->base && !settings_.agent.allowPrivateBase) {
    if (std::string host = privateBaseHost(*parsed->base); !host.empty()) {
      return errorReply(400, "接口地址 " + host +
                                 " 是本机、链路本地或内网地址，Key 不能发往那里（服务器设置 "
                                 "PAIRLOOM_MODEL_PRIVATE=1 才允许）。");
    }
  }
  if (Status saved = agentStore_.saveConfig(*parsed); !saved.ok()) {
    const std::string& problem = saved.message();
    bool databaseFault =
        problem.find("数据库") != std::string::npos || problem.find("读回") != std::string::npos;
    return errorReply(databaseFault ? 500 : 409, problem);
  }
  return state();
}

HttpReply AdminApi::testCall() {
  AgentConfig config = agentStore_.config();
  if (config.key.empty()) return errorReply(400, "还没有设置 API Key。");
  if (config.model.empty()) return errorReply(400, "还没有填写模型 ID。");
  ModelConfig model{config.base, config.key, config.model,
                    std::min(config.maxTokens, kTestMaxTokens), settings_.agent.allowPrivateBase};
  ModelAnswer answer = callModel(model, kTestPrompt, callTimeouts_, stopping_);
  if (answer.outcome != ModelAnswer::Outcome::kOk) {
    return providerFailure(answer.outcome, scrubDetail(answer.detail, config.key),
                           callTimeouts_.totalSeconds);
  }
  // A provider that echoes the request could send the key back; it never goes further.
  return jsonReply(200, {{"text", scrubDetail(answer.text, config.key, kMaxTestReplyBytes)},
                         {"tin", answer.inputTokens},
                         {"tout", answer.outputTokens}});
}

HttpReply AdminApi::modelList() {
  AgentConfig config = agentStore_.config();
  ModelConfig model{config.base, config.key, config.model, config.maxTokens,
                    settings_.agent.allowPrivateBase};
  ModelList list = listModels(model, listTimeouts_, stopping_);
  if (list.outcome != ModelAnswer::Outcome::kOk) {
    return providerFailure(list.outcome, scrubDetail(list.detail, config.key),
                           listTimeouts_.totalSeconds);
  }
  json ids = json::array();
  for (const std::string& id : list.ids) {
    if (id.find(config.key) == std::string::npos || config.key.size() < 4) ids.push_back(id);
  }
  return jsonReply(200, {{"models", ids}});
}

void AdminApi::stop() {
  stopping_ = true;
  database_.stop();
  provider_.stop();
}

}  // namespace pairloom
